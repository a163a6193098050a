/*
 * Reads a typed date in the locale's compact form and reports it or an error text. setLocale
 * supplies the labels and date texts that the other methods dereference, first from the
 * constructor and then from the locale controller. confirm() parses entry_, checks it against the
 * range and ends in either picked() or a new error text; the entry itself is left as typed.
 */
#include "view/widgets/text_date_picker_model.h"

#include "controller/locale_controller.h"
#include "controller/toolkit_translations.h"
#include "l10n/generated/app_localizations.h"
#include "view/widgets/property_update.h"

namespace wendloper {

QString unreadableDateEntryText(const AppLocalizations &texts, const ToolkitDateTexts &dates)
{
    const std::optional<QString> example = BirthDateCalendarDelegate().examples(dates);
    return example ? texts.birthDateInputExample(*example) : QString();
}

TextDatePickerModel::TextDatePickerModel(QObject *parent) : QObject(parent)
{
    // labels_ has no initializer and dateTexts_ starts out null, so English is loaded here before
    // a label getter, setInitialDate or confirm() can use them.
    setLocale(AppLocale(u"en"));
}

TextDatePickerModel::~TextDatePickerModel() = default;

void TextDatePickerModel::setLocale(const AppLocale &locale)
{
    // Points into the static table of ToolkitLabels, so the model does not own the labels.
    labels_ = &ToolkitLabels::of(locale);
    dateTexts_ = std::make_unique<IcuToolkitDateTexts>(ToolkitTranslations::toolkitLocale(locale).name());
    Q_EMIT localeChanged();
}

void TextDatePickerModel::componentComplete()
{
    // Without a controller the model keeps the locale it already has.
    if (LocaleController *locale = LocaleController::of(this)) {
        setLocale(locale->locale());
        // With this as the context object, the connection ends when the model is destroyed.
        connect(locale, &LocaleController::localeChanged, this, [this, locale] { setLocale(locale->locale()); });
    }
}

void TextDatePickerModel::setTitle(const QString &title)
{
    updateProperty(this, title_, title, &TextDatePickerModel::titleChanged);
}

void TextDatePickerModel::setFirstDate(QDate date)
{
    updateProperty(this, firstDate_, date, &TextDatePickerModel::rangeChanged);
}

void TextDatePickerModel::setLastDate(QDate date)
{
    updateProperty(this, lastDate_, date, &TextDatePickerModel::rangeChanged);
}

void TextDatePickerModel::setInitialDate(QDate date)
{
    // Giving the same date again must not overwrite what the user has typed since.
    if (date == initialDate_) {
        return;
    }
    initialDate_ = date;
    Q_EMIT initialDateChanged();
    // An invalid date empties the field.
    setEntry(date.isValid() ? dateTexts_->formatCompactDate(date) : QString());
}

void TextDatePickerModel::setUnreadableText(const QString &text)
{
    updateProperty(this, unreadableText_, text, &TextDatePickerModel::unreadableTextChanged);
}

void TextDatePickerModel::setEntry(const QString &entry)
{
    updateProperty(this, entry_, entry, &TextDatePickerModel::entryChanged);
}

void TextDatePickerModel::setErrorText(const QString &text)
{
    updateProperty(this, errorText_, text, &TextDatePickerModel::errorTextChanged);
}

bool TextDatePickerModel::confirm()
{
    const std::optional<QDate> date = delegate_.parseCompactDate(entry_, *dateTexts_);
    if (!date) {
        setErrorText(unreadableText_.isEmpty() ? labels_->invalidDateFormat : unreadableText_);
        return false;
    }
    // An invalid bound means no limit on that side, and both bounds are themselves accepted: with
    // a first date of 1 January 2000, that day passes and 31 December 1999 is out of range.
    if ((firstDate_.isValid() && *date < firstDate_) || (lastDate_.isValid() && *date > lastDate_)) {
        setErrorText(labels_->dateOutOfRange);
        return false;
    }
    // Cleared before the signal, so that a slot of picked() does not see the error of an earlier
    // attempt.
    setErrorText(QString());
    Q_EMIT picked(*date);
    return true;
}

} // namespace wendloper
