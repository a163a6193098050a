/*
 * Checks the texts of a catalogue and the data files behind them; the checks return their findings
 * as lines of text, so an empty list means that nothing was found. samples() comes first: it calls
 * the getters and methods with recognisable arguments and stores each text beside its English
 * counterpart, and the text checks then read these samples without calling the catalogue again.
 * Most of them run through eachWritten, which leaves out pending texts, and look at the text with
 * its arguments masked. The plural checks work from the JSON files or from texts made for a range
 * of counts. Exceptions are mostly looked up by "locale key".
 */
#include "catalogue_lints.h"

#include "l10n/generated/app_localizations_keys.h"
#include "l10n/generated/app_localizations_locales.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/translit.h>
#include <unicode/uscript.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace wendloper::l10n::lint {

namespace {

// The macro must expand to a string literal, as it is joined to the path at compile time. The
// closing slash lets file names be appended directly.
const QString dataDir = QStringLiteral(WENDL_SOURCE_DIR "/wendloper/l10n/data/");

// The isolate marks do two jobs: the opening one tells a text argument from an integer one, and
// the closing one keeps "Sentinel1" from being found inside "Sentinel10".
QString textSentinel(int index)
{
    return QStringLiteral("\u2068Sentinel%1\u2069").arg(index);
}

// Indices 0 to 5 give 987654 to 987659, which share the start 98765 that sentinelArguments
// searches for. Index 6 would give 987660 and fall out of that pattern.
qint64 intSentinel(int index)
{
    return 987654 + index;
}

// Parameters that no class reads: their sentinels must not show.
const QSet<QString> unreadParameters = {QStringLiteral("nickname_too_long"), QStringLiteral("onboardingStep.1"),
                                        QStringLiteral("privacy_policy_content")};

// An entry is either a bare key, which covers all parameters of the method, or key.index, which
// covers one: "onboardingStep.1" means the second parameter, and the first is still expected in
// the text.
bool isUnread(QStringView key, int index)
{
    return unreadParameters.contains(key.toString())
           || unreadParameters.contains(QStringLiteral("%1.%2").arg(key).arg(index));
}

QString finding(const Sample &s, const QString &what)
{
    return QStringLiteral("%1 %2: %3").arg(s.locale, s.key, what);
}

// The check answers with an empty string for a text that passes, else with the reason. A sample
// thus gives at most one line, and where a check holds several rules the first to fail hides the
// rest.
template<typename Check>
QStringList eachWritten(const std::vector<Sample> &samples, Check &&check)
{
    QStringList out;
    for (const Sample &s : samples) {
        // A pending text is not judged by these checks. emptyTexts and sentinelArguments do not
        // come through here and look at pending texts too.
        if (s.pending) {
            continue;
        }
        if (const QString what = check(s); !what.isEmpty()) {
            out << finding(s, what);
        }
    }
    return out;
}

// The text without the sentinel arguments, so that rules see only the class's own characters.
QString ownText(const Sample &s)
{
    QString text = s.text;
    for (const QString &argument : s.arguments) {
        // The argument is replaced, not removed: the blanks on its two sides do not run together,
        // and a text made of an argument alone does not count as empty. X is a Latin letter, so
        // checks on scripts have to take the arguments out in another way.
        text.replace(argument, QStringLiteral("X"));
    }
    return text;
}

QJsonObject readJson(const QString &name)
{
    QFile file(dataDir + name);
    if (!file.open(QIODevice::ReadOnly)) {
        // A file that cannot be opened gives an empty object, as does one that is not valid JSON;
        // the callers then find no entries to loop over.
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

// Makes one sample for each getter and each method. The English catalogue is created once and
// called in step with the one under test.
std::vector<Sample> samples(const AppLocalizations &catalogue, const QSet<QString> &pendingKeys)
{
    const auto english = createCatalogue(u"en");
    std::vector<Sample> out;
    for (const GetterEntry &entry : getterTable()) {
        // The braces fill the sample in its declared order: locale, key, text, English text, two
        // empty argument lists and the pending flag. A field added in the middle of the type would
        // shift them.
        out.push_back({catalogue.localeName(), entry.name.toString(), (catalogue.*entry.getter)(),
                       ((*english).*entry.getter)(), {}, {}, pendingKeys.contains(entry.name.toString())});
    }
    for (const MethodEntry &entry : methodTable()) {
        Sample s{catalogue.localeName(), entry.name.toString(), {}, {}, {}, {},
                 pendingKeys.contains(entry.name.toString())};
        QVariantList arguments;
        int index = 0;
        for (ParamType type : entry.params) {
            // Each argument is kept in two forms: this string, which the checks search for in the
            // text, and the typed value below, which the call receives.
            const QString sentinel = type == ParamType::text ? textSentinel(index) : QString::number(intSentinel(index));
            arguments << (type == ParamType::text ? QVariant(sentinel) : QVariant(intSentinel(index)));
            (isUnread(s.key, index) ? s.unread : s.arguments) << sentinel;
            // The index numbers the sentinel and also completes the key.index entries of isUnread,
            // so it must advance for each parameter, read or not.
            ++index;
        }
        s.text = entry.call(catalogue, arguments);
        // The same arguments go to both catalogues, so a text left in English equals its
        // counterpart exactly; untranslated() relies on this.
        s.english = entry.call(*english, arguments);
        out.push_back(std::move(s));
    }
    return out;
}

// Reads lines of the form locale, tab, key: "de", a tab and "error" puts "error" into the set of
// "de". Lines that start with # are skipped, as are lines without a tab.
QHash<QString, QSet<QString>> pendingKeys()
{
    QHash<QString, QSet<QString>> out;
    QFile file(dataDir + QStringLiteral("pending.txt"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // Without the list nothing counts as pending, and the checks then judge all texts.
        return out;
    }
    while (!file.atEnd()) {
        // Trimming removes the line end, which would otherwise become part of the key and match no
        // name.
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const qsizetype tab = line.indexOf(u'\t');
        if (!line.startsWith(u'#') && tab > 0) {
            out[line.left(tab)].insert(line.mid(tab + 1));
        }
    }
    return out;
}

// Goes through the samples itself, so pending texts must not be empty either. A text of blanks
// alone counts as empty.
QStringList emptyTexts(const std::vector<Sample> &samples)
{
    QStringList out;
    for (const Sample &s : samples) {
        if (ownText(s).trimmed().isEmpty()) {
            out << finding(s, QStringLiteral("empty"));
        }
    }
    return out;
}

// Checks that arguments reach the text: each read argument stands there once, unread ones do not
// appear, and integers keep plain ASCII digits. Pending texts are included.
QStringList sentinelArguments(const std::vector<Sample> &samples)
{
    QStringList out;
    // Matches the first five digits of an integer sentinel with at most one other character after
    // the 98 and after the 7, so 987654 and 987,654 both match.
    static const QRegularExpression groupedSentinel(QStringLiteral("98[^0-9]?7[^0-9]?65"));
    for (const Sample &s : samples) {
        for (const QString &argument : s.arguments) {
            const bool integer = !argument.startsWith(u'\u2068');
            if (integer && s.key == u"arrivalGroupReceived") {
                continue; // formatted by the locale
            }
            // A count of 0 means that the text lost the argument, 2 or more that it repeats it.
            if (const qsizetype n = s.text.count(argument); n != 1) {
                out << finding(s, QStringLiteral("argument %1 stands %2 times").arg(argument).arg(n));
            }
        }
        for (const QString &argument : s.unread) {
            if (s.text.contains(argument)) {
                out << finding(s, QStringLiteral("reads the unread argument %1").arg(argument));
            }
        }
        // A plain 987654 raises both counts alike, but 987,654 raises the first alone: 1 against 0
        // gives a finding.
        if (s.key != u"arrivalGroupReceived" && s.text.count(groupedSentinel) > s.text.count(QStringLiteral("98765"))) {
            out << finding(s, QStringLiteral("an integer argument is grouped or not in ASCII digits"));
        }
    }
    return out;
}

QStringList pluralForms(const QString &locale, const QString &key, const QStringList &forms)
{
    UErrorCode status = U_ZERO_ERROR;
    // ICU hands the rules over to the caller, as it does the keyword list below; both pointers own
    // what they hold. The keyword strings belong to the list and are copied into the set.
    const std::unique_ptr<icu::PluralRules> rules(
        icu::PluralRules::forLocale(icu::Locale(locale.toUtf8().constData()), status));
    // These four names are accepted for any locale, even where its rules have no such category.
    // "few" and "many" have to come from the rules.
    QSet<QString> allowed = {QStringLiteral("zero"), QStringLiteral("one"), QStringLiteral("two"),
                             QStringLiteral("other")};
    // If ICU has no rules to give, the four names above stay the whole allowed set.
    if (U_SUCCESS(status)) {
        std::unique_ptr<icu::StringEnumeration> keywords(rules->getKeywords(status));
        while (const icu::UnicodeString *keyword = keywords ? keywords->snext(status) : nullptr) {
            // Only categories that some whole number falls in.
            double some[32] = {};
            const int32_t n = rules->getSamples(*keyword, some, 32, status);
            // A category counts if one of up to 32 sample numbers is whole. Czech keeps "many" for
            // fractions such as 1.5, which an integer count never meets, so a Czech "many" form is
            // reported. std::max keeps a negative result from putting the end before the start.
            if (std::any_of(some, some + std::max(n, 0), [](double x) { return std::floor(x) == x; })) {
                allowed.insert(QString::fromUtf16(keyword->getBuffer(), keyword->length()));
            }
        }
    }
    QStringList out;
    // "other" takes the numbers that no other category claims, so a piece without it would have no
    // text for them.
    if (!forms.contains(QStringLiteral("other"))) {
        out << QStringLiteral("%1 %2: no \"other\" form").arg(locale, key);
    }
    for (const QString &form : forms) {
        if (!allowed.contains(form)) {
            out << QStringLiteral("%1 %2: the form \"%3\" is no category of the locale").arg(locale, key, form);
        }
    }
    return out;
}

namespace {

// Calls `each` with the locale, key and supplied form names of every plural piece of the data files.
template<typename Each>
void forEachPluralPiece(Each &&each)
{
    // The manifest names the locales, and each has a file of its own name. A data file that the
    // manifest does not list is not read.
    const QJsonArray locales = readJson(QStringLiteral("manifest.json")).value(u"locales").toArray();
    for (const QJsonValue &locale : locales) {
        const QString name = locale.toObject().value(u"name").toString();
        const QJsonObject data = readJson(name + QStringLiteral(".json"));
        for (const QString &section : data.keys()) {
            const QJsonObject entries = data.value(section).toObject();
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                // An entry is a list of pieces, and a piece with a "forms" object is a plural one.
                // Other values turn into empty arrays or objects in Qt's JSON conversions and are
                // passed over without a type check.
                for (const QJsonValue &piece : it.value().toArray()) {
                    const QJsonObject forms = piece.toObject().value(u"forms").toObject();
                    if (!forms.isEmpty()) {
                        // Called once for each piece, so a key whose text has two plural parts is
                        // reported twice, with the same locale and key.
                        each(name, it.key(), forms.keys());
                    }
                }
            }
        }
    }
}

} // namespace

QStringList pluralFormsOfData()
{
    QStringList out;
    forEachPluralPiece([&](const QString &locale, const QString &key, const QStringList &forms) {
        out << pluralForms(locale, key, forms);
    });
    return out;
}

// The English text decides which names are due: a name that it lacks is not asked for. Both can be
// reported in one line, as "lacks Wendloper, Bitchat".
QStringList keptNames(const std::vector<Sample> &samples)
{
    return eachWritten(samples, [](const Sample &s) {
        QStringList lost;
        for (const QString &name : {QStringLiteral("Wendloper"), QStringLiteral("Bitchat")}) {
            if (s.english.contains(name) && !s.text.contains(name)) {
                lost << name;
            }
        }
        return lost.isEmpty() ? QString() : QStringLiteral("lacks %1").arg(lost.join(u", "));
    });
}

QStringList ellipsis(const std::vector<Sample> &samples)
{
    // The progress texts that Norwegian and Swedish write with a blank before the ellipsis.
    static const QSet<QString> blankBefore = [] {
        // Built once, on first use: two locales times five keys give ten entries such as "nb
        // pairingWaiting".
        QSet<QString> out;
        for (const char *locale : {"nb", "sv"}) {
            for (const char *key : {"bleStarting", "pairingWaiting", "fileVerifyingLabel", "selfTestWaiting", "startupOpening"}) {
                out.insert(QStringLiteral("%1 %2").arg(QLatin1String(locale), QLatin1String(key)));
            }
        }
        return out;
    }();
    return eachWritten(samples, [](const Sample &s) {
        const QString text = ownText(s);
        // Comes before the check for blanks, which looks for the character U+2026 and would not
        // see three full stops.
        if (text.contains(QStringLiteral("..."))) {
            return QStringLiteral("three full stops for an ellipsis");
        }
        static const QRegularExpression spaceBefore(QStringLiteral("\\s\u2026"));
        return text.contains(spaceBefore) && !blankBefore.contains(s.locale + u' ' + s.key)
                   ? QStringLiteral("a space before the ellipsis")
                   : QString();
    });
}

QStringList lineBreaks(const std::vector<Sample> &samples)
{
    // Languages whose message_not_sent has one line break; for the others the text must stay on
    // one line. The entries are base languages, so pt also covers pt_BR.
    static const QSet<QString> notSentOnTwoLines = {
        QStringLiteral("ar"), QStringLiteral("bn"), QStringLiteral("de"), QStringLiteral("es"),
        QStringLiteral("fr"), QStringLiteral("hi"), QStringLiteral("id"), QStringLiteral("it"),
        QStringLiteral("ja"), QStringLiteral("ko"), QStringLiteral("mr"), QStringLiteral("pl"),
        QStringLiteral("nl"), QStringLiteral("pa"), QStringLiteral("pt"), QStringLiteral("ro"),
        QStringLiteral("ru"), QStringLiteral("sw"), QStringLiteral("ta"), QStringLiteral("te"),
        QStringLiteral("tr"), QStringLiteral("ur"), QStringLiteral("zh")};
    return eachWritten(samples, [](const Sample &s) {
        const QString text = ownText(s);
        // These two texts are built of paragraphs parted by a blank line. Three paragraphs need
        // two separators and so 2 * (3 - 1) = 4 line breaks; a fifth one inside a paragraph fails
        // although the number of paragraphs is still right.
        if (s.key == u"communityRules" || s.key == u"outdoorSafetyDetails") {
            const qsizetype want = s.key == u"communityRules" ? 3 : 2;
            const qsizetype paragraphs = text.split(QStringLiteral("\n\n")).size();
            return paragraphs == want && text.count(u'\n') == 2 * (want - 1)
                       ? QString()
                       : QStringLiteral("%1 paragraphs, not %2").arg(paragraphs).arg(want);
        }
        // Without a rule of its own, a text has as many line breaks as the English one.
        qsizetype want = s.english.count(u'\n');
        if (s.key == u"privacy_policy_content") {
            want = 14;
        } else if (s.key == u"message_not_sent") {
            // Shahmukhi keeps the two sentences on one line where Gurmukhi breaks it.
            const QString base = s.locale == u"pa_Arab" ? s.locale : s.locale.section(u'_', 0, 0);
            want = notSentOnTwoLines.contains(base) ? 1 : 0;
        }
        const qsizetype breaks = text.count(u'\n');
        return breaks == want ? QString() : QStringLiteral("%1 line breaks, not %2").arg(breaks).arg(want);
    });
}

QStringList directionalMarks(const std::vector<Sample> &samples)
{
    return eachWritten(samples, [](const Sample &s) {
        // The masked text is needed here: the text sentinels carry U+2068 and U+2069 themselves
        // and would be reported as marks.
        const QString text = ownText(s);
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t c = text.at(i).unicode();
            // Covers the single marks, the embeddings and overrides, and the isolates. U+200D
            // counts for pa_Arab alone; in other locales it passes.
            const bool mark = c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E)
                              || (c >= 0x2066 && c <= 0x2069) || (c == 0x200D && s.locale == u"pa_Arab");
            if (!mark) {
                continue;
            }
            // The one place a mark is named: before each minus sign of the Hebrew coordinate ranges.
            const bool named = s.locale == u"he" && s.key == u"locationInvalid" && c == 0x200E
                               && i + 1 < text.size() && text.at(i + 1) == u'\u2212';
            if (!named) {
                // Padded to four hex digits: 0x61C is reported as U+061C.
                return QStringLiteral("directional mark U+%1").arg(QString::number(c, 16).toUpper().rightJustified(4, u'0'));
            }
        }
        return QString();
    });
}

QStringList punctuation(const std::vector<Sample> &samples)
{
    return eachWritten(samples, [](const Sample &s) {
        const QString text = ownText(s);
        // Cuts pa_Arab down to "pa", so the rules for Arabic script ask for s.locale where they
        // mean that variant.
        const QString base = s.locale.section(u'_', 0, 0);
        // Greek is among the locales below because its question mark looks like a semicolon;
        // Arabic script and Japanese have question marks of their own.
        static const QRegularExpression asciiQuestion(QStringLiteral("\\?"));
        if ((base == u"ar" || base == u"fa" || base == u"ur" || s.locale == u"pa_Arab" || base == u"ja"
             || base == u"el")
            && text.contains(asciiQuestion)) {
            return QStringLiteral("an ASCII question mark");
        }
        if (base == u"ar" || base == u"fa" || base == u"ur" || s.locale == u"pa_Arab") {
            // A comma between ASCII digits passes, as in 2,048. It fails when it follows something
            // other than an ASCII digit, a Latin letter or a quotation mark, or when no digit
            // comes after it.
            static const QRegularExpression latinComma(QStringLiteral("[^0-9A-Za-z\"],|,(?![0-9])"));
            if (text.contains(latinComma) || text.contains(u';')) {
                return QStringLiteral("a Latin comma or semicolon");
            }
        }
        if (base == u"ur") {
            if (text.contains(QStringLiteral("Bluetooth"))) {
                return QStringLiteral("Bluetooth in Latin letters");
            }
            // Only a full stop before a blank or at the end of the text counts, so those inside
            // 3.5 or a domain name pass.
            static const QRegularExpression latinStop(QStringLiteral("\\.(?=\\s|$)"));
            if (text.contains(latinStop)) {
                return QStringLiteral("an ASCII full stop ending a sentence");
            }
        }
        if (base == u"es") {
            // Asks whether the opening mark is present at all, not whether the marks come in equal
            // number or in order.
            if ((text.contains(u'?') && !text.contains(u'¿')) || (text.contains(u'!') && !text.contains(u'¡'))) {
                return QStringLiteral("a question or exclamation without its opening mark");
            }
        }
        if (base == u"fr") {
            // \s covers ASCII blanks alone here, since the pattern is not set to use Unicode
            // properties; the no-break blanks U+00A0 and U+202F are therefore listed. "Quoi ?"
            // passes and "Quoi?" fails.
            static const QRegularExpression tight(QStringLiteral("[^\\s\u00A0\u202F][?!;]"));
            if (text.contains(tight)) {
                return QStringLiteral("no space before ? ! or ;");
            }
        }
        // Marathi ends its sentences with a full stop. Hindi shares the script but does use the
        // danda, so it is not tested here.
        if (base == u"mr" && text.contains(u'\u0964')) {
            return QStringLiteral("a danda for the full stop");
        }
        // Refuses an ASCII apostrophe anywhere in a Turkish text, not just before a suffix.
        if (base == u"tr" && text.contains(u'\'')) {
            return QStringLiteral("an ASCII apostrophe before a suffix");
        }
        if (base == u"th") {
            // Arguments stand as a neutral character here: the X of ownText is a Latin letter.
            QString own = s.text;
            for (const QString &argument : s.arguments) {
                own.replace(argument, QStringLiteral("\uFFFC"));
            }
            // Looks for a Thai character next to a Latin letter or ASCII digit, in either order.
            // The range ends before the Thai digits, which start at U+0E50.
            static const QRegularExpression touching(
                QStringLiteral("[\u0E01-\u0E4E][A-Za-z0-9]|[A-Za-z0-9][\u0E01-\u0E4E]"));
            if (const auto m = touching.match(own); m.hasMatch()) {
                return QStringLiteral("no blank between Thai and %1").arg(m.captured());
            }
            // The abbreviations of the metre and of the Common Era are the only full stops, beside
            // those inside an address or a domain name.
            static const QRegularExpression addressDot(QStringLiteral("(?<=[A-Za-z0-9])\\.(?=[A-Za-z0-9])"));
            // remove() changes `own` in place, so this has to follow the check for touching
            // letters, which needs the text as written. Once abbreviations and address dots are
            // gone, any full stop left is one too many.
            if (own.remove(QStringLiteral("ค.ศ.")).remove(QStringLiteral("ม.")).remove(addressDot).contains(u'.')) {
                return QStringLiteral("a full stop");
            }
        }
        return QString();
    });
}

QStringList scripts(const std::vector<Sample> &samples)
{
    UErrorCode status = U_ZERO_ERROR;
    // Created once for the whole run and used for each sample. If ICU cannot supply a conversion
    // its pointer is null, and the check that needs it is left out.
    std::unique_ptr<icu::Transliterator> toTraditional(
        icu::Transliterator::createInstance("Hans-Hant", UTRANS_FORWARD, status));
    // A status of its own, because ICU functions return at once when handed a status that already
    // holds an error: a failure of the first conversion would otherwise block the second.
    UErrorCode simplifiedStatus = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> toSimplified(
        icu::Transliterator::createInstance("Hant-Hans", UTRANS_FORWARD, simplifiedStatus));
    // Converts the text and returns the first character that the conversion changed, apart from
    // those in `alsoWritten`; a null QChar means none. Characters are compared by position, so
    // this counts on a conversion that replaces one character by one.
    const auto firstChanged = [](icu::Transliterator &conversion, const QString &text, const QString &alsoWritten) {
        icu::UnicodeString converted(reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
        conversion.transliterate(converted);
        const QString result = QString::fromUtf16(converted.getBuffer(), converted.length());
        for (qsizetype i = 0; i < text.size() && i < result.size(); ++i) {
            if (text.at(i) != result.at(i) && !alsoWritten.contains(text.at(i))) {
                return text.at(i);
            }
        }
        return QChar();
    };
    // Characters that the conversion maps although Taiwan writes them so too.
    static const QString traditionalAlso = QStringLiteral("著裡於群為台週麵");
    // Matched anywhere in a word and without regard to case, so the stem "detetad" finds both
    // "detetado" and "detetada".
    static const QStringList portugalWords = {QStringLiteral("ficheiro"), QStringLiteral("ecrã"),
                                              QStringLiteral("telemóvel"), QStringLiteral("definições"),
                                              QStringLiteral("palavra-passe"), QStringLiteral("contacto"),
                                              QStringLiteral("utilizador"), QStringLiteral("detetad")};
    return eachWritten(samples, [&](const Sample &s) {
        const QString text = ownText(s);
        if (s.locale == u"pa_Arab") {
            for (const QChar c : text) {
                UErrorCode e = U_ZERO_ERROR;
                // Testing single UTF-16 units is enough: the Gurmukhi block lies below U+FFFF, and
                // the half of a surrogate pair has no such script.
                if (uscript_getScript(c.unicode(), &e) == USCRIPT_GURMUKHI) {
                    return QStringLiteral("Gurmukhi letters");
                }
            }
        }
        if (s.locale == u"zh_TW" && toTraditional) {
            if (const QChar c = firstChanged(*toTraditional, text, traditionalAlso); !c.isNull()) {
                return QStringLiteral("Simplified character %1").arg(c);
            }
        }
        // The Simplified class, which the mainland variant shares: Chinese words for Bluetooth and QR codes.
        if (s.locale == u"zh" || s.locale == u"zh_CN") {
            // The term must not touch other Latin letters, so it is found between Chinese
            // characters without blanks but not inside a longer Latin word.
            static const QRegularExpression latinTerm(QStringLiteral("(?<![A-Za-z])(Bluetooth|QR)(?![A-Za-z])"));
            if (const auto m = latinTerm.match(text); m.hasMatch()) {
                return QStringLiteral("the Latin term %1").arg(m.captured(1));
            }
            if (toSimplified) {
                // No exceptions are passed, so for the Simplified texts any character that the
                // conversion changes is reported.
                if (const QChar c = firstChanged(*toSimplified, text, QString()); !c.isNull()) {
                    return QStringLiteral("Traditional character %1").arg(c);
                }
            }
        }
        // Romanian writes s and t with the comma below, never the cedilla.
        if (s.locale == u"ro" && (text.contains(u'\u015F') || text.contains(u'\u0163') || text.contains(u'\u015E')
                                  || text.contains(u'\u0162'))) {
            return QStringLiteral("s or t with a cedilla");
        }
        // Ukrainian writes its apostrophe as U+2019 inside words.
        if (s.locale == u"uk" && text.contains(u'\'')) {
            return QStringLiteral("an ASCII apostrophe");
        }
        // Tamil and Telugu write Bluetooth in their own script, Thai in its public voice clip hint.
        const QString base = s.locale.section(u'_', 0, 0);
        if ((base == u"ta" || base == u"te" || (base == u"th" && s.key == u"talkiePublicHint"))
            && text.contains(QStringLiteral("Bluetooth"))) {
            return QStringLiteral("Bluetooth in Latin letters");
        }
        if (s.locale == u"pt_BR") {
            for (const QString &word : portugalWords) {
                if (text.contains(word, Qt::CaseInsensitive)) {
                    return QStringLiteral("the European word %1").arg(word);
                }
            }
        }
        return QString();
    });
}

// Turns the text into plain ASCII digits without group separators, then looks for each number
// listed for its key. A number listed twice, such as the two 32s of largeFileUnsupported, must
// also stand twice.
QStringList numbers(const std::vector<Sample> &samples)
{
    // Numbers of the system that texts state, written in digits (possibly grouped or native).
    static const QHash<QString, QStringList> carried = {
        {QStringLiteral("momentLifetimeNotice"), {QStringLiteral("24")}},
        {QStringLiteral("momentWithdrawalNotice"), {QStringLiteral("24")}},
        {QStringLiteral("groupWaiting"), {QStringLiteral("24")}},
        {QStringLiteral("untrustConfirmation"), {QStringLiteral("24")}},
        {QStringLiteral("areaTooLong"), {QStringLiteral("2048")}},
        {QStringLiteral("messageTooLong"), {QStringLiteral("12000")}},
        {QStringLiteral("fieldTestPrivacy"), {QStringLiteral("2000")}},
        {QStringLiteral("talkiePublicHint"), {QStringLiteral("3")}},
        {QStringLiteral("communityRules"), {QStringLiteral("3"), QStringLiteral("6")}},
        {QStringLiteral("privacy_policy_content"), {QStringLiteral("3"), QStringLiteral("6"), QStringLiteral("2026")}},
        {QStringLiteral("arrivalRules"), {QStringLiteral("15")}},
        {QStringLiteral("outdoorSafetyDetails"), {QStringLiteral("100")}},
        {QStringLiteral("nickname_too_long"), {QStringLiteral("40")}},
        {QStringLiteral("onboardingStep"), {QStringLiteral("4")}},
        {QStringLiteral("arrivalGrace"), {QStringLiteral("15")}},
        {QStringLiteral("arrivalConsentWarning"), {QStringLiteral("24")}},
        {QStringLiteral("arrivalDurationLimit"), {QStringLiteral("1"), QStringLiteral("1440")}},
        {QStringLiteral("fileTooLarge"), {QStringLiteral("32")}},
        {QStringLiteral("recognitionLifetimeHint"), {QStringLiteral("24")}},
        {QStringLiteral("largeFileUnsupported"), {QStringLiteral("32"), QStringLiteral("32")}},
        {QStringLiteral("nickname_instructions"), {QStringLiteral("3")}},
        {QStringLiteral("groupChooseMembers"), {QStringLiteral("15")}},
        {QStringLiteral("socialProfileAgePublicAt18"), {QStringLiteral("18")}},
        {QStringLiteral("locationInvalid"), {QStringLiteral("90"), QStringLiteral("180")}},
        {QStringLiteral("keep_last_10_messages"), {QStringLiteral("10")}},
        {QStringLiteral("keep_last_30_messages"), {QStringLiteral("30")}},
        {QStringLiteral("keep_last_50_messages"), {QStringLiteral("50")}},
        {QStringLiteral("keep_last_100_messages"), {QStringLiteral("100")}},
        {QStringLiteral("five_minutes"), {QStringLiteral("5")}},
        {QStringLiteral("fifteen_minutes"), {QStringLiteral("15")}},
        {QStringLiteral("one_minute"), {QStringLiteral("1")}},
        {QStringLiteral("areaAlertNotice"), {QStringLiteral("6"), QStringLiteral("2")}},
    };
    // Texts that say their single minute as a word, as these languages write the choice.
    static const QSet<QString> wordsOnly = {QStringLiteral("ar one_minute"), QStringLiteral("he one_minute")};
    // Numbers that a locale states in words: the words, and the number they stand for.
    static const QHash<QString, std::pair<QString, QString>> inWords = {
        {QStringLiteral("nb areaAlertNotice"), {QStringLiteral("annethvert minutt"), QStringLiteral("2")}},
        {QStringLiteral("sv areaAlertNotice"), {QStringLiteral("varannan minut"), QStringLiteral("2")}},
        {QStringLiteral("ar areaAlertNotice"), {QStringLiteral("دقيقتين"), QStringLiteral("2")}},
    };
    return eachWritten(samples, [](const Sample &s) {
        // Leaves the whole check for these texts, the one for the minus sign included.
        if (wordsOnly.contains(s.locale + u' ' + s.key)) {
            return QString();
        }
        // Native digits become ASCII, group separators between digits go.
        QString text;
        for (const QChar c : ownText(s)) {
            // ٢٤ becomes 24. This has to come before the patterns below, as \d matches ASCII
            // digits alone here.
            text += c.isDigit() ? QChar(u'0' + c.digitValue()) : c;
        }
        // A separator goes when a digit stands before it and exactly three digits follow: "12 000"
        // becomes 12000 and "2.048" becomes 2048, while "1,5" stays.
        static const QRegularExpression separator(QStringLiteral("(?<=\\d)[,.\u00A0\u202F\u066C ](?=\\d{3}\\b)"));
        text.remove(separator);
        // Finds a hyphen before a digit at the start of the text or after a blank, an opening
        // bracket or U+200E. "-90" is reported; the hyphen in "24-48" is not.
        static const QRegularExpression hyphenMinus(QStringLiteral("(^|[\\s(\u200E])-\\d"));
        if (text.contains(hyphenMinus)) {
            return QStringLiteral("a hyphen for the minus sign U+2212");
        }
        // A key without an entry gives an empty list, so nothing is looked for beyond the minus
        // sign.
        QStringList wanted = carried.value(s.key);
        if (const auto words = inWords.constFind(s.locale + u' ' + s.key); words != inWords.constEnd()) {
            if (!text.contains(words->first)) {
                return QStringLiteral("lacks the words %1").arg(words->first);
            }
            // The words stand in for one number and the rest must still come in digits: for "nb
            // areaAlertNotice" the list {6, 2} shrinks to {6}.
            wanted.removeOne(words->second);
        }
        for (const QString &number : wanted) {
            // The number must not be part of a longer one: 24 is not found in 2024 or 240.
            const QRegularExpression alone(QStringLiteral("(?<!\\d)%1(?!\\d)").arg(number));
            if (text.count(alone) < wanted.count(number)) {
                return wanted.count(number) == 1 ? QStringLiteral("lacks the number %1").arg(number)
                                                 : QStringLiteral("lacks the number %1 %2 times").arg(number).arg(wanted.count(number));
            }
        }
        return QString();
    });
}

namespace {

// Names and technical terms that stay in Latin letters; a text made of them alone may equal
// the English one.
const QStringList &keptTerms()
{
    // Short entries such as "m", "s" and "B" are harmless to longer words, because
    // withoutKeptTerms wants no Latin letter on either side. A term added here is let through in
    // each check that uses the list.
    static const QStringList terms = {
        QStringLiteral("Wendloper"), QStringLiteral("Bitchat"), QStringLiteral("Wi-Fi"), QStringLiteral("Bluetooth"),
        QStringLiteral("SOS"), QStringLiteral("QR"), QStringLiteral("GPS"), QStringLiteral("Android"),
        QStringLiteral("iOS"), QStringLiteral("Windows"), QStringLiteral("Google"), QStringLiteral("Nearby"),
        QStringLiteral("Play"), QStringLiteral("CSV"), QStringLiteral("UWB"), QStringLiteral("SHA-256"),
        QStringLiteral("GIF"), QStringLiteral("PNG"), QStringLiteral("JPEG"), QStringLiteral("MB"),
        QStringLiteral("ms"), QStringLiteral("UTF-8"), QStringLiteral("MP4"), QStringLiteral("MOV"),
        QStringLiteral("3GP"), QStringLiteral("BLE"), QStringLiteral("ATT"), QStringLiteral("KiB"),
        QStringLiteral("MiB"), QStringLiteral("B"), QStringLiteral("Kio"), QStringLiteral("Mio"),
        QStringLiteral("Internet"), QStringLiteral("App"), QStringLiteral("AAC"), QStringLiteral("ID"),
        QStringLiteral("OK"), QStringLiteral("Store"), QStringLiteral("iPhone"), QStringLiteral("Apple"),
        QStringLiteral("km"), QStringLiteral("m"), QStringLiteral("KB"), QStringLiteral("min"), QStringLiteral("h"),
        QStringLiteral("ChaCha20-Poly1305"), QStringLiteral("emoji"), QStringLiteral("spam"), QStringLiteral("s"),
        QStringLiteral("keychain"), QStringLiteral("cloud"), QStringLiteral("SQLite"), QStringLiteral("Chrome"),
    };
    return terms;
}

// The text with each kept term and each deployment address replaced by `mark`.
QString withoutKeptTerms(QString text, const QString &mark = QStringLiteral(" "))
{
    // The addresses go before the terms: a term replaced inside an address would break it up, and
    // it would no longer be found whole.
    text.replace(QStringLiteral(WENDL_CONTACT_EMAIL), mark).replace(QStringLiteral(WENDL_PROJECT_WEBSITE), mark);
    for (const QString &term : keptTerms()) {
        // Only Latin letters shield a term, so "km" is not hit by "m", while a name with a Bengali
        // or Georgian ending is still taken out. The terms are escaped, as they go into a pattern.
        text.replace(QRegularExpression(QStringLiteral("(?<![A-Za-z])%1(?![A-Za-z])")
                                            .arg(QRegularExpression::escape(term))),
                     mark);
    }
    return text;
}

bool hasLetter(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetter(); });
}

// Masks the unread arguments too, which ownText leaves in place.
QString englishOwnText(const Sample &s)
{
    QString text = s.english;
    for (const QString &argument : s.arguments + s.unread) {
        text.replace(argument, QStringLiteral("X"));
    }
    return text;
}

// pa_Arab is kept whole because it has another script than pa, and the tables list it apart. Other
// variants fall back to their language: pt_BR gives pt and zh_TW gives zh.
QString baseOf(const QString &locale)
{
    return locale == u"pa_Arab" ? locale : locale.section(u'_', 0, 0);
}

QString hex(char32_t c)
{
    // At least four digits: 0x41 gives U+0041, while 0x1F600 keeps its five.
    return QStringLiteral("U+%1").arg(QString::number(uint(c), 16).toUpper().rightJustified(4, u'0'));
}

// (locale, key) pairs whose text is rightly the English one, with the reason.
const QHash<QString, QString> &sameAsEnglish()
{
    // Looked up with the full locale name, so an entry for pt does not cover pt_BR. The reasons
    // are for the reader; the checks ask only whether a pair is present. An entry also exempts its
    // text from englishLeftIn.
    static const QHash<QString, QString> reviewed = {
        {QStringLiteral("fil error"), QStringLiteral("Filipino writes the loanword Error")},
        {QStringLiteral("de filter_offline"), QStringLiteral("the German word")},
        {QStringLiteral("de filter_online"), QStringLiteral("the German word")},
        {QStringLiteral("de filter_status_title"), QStringLiteral("the German word")},
        {QStringLiteral("de sort_by_name"), QStringLiteral("the German word")},
        {QStringLiteral("de pauseMediaAction"), QStringLiteral("the German word")},
        {QStringLiteral("es error"), QStringLiteral("the Spanish word")},
        {QStringLiteral("fr dateLabel"), QStringLiteral("the French word")},
        {QStringLiteral("fr filter_type_title"), QStringLiteral("the French word")},
        {QStringLiteral("it fileLabel"), QStringLiteral("the Italian loanword")},
        {QStringLiteral("nl updateFallback"), QStringLiteral("the Dutch word")},
        {QStringLiteral("sv talkieTitle"), QStringLiteral("the Swedish word")},
        {QStringLiteral("fil fileLabel"), QStringLiteral("Filipino writes the loanword File")},
        {QStringLiteral("fil profile"), QStringLiteral("Filipino writes the loanword Profile")},
        {QStringLiteral("fil database"), QStringLiteral("Filipino writes the loanword Database")},
        {QStringLiteral("fil galleryAction"), QStringLiteral("Filipino writes the loanword Gallery")},
        {QStringLiteral("fil cameraAction"), QStringLiteral("Filipino writes the loanword Camera")},
        {QStringLiteral("de version"), QStringLiteral("the German word")},
        {QStringLiteral("de conversationListTitle"), QStringLiteral("the German word")},
        {QStringLiteral("es conversationListTitle"), QStringLiteral("the Spanish word")},
        {QStringLiteral("fr version"), QStringLiteral("the French word")},
        {QStringLiteral("fr notifications"), QStringLiteral("the French word")},
        {QStringLiteral("fr appInviteLabel"), QStringLiteral("the French word")},
        {QStringLiteral("fr one_minute"), QStringLiteral("the French words")},
        {QStringLiteral("fr five_minutes"), QStringLiteral("the French words")},
        {QStringLiteral("fr fifteen_minutes"), QStringLiteral("the French words")},
        {QStringLiteral("it database"), QStringLiteral("the Italian loanword")},
        {QStringLiteral("pl filter_offline"), QStringLiteral("the Polish word")},
        {QStringLiteral("pl filter_online"), QStringLiteral("the Polish word")},
        {QStringLiteral("pl filter_status_title"), QStringLiteral("the Polish word")},
        {QStringLiteral("pl socialProfileInterestSport"), QStringLiteral("the Polish word")},
        {QStringLiteral("ro socialProfileColorViolet"), QStringLiteral("the Romanian word")},
        {QStringLiteral("ro socialProfileAvatar"), QStringLiteral("the Romanian word")},
        {QStringLiteral("ro socialProfileInterestSport"), QStringLiteral("the Romanian word")},
        {QStringLiteral("ro total"), QStringLiteral("the Romanian word")},
        {QStringLiteral("es expressNo"), QStringLiteral("the Spanish word")},
        {QStringLiteral("it expressNo"), QStringLiteral("the Italian word")},
        {QStringLiteral("fil emergencyTitle"), QStringLiteral("Filipino writes the loanword Emergency")},
        {QStringLiteral("mg locationLatitude"), QStringLiteral("the Malagasy word, as its coordinate range writes it")},
        {QStringLiteral("mg locationLongitude"), QStringLiteral("the Malagasy word, as its coordinate range writes it")},
        {QStringLiteral("fr locationLatitude"), QStringLiteral("the French word")},
        {QStringLiteral("fr locationLongitude"), QStringLiteral("the French word")},
        {QStringLiteral("de socialProfileAvatar"), QStringLiteral("the German word")},
        {QStringLiteral("de socialProfileInterestSport"), QStringLiteral("the German word")},
        {QStringLiteral("es socialProfileAvatar"), QStringLiteral("the Spanish word")},
        {QStringLiteral("es talkieTitle"), QStringLiteral("the Spanish loanword")},
        {QStringLiteral("fr areaMessages"), QStringLiteral("the French word")},
        {QStringLiteral("fr momentsTitle"), QStringLiteral("the French word")},
        {QStringLiteral("fr socialProfileAvatar"), QStringLiteral("the French word")},
        {QStringLiteral("fr socialProfileColorViolet"), QStringLiteral("the French word")},
        {QStringLiteral("fr socialProfileInterestSport"), QStringLiteral("the French word")},
        {QStringLiteral("fr socialProfilePhoto"), QStringLiteral("the French word")},
        {QStringLiteral("fil socialProfileAvatar"), QStringLiteral("Filipino writes the loanword Avatar")},
        {QStringLiteral("fil talkieTitle"), QStringLiteral("Filipino writes the loanword Walkie-talkie")},
        {QStringLiteral("fil updateFallback"), QStringLiteral("Filipino writes the loanword Update")},
        {QStringLiteral("cs socialProfileAvatar"), QStringLiteral("the Czech word")},
        {QStringLiteral("cs socialProfileInterestSport"), QStringLiteral("the Czech word")},
        {QStringLiteral("fi socialProfileAvatar"), QStringLiteral("the Finnish word")},
        {QStringLiteral("de findingHaptic"), QStringLiteral("the German word")},
        {QStringLiteral("de findingSignalWarm"), QStringLiteral("the German word")},
        {QStringLiteral("es total"), QStringLiteral("the Spanish word")},
        {QStringLiteral("fr total"), QStringLiteral("the French word")},
        {QStringLiteral("fr findingHaptic"), QStringLiteral("the French word")},
        {QStringLiteral("fr babyMonitorInvitation"), QStringLiteral("the French word")},
        {QStringLiteral("pt filter_offline"), QStringLiteral("the Portuguese loanword")},
        {QStringLiteral("pt filter_online"), QStringLiteral("the Portuguese loanword")},
        {QStringLiteral("pt locationLatitude"), QStringLiteral("the Portuguese word")},
        {QStringLiteral("pt locationLongitude"), QStringLiteral("the Portuguese word")},
        {QStringLiteral("pt socialProfileAvatar"), QStringLiteral("the Portuguese word")},
        {QStringLiteral("pt talkieTitle"), QStringLiteral("the Portuguese loanword")},
        {QStringLiteral("pt total"), QStringLiteral("the Portuguese word")},
        {QStringLiteral("pt_BR filter_offline"), QStringLiteral("the Portuguese loanword")},
        {QStringLiteral("pt_BR filter_online"), QStringLiteral("the Portuguese loanword")},
        {QStringLiteral("pt_BR locationLatitude"), QStringLiteral("the Portuguese word")},
        {QStringLiteral("pt_BR locationLongitude"), QStringLiteral("the Portuguese word")},
        {QStringLiteral("pt_BR socialProfileAvatar"), QStringLiteral("the Portuguese word")},
        {QStringLiteral("pt_BR total"), QStringLiteral("the Portuguese word")},
        {QStringLiteral("nl aidWater"), QStringLiteral("the Dutch word")},
        {QStringLiteral("nl cameraAction"), QStringLiteral("the Dutch word")},
        {QStringLiteral("nl conversationListTitle"), QStringLiteral("the Dutch loanword")},
        {QStringLiteral("nl database"), QStringLiteral("the Dutch word")},
        {QStringLiteral("nl filter_offline"), QStringLiteral("the Dutch loanword")},
        {QStringLiteral("nl filter_online"), QStringLiteral("the Dutch loanword")},
        {QStringLiteral("nl filter_status_title"), QStringLiteral("the Dutch word")},
        {QStringLiteral("nl findingSignalWarm"), QStringLiteral("the Dutch word")},
        {QStringLiteral("nl socialProfileInterestSport"), QStringLiteral("the Dutch word")},
        {QStringLiteral("sv version"), QStringLiteral("the Swedish word")},
        {QStringLiteral("sv findingHaptic"), QStringLiteral("the Swedish word")},
        {QStringLiteral("nb database"), QStringLiteral("the Norwegian word")},
        {QStringLiteral("nb expressSend"), QStringLiteral("the Norwegian word")},
        {QStringLiteral("nb filter_type_title"), QStringLiteral("the Norwegian word")},
        {QStringLiteral("nb pauseMediaAction"), QStringLiteral("the Norwegian word")},
        {QStringLiteral("nb safetySend"), QStringLiteral("the Norwegian words")},
        {QStringLiteral("nb sosSend"), QStringLiteral("the Norwegian word")},
        {QStringLiteral("nb talkieTitle"), QStringLiteral("the Norwegian word")},
        {QStringLiteral("tr socialProfileAvatar"), QStringLiteral("the Turkish loanword")},
        {QStringLiteral("vi cameraAction"), QStringLiteral("Vietnamese writes the loanword Camera")},
        {QStringLiteral("hu socialProfileAvatar"), QStringLiteral("the Hungarian word")},
        {QStringLiteral("hu socialProfileInterestSport"), QStringLiteral("the Hungarian word")},
        {QStringLiteral("it socialProfileAvatar"), QStringLiteral("the Italian word")},
        {QStringLiteral("it socialProfileInterestSport"), QStringLiteral("the Italian word")},
        {QStringLiteral("it talkieTitle"), QStringLiteral("the Italian loanword")},
        {QStringLiteral("id socialProfileAvatar"), QStringLiteral("the Indonesian word")},
        {QStringLiteral("id talkieTitle"), QStringLiteral("the Indonesian loanword")},
        {QStringLiteral("ms socialProfileAvatar"), QStringLiteral("the Malay word")},
        {QStringLiteral("ms talkieTitle"), QStringLiteral("the Malay loanword")},
        {QStringLiteral("it babyMonitorTitle"), QStringLiteral("the Italian loanword")},
        {QStringLiteral("id total"), QStringLiteral("the Indonesian word")},
    };
    return reviewed;
}

} // namespace

// Reports a text identical to the English one, unless the pair is listed above or nothing but
// arguments and kept terms is in it.
QStringList untranslated(const std::vector<Sample> &samples)
{
    return eachWritten(samples, [](const Sample &s) {
        if (s.locale == u"en" || s.text != s.english || sameAsEnglish().contains(s.locale + u' ' + s.key)) {
            return QString();
        }
        QString own = s.text;
        for (const QString &argument : s.arguments) {
            // Removed, not replaced by X as in ownText, since that X would count as a letter
            // below.
            own.remove(argument);
        }
        // A text such as "Wi-Fi" has no letters left once the kept terms are gone and may equal
        // the English one.
        return hasLetter(withoutKeptTerms(own)) ? QStringLiteral("the English text") : QString();
    });
}

// Finds English left inside a translated text by comparing runs of three words, in lower case.
// "Please help me find" gives "please help me" and "help me find"; if the translation holds
// either, it is reported. One or two shared words are let pass, as loanwords would trip a shorter
// run.
QStringList englishLeftIn(const std::vector<Sample> &samples)
{
    // Combining marks belong to the word, or words in Indic scripts would fall apart at their
    // vowel signs. Digits and punctuation are skipped without a trace, so a run can reach across
    // them.
    static const QRegularExpression word(QStringLiteral("[\\p{L}\\p{M}’']+"));
    const auto words = [](const QString &text) {
        QStringList out;
        for (auto it = word.globalMatch(text); it.hasNext();) {
            const QString w = it.next().captured();
            // A kept term or an argument (written X) breaks a run of words.
            out << (keptTerms().contains(w) || w == u"X" ? QString() : w.toLower());
        }
        return out;
    };
    // Texts of the documents that keep an English phrase.
    static const QSet<QString> reviewed = {QStringLiteral("fil hotspotChangeMessage")};
    return eachWritten(samples, [&](const Sample &s) {
        if (s.locale == u"en" || sameAsEnglish().contains(s.locale + u' ' + s.key)
            || reviewed.contains(s.locale + u' ' + s.key)) {
            return QString();
        }
        // A kept term stands as one kept word, so that it breaks a run of English words.
        const QString kept = QStringLiteral(" Wendloper ");
        const QStringList english = words(withoutKeptTerms(englishOwnText(s), kept));
        QSet<QString> triples;
        for (qsizetype i = 0; i + 2 < english.size(); ++i) {
            // Runs with an empty entry are not stored, so the loop over the translation needs no
            // such test: a run with a gap is not in the set.
            if (!english[i].isEmpty() && !english[i + 1].isEmpty() && !english[i + 2].isEmpty()) {
                triples.insert(english.mid(i, 3).join(u' '));
            }
        }
        const QStringList text = words(withoutKeptTerms(ownText(s), kept));
        for (qsizetype i = 0; i + 2 < text.size(); ++i) {
            const QString triple = text.mid(i, 3).join(u' ');
            if (triples.contains(triple)) {
                return QStringLiteral("English words \"%1\"").arg(triple);
            }
        }
        return QString();
    });
}

QStringList letterScripts(const std::vector<Sample> &samples)
{
    // Locales that are not listed are taken as Latin. The lookup goes by baseOf, so zh_TW shares
    // the entry of zh.
    static const QHash<QString, QList<UScriptCode>> scriptsOf = {
        {QStringLiteral("ar"), {USCRIPT_ARABIC}},        {QStringLiteral("fa"), {USCRIPT_ARABIC}},
        {QStringLiteral("ur"), {USCRIPT_ARABIC}},        {QStringLiteral("pa_Arab"), {USCRIPT_ARABIC}},
        {QStringLiteral("bn"), {USCRIPT_BENGALI}},       {QStringLiteral("el"), {USCRIPT_GREEK}},
        {QStringLiteral("he"), {USCRIPT_HEBREW}},        {QStringLiteral("hi"), {USCRIPT_DEVANAGARI}},
        {QStringLiteral("mr"), {USCRIPT_DEVANAGARI}},    {QStringLiteral("ne"), {USCRIPT_DEVANAGARI}},
        {QStringLiteral("ja"), {USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA}},
        {QStringLiteral("ka"), {USCRIPT_GEORGIAN}},      {QStringLiteral("ko"), {USCRIPT_HANGUL}},
        {QStringLiteral("my"), {USCRIPT_MYANMAR}},       {QStringLiteral("pa"), {USCRIPT_GURMUKHI}},
        {QStringLiteral("ru"), {USCRIPT_CYRILLIC}},      {QStringLiteral("uk"), {USCRIPT_CYRILLIC}},
        {QStringLiteral("ta"), {USCRIPT_TAMIL}},         {QStringLiteral("te"), {USCRIPT_TELUGU}},
        {QStringLiteral("th"), {USCRIPT_THAI}},          {QStringLiteral("zh"), {USCRIPT_HAN}},
    };
    // Phrases a text quotes in Latin letters on purpose: the Windows profile name as Windows shows it.
    static const QHash<QString, QString> quotedLatin = {
        {QStringLiteral("pa_Arab hotspotPublicNetworkMessage"), QStringLiteral("«Public»")},
    };
    return eachWritten(samples, [](const Sample &s) {
        const QList<UScriptCode> own = scriptsOf.value(baseOf(s.locale), {USCRIPT_LATIN});
        QString text = s.text;
        for (const QString &argument : s.arguments) {
            // Works on the raw text and removes the arguments; the X that ownText puts in would be
            // reported as a Latin letter in each other script.
            text.remove(argument);
        }
        if (const QString quoted = quotedLatin.value(s.locale + u' ' + s.key); !quoted.isEmpty()) {
            text.remove(quoted);
        }
        // In the other scripts the kept terms are the Latin letters that may stand. For Latin
        // locales there is nothing to take out.
        text = own.contains(USCRIPT_LATIN) ? text : withoutKeptTerms(text);
        // The Telugu nickname instructions keep the English word inside their sentence.
        if (s.locale == u"te" && s.key == u"nickname_instructions") {
            text.remove(QStringLiteral("Nickname"));
        }
        // Goes by whole code points, so a character beyond U+FFFF, such as a rare Han one, is
        // judged as one and not as two halves.
        for (const char32_t c : text.toUcs4()) {
            UErrorCode e = U_ZERO_ERROR;
            const UScriptCode script = uscript_getScript(UChar32(c), &e);
            // Digits, blanks and most punctuation have the script Common, and many combining marks
            // are Inherited; both may appear in any locale.
            if (script != USCRIPT_COMMON && script != USCRIPT_INHERITED && !own.contains(script)) {
                return QStringLiteral("the letter %1 of script %2")
                    .arg(QString::fromUcs4(&c, 1), QString::fromLatin1(uscript_getShortName(script)));
            }
        }
        return QString();
    });
}

QStringList digits(const std::vector<Sample> &samples)
{
    static const QHash<QString, char32_t> zeroOf = {
        {QStringLiteral("ar"), 0x0660}, {QStringLiteral("fa"), 0x06F0}, {QStringLiteral("ur"), 0x06F0},
        {QStringLiteral("bn"), 0x09E6}, {QStringLiteral("hi"), 0x0966},
        {QStringLiteral("mr"), 0x0966}, {QStringLiteral("ne"), 0x0966}, {QStringLiteral("my"), 0x1040},
    };
    return eachWritten(samples, [](const Sample &s) {
        // Locales not listed, Thai and Tamil among them, get ASCII digits alone.
        const char32_t zero = zeroOf.value(baseOf(s.locale), U'0');
        for (const char32_t c : ownText(s).toUcs4()) {
            // The ten digits of a script follow one another, so zero to zero + 9 is the locale's
            // block. Arabic starts at U+0660: ٣ (U+0663) passes there, while the Persian ۳
            // (U+06F3) is reported. ASCII digits pass in all locales, as counts are written with
            // them.
            if (QChar::isDigit(c) && !(c >= U'0' && c <= U'9') && !(c >= zero && c <= zero + 9)) {
                return QStringLiteral("the digit %1 (%2)").arg(QString::fromUcs4(&c, 1), hex(c));
            }
        }
        return QString();
    });
}

QStringList quotationMarks(const std::vector<Sample> &samples)
{
    // The characters treated as quotation marks. Any of them that is not in the locale's own list
    // is reported; single quotes and apostrophes are not looked at.
    static const QString marks = QStringLiteral("\"“”„«»‹›「」『』״‟");
    static const QHash<QString, QString> ownMarks = {
        {QStringLiteral("ar"), QStringLiteral("«»")}, {QStringLiteral("bn"), QStringLiteral("«»")},
        {QStringLiteral("cs"), QStringLiteral("„“")}, {QStringLiteral("de"), QStringLiteral("„“")},
        {QStringLiteral("el"), QStringLiteral("«»")}, {QStringLiteral("en"), QStringLiteral("“”")},
        {QStringLiteral("es"), QStringLiteral("«»")}, {QStringLiteral("fa"), QStringLiteral("«»")},
        {QStringLiteral("fi"), QStringLiteral("”")},  {QStringLiteral("fil"), QStringLiteral("“”")},
        {QStringLiteral("fr"), QStringLiteral("«»")}, {QStringLiteral("he"), QStringLiteral("״")},
        {QStringLiteral("hi"), QStringLiteral("«»")}, {QStringLiteral("hu"), QStringLiteral("„”")},
        {QStringLiteral("id"), QStringLiteral("“”")}, {QStringLiteral("it"), QStringLiteral("«»")},
        {QStringLiteral("ja"), QStringLiteral("「」")}, {QStringLiteral("ka"), QStringLiteral("„“")},
        {QStringLiteral("ko"), QStringLiteral("“”")}, {QStringLiteral("mg"), QStringLiteral("“”")},
        {QStringLiteral("mr"), QStringLiteral("«»")}, {QStringLiteral("ms"), QStringLiteral("“”")},
        {QStringLiteral("my"), QStringLiteral("“”")}, {QStringLiteral("nb"), QStringLiteral("«»")},
        {QStringLiteral("ne"), QStringLiteral("“”")}, {QStringLiteral("nl"), QStringLiteral("“”")},
        {QStringLiteral("pa"), QStringLiteral("«»“”")}, {QStringLiteral("pa_Arab"), QStringLiteral("«»")},
        {QStringLiteral("pl"), QStringLiteral("„”")}, {QStringLiteral("pt"), QStringLiteral("«»")},
        {QStringLiteral("pt_BR"), QStringLiteral("“”«»")},
        {QStringLiteral("ro"), QStringLiteral("„”")}, {QStringLiteral("ru"), QStringLiteral("«»")},
        {QStringLiteral("sv"), QStringLiteral("”")},  {QStringLiteral("sw"), QStringLiteral("“”")},
        {QStringLiteral("ta"), QStringLiteral("«»“”")}, {QStringLiteral("te"), QStringLiteral("«»“”")},
        {QStringLiteral("th"), QStringLiteral("“”")}, {QStringLiteral("tr"), QStringLiteral("“”")},
        {QStringLiteral("uk"), QStringLiteral("«»")}, {QStringLiteral("ur"), QStringLiteral("«»")},
        {QStringLiteral("vi"), QStringLiteral("“”")}, {QStringLiteral("zh"), QStringLiteral("“”")},
        {QStringLiteral("zh_TW"), QStringLiteral("「」")},
    };
    return eachWritten(samples, [](const Sample &s) {
        // The full name is tried first and the base language second: pt_BR has an entry of its
        // own. A locale in neither way listed may use no mark at all. The ASCII quotation mark is
        // in none of the lists, so it passes for character_not_allowed alone.
        const QString own = ownMarks.value(s.locale, ownMarks.value(baseOf(s.locale))) + (s.key == u"character_not_allowed" ? QStringLiteral("\"") : QString());
        for (const QChar c : ownText(s)) {
            if (marks.contains(c) && !own.contains(c)) {
                return QStringLiteral("the quotation mark %1").arg(c);
            }
        }
        return QString();
    });
}

QStringList wifiWriting(const std::vector<Sample> &samples)
{
    // Swedish writes Wi-Fi only in the app-sharing texts, Dutch never; both write "wifi" otherwise.
    static const QSet<QString> swedishWifi = {QStringLiteral("appShareWifiHint"), QStringLiteral("appShareWifiQrDescription"),
                                             QStringLiteral("appShareNetworkName"), QStringLiteral("appShareNetworkPassword"),
                                             QStringLiteral("appShareWifiDetails")};
    return eachWritten(samples, [](const Sample &s) {
        const QString base = baseOf(s.locale);
        // The comparison ignores case, so "wi-fi" is reported as well. The Swedish exceptions are
        // looked up by key alone, since that set serves one language.
        if ((base == u"nl" || (base == u"sv" && !swedishWifi.contains(s.key)))
            && ownText(s).contains(QStringLiteral("Wi-Fi"), Qt::CaseInsensitive)) {
            return QStringLiteral("Wi-Fi for the locale's wifi");
        }
        return QString();
    });
}

QStringList nameJoining(const std::vector<Sample> &samples)
{
    // A Hebrew letter straight before the name is reported; a maqaf or hyphen between them breaks
    // the match. The Georgian and Bengali patterns do the same for a letter after the name.
    static const QRegularExpression hebrewPrefix(QStringLiteral("[\u05D0-\u05EA](Wendloper|Bitchat)"));
    static const QRegularExpression georgianEnding(QStringLiteral("(Wendloper|Bitchat)[\u10D0-\u10FF]"));
    static const QRegularExpression bengaliEnding(QStringLiteral("(Wendloper|Bitchat)[\u0980-\u09FF]"));
    // Any Latin letter counts here, not just the two names. Arguments appear as X in the masked
    // text, so an ending joined to an argument is found too.
    static const QRegularExpression tamilEnding(QStringLiteral("[A-Za-z][\u0B80-\u0BFF]"));
    // A Devanagari letter right after a Latin one; the danda and digits may follow a term.
    static const QRegularExpression nepaliPostposition(QStringLiteral("[A-Za-z][\u0900-\u0963\u0971-\u097F]"));
    // Finds a word that starts with one of the two verb prefixes and goes on with a letter
    // straight away. A word with U+200C after the prefix does not match and so passes; the
    // lookbehind keeps the same letters in the middle of a word from matching.
    static const QRegularExpression persianPrefix(
        QStringLiteral("(?<![\u0600-\u06FF\u200C])(نمی|می)(?=[\u0600-\u06FF])[\u0600-\u06FF\u200C]*"));
    // Words that merely begin so and take no non-joiner there.
    static const QStringList persianStems = {
        QStringLiteral("میان"), QStringLiteral("میدان"), QStringLiteral("میز"), QStringLiteral("میل"),
        QStringLiteral("میهمان"), QStringLiteral("میوه"), QStringLiteral("میراث"), QStringLiteral("میکروفون"),
        QStringLiteral("مینی"), QStringLiteral("میگرن"),
    };
    return eachWritten(samples, [](const Sample &s) {
        const QString text = ownText(s);
        const QString base = baseOf(s.locale);
        if (base == u"he" && text.contains(hebrewPrefix)) {
            return QStringLiteral("a prefix joined without maqaf or hyphen");
        }
        // The one Tamil text that joins its ending to the name.
        const bool tamilJoined = s.locale == u"ta" && s.key == u"notificationActionUnavailable";
        if ((base == u"ka" && text.contains(georgianEnding)) || (base == u"bn" && text.contains(bengaliEnding))
            || (base == u"ta" && !tamilJoined && text.contains(tamilEnding))) {
            return QStringLiteral("an ending joined without a hyphen");
        }
        if (base == u"ne" && text.contains(nepaliPostposition)) {
            return QStringLiteral("a postposition joined to a Latin term without a blank");
        }
        if (base == u"fa") {
            for (auto it = persianPrefix.globalMatch(text); it.hasNext();) {
                const auto m = it.next();
                const QString word = m.captured();
                const QString prefix = m.captured(1);
                // The pattern demands a letter after the prefix, so this position is inside the
                // word. The stems are compared by their start, which lets their plurals and other
                // endings pass.
                if (word.at(prefix.size()) != u'\u200C'
                    && std::none_of(persianStems.begin(), persianStems.end(),
                                    [&](const QString &stem) { return word.startsWith(stem); })) {
                    return QStringLiteral("no U+200C after %1 in %2").arg(prefix, word);
                }
            }
        }
        return QString();
    });
}

QStringList hygiene(const std::vector<Sample> &samples)
{
    return eachWritten(samples, [](const Sample &s) {
        // Takes the raw text, so that blanks beside an argument are seen as they stand. The
        // sentinels hold no control character and no blank, so they cause no finding.
        const QString text = s.text;
        if (text.contains(u'\uFFFD')) {
            return QStringLiteral("a replacement character");
        }
        for (const QChar c : text) {
            // The line feed is the one control character allowed; a tab or a carriage return is
            // reported. Format characters such as U+200C have another category and pass.
            if (c.category() == QChar::Other_Control && c != u'\n') {
                return QStringLiteral("the control character %1").arg(hex(c.unicode()));
            }
        }
        // Typical traces of UTF-8 read as Windows-1252: é turns into "Ã©", and a curly apostrophe
        // into three characters that begin with "â€".
        if (text.contains(u'Ã') || text.contains(QStringLiteral("â€"))) {
            return QStringLiteral("mojibake");
        }
        if (text.contains(QStringLiteral("  "))) {
            return QStringLiteral("a doubled blank");
        }
        // The one text whose leading blank the documents give.
        if (s.locale == u"ta" && s.key == u"reset_button") {
            return QString();
        }
        const auto blank = [](const QString &t, bool atEnd) {
            return !t.isEmpty() && (atEnd ? t.back() : t.front()).isSpace();
        };
        // A blank at an end is accepted where the English text has one at the same end. The
        // reverse is not checked: a blank that is there in English and missing here gives no
        // finding.
        if ((blank(text, false) && !blank(s.english, false)) || (blank(text, true) && !blank(s.english, true))) {
            return QStringLiteral("a blank at an end");
        }
        return QString();
    });
}

// Builds the texts that pluralCounts checks: each method with a plural parameter is called for 0
// to 1000 and for 1000000, which makes 1002 texts for each method and locale.
std::vector<PluralText> pluralTexts(const AppLocalizations &catalogue)
{
    QHash<QString, QJsonObject> declared;
    for (const QJsonValue &key : readJson(QStringLiteral("manifest.json")).value(u"keys").toArray()) {
        // In the manifest "plural" holds the name of the parameter that carries the count. Keys
        // without it are not collected and are skipped below.
        if (key.toObject().contains(u"plural")) {
            declared.insert(key.toObject().value(u"name").toString(), key.toObject());
        }
    }
    std::vector<qint64> counts;
    for (qint64 n = 0; n <= 1000; ++n) {
        counts.push_back(n);
    }
    // A round million has a plural category of its own in Spanish, French, Italian and Portuguese,
    // which no count up to 1000 would reach.
    counts.push_back(1000000);
    std::vector<PluralText> out;
    for (const MethodEntry &entry : methodTable()) {
        const QJsonObject key = declared.value(entry.name.toString());
        if (key.isEmpty()) {
            continue;
        }
        const QJsonArray params = key.value(u"params").toArray();
        for (const qint64 count : counts) {
            QVariantList arguments;
            int index = 0;
            for (ParamType type : entry.params) {
                // The manifest's parameters and those of the method table are walked with one
                // index, so both must list them in the same order. The selector gets the count,
                // the others their usual sentinels.
                const bool selector = params.at(index).toObject().value(u"name") == key.value(u"plural");
                arguments << (selector ? QVariant(count)
                                       : type == ParamType::text ? QVariant(textSentinel(index))
                                                                 : QVariant(intSentinel(index)));
                ++index;
            }
            out.push_back({catalogue.localeName(), entry.name.toString(), count, entry.call(catalogue, arguments)});
        }
    }
    return out;
}

QStringList pluralCounts(const std::vector<PluralText> &texts)
{
    QStringList out;
    for (const PluralText &t : texts) {
        // A form for 1 may say the number in words in any locale, and Arabic may do so for 0 and 2
        // as well. All other counts have to show their digits.
        const bool wordForm = t.count == 1 || (baseOf(t.locale) == u"ar" && (t.count == 0 || t.count == 2));
        // The count must stand alone, in ASCII digits and without grouping: 12 is not found in
        // 112, 7 is not found in the sentinel 987654, and 1000 written as "1,000" is reported.
        const QRegularExpression digits(QStringLiteral("(?<!\\d)%1(?!\\d)").arg(t.count));
        if (!wordForm && !t.text.contains(digits)) {
            // The first call fills the locale and the key, the second puts the count in both
            // places marked %3.
            out << QStringLiteral("%1 %2: no %3 in the text for %3").arg(t.locale, t.key).arg(t.count);
        }
    }
    return out;
}

// Goes further than pluralForms, which accepts any category of the locale: here the set of forms
// has to be exactly the expected one, so a missing form and an additional one are both reported.
QStringList pluralFormsSupplied()
{
    // The names stand in alphabetical order, because the forms are sorted before the two lists are
    // compared.
    static const QHash<QString, QStringList> wanted = {
        {QStringLiteral("ar"), {QStringLiteral("few"), QStringLiteral("many"), QStringLiteral("one"),
                                QStringLiteral("other"), QStringLiteral("two"), QStringLiteral("zero")}},
        {QStringLiteral("cs"), {QStringLiteral("few"), QStringLiteral("one"), QStringLiteral("other")}},
        {QStringLiteral("he"), {QStringLiteral("one"), QStringLiteral("other"), QStringLiteral("two")}},
        {QStringLiteral("fil"), {QStringLiteral("other")}},
        {QStringLiteral("ms"), {QStringLiteral("other")}},
    };
    static const QStringList oneAndOther = QStringLiteral("bn de el en es fa fi fr hi hu id it ja ka ko mg mr pt pt_BR").split(u' ');
    // Methods whose own text gives fewer forms for a locale.
    static const QHash<QString, QStringList> givenForKey = {
        {QStringLiteral("ar safetyStored"), {QStringLiteral("one"), QStringLiteral("other")}},
    };
    QStringList out;
    forEachPluralPiece([&](const QString &locale, const QString &key, QStringList forms) {
        // Locales in neither list are not judged here.
        if (!wanted.contains(locale) && !oneAndOther.contains(locale)) {
            return;
        }
        // The most specific entry wins: first the one for locale and key, then the one for the
        // locale, then "one" and "other". For "ar safetyStored" two forms are expected, not the
        // six of Arabic.
        const QStringList want = givenForKey.value(
            locale + u' ' + key, wanted.value(locale, {QStringLiteral("one"), QStringLiteral("other")}));
        // Sorts the copy that the lambda took by value; the comparison below depends on the order.
        forms.sort();
        if (forms != want) {
            out << QStringLiteral("%1 %2: forms %3, not %4").arg(locale, key, forms.join(u','), want.join(u','));
        }
    });
    return out;
}

QHash<QString, QSet<QString>> completeSets()
{
    return completeSets(readJson(QStringLiteral("manifest.json")));
}

// Takes the manifest as an argument, so that it also works on an object that was not read from
// disk. The result maps each locale to the keys that may no longer be pending.
QHash<QString, QSet<QString>> completeSets(const QJsonObject &manifest)
{
    QHash<QString, QSet<QString>> out;
    const QJsonObject complete = manifest.value(u"complete").toObject();
    for (auto it = complete.begin(); it != complete.end(); ++it) {
        // The word "all" stands for all keys that the manifest names; otherwise the value is a
        // list of names. An empty list leaves the locale out of the result, which pending() reads
        // as an empty set.
        if (it.value().toString() == u"all") {
            for (const QJsonValue &key : manifest.value(u"keys").toArray()) {
                out[it.key()].insert(key.toObject().value(u"name").toString());
            }
            continue;
        }
        for (const QJsonValue &key : it.value().toArray()) {
            out[it.key()].insert(key.toString());
        }
    }
    return out;
}

// Returns the keys that are both pending and in a set marked complete. Pending keys outside such a
// set are no finding; they only show in the counts of the report.
QStringList pending(const QHash<QString, QSet<QString>> &pendingKeys, const QHash<QString, QSet<QString>> &complete,
                    QStringList *report)
{
    QStringList out;
    QStringList locales = pendingKeys.keys();
    // QHash has no fixed order, so the names are sorted to keep the report the same from run to
    // run.
    locales.sort();
    for (const QString &locale : locales) {
        // The report may be null. It gets a line for each locale with pending keys, whether or not
        // anything of it is marked complete.
        if (report) {
            *report << QStringLiteral("%1: %2 pending").arg(locale).arg(pendingKeys.value(locale).size());
        }
        for (const QString &key : complete.value(locale)) {
            if (pendingKeys.value(locale).contains(key)) {
                out << QStringLiteral("%1 %2: pending in a set marked complete").arg(locale, key);
            }
        }
    }
    // The keys come out of a QSet in no fixed order, so sorting the locales above is not enough
    // for a stable list.
    out.sort();
    return out;
}

} // namespace wendloper::l10n::lint
