#pragma once

// Lints over the texts of the catalogue classes: each takes samples (a class's texts, methods
// called with sentinel arguments) or plural forms and returns its findings, one line each
// ("locale key: what"). Text rules skip pending entries, whose texts are still the English ones.

#include "l10n/generated/app_localizations.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>

namespace wendloper::l10n::lint {

struct Sample {
    QString locale;
    QString key;
    QString text;
    QString english;         // the same key's English text, built with the same arguments
    QStringList arguments;   // sentinels the text must hold exactly once
    QStringList unread;      // sentinels of parameters that are not read
    bool pending = false;
};

// Every key of `catalogue`, methods called with sentinel arguments: texts as an isolated nickname
// "\u2068Sentinel<n>\u2069", integers 987654 and up.
std::vector<Sample> samples(const AppLocalizations &catalogue, const QSet<QString> &pendingKeys);
// The "locale\tkey" lines of wendloper/l10n/data/pending.txt by locale.
QHash<QString, QSet<QString>> pendingKeys();

QStringList emptyTexts(const std::vector<Sample> &samples);
QStringList sentinelArguments(const std::vector<Sample> &samples);
// The forms one plural piece supplies: zero, one and two, ICU's whole-number categories of the
// locale, and always "other".
QStringList pluralForms(const QString &locale, const QString &key, const QStringList &forms);
// pluralForms over every plural piece of the data files.
QStringList pluralFormsOfData();
QStringList keptNames(const std::vector<Sample> &samples);
QStringList ellipsis(const std::vector<Sample> &samples);
QStringList lineBreaks(const std::vector<Sample> &samples);
QStringList directionalMarks(const std::vector<Sample> &samples);
QStringList punctuation(const std::vector<Sample> &samples);
QStringList scripts(const std::vector<Sample> &samples);
QStringList numbers(const std::vector<Sample> &samples);
// A written text equal to its English one, unless its own letters are only kept terms or the
// (locale, key) stands on the reviewed list.
QStringList untranslated(const std::vector<Sample> &samples);
// Three consecutive words of the key's English text, kept terms aside.
QStringList englishLeftIn(const std::vector<Sample> &samples);
// Letters of another script than the locale's; Latin only inside the kept terms.
QStringList letterScripts(const std::vector<Sample> &samples);
// Digits of another system than ASCII and the locale's own.
QStringList digits(const std::vector<Sample> &samples);
// Quotation marks the locale does not write.
QStringList quotationMarks(const std::vector<Sample> &samples);
// "Wi-Fi" where Dutch and Swedish write "wifi".
QStringList wifiWriting(const std::vector<Sample> &samples);
// How names and endings are joined: Hebrew prefixes, Georgian and Bengali endings, the Persian
// non-joiner after the verbal prefixes.
QStringList nameJoining(const std::vector<Sample> &samples);
// Replacement characters, control characters, mojibake, doubled and stray blanks.
QStringList hygiene(const std::vector<Sample> &samples);

struct PluralText {
    QString locale;
    QString key;
    qint64 count;
    QString text;
};
// Every plural method of `catalogue` called for the counts 0 to 1,000 and 10^6.
std::vector<PluralText> pluralTexts(const AppLocalizations &catalogue);
// A text lacking its count's digits, except the word forms of exactly 1 (Arabic also 0 and 2).
QStringList pluralCounts(const std::vector<PluralText> &texts);
// The forms a locale's plural pieces must supply, by locale name.
QStringList pluralFormsSupplied();
// The key sets the manifest marks complete, by locale; "all" stands for every key.
QHash<QString, QSet<QString>> completeSets();
QHash<QString, QSet<QString>> completeSets(const QJsonObject &manifest);
// A finding for each pending key of a set marked complete; `report` gets "locale: n pending"
// for each locale with pending keys.
QStringList pending(const QHash<QString, QSet<QString>> &pendingKeys, const QHash<QString, QSet<QString>> &complete,
                    QStringList *report = nullptr);

} // namespace wendloper::l10n::lint
