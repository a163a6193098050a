/*
 * Formats and parses dates and formats numbers with ICU, letting locale data registered at run
 * time take precedence over ICU's own. Dates go from datePattern, which turns a skeleton into a
 * pattern, to dateFormat, which builds a formatter with the right symbols and digits; formatDate
 * reuses such formatters per thread, while parseDate builds its own. Number methods build a
 * formatter on each call from the locale numberLocale names. The registry is shared by the whole
 * process without a lock, and its generation count tells the kept formatters when they are out of
 * date.
 */
#include "l10n/locale_format.h"

#include "core/errors.h"

#include <QHash>
#include <QTimeZone>

#include <unicode/dtfmtsym.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace wendloper {
namespace {

struct Registry {
    QHash<QString, DateLocaleData> dates;
    QHash<QString, QString> numberSources;
    // Bumped by every addition, so that kept formatters are made again.
    std::uint64_t generation = 0;
};

Registry &registry()
{
    // Built on first use, so data can be registered even while other static objects are being
    // constructed.
    static Registry instance;
    return instance;
}

icu::UnicodeString toIcu(const QString &text)
{
    // The length is passed along, so the text need not end at a null character; the UnicodeString
    // holds its own copy.
    return icu::UnicodeString(reinterpret_cast<const UChar *>(text.utf16()), static_cast<int32_t>(text.size()));
}

QString fromIcu(const icu::UnicodeString &text)
{
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

// The ICU locale whose number symbols `name` uses. Arabic is written with ASCII digits in this
// application, where ICU's default for "ar" is Arabic-Indic.
icu::Locale numberLocale(const QString &name)
{
    // A name without a registered source stands for itself, so "ar" gets ASCII digits both when
    // asked for directly and when another name borrows from it.
    const QString source = registry().numberSources.value(name, name);
    if (source == u"ar") {
        return icu::Locale("ar@numbers=latn");
    }
    return icu::Locale(source.toUtf8().constData());
}

std::vector<icu::UnicodeString> toIcuList(const QStringList &list, bool oneBased = false)
{
    std::vector<icu::UnicodeString> out;
    if (oneBased) {
        // An empty entry fills index 0, which ICU leaves unused in weekday arrays; without it each
        // day would show its neighbour's name.
        out.emplace_back();
    }
    for (const QString &item : list) {
        out.push_back(toIcu(item));
    }
    return out;
}

void check(UErrorCode status, const char *what)
{
    // Only errors count: ICU also reports warnings, such as falling back to default data, and
    // those pass. ICU functions do nothing once the status holds a failure, so one check can cover
    // several calls in a row.
    if (U_FAILURE(status)) {
        throw wendl::StateError(QStringLiteral("Locale formatting failed: %1 (%2)")
                                    .arg(QLatin1String(what), QLatin1String(u_errorName(status))));
    }
}

void applySymbols(icu::DateFormatSymbols &symbols, const DateLocaleData &data)
{
    using S = icu::DateFormatSymbols;
    // The list lives only until the setter returns, which is enough because ICU's symbol setters
    // copy the strings.
    auto set = [](auto setter, const QStringList &list, bool oneBased = false) {
        const std::vector<icu::UnicodeString> items = toIcuList(list, oneBased);
        setter(items.data(), static_cast<int32_t>(items.size()));
    };
    set([&](auto *a, int32_t n) { symbols.setEras(a, n); }, data.eras);
    set([&](auto *a, int32_t n) { symbols.setEraNames(a, n); }, data.eraNames);
    set([&](auto *a, int32_t n) { symbols.setAmPmStrings(a, n); }, data.amPm);
    // ICU picks names by pattern letter, format names for M or E and standalone ones for L or c.
    // Filling both keeps the base locale's month, weekday and quarter names out of the result.
    for (S::DtContextType context : {S::FORMAT, S::STANDALONE}) {
        set([&](auto *a, int32_t n) { symbols.setMonths(a, n, context, S::WIDE); }, data.months);
        set([&](auto *a, int32_t n) { symbols.setMonths(a, n, context, S::ABBREVIATED); }, data.shortMonths);
        set([&](auto *a, int32_t n) { symbols.setMonths(a, n, context, S::NARROW); }, data.narrowMonths);
        // ICU's weekday arrays start at index 1 (Sunday).
        set([&](auto *a, int32_t n) { symbols.setWeekdays(a, n, context, S::WIDE); }, data.weekdays, true);
        set([&](auto *a, int32_t n) { symbols.setWeekdays(a, n, context, S::ABBREVIATED); }, data.shortWeekdays, true);
        set([&](auto *a, int32_t n) { symbols.setWeekdays(a, n, context, S::SHORT); }, data.shortWeekdays, true);
        set([&](auto *a, int32_t n) { symbols.setWeekdays(a, n, context, S::NARROW); }, data.narrowWeekdays, true);
        set([&](auto *a, int32_t n) { symbols.setQuarters(a, n, context, S::WIDE); }, data.quarters);
        set([&](auto *a, int32_t n) { symbols.setQuarters(a, n, context, S::ABBREVIATED); }, data.shortQuarters);
    }
}

} // namespace

void LocaleFormat::addDateLocale(const QString &name, DateLocaleData data)
{
    registry().dates.insert(name, std::move(data));
    // Kept formatters hold a copy of the old symbols; the new count makes keptDateFormat drop them
    // at its next call.
    ++registry().generation;
}

void LocaleFormat::addNumberSymbols(const QString &name, const QString &source)
{
    registry().numberSources.insert(name, source);
    ++registry().generation;
}

int LocaleFormat::firstDayOfWeek(const QString &localeName)
{
    auto it = registry().dates.constFind(localeName);
    return it == registry().dates.cend() ? -1 : it->firstDayOfWeek;
}

QString LocaleFormat::datePattern(const QString &skeleton, const QString &localeName)
{
    // Registered patterns are looked up before the kept ones, so data added later takes effect
    // even if ICU's pattern for the same key has already been stored.
    auto added = registry().dates.constFind(localeName);
    if (added != registry().dates.cend()) {
        if (auto it = added->patterns.constFind(skeleton); it != added->patterns.cend()) {
            return *it;
        }
    }
    // A pattern generator loads the locale's whole date data: each locale's best patterns are kept.
    thread_local QHash<QString, QString> found;
    // The control character keeps the two parts apart, so that "a" with "bc" and "ab" with "c" get
    // different keys.
    const QString key = localeName + QChar(u'\x1f') + skeleton;
    if (auto it = found.constFind(key); it != found.cend()) {
        return *it;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(localeName.toUtf8().constData());
    std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
    // Must come before the generator is used, since a failed creation can leave it null.
    check(status, "pattern generator");
    const icu::UnicodeString pattern = generator->getBestPattern(toIcu(skeleton), status);
    check(status, "best pattern");
    // Stored only after both checks have passed, so a failure is not remembered and the next call
    // tries again.
    return *found.insert(key, fromIcu(pattern));
}

namespace {

// The formatter of the locale's pattern for `skeleton`, with the added data of the locale or the
// digits it borrows.
std::unique_ptr<icu::SimpleDateFormat> dateFormat(const QString &skeleton, const QString &localeName,
                                                  DateCalendar calendar)
{
    const QString pattern = LocaleFormat::datePattern(skeleton, localeName);
    UErrorCode status = U_ZERO_ERROR;
    auto added = registry().dates.constFind(localeName);
    // An added locale is built on the ICU locale it borrows number symbols from; its own names
    // replace that locale's further down.
    icu::Locale locale = added != registry().dates.cend() ? numberLocale(localeName)
                                                           : icu::Locale(localeName.toUtf8().constData());
    if (calendar == DateCalendar::gregorian) {
        // Has to be set before the formatter is made, which takes its calendar from the locale.
        // With it, "th" writes the year 2001 instead of the Buddhist 2544.
        locale.setKeywordValue("calendar", "gregorian", status);
        check(status, "calendar");
    }
    auto format = std::make_unique<icu::SimpleDateFormat>(toIcu(pattern), locale, status);
    check(status, "date format");
    if (added != registry().dates.cend()) {
        icu::DateFormatSymbols symbols(locale, status);
        check(status, "date symbols");
        applySymbols(symbols, *added);
        format->setDateFormatSymbols(symbols);
    } else if (localeName == u"ar" || registry().numberSources.contains(localeName)) {
        // Only the digits are replaced; names still come from the locale itself. The formatter
        // takes ownership of the number format. An added locale does not need this, as it already
        // starts from numberLocale.
        format->adoptNumberFormat(icu::NumberFormat::createInstance(numberLocale(localeName), status));
        check(status, "date digits");
    }
    return format;
}

// This thread's formatter of `skeleton` in the locale: making one loads the locale's date data.
// It keeps the id of the time zone it was last given, so that formatting in the same zone again
// neither builds the zone nor resets the calendar.
struct KeptDateFormat {
    std::unique_ptr<icu::SimpleDateFormat> format;
    // Empty until a named zone is set, and again after the default zone has been used.
    std::optional<QByteArray> zone;
};

KeptDateFormat &keptDateFormat(const QString &skeleton, const QString &localeName, DateCalendar calendar)
{
    struct Kept {
        std::uint64_t generation = 0;
        std::map<QString, KeptDateFormat> formats;
    };
    thread_local Kept kept;
    // A changed count empties this thread's whole cache, so a reference returned earlier must not
    // be used after a registration and a further call.
    if (kept.generation != registry().generation) {
        kept.formats.clear();
        kept.generation = registry().generation;
    }
    const QString key = localeName + QChar(u'\x1f') + skeleton + QChar(u'\x1f') + QString::number(int(calendar));
    KeptDateFormat &entry = kept.formats[key];
    // Tests the pointer and not the presence of the key: if dateFormat throws, the empty entry
    // stays in the map and the next call fills it.
    if (!entry.format) {
        entry.format = dateFormat(skeleton, localeName, calendar);
    }
    return entry;
}

} // namespace

QString LocaleFormat::formatDate(const QString &skeleton, const QString &localeName, const QDateTime &time,
                                 DateCalendar calendar)
{
    KeptDateFormat &kept = keptDateFormat(skeleton, localeName, calendar);
    icu::SimpleDateFormat &format = *kept.format;
    const QByteArray zone = time.timeZone().id();
    // The default zone is asked for each time: it follows the system's.
    if (zone.isEmpty() || kept.zone != zone) {
        // An empty id stands for the default zone. The formatter takes ownership of the zone
        // object, hence the release below.
        std::unique_ptr<icu::TimeZone> timeZone(
            zone.isEmpty() ? icu::TimeZone::createDefault() : icu::TimeZone::createTimeZone(zone.constData()));
        format.adoptTimeZone(timeZone.release());
        // The name has to be forgotten when the default zone is used. Otherwise a run of
        // Europe/Berlin, default, Europe/Berlin would find the name unchanged at the third call
        // and format in the default zone.
        kept.zone = zone.isEmpty() ? std::nullopt : std::optional<QByteArray>(zone);
    }
    icu::UnicodeString out;
    format.format(static_cast<UDate>(time.toMSecsSinceEpoch()), out);
    return fromIcu(out);
}

std::optional<QDate> LocaleFormat::parseDate(const QString &skeleton, const QString &localeName, const QString &text,
                                             DateCalendar calendar)
{
    // A formatter of its own, because the zone and strictness set below would otherwise stay on
    // the one formatDate reuses.
    std::unique_ptr<icu::SimpleDateFormat> format = dateFormat(skeleton, localeName, calendar);
    // The text is read as midnight UTC and turned back into a date in UTC, so the day cannot
    // shift. Midnight in a zone two hours ahead would be 22:00 UTC of the day before.
    format->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    format->setLenient(false);
    const icu::UnicodeString input = toIcu(text);
    icu::ParsePosition position(0);
    const UDate parsed = format->parse(input, position);
    // ICU stops quietly at the first character the pattern does not need, so the end position is
    // compared with the length to refuse trailing text such as the "x" of "2/3/2001x".
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) {
        return std::nullopt;
    }
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(parsed), QTimeZone::utc()).date();
}

QString LocaleFormat::formatDecimal(double value, const QString &localeName, int maxFractionDigits)
{
    UErrorCode status = U_ZERO_ERROR;
    // With the default of three digits, 1234.5678 becomes "1,234.568" in "en" and 1234.5 stays
    // "1,234.5". ICU reports a digit count outside 0 to 999 through the status, which ends as a
    // StateError.
    const icu::number::LocalizedNumberFormatter formatter =
        icu::number::NumberFormatter::withLocale(numberLocale(localeName))
            .precision(icu::number::Precision::maxFraction(maxFractionDigits));
    const icu::UnicodeString out = formatter.formatDouble(value, status).toString(status);
    check(status, "number format");
    return fromIcu(out);
}

QString LocaleFormat::formatFixed(double value, const QString &localeName, int fractionDigits)
{
    UErrorCode status = U_ZERO_ERROR;
    // For "en" and two digits, 1234.5 becomes "1234.50".
    const icu::number::LocalizedNumberFormatter formatter =
        icu::number::NumberFormatter::withLocale(numberLocale(localeName))
            .precision(icu::number::Precision::fixedFraction(fractionDigits))
            .grouping(UNUM_GROUPING_OFF);
    const icu::UnicodeString out = formatter.formatDouble(value, status).toString(status);
    check(status, "number format");
    return fromIcu(out);
}

QString LocaleFormat::formatGroupedFixed(double value, const QString &localeName, int fractionDigits)
{
    UErrorCode status = U_ZERO_ERROR;
    // Grouping stays at the locale's default here, so the same 1234.5 becomes "1,234.50".
    const icu::number::LocalizedNumberFormatter formatter =
        icu::number::NumberFormatter::withLocale(numberLocale(localeName))
            .precision(icu::number::Precision::fixedFraction(fractionDigits));
    const icu::UnicodeString out = formatter.formatDouble(value, status).toString(status);
    check(status, "number format");
    return fromIcu(out);
}

QString LocaleFormat::formatPercent(double fraction, const QString &localeName)
{
    UErrorCode status = U_ZERO_ERROR;
    // The percent unit adds the sign but does not multiply, so the scale turns 0.42 into 42;
    // without it the result would round to "0%". Ties go to the even number: 0.125 gives "12%".
    const icu::number::LocalizedNumberFormatter formatter =
        icu::number::NumberFormatter::withLocale(numberLocale(localeName))
            .unit(icu::MeasureUnit::getPercent())
            .scale(icu::number::Scale::powerOfTen(2))
            .precision(icu::number::Precision::integer());
    const icu::UnicodeString out = formatter.formatDouble(fraction, status).toString(status);
    check(status, "percent format");
    return fromIcu(out);
}

QString LocaleFormat::formatInteger(qint64 value, const QString &localeName, int minDigits)
{
    UErrorCode status = U_ZERO_ERROR;
    // The width is a lower bound only: with two digits 7 becomes "07", while 1234 keeps all four
    // digits.
    const icu::number::LocalizedNumberFormatter formatter =
        icu::number::NumberFormatter::withLocale(numberLocale(localeName))
            .grouping(UNUM_GROUPING_OFF)
            .integerWidth(icu::number::IntegerWidth::zeroFillTo(minDigits));
    const icu::UnicodeString out = formatter.formatInt(value, status).toString(status);
    check(status, "integer format");
    return fromIcu(out);
}

} // namespace wendloper
