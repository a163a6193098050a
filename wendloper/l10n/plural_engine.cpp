/*
 * Chooses which plural form of a text serves a count, and writes integers as text. Exact forms for
 * 0, 1 and 2 are tried first, then ICU's rules for the locale, whose answer is narrowed to the
 * forms the text has. The ICU rules are cached per locale name in a table shared by all threads.
 */
#include "l10n/plural_engine.h"

#include "l10n/locale_format.h"

#include <QHash>
#include <QMutex>

#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include <memory>

namespace wendloper::l10n {
namespace {

// The CLDR category of a whole count; ICU falls back from "pa_Arab" or "pt_BR" to the language.
PluralForm category(const QString &localeName, qint64 count)
{
    // The mutex guards the table alone; the shared pointer keeps the rules alive for the select
    // call made after the lock is released.
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<const icu::PluralRules>> rules;
    std::shared_ptr<const icu::PluralRules> rule;
    {
        const QMutexLocker lock(&mutex);
        rule = rules.value(localeName);
        if (!rule) {
            UErrorCode status = U_ZERO_ERROR;
            rule.reset(icu::PluralRules::forLocale(icu::Locale(localeName.toUtf8().constData()), status));
            if (U_FAILURE(status) || !rule) {
                // A failed load is not cached, so the next call for this locale tries again.
                return PluralForm::other;
            }
            rules.insert(localeName, rule);
        }
    }
    const icu::UnicodeString keyword = rule->select(static_cast<double>(count));
    if (keyword == u"zero") {
        return PluralForm::zero;
    }
    if (keyword == u"one") {
        return PluralForm::one;
    }
    if (keyword == u"two") {
        return PluralForm::two;
    }
    if (keyword == u"few") {
        return PluralForm::few;
    }
    if (keyword == u"many") {
        return PluralForm::many;
    }
    return PluralForm::other;
}

} // namespace

PluralForm selectPluralForm(const QString &localeName, qint64 count, PluralForms supplied, PluralForms countless)
{
    for (const auto &[form, exact] : {std::pair{PluralForm::zero, 0}, {PluralForm::one, 1}, {PluralForm::two, 2}}) {
        if (count == exact && supplied.contains(form)) {
            return form;
        }
    }
    // In Russian 21 falls in category one; if that form is countless, the check below turns it
    // into other, so "one group" is not shown for 21.
    PluralForm form = category(localeName, count);
    if (form == PluralForm::two && !supplied.contains(PluralForm::two)) {
        form = PluralForm::few;
    }
    if (!supplied.contains(form) || countless.contains(form)) {
        // A countless form was already taken above for its own count.
        return PluralForm::other;
    }
    return form;
}

QString integerText(qint64 value)
{
    return QString::number(value);
}

QString decimalText(qint64 value, const QString &localeName)
{
    return LocaleFormat::formatDecimal(static_cast<double>(value), localeName, 0);
}

} // namespace wendloper::l10n
