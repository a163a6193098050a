/*
 * Reads a birth date typed in the compact form of the user's locale and produces an example of
 * that form. The order of day, month and year is not configured but discovered, by formatting a
 * known sample date with the toolkit and seeing where its numbers land. Typed text is first
 * offered to the toolkit, whose result is accepted under a strict year check; failing that, a
 * parser here handles eight plain digits, ISO order and mixed separators. Both ways work on text
 * whose local digits have been turned into ASCII.
 */
#include "l10n/birth_date_calendar_delegate.h"

#include "l10n/local_birth_calendar.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>

namespace wendloper {
namespace {

// The three values must differ from one another, as _order tells the fields apart by value alone.
// Day 2 in month 2 would be ambiguous.
constexpr int kSampleYear = 2001;
constexpr int kSampleMonth = 2;
constexpr int kSampleDay = 3;

// Directional marks that some locales put around the separators of a compact date.
constexpr std::array<char16_t, 3> kMarks = {u'\u200E', u'\u200F', u'\u061C'};

// Finds ASCII digits only, so text has to pass through _numbers first. "03/02/2001" gives "03",
// "02" and "2001".
QStringList digitRuns(const QString &text)
{
    static const QRegularExpression run(QStringLiteral("[0-9]+"));
    QStringList runs;
    for (const QRegularExpressionMatch &match : run.globalMatch(text)) {
        runs.append(match.captured());
    }
    return runs;
}

// Keep this set the same as the separators expression in parseCompactDate, which splits what is
// let through here.
bool isSeparator(QChar c)
{
    return c.isSpace() || c == u'.' || c == u'/' || c == u'-';
}

} // namespace

// The month must be 1 to 12, because at() throws for any other. The century rule makes February 29
// days long in 2000 but 28 in 1900.
int BirthDateCalendarDelegate::daysInMonth(int year, int month)
{
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays.at(month - 1);
}

QDate BirthDateCalendarDelegate::_sample()
{
    return QDate(kSampleYear, kSampleMonth, kSampleDay);
}

QString BirthDateCalendarDelegate::_numbers(const QString &text, const ToolkitDateTexts &texts)
{
    std::array<QString, 10> localDigits;
    for (int digit = 0; digit < 10; ++digit) {
        localDigits.at(digit) = texts.formatDecimal(digit);
    }
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (kMarks.end() != std::find(kMarks.begin(), kMarks.end(), c.unicode())) {
            continue;
        }
        if (const std::optional<int> value = parseLocalNumber(QString(c))) {
            out += QChar(u'0' + *value);
            continue;
        }
        // The position in localDigits is the digit's value, so a match at index 7 becomes "7".
        // Characters that are no digit are kept.
        const auto local = std::find(localDigits.begin(), localDigits.end(), QString(c));
        out += local != localDigits.end() ? QChar(u'0' + int(local - localDigits.begin())) : c;
    }
    return out;
}

std::optional<BirthDateCalendarDelegate::FieldOrder> BirthDateCalendarDelegate::_order(const ToolkitDateTexts &texts)
{
    const QStringList runs = digitRuns(_numbers(texts.formatCompactDate(_sample()), texts));
    // A locale that writes the month as a word yields two numbers, and no order can be derived.
    if (runs.size() != 3) {
        return std::nullopt;
    }
    std::array<int, 3> found = {-1, -1, -1}; // day, month, year
    for (int position = 0; position < 3; ++position) {
        const int value = runs.at(position).toInt();
        const int field = value == kSampleDay ? 0 : value == kSampleMonth ? 1 : value == kSampleYear ? 2 : -1;
        // Refuses a number that is none of the sample's, such as a year shortened to "01", and a
        // field seen twice. Three runs that pass therefore fill all three positions.
        if (field < 0 || found.at(field) >= 0) {
            return std::nullopt;
        }
        found.at(field) = position;
    }
    return FieldOrder{found[0], found[1], found[2]};
}

std::optional<QString> BirthDateCalendarDelegate::examples(const ToolkitDateTexts &texts) const
{
    const std::optional<FieldOrder> order = _order(texts);
    if (!order) {
        return std::nullopt;
    }
    std::array<QString, 3> parts;
    // Padded to eight digits without separators, a form parseCompactDate accepts: "03022001" when
    // the day comes first, "20010203" when the year does.
    parts.at(order->day) = QStringLiteral("03");
    parts.at(order->month) = QStringLiteral("02");
    parts.at(order->year) = QStringLiteral("2001");
    QString example;
    for (const QString &part : parts) {
        for (QChar c : part) {
            example += texts.formatDecimal(c.unicode() - u'0');
        }
    }
    return example;
}

std::optional<QDate> BirthDateCalendarDelegate::parseCompactDate(const std::optional<QString> &text,
                                                                 const ToolkitDateTexts &texts) const
{
    if (!text) {
        return std::nullopt;
    }
    const std::optional<QDate> parsed = texts.parseCompactDate(*text);
    const QString normalized = _numbers(*text, texts).trimmed();
    const std::optional<FieldOrder> order = _order(texts);
    if (!order) {
        return std::nullopt;
    }
    if (parsed) {
        // The toolkit also reads two-digit years and stray numbers; only a plain four-digit year
        // in its place is taken.
        const QStringList runs = digitRuns(normalized);
        if (runs.size() != 3 || runs.at(order->year).size() != 4 || runs.at(order->year).toInt() != parsed->year()) {
            return std::nullopt;
        }
        return parsed;
    }

    if (!std::all_of(normalized.begin(), normalized.end(), [](QChar c) { return (c >= u'0' && c <= u'9') || isSeparator(c); })) {
        return std::nullopt;
    }
    static const QRegularExpression eightDigits(QStringLiteral("^[0-9]{8}$"));
    static const QRegularExpression iso(QStringLiteral("^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}$"));
    static const QRegularExpression separators(QStringLiteral("[\\s./-]+"));
    FieldOrder positions = *order;
    QStringList parts;
    if (eightDigits.match(normalized).hasMatch()) {
        // The widths stand in the locale's field order, so day first cuts "03022001" at 2, 2 and
        // 4, and year first cuts "20010203" at 4, 2 and 2.
        std::array<int, 3> widths{};
        widths.at(order->day) = 2;
        widths.at(order->month) = 2;
        widths.at(order->year) = 4;
        int at = 0;
        for (int width : widths) {
            parts.append(normalized.mid(at, width));
            at += width;
        }
    } else {
        parts = normalized.split(separators);
        if (iso.match(normalized).hasMatch()) {
            // The initializer order is day, month, year, so this puts the year first whatever the
            // locale's own order is.
            positions = FieldOrder{2, 1, 0};
        }
    }
    // Empty input ends here with a single part, and "3/2/01" is refused for its short year.
    if (parts.size() != 3 || parts.at(positions.year).size() != 4) {
        return std::nullopt;
    }
    bool yearRead = false;
    bool monthRead = false;
    bool dayRead = false;
    const int year = parts.at(positions.year).toInt(&yearRead);
    const int month = parts.at(positions.month).toInt(&monthRead);
    const int day = parts.at(positions.day).toInt(&dayRead);
    // The month range has to be tested before daysInMonth is called, which throws outside it.
    if (!yearRead || !monthRead || !dayRead || year < 1 || month < 1 || month > 12 || day < 1
        || day > daysInMonth(year, month)) {
        return std::nullopt;
    }
    const QDate date(year, month, day);
    // The date must survive being formatted and read by the toolkit. An empty result also compares
    // unequal, so a date the toolkit cannot read back is refused.
    const std::optional<QDate> readBack = texts.parseCompactDate(texts.formatCompactDate(date));
    if (readBack != date) {
        return std::nullopt;
    }
    return date;
}

} // namespace wendloper
