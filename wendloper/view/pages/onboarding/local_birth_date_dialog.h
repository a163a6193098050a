#pragma once

#include "l10n/app_locale.h"
#include "l10n/local_birth_calendar.h"

#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace wendloper {

struct ToolkitLabels;

// The birth-date dialog of a local calendar: a day field, a month choice and a year field in
// that calendar, read in any of the local digit scripts and confirmed as a Gregorian date
// within the first and last dates.
class LocalBirthDateDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY calendarChanged)
    Q_PROPERTY(QString dayLabel READ dayLabel NOTIFY calendarChanged)
    Q_PROPERTY(QString monthLabel READ monthLabel NOTIFY calendarChanged)
    Q_PROPERTY(QString yearLabel READ yearLabel NOTIFY calendarChanged)
    Q_PROPERTY(QStringList monthNames READ monthNames NOTIFY calendarChanged)
    Q_PROPERTY(QString eraSuffix READ eraSuffix NOTIFY calendarChanged)
    Q_PROPERTY(QString cancelLabel READ cancelLabel NOTIFY calendarChanged)
    Q_PROPERTY(QString okLabel READ okLabel NOTIFY calendarChanged)
    Q_PROPERTY(QString dayText READ dayText WRITE setDayText NOTIFY entryChanged)
    Q_PROPERTY(QString yearText READ yearText WRITE setYearText NOTIFY entryChanged)
    // 1 to 12, or 0 while no month is chosen.
    Q_PROPERTY(int month READ month WRITE setMonth NOTIFY entryChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

public:
    explicit LocalBirthDateDialogModel(QObject *parent = nullptr);
    ~LocalBirthDateDialogModel() override;

    // Starts a choice: the fields hold the initial date in the calendar (empty without one),
    // and the labels are the toolkit's of `locale`.
    void setUp(const LocalBirthCalendar &calendar, QDate firstDate, QDate lastDate, std::optional<QDate> initial,
               const AppLocale &locale);

    const std::optional<LocalBirthCalendar> &calendar() const { return calendar_; }
    QString title() const { return calendar_ ? calendar_->fieldLabel() : QString(); }
    QString dayLabel() const { return calendar_ ? calendar_->dayLabel() : QString(); }
    QString monthLabel() const { return calendar_ ? calendar_->monthLabel() : QString(); }
    QString yearLabel() const { return calendar_ ? calendar_->yearLabel() : QString(); }
    QStringList monthNames() const { return calendar_ ? calendar_->monthNames() : QStringList(); }
    QString eraSuffix() const { return calendar_ ? calendar_->eraSuffix().value_or(QString()) : QString(); }
    QString cancelLabel() const;
    QString okLabel() const;

    const QString &dayText() const { return dayText_; }
    void setDayText(const QString &text);
    const QString &yearText() const { return yearText_; }
    void setYearText(const QString &text);
    int month() const { return month_; }
    void setMonth(int month);
    const QString &errorText() const { return errorText_; }

    // Reads the fields: emits `confirmed` with the Gregorian date, or shows why it was not taken.
    Q_INVOKABLE bool confirm();

Q_SIGNALS:
    void confirmed(QDate date);
    void calendarChanged();
    void entryChanged();
    void errorTextChanged();

private:
    void setErrorText(const QString &text);

    std::optional<LocalBirthCalendar> calendar_;
    const ToolkitLabels *labels_ = nullptr;
    QDate firstDate_;
    QDate lastDate_;
    QString dayText_;
    QString yearText_;
    int month_ = 0;
    QString errorText_;
};

} // namespace wendloper
