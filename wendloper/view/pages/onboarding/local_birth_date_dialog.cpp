/*
 * Turns three loose entries (day text, month number, year text) into one Gregorian date. setUp
 * loads the calendar, the bounds and the starting entries; the setters then record edits, and
 * confirm parses them, converts through the calendar and checks the bounds. Until setUp has run
 * there is no calendar and confirm refuses.
 */
#include "view/pages/onboarding/local_birth_date_dialog.h"

#include "view/widgets/property_update.h"
#include "view/widgets/toolkit_labels.h"

namespace wendloper {

// Starting with English labels keeps labels_ non-null, so cancelLabel and okLabel can be read
// before setUp.
LocalBirthDateDialogModel::LocalBirthDateDialogModel(QObject *parent)
    : QObject(parent), labels_(&ToolkitLabels::of(AppLocale(u"en")))
{
}

LocalBirthDateDialogModel::~LocalBirthDateDialogModel() = default;

void LocalBirthDateDialogModel::setUp(const LocalBirthCalendar &calendar, QDate firstDate, QDate lastDate,
                                      std::optional<QDate> initial, const AppLocale &locale)
{
    calendar_ = calendar;
    labels_ = &ToolkitLabels::of(locale);
    firstDate_ = firstDate;
    lastDate_ = lastDate;
    if (initial && initial->isValid()) {
        const LocalDate local = calendar.fromGregorian(*initial);
        dayText_ = calendar.digits(local.day);
        yearText_ = calendar.digits(local.year);
        month_ = local.month;
    } else {
        dayText_.clear();
        yearText_.clear();
        month_ = 0;
    }
    errorText_.clear();
    // Signals go out only after every field is set, so a handler never reads a new calendar with
    // old entries.
    Q_EMIT calendarChanged();
    Q_EMIT entryChanged();
    Q_EMIT errorTextChanged();
}

QString LocalBirthDateDialogModel::cancelLabel() const
{
    return labels_->cancel;
}

QString LocalBirthDateDialogModel::okLabel() const
{
    return labels_->ok;
}

void LocalBirthDateDialogModel::setDayText(const QString &text)
{
    updateProperty(this, dayText_, text, &LocalBirthDateDialogModel::entryChanged);
}

void LocalBirthDateDialogModel::setYearText(const QString &text)
{
    updateProperty(this, yearText_, text, &LocalBirthDateDialogModel::entryChanged);
}

void LocalBirthDateDialogModel::setMonth(int month)
{
    // Anything outside 1 to 12 becomes 0, no month: 13 is stored as 0, and confirm then reports an
    // invalid format.
    updateProperty(this, month_, (month >= 1 && month <= 12) ? month : 0, &LocalBirthDateDialogModel::entryChanged);
}

void LocalBirthDateDialogModel::setErrorText(const QString &text)
{
    updateProperty(this, errorText_, text, &LocalBirthDateDialogModel::errorTextChanged);
}

bool LocalBirthDateDialogModel::confirm()
{
    if (!calendar_) {
        return false;
    }
    const std::optional<int> day = parseLocalNumber(dayText_);
    const std::optional<int> year = parseLocalNumber(yearText_);
    const std::optional<QDate> date =
        (day && year && month_ != 0) ? calendar_->toGregorian(*year, month_, *day) : std::nullopt;
    if (!date) {
        setErrorText(labels_->invalidDateFormat);
        return false;
    }
    // Both bounds are inclusive, and an invalid QDate leaves its side open.
    if ((firstDate_.isValid() && *date < firstDate_) || (lastDate_.isValid() && *date > lastDate_)) {
        setErrorText(labels_->dateOutOfRange);
        return false;
    }
    setErrorText(QString());
    Q_EMIT confirmed(*date);
    return true;
}

} // namespace wendloper
