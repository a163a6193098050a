/*
 * Parses and normalises locale tags, and converts them to and from QLocale. Language codes end up
 * in lower case, scripts in title case and countries in upper case, with deprecated codes
 * replaced, so "iw-IL" and "he_IL" give the same AppLocale. The constructor only normalises its
 * arguments; parse() also checks the shape of each subtag.
 */
#include "l10n/app_locale.h"

#include <QHash>
#include <QStringList>

namespace wendloper {
namespace {

// Deprecated language subtags of the IANA language subtag registry with a preferred value.
const QHash<QString, QString> &deprecatedLanguages()
{
    // Keys must be in lower case, since canonicalLanguage() lowers the code before the lookup. The
    // lookup is a single step, so a replacement must not itself be a deprecated code.
    static const QHash<QString, QString> table{
        {"in", "id"},   {"iw", "he"},   {"ji", "yi"},   {"jw", "jv"},   {"mo", "ro"},
        {"aam", "aas"}, {"adp", "dz"},  {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"},
        {"bjd", "drl"}, {"ccq", "rki"}, {"cjr", "mom"}, {"cka", "cmr"}, {"cmk", "xch"},
        {"coy", "pij"}, {"cqu", "quh"}, {"drh", "khk"}, {"drw", "prs"}, {"gav", "dev"},
        {"gfx", "vaj"}, {"ggn", "gvr"}, {"gti", "nyc"}, {"guv", "duz"}, {"hrr", "jal"},
        {"ibi", "opa"}, {"ilw", "gal"}, {"jeg", "oyb"}, {"kgc", "tdf"}, {"kgh", "kml"},
        {"koj", "kwv"}, {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"},
        {"kxe", "tvd"}, {"kzj", "dtp"}, {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"},
        {"meg", "cir"}, {"mst", "mry"}, {"mwj", "vaj"}, {"myt", "mry"}, {"nad", "xny"},
        {"ncp", "kdz"}, {"nnx", "ngv"}, {"nts", "pij"}, {"oun", "vaj"}, {"pcr", "adx"},
        {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"}, {"ppr", "lcq"}, {"pry", "prt"},
        {"puz", "pub"}, {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"}, {"thc", "tpo"},
        {"thx", "oyb"}, {"tie", "ras"}, {"tkk", "twm"}, {"tlw", "weo"}, {"tmp", "tyj"},
        {"tne", "kak"}, {"tnf", "prs"}, {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"},
        {"xia", "acn"}, {"xkh", "waw"}, {"xsj", "suj"}, {"ybd", "rki"}, {"yma", "lrr"},
        {"ymt", "mtm"}, {"yos", "zom"}, {"yuu", "yug"},
    };
    return table;
}

// Deprecated region subtags with a preferred value.
const QHash<QString, QString> &deprecatedCountries()
{
    static const QHash<QString, QString> table{
        {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"},
    };
    return table;
}

// Accepts ASCII letters only, and an empty string fails, which makes parse() reject tags such as
// "" or "_DE".
bool isAlpha(QStringView s)
{
    for (QChar c : s) {
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) {
            return false;
        }
    }
    return !s.isEmpty();
}

bool isDigits(QStringView s)
{
    for (QChar c : s) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return !s.isEmpty();
}

// Turns "LATN" into "Latn"; an empty script stays empty, which name() and toQLocale() take to mean
// that none was given.
QString titleCase(QStringView s)
{
    QString out = s.toString().toLower();
    if (!out.isEmpty()) {
        out[0] = out[0].toUpper();
    }
    return out;
}

} // namespace

AppLocale::AppLocale(QStringView language, QStringView script, QStringView country)
    : languageCode(canonicalLanguage(language)), scriptCode(titleCase(script)),
      countryCode(canonicalCountry(country))
{
}

QString AppLocale::canonicalLanguage(QStringView code)
{
    const QString lower = code.toString().toLower();
    // A code not in the table is its own default and passes through in lower case.
    return deprecatedLanguages().value(lower, lower);
}

QString AppLocale::canonicalCountry(QStringView code)
{
    const QString upper = code.toString().toUpper();
    return deprecatedCountries().value(upper, upper);
}

std::optional<AppLocale> AppLocale::parse(QStringView tag)
{
    // A POSIX tag may carry a code set or modifier ("de_DE.UTF-8@euro").
    for (qsizetype i = 0; i < tag.size(); ++i) {
        if (tag[i] == u'.' || tag[i] == u'@') {
            // Cutting comes before splitting: otherwise "de_DE.UTF-8" would yield the part
            // "DE.UTF", which is no valid country, and the country would be lost.
            tag = tag.left(i);
            break;
        }
    }
    QList<QStringView> parts;
    qsizetype start = 0;
    // The loop runs one step past the last character so that the final subtag is appended too.
    // "zh-Hant_TW" gives three parts, and an empty tag gives a single empty one.
    for (qsizetype i = 0; i <= tag.size(); ++i) {
        if (i == tag.size() || tag[i] == u'-' || tag[i] == u'_') {
            parts.append(tag.mid(start, i - start));
            start = i + 1;
        }
    }
    if (parts.isEmpty() || !isAlpha(parts[0]) || parts[0].size() < 2 || parts[0].size() > 8) {
        return std::nullopt;
    }
    AppLocale locale;
    locale.languageCode = canonicalLanguage(parts[0]);
    qsizetype i = 1;
    // The script is optional, and i moves on only if one is found. In "de_DE" the second part has
    // two letters, so it is left for the country check below.
    if (i < parts.size() && parts[i].size() == 4 && isAlpha(parts[i])) {
        locale.scriptCode = titleCase(parts[i]);
        ++i;
    }
    // A region is two letters or three digits, as in "es-419". Anything else is ignored without
    // failing: "ca_ES_valencia" gives ca_ES.
    if (i < parts.size()
        && ((parts[i].size() == 2 && isAlpha(parts[i])) || (parts[i].size() == 3 && isDigits(parts[i])))) {
        locale.countryCode = canonicalCountry(parts[i]);
    }
    return locale;
}

AppLocale AppLocale::fromQLocale(const QLocale &locale)
{
    // QLocale fills in likely subtags ("pa" becomes pa_Guru_IN); its BCP 47 name drops the
    // parts that are implied, which keeps "pa_Arab" apart from "pa" and "zh_TW" apart from "zh".
    return parse(locale.bcp47Name()).value_or(AppLocale(QStringLiteral("en")));
}

QString AppLocale::name() const
{
    // Empty parts are left out, so no doubled underscore appears: a language and a country alone
    // give "pt_BR".
    QStringList parts{languageCode};
    if (!scriptCode.isEmpty()) {
        parts.append(scriptCode);
    }
    if (!countryCode.isEmpty()) {
        parts.append(countryCode);
    }
    return parts.join(u'_');
}

QLocale AppLocale::toQLocale() const
{
    const QLocale::Language language = QLocale::codeToLanguage(languageCode);
    // A missing script or country is passed as the Any value, which leaves QLocale to choose a
    // likely one for the language.
    const QLocale::Script script = scriptCode.isEmpty() ? QLocale::AnyScript : QLocale::codeToScript(scriptCode);
    const QLocale::Territory territory =
        countryCode.isEmpty() ? QLocale::AnyTerritory : QLocale::codeToTerritory(countryCode);
    return QLocale(language, script, territory);
}

} // namespace wendloper
