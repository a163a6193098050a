#pragma once

// Lints over the texts of the catalogue classes: each takes samples (a class's texts, methods
// called with sentinel arguments) or plural forms and returns its findings, one line each
// ("locale key: what"). Text rules skip pending entries, whose texts are still the English ones.

#include "l10n/generated/app_localizations.h"

#include <QHash>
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
// The key sets the manifest marks complete, by locale.
QHash<QString, QSet<QString>> completeSets();
// A finding for each pending key of a set marked complete; `report` gets "locale: n pending"
// for each locale with pending keys.
QStringList pending(const QHash<QString, QSet<QString>> &pendingKeys, const QHash<QString, QSet<QString>> &complete,
                    QStringList *report = nullptr);

} // namespace wendloper::l10n::lint
