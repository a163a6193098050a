#pragma once

#include "l10n/app_locale.h"
#include "l10n/birth_date_calendar_delegate.h"
#include "l10n/toolkit_date_texts.h"
#include "view/widgets/toolkit_labels.h"

#include <QDate>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

class AppLocalizations;

// The picker's text for an entry it cannot read: the catalogue's example hint around the
// delegate's example date, or empty when the locale's field order cannot be told.
QString unreadableDateEntryText(const AppLocalizations &texts, const ToolkitDateTexts &dates);

// The text-mode date picker (Qt has no date picker): a title, one field for a typed date read
// by the birth-date delegate in the toolkit locale, and the first and last dates it accepts. In
// QML it takes the locale of the UI when it is created and follows it.
class TextDatePickerModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(QDate firstDate READ firstDate WRITE setFirstDate NOTIFY rangeChanged)
    Q_PROPERTY(QDate lastDate READ lastDate WRITE setLastDate NOTIFY rangeChanged)
    Q_PROPERTY(QDate initialDate READ initialDate WRITE setInitialDate NOTIFY initialDateChanged)
    Q_PROPERTY(QString unreadableText READ unreadableText WRITE setUnreadableText NOTIFY unreadableTextChanged)
    Q_PROPERTY(QString entry READ entry WRITE setEntry NOTIFY entryChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(QString cancelLabel READ cancelLabel NOTIFY localeChanged)
    Q_PROPERTY(QString okLabel READ okLabel NOTIFY localeChanged)

public:
    explicit TextDatePickerModel(QObject *parent = nullptr);
    ~TextDatePickerModel() override;

    // The toolkit labels and date texts of the locale (or of the toolkit locale serving it).
    void setLocale(const AppLocale &locale);
    const ToolkitDateTexts &dateTexts() const { return *dateTexts_; }

    const QString &title() const { return title_; }
    void setTitle(const QString &title);
    QDate firstDate() const { return firstDate_; }
    void setFirstDate(QDate date);
    QDate lastDate() const { return lastDate_; }
    void setLastDate(QDate date);
    QDate initialDate() const { return initialDate_; }
    // Also writes the date into the field in the locale's compact form.
    void setInitialDate(QDate date);
    // Empty: the toolkit's invalid-format label.
    const QString &unreadableText() const { return unreadableText_; }
    void setUnreadableText(const QString &text);
    const QString &entry() const { return entry_; }
    void setEntry(const QString &entry);
    const QString &errorText() const { return errorText_; }
    QString cancelLabel() const { return labels_->cancel; }
    QString okLabel() const { return labels_->ok; }

    // Reads the entry: emits `picked` with the date, or shows why it was not taken.
    Q_INVOKABLE bool confirm();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void picked(QDate date);
    void titleChanged();
    void rangeChanged();
    void initialDateChanged();
    void unreadableTextChanged();
    void entryChanged();
    void errorTextChanged();
    void localeChanged();

private:
    void setErrorText(const QString &text);

    const ToolkitLabels *labels_;
    std::unique_ptr<ToolkitDateTexts> dateTexts_;
    BirthDateCalendarDelegate delegate_;
    QString title_;
    QDate firstDate_;
    QDate lastDate_;
    QDate initialDate_;
    QString unreadableText_;
    QString entry_;
    QString errorText_;
};

} // namespace wendloper
