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

#include <algorithm>
#include <cmath>
#include <memory>

namespace wendloper::l10n::lint {

namespace {

const QString dataDir = QStringLiteral(WENDL_SOURCE_DIR "/wendloper/l10n/data/");

QString textSentinel(int index)
{
    return QStringLiteral("\u2068Sentinel%1\u2069").arg(index);
}

qint64 intSentinel(int index)
{
    return 987654 + index;
}

// Parameters that no class reads: their sentinels must not show.
const QSet<QString> unreadParameters = {QStringLiteral("nickname_too_long"), QStringLiteral("onboardingStep.1"),
                                        QStringLiteral("privacy_policy_content")};

bool isUnread(QStringView key, int index)
{
    return unreadParameters.contains(key.toString())
           || unreadParameters.contains(QStringLiteral("%1.%2").arg(key).arg(index));
}

QString finding(const Sample &s, const QString &what)
{
    return QStringLiteral("%1 %2: %3").arg(s.locale, s.key, what);
}

template<typename Check>
QStringList eachWritten(const std::vector<Sample> &samples, Check &&check)
{
    QStringList out;
    for (const Sample &s : samples) {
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
        text.replace(argument, QStringLiteral("X"));
    }
    return text;
}

QJsonObject readJson(const QString &name)
{
    QFile file(dataDir + name);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

std::vector<Sample> samples(const AppLocalizations &catalogue, const QSet<QString> &pendingKeys)
{
    const auto english = createCatalogue(u"en");
    std::vector<Sample> out;
    for (const GetterEntry &entry : getterTable()) {
        out.push_back({catalogue.localeName(), entry.name.toString(), (catalogue.*entry.getter)(),
                       ((*english).*entry.getter)(), {}, {}, pendingKeys.contains(entry.name.toString())});
    }
    for (const MethodEntry &entry : methodTable()) {
        Sample s{catalogue.localeName(), entry.name.toString(), {}, {}, {}, {},
                 pendingKeys.contains(entry.name.toString())};
        QVariantList arguments;
        int index = 0;
        for (ParamType type : entry.params) {
            const QString sentinel = type == ParamType::text ? textSentinel(index) : QString::number(intSentinel(index));
            arguments << (type == ParamType::text ? QVariant(sentinel) : QVariant(intSentinel(index)));
            (isUnread(s.key, index) ? s.unread : s.arguments) << sentinel;
            ++index;
        }
        s.text = entry.call(catalogue, arguments);
        s.english = entry.call(*english, arguments);
        out.push_back(std::move(s));
    }
    return out;
}

QHash<QString, QSet<QString>> pendingKeys()
{
    QHash<QString, QSet<QString>> out;
    QFile file(dataDir + QStringLiteral("pending.txt"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return out;
    }
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const qsizetype tab = line.indexOf(u'\t');
        if (!line.startsWith(u'#') && tab > 0) {
            out[line.left(tab)].insert(line.mid(tab + 1));
        }
    }
    return out;
}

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

QStringList sentinelArguments(const std::vector<Sample> &samples)
{
    QStringList out;
    static const QRegularExpression groupedSentinel(QStringLiteral("98[^0-9]?7[^0-9]?65"));
    for (const Sample &s : samples) {
        for (const QString &argument : s.arguments) {
            const bool integer = !argument.startsWith(u'\u2068');
            if (integer && s.key == u"arrivalGroupReceived") {
                continue; // formatted by the locale
            }
            if (const qsizetype n = s.text.count(argument); n != 1) {
                out << finding(s, QStringLiteral("argument %1 stands %2 times").arg(argument).arg(n));
            }
        }
        for (const QString &argument : s.unread) {
            if (s.text.contains(argument)) {
                out << finding(s, QStringLiteral("reads the unread argument %1").arg(argument));
            }
        }
        if (s.key != u"arrivalGroupReceived" && s.text.count(groupedSentinel) > s.text.count(QStringLiteral("98765"))) {
            out << finding(s, QStringLiteral("an integer argument is grouped or not in ASCII digits"));
        }
    }
    return out;
}

QStringList pluralForms(const QString &locale, const QString &key, const QStringList &forms)
{
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::PluralRules> rules(
        icu::PluralRules::forLocale(icu::Locale(locale.toUtf8().constData()), status));
    QSet<QString> allowed = {QStringLiteral("zero"), QStringLiteral("one"), QStringLiteral("two"),
                             QStringLiteral("other")};
    if (U_SUCCESS(status)) {
        std::unique_ptr<icu::StringEnumeration> keywords(rules->getKeywords(status));
        while (const icu::UnicodeString *keyword = keywords ? keywords->snext(status) : nullptr) {
            // Only categories that some whole number falls in.
            double some[32] = {};
            const int32_t n = rules->getSamples(*keyword, some, 32, status);
            if (std::any_of(some, some + std::max(n, 0), [](double x) { return std::floor(x) == x; })) {
                allowed.insert(QString::fromUtf16(keyword->getBuffer(), keyword->length()));
            }
        }
    }
    QStringList out;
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

QStringList pluralFormsOfData()
{
    QStringList out;
    const QJsonArray locales = readJson(QStringLiteral("manifest.json")).value(u"locales").toArray();
    for (const QJsonValue &locale : locales) {
        const QString name = locale.toObject().value(u"name").toString();
        const QJsonObject data = readJson(name + QStringLiteral(".json"));
        for (const QString &section : data.keys()) {
            const QJsonObject entries = data.value(section).toObject();
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                for (const QJsonValue &piece : it.value().toArray()) {
                    const QJsonObject forms = piece.toObject().value(u"forms").toObject();
                    if (!forms.isEmpty()) {
                        out << pluralForms(name, it.key(), forms.keys());
                    }
                }
            }
        }
    }
    return out;
}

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
    // The two texts whose blank before the ellipsis the documents give.
    static const QSet<QString> blankBefore = {QStringLiteral("nb startupOpening"), QStringLiteral("sv startupOpening")};
    return eachWritten(samples, [](const Sample &s) {
        const QString text = ownText(s);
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
    static const QSet<QString> notSentOnTwoLines = {
        QStringLiteral("ar"), QStringLiteral("bn"), QStringLiteral("de"), QStringLiteral("es"),
        QStringLiteral("fr"), QStringLiteral("hi"), QStringLiteral("id"), QStringLiteral("it"),
        QStringLiteral("ja"), QStringLiteral("ko"), QStringLiteral("mr")};
    return eachWritten(samples, [](const Sample &s) {
        const QString text = ownText(s);
        if (s.key == u"communityRules" || s.key == u"outdoorSafetyDetails") {
            const qsizetype want = s.key == u"communityRules" ? 3 : 2;
            const qsizetype paragraphs = text.split(QStringLiteral("\n\n")).size();
            return paragraphs == want && text.count(u'\n') == 2 * (want - 1)
                       ? QString()
                       : QStringLiteral("%1 paragraphs, not %2").arg(paragraphs).arg(want);
        }
        qsizetype want = s.english.count(u'\n');
        if (s.key == u"privacy_policy_content") {
            want = 14;
        } else if (s.key == u"message_not_sent") {
            QString base = s.locale.section(u'_', 0, 0);
            want = notSentOnTwoLines.contains(base) ? 1 : 0;
        }
        const qsizetype breaks = text.count(u'\n');
        return breaks == want ? QString() : QStringLiteral("%1 line breaks, not %2").arg(breaks).arg(want);
    });
}

QStringList directionalMarks(const std::vector<Sample> &samples)
{
    return eachWritten(samples, [](const Sample &s) {
        const QString text = ownText(s);
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t c = text.at(i).unicode();
            const bool mark = c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E)
                              || (c >= 0x2066 && c <= 0x2069);
            if (!mark) {
                continue;
            }
            // The one place a mark is named: before each minus sign of the Hebrew coordinate ranges.
            const bool named = s.locale == u"he" && s.key == u"locationInvalid" && c == 0x200E
                               && i + 1 < text.size() && text.at(i + 1) == u'\u2212';
            if (!named) {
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
        const QString base = s.locale.section(u'_', 0, 0);
        static const QRegularExpression asciiQuestion(QStringLiteral("\\?"));
        if ((base == u"ar" || base == u"fa" || base == u"ur" || s.locale == u"pa_Arab" || base == u"ja"
             || base == u"el")
            && text.contains(asciiQuestion)) {
            return QStringLiteral("an ASCII question mark");
        }
        if (base == u"ar" || base == u"fa" || base == u"ur" || s.locale == u"pa_Arab") {
            static const QRegularExpression latinComma(QStringLiteral("[^0-9A-Za-z\"],|,(?![0-9])"));
            if (text.contains(latinComma) || text.contains(u';')) {
                return QStringLiteral("a Latin comma or semicolon");
            }
        }
        if (base == u"es") {
            if ((text.contains(u'?') && !text.contains(u'¿')) || (text.contains(u'!') && !text.contains(u'¡'))) {
                return QStringLiteral("a question or exclamation without its opening mark");
            }
        }
        if (base == u"fr") {
            static const QRegularExpression tight(QStringLiteral("[^\\s\u00A0\u202F][?!;]"));
            if (text.contains(tight)) {
                return QStringLiteral("no space before ? ! or ;");
            }
        }
        if (base == u"mr" && text.contains(u'\u0964')) {
            return QStringLiteral("a danda for the full stop");
        }
        return QString();
    });
}

QStringList scripts(const std::vector<Sample> &samples)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> toTraditional(
        icu::Transliterator::createInstance("Hans-Hant", UTRANS_FORWARD, status));
    // Characters that the conversion maps although Taiwan writes them so too.
    static const QString traditionalAlso = QStringLiteral("著裡於群為台週麵");
    static const QStringList portugalWords = {QStringLiteral("ficheiro"), QStringLiteral("ecrã"),
                                              QStringLiteral("telemóvel"), QStringLiteral("definições"),
                                              QStringLiteral("palavra-passe"), QStringLiteral("contacto"),
                                              QStringLiteral("utilizador"), QStringLiteral("detetad")};
    return eachWritten(samples, [&](const Sample &s) {
        const QString text = ownText(s);
        if (s.locale == u"pa_Arab") {
            for (const QChar c : text) {
                UErrorCode e = U_ZERO_ERROR;
                if (uscript_getScript(c.unicode(), &e) == USCRIPT_GURMUKHI) {
                    return QStringLiteral("Gurmukhi letters");
                }
            }
        }
        if (s.locale == u"zh_TW" && toTraditional) {
            icu::UnicodeString converted(reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
            toTraditional->transliterate(converted);
            const QString result = QString::fromUtf16(converted.getBuffer(), converted.length());
            for (qsizetype i = 0; i < text.size() && i < result.size(); ++i) {
                if (text.at(i) != result.at(i) && !traditionalAlso.contains(text.at(i))) {
                    return QStringLiteral("Simplified character %1").arg(text.at(i));
                }
            }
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
        {QStringLiteral("arrivalDurationLimit"), {QStringLiteral("1"), QStringLiteral("1440")}},
        {QStringLiteral("fileTooLarge"), {QStringLiteral("32")}},
        {QStringLiteral("groupChooseMembers"), {QStringLiteral("15")}},
        {QStringLiteral("socialProfileAgePublicAt18"), {QStringLiteral("18")}},
        {QStringLiteral("locationInvalid"), {QStringLiteral("90"), QStringLiteral("180")}},
        {QStringLiteral("keep_last_10_messages"), {QStringLiteral("10")}},
        {QStringLiteral("keep_last_30_messages"), {QStringLiteral("30")}},
        {QStringLiteral("keep_last_50_messages"), {QStringLiteral("50")}},
        {QStringLiteral("keep_last_100_messages"), {QStringLiteral("100")}},
    };
    return eachWritten(samples, [](const Sample &s) {
        // Native digits become ASCII, group separators between digits go.
        QString text;
        for (const QChar c : ownText(s)) {
            text += c.isDigit() ? QChar(u'0' + c.digitValue()) : c;
        }
        static const QRegularExpression separator(QStringLiteral("(?<=\\d)[,.\u00A0\u202F\u066C ](?=\\d{3}\\b)"));
        text.remove(separator);
        static const QRegularExpression hyphenMinus(QStringLiteral("(^|[\\s(\u200E])-\\d"));
        if (text.contains(hyphenMinus)) {
            return QStringLiteral("a hyphen for the minus sign U+2212");
        }
        for (const QString &number : carried.value(s.key)) {
            if (!text.contains(QRegularExpression(QStringLiteral("(?<!\\d)%1(?!\\d)").arg(number)))) {
                return QStringLiteral("lacks the number %1").arg(number);
            }
        }
        return QString();
    });
}

QHash<QString, QSet<QString>> completeSets()
{
    QHash<QString, QSet<QString>> out;
    const QJsonObject complete = readJson(QStringLiteral("manifest.json")).value(u"complete").toObject();
    for (auto it = complete.begin(); it != complete.end(); ++it) {
        for (const QJsonValue &key : it.value().toArray()) {
            out[it.key()].insert(key.toString());
        }
    }
    return out;
}

QStringList pending(const QHash<QString, QSet<QString>> &pendingKeys, const QHash<QString, QSet<QString>> &complete,
                    QStringList *report)
{
    QStringList out;
    QStringList locales = pendingKeys.keys();
    locales.sort();
    for (const QString &locale : locales) {
        if (report) {
            *report << QStringLiteral("%1: %2 pending").arg(locale).arg(pendingKeys.value(locale).size());
        }
        for (const QString &key : complete.value(locale)) {
            if (pendingKeys.value(locale).contains(key)) {
                out << QStringLiteral("%1 %2: pending in a set marked complete").arg(locale, key);
            }
        }
    }
    out.sort();
    return out;
}

} // namespace wendloper::l10n::lint
