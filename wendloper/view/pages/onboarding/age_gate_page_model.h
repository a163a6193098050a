#pragma once

#include "l10n/app_locale.h"
#include "l10n/local_birth_calendar.h"
#include "model/age_access.h"
#include "view/pages/onboarding/local_birth_date_dialog.h"
#include "view/widgets/text_date_picker_model.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace wendloper {

class AgeGateService;
class AppLocalizations;
class AppServices;

// The forms of the age gate page, as QML names them (AgeGateForm.Entry). Only its enumeration
// is used; it is never created.
class AgeGateForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("AgeGateForm only names the age gate page's forms")

public:
    enum class Form { Storage, Blocked, Entry };
    Q_ENUM(Form)
};

using AgeGateFormKind = AgeGateForm::Form;

// Storage while the age cannot be established (also while a retry of the page checks again),
// blocked while the user may not use the application, entry otherwise.
AgeGateFormKind decideAgeGateForm(AgeAccess access, bool retrying);

// What the end of a successful correction does: stay, close the page, or go back to the first
// route, where the root shows the blocked form.
enum class CorrectionExit { stay, close, firstRoute };
CorrectionExit decideCorrectionExit(bool correction, AgeAccess access);

// Back closes only a correction page, once access is allowed and nothing runs.
bool ageGateBackAllowed(bool correction, AgeAccess access, bool busy);

// The locale whose local calendar the page offers: the first system locale of the application
// locale's language (so that the system's country counts), else the application locale.
AppLocale birthCalendarLocale(const AppLocale &appLocale, const QList<AppLocale> &systemLocales);

// The first date a birth date may be: today's month and day 120 years back.
QDate firstBirthDate(QDate today);

// The label of the date button: the chosen date in the active local calendar or in the
// catalogue locale's long form, and without a date the field label of the calendar in use.
QString birthDateButtonLabel(const std::optional<QDate> &chosen, const std::optional<LocalBirthCalendar> &active,
                             const AppLocalizations &texts, const QString &localeName);

// The age gate page: its form from the age gate's access, the date entry with its optional
// local calendar, the submission, the storage retry, finishing a correction and refusing back.
// Asynchronous steps change nothing once the model is gone.
class AgeGatePageModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool correction READ correction WRITE setCorrection NOTIFY changed)
    Q_PROPERTY(bool onboarding READ onboarding WRITE setOnboarding NOTIFY changed)
    Q_PROPERTY(wendloper::AgeGateForm::Form form READ form NOTIFY changed)
    Q_PROPERTY(bool showsAppBar READ showsAppBar NOTIFY changed)
    Q_PROPERTY(bool showsProgress READ showsProgress NOTIFY changed)
    Q_PROPERTY(QString titleKey READ titleKey NOTIFY changed)
    Q_PROPERTY(QString bodyKey READ bodyKey NOTIFY changed)
    Q_PROPERTY(bool resetOffered READ resetOffered NOTIFY changed)
    Q_PROPERTY(bool hasLocalCalendar READ hasLocalCalendar NOTIFY changed)
    Q_PROPERTY(bool useLocalCalendar READ useLocalCalendar WRITE setUseLocalCalendar NOTIFY changed)
    Q_PROPERTY(QString localLabel READ localLabel NOTIFY changed)
    Q_PROPERTY(QString gregorianLabel READ gregorianLabel NOTIFY changed)
    Q_PROPERTY(QString localTooltip READ localTooltip NOTIFY changed)
    Q_PROPERTY(QString gregorianTooltip READ gregorianTooltip NOTIFY changed)
    Q_PROPERTY(bool localCalendarActive READ localCalendarActive NOTIFY changed)
    Q_PROPERTY(QString dateLabel READ dateLabel NOTIFY changed)
    Q_PROPERTY(bool hasDate READ hasDate NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY changed)
    Q_PROPERTY(bool backAllowed READ backAllowed NOTIFY changed)

public:
    explicit AgeGatePageModel(QObject *parent = nullptr);
    ~AgeGatePageModel() override;

    void classBegin() override {}
    void componentComplete() override;
    // Follows the registry's age gate; StateError when there is none.
    void attach(AppServices &services);
    // The texts and the calendar of the application locale; QML follows its Localization.
    void setLocale(const AppLocale &locale, std::shared_ptr<const AppLocalizations> texts);
    // The system's preferred locales, most preferred first (the platform's by default).
    void setSystemLocales(QList<AppLocale> locales);

    bool correction() const { return correction_; }
    void setCorrection(bool correction);
    bool onboarding() const { return onboarding_; }
    void setOnboarding(bool onboarding);

    AgeAccess access() const { return access_.value(); }
    AgeGateFormKind form() const { return decideAgeGateForm(access(), retrying_); }
    bool showsAppBar() const { return correction_ && form() == AgeGateFormKind::Entry; }
    bool showsProgress() const { return onboarding_ && form() == AgeGateFormKind::Entry; }
    QString titleKey() const;
    QString bodyKey() const;
    // The blocked form of a stored record that is no valid date offers to start over.
    bool resetOffered() const;

    const std::optional<LocalBirthCalendar> &localCalendar() const { return calendar_; }
    bool hasLocalCalendar() const { return calendar_.has_value(); }
    bool useLocalCalendar() const { return useLocal_; }
    void setUseLocalCalendar(bool useLocal);
    bool localCalendarActive() const { return calendar_ && useLocal_; }
    QString localLabel() const { return calendar_ ? calendar_->localLabel() : QString(); }
    QString gregorianLabel() const { return calendar_ ? calendar_->gregorianLabel() : QString(); }
    QString localTooltip() const { return calendar_ ? calendar_->localTooltip() : QString(); }
    QString gregorianTooltip() const { return calendar_ ? calendar_->gregorianTooltip() : QString(); }
    QString dateLabel() const;

    const std::optional<QDate> &chosenDate() const { return chosen_; }
    void setChosenDate(QDate date);
    bool hasDate() const { return chosen_.has_value(); }
    bool busy() const { return busy_; }
    bool retrying() const { return retrying_; }
    const QString &errorText() const { return errorText_; }
    bool canContinue() const { return chosen_ && !busy_; }
    bool backAllowed() const { return ageGateBackAllowed(correction_, access(), busy_); }
    QDate firstDate() const;
    QDate lastDate() const;

    // Sets up the standard picker for the next choice; its picked date becomes the chosen one.
    Q_INVOKABLE void preparePicker(wendloper::TextDatePickerModel *picker);
    // Sets up the local dialog for the next choice; its confirmed date becomes the chosen one.
    Q_INVOKABLE void prepareLocalDialog(wendloper::LocalBirthDateDialogModel *dialog);

    // Submits the chosen date; a failure shows the generic error and goes no further.
    QCoro::Task<> submit();
    // Runs the age gate's storage retry; its failure is passed on.
    QCoro::Task<> retry();
    Q_INVOKABLE void continueEntry();
    Q_INVOKABLE void retryStorage();
    // The back action: true (and closeRequested) when the page may close, false when refused.
    Q_INVOKABLE bool requestBack();

Q_SIGNALS:
    void changed();
    // The page is to close, back to the page below it.
    void closeRequested();
    // The navigation is to return to its first route.
    void firstRouteRequested();

private:
    static QCoro::Task<> runSubmit(QPointer<AgeGatePageModel> model, std::shared_ptr<AgeGateService> gate,
                                   QDate date, bool correction);
    static QCoro::Task<> runRetry(QPointer<AgeGatePageModel> model, std::shared_ptr<AgeGateService> gate);
    void finishCorrection();
    void chooseCalendar();
    void setBusy(bool busy, bool retrying);
    void setErrorText(const QString &text);

    std::shared_ptr<AgeGateService> gate_;
    std::shared_ptr<const AppLocalizations> texts_;
    AppLocale locale_;
    std::optional<QList<AppLocale>> systemLocales_;
    std::optional<LocalBirthCalendar> calendar_;
    bool correction_ = false;
    bool onboarding_ = false;
    bool useLocal_ = true;
    bool busy_ = false;
    bool retrying_ = false;
    std::optional<QDate> chosen_;
    QString errorText_;
    QProperty<AgeAccess> access_{AgeAccess::checking};
    QPropertyNotifier accessNotifier_;
};

} // namespace wendloper
