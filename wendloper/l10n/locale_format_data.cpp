// Date data of the two locales that the formatter's own data lacks: Malagasy and Punjabi in
// the Shahmukhi script.
#include "l10n/locale_format.h"

namespace wendloper {
namespace {

// Both locales share this list. It is filled during static initialization, while the two data
// tables below are built on their first call, so that call must not come from another file's
// static initializer.
const QStringList kNarrowMonths{"J", "F", "M", "A", "M", "J", "J", "A", "S", "O", "N", "D"};

// Patterns by skeleton: Malagasy first, then Shahmukhi. U+202F (narrow no-break space) stands
// between the hour and the day period in the Shahmukhi "j" and "jz" forms; U+060C is the Arabic
// comma.
struct PatternRow {
    // The key is ASCII, and its case counts: "M" and "m", or "zzzz" and "ZZZZ", are separate rows.
    const char *skeleton;
    const char16_t *mg;
    const char16_t *paArab;
};

// A letter that belongs to the output must stand in quotes, or it is read as a field: the Malagasy
// "jz" row writes 14 o'clock as "14h" before the zone, whereas a bare h would be the hour on the
// 12-hour clock. A new row needs both columns filled.
const PatternRow kPatterns[] = {
    {"d", u"d", u"d"},
    {"E", u"ccc", u"ccc"},
    {"EEEE", u"cccc", u"cccc"},
    {"LLL", u"MMM", u"LLL"},
    {"LLLL", u"MMMM", u"LLLL"},
    {"M", u"M", u"L"},
    {"Md", u"d/M", u"d/M"},
    {"MEd", u"EEE d/M", u"EEE\u060C d/M"},
    {"MMM", u"MMM", u"LLL"},
    {"MMMd", u"d MMM", u"d MMM"},
    {"MMMEd", u"EEE d MMM", u"EEE\u060C d MMM"},
    {"MMMM", u"MMMM", u"LLLL"},
    {"MMMMd", u"d MMMM", u"d MMMM"},
    {"MMMMEEEEd", u"EEEE d MMMM", u"EEEE\u060C d MMMM"},
    {"QQQ", u"QQQ", u"QQQ"},
    {"QQQQ", u"QQQQ", u"QQQQ"},
    {"y", u"y", u"y"},
    {"yM", u"M/y", u"M/y"},
    {"yMd", u"y-MM-dd", u"d/M/y"},
    {"yMEd", u"EEE d/M/y", u"EEE\u060C d/M/y"},
    {"yMMM", u"MMM y", u"MMM y"},
    {"yMMMd", u"d MMM y", u"d MMM\u060C y"},
    {"yMMMEd", u"EEE d MMM y", u"EEE\u060C d MMM\u060C y"},
    {"yMMMM", u"MMMM y", u"MMMM y"},
    {"yMMMMd", u"d MMMM y", u"d MMMM\u060C y"},
    {"yMMMMEEEEd", u"EEEE d MMMM y", u"EEEE\u060C d MMMM\u060C y"},
    {"yQQQ", u"QQQ y", u"QQQ y"},
    {"yQQQQ", u"QQQQ y", u"QQQQ y"},
    {"H", u"HH", u"HH"},
    {"Hm", u"HH:mm", u"HH:mm"},
    {"Hms", u"HH:mm:ss", u"HH:mm:ss"},
    {"j", u"HH", u"h\u202Fa"},
    {"jm", u"HH:mm", u"h:mm a"},
    {"jms", u"HH:mm:ss", u"h:mm:ss a"},
    {"jmv", u"HH:mm v", u"h:mm a v"},
    {"jmz", u"HH:mm z", u"h:mm a z"},
    {"jz", u"HH'h' z", u"h\u202Fa z"},
    {"m", u"m", u"m"},
    {"ms", u"m:ss", u"mm:ss"},
    {"s", u"s", u"s"},
    {"v", u"v", u"v"},
    {"z", u"z", u"z"},
    {"zzzz", u"zzzz", u"zzzz"},
    {"ZZZZ", u"ZZZZ", u"ZZZZ"},
};

// Takes one column of kPatterns for every skeleton: "yMd" maps to "y-MM-dd" when malagasy is true
// and to "d/M/y" when it is false.
QHash<QString, QString> patterns(bool malagasy)
{
    QHash<QString, QString> table;
    for (const PatternRow &row : kPatterns) {
        // insert replaces an existing key, so of two rows with the same skeleton the later one
        // would win.
        table.insert(QLatin1String(row.skeleton), QString::fromUtf16(malagasy ? row.mg : row.paArab));
    }
    return table;
}

} // namespace

// Builds the table once, on the first call, and returns a reference that stays valid until the
// static is destroyed at program exit. The three weekday lists start with Sunday (Alahady) and
// must keep the same order.
const DateLocaleData &LocaleFormat::malagasyDateData()
{
    static const DateLocaleData data{
        .eras = {"BC", "AD"},
        .eraNames = {QStringLiteral("Alohan’i JK"), QStringLiteral("Aorian’i JK")},
        .narrowMonths = kNarrowMonths,
        .months = {"Janoary", "Febroary", "Martsa", "Aprily", "Mey", "Jona", "Jolay", "Aogositra", "Septambra",
                   "Oktobra", "Novambra", "Desambra"},
        .shortMonths = {"Jan", "Feb", "Mar", "Apr", "Mey", "Jon", "Jol", "Aog", "Sep", "Okt", "Nov", "Des"},
        .weekdays = {"Alahady", "Alatsinainy", "Talata", "Alarobia", "Alakamisy", "Zoma", "Asabotsy"},
        .shortWeekdays = {"Alah", "Alats", "Tal", "Alar", "Alak", "Zom", "Asab"},
        .narrowWeekdays = {"A", "A", "T", "A", "A", "Z", "A"},
        .quarters = {"Telovolana voalohany", "Telovolana faharoa", "Telovolana fahatelo", "Telovolana fahefatra"},
        .shortQuarters = {"T1", "T2", "T3", "T4"},
        .amPm = {"AM", "PM"},
        .firstDayOfWeek = 0,
        .patterns = patterns(true),
    };
    return data;
}

const DateLocaleData &LocaleFormat::shahmukhiDateData()
{
    // The lambda gives the lists names, so that one list can fill two fields; it runs once, on the
    // first call.
    static const DateLocaleData data = [] {
        // Serves as both the long and the short month names, so an edit here changes both.
        const QStringList months{
            QStringLiteral("جنوری"), QStringLiteral("فروری"), QStringLiteral("مارچ"),  QStringLiteral("اپریل"),
            QStringLiteral("مئی"),   QStringLiteral("جون"),   QStringLiteral("جولائی"), QStringLiteral("اگست"),
            QStringLiteral("ستمبر"), QStringLiteral("اکتوبر"), QStringLiteral("نومبر"), QStringLiteral("دسمبر")};
        // Sunday comes first, matching the S, M, T, W, T, F, S of the narrow names below.
        const QStringList weekdays{QStringLiteral("اتوار"), QStringLiteral("پیر"),    QStringLiteral("منگل"),
                                   QStringLiteral("بدھ"),   QStringLiteral("جمعرات"), QStringLiteral("جمعہ"),
                                   QStringLiteral("ہفتہ")};
        const QStringList quarters{QStringLiteral("پہلی سہ ماہی"), QStringLiteral("دوسری سہ ماہی"),
                                   QStringLiteral("تیسری سہ ماہی"), QStringLiteral("چوتهی سہ ماہی")};
        // Index 0 is the era before Christ and index 1 the one after, as in the Malagasy lists.
        const QStringList eras{QStringLiteral("قبل مسیح"), QStringLiteral("عیسوی")};
        return DateLocaleData{
            .eras = eras,
            .eraNames = eras,
            .narrowMonths = kNarrowMonths,
            .months = months,
            .shortMonths = months,
            .weekdays = weekdays,
            .shortWeekdays = weekdays,
            .narrowWeekdays = {"S", "M", "T", "W", "T", "F", "S"},
            .quarters = quarters,
            .shortQuarters = quarters,
            .amPm = {"AM", "PM"},
            .firstDayOfWeek = 6,
            .patterns = patterns(false),
        };
    }();
    return data;
}

} // namespace wendloper
