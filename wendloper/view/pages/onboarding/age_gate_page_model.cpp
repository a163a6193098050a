/*
 * Drives the birth date page: the gate service's access state, together with the busy and retrying
 * flags, decides which form shows, and a locale decides texts and calendar. A chosen date goes
 * through submit() to the service; afterwards finishCorrection() reads the new access and, for a
 * correction, asks the route to close or return to the first one. The work that waits on the
 * service holds the model only through a QPointer, so the page may be destroyed meanwhile. Nearly
 * every change of state is announced by the one signal changed().
 */
#include "view/pages/onboarding/age_gate_page_model.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "controller/locale_resolution.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "service/account/age_gate_service.h"
#include "service/core/app_services.h"
#include "view/pages/onboarding/local_birth_date_dialog.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"
#include "view/widgets/text_date_picker_model.h"

#include "core/errors.h"

#include <exception>

namespace wendloper {

// A retry can put the access back to checking; the retrying flag then keeps the storage form in
// place instead of flashing the entry form. Checking without a retry shows the entry form.
AgeGateFormKind decideAgeGateForm(AgeAccess access, bool retrying)
{
    if (access == AgeAccess::unavailable || (access == AgeAccess::checking && retrying)) {
        return AgeGateFormKind::Storage;
    }
    if (access == AgeAccess::blocked) {
        return AgeGateFormKind::Blocked;
    }
    return AgeGateFormKind::Entry;
}

CorrectionExit decideCorrectionExit(bool correction, AgeAccess access)
{
    if (!correction) {
        return CorrectionExit::stay;
    }
    switch (access) {
    case AgeAccess::allowed:
        return CorrectionExit::close;
    case AgeAccess::blocked:
        return CorrectionExit::firstRoute;
    // Checking and unavailable settle nothing yet, so the correction stays open.
    default:
        return CorrectionExit::stay;
    }
}

bool ageGateBackAllowed(bool correction, AgeAccess access, bool busy)
{
    return correction && access == AgeAccess::allowed && !busy;
}

// The first system locale of the app's language wins, because it can carry a region that the app's
// own locale lacks: with the app in "en" and the system listing German, then British English, the
// British one is returned. Both codes are made canonical first, so that different codes for one
// language still match.
AppLocale birthCalendarLocale(const AppLocale &appLocale, const QList<AppLocale> &systemLocales)
{
    const QString language = AppLocale::canonicalLanguage(appLocale.languageCode);
    for (const AppLocale &system : systemLocales) {
        if (AppLocale::canonicalLanguage(system.languageCode) == language) {
            return system;
        }
    }
    return appLocale;
}

// On 29 February 2020 this gives 28 February 1900, as 1900 was no leap year.
QDate firstBirthDate(QDate today)
{
    // 29 February of a year 120 years back that has none is taken as 28 February.
    return today.addYears(-AgeGateService::kMaximumAge);
}

QString birthDateButtonLabel(const std::optional<QDate> &chosen, const std::optional<LocalBirthCalendar> &active,
                             const AppLocalizations &texts, const QString &localeName)
{
    if (!chosen) {
        return active ? active->fieldLabel() : texts.birthDateLabel();
    }
    if (active) {
        return active->format(*chosen);
    }
    // Gregorian is named outright, so that without the local calendar the label does not follow a
    // calendar of the locale.
    return LocaleFormat::formatDate(QStringLiteral("yMMMMd"), localeName, chosen->startOfDay(),
                                    DateCalendar::gregorian);
}

AgeGatePageModel::AgeGatePageModel(QObject *parent) : QObject(parent)
{
    // Gives the model texts from the start: dateLabel() and preparePicker() use texts_ without a
    // null test, and a page without a locale controller keeps these.
    setLocale(AppLocale(u"en"), lookupAppLocalizations(AppLocale(u"en")));
}

AgeGatePageModel::~AgeGatePageModel() = default;

void AgeGatePageModel::componentComplete()
{
    if (LocaleController *locale = LocaleController::of(this)) {
        setLocale(locale->locale(), locale->catalogue());
        connect(locale, &LocaleController::localeChanged, this,
                [this, locale] { setLocale(locale->locale(), locale->catalogue()); });
    }
    // No exception may leave QML's construction. A page outside an application scope is a
    // fault of its screen: logged as critical, which the error handler records while installed.
    PageModel::attach(this, lcPages, "Failed to attach the age gate page to its services:",
                      [&](AppServices &services) { attach(services); });
}

void AgeGatePageModel::attach(AppServices &services)
{
    gate_ = services.readShared<AgeGateService>();
    // The binding holds the service by a shared pointer of its own and reads its bindable, so
    // access_ follows the service by itself.
    access_.setBinding([gate = gate_] { return gate->bindableAccess().value(); });
    // The notifier has to be kept in a member, since its destruction would end the callback.
    accessNotifier_ = access_.addNotifier([this] { Q_EMIT changed(); });
    Q_EMIT changed();
}

void AgeGatePageModel::setLocale(const AppLocale &locale, std::shared_ptr<const AppLocalizations> texts)
{
    locale_ = locale;
    texts_ = std::move(texts);
    chooseCalendar();
}

void AgeGatePageModel::setSystemLocales(QList<AppLocale> locales)
{
    systemLocales_ = std::move(locales);
    chooseCalendar();
}

void AgeGatePageModel::chooseCalendar()
{
    // The platform is asked once, at the first need; locales given through setSystemLocales() are
    // kept from then on.
    if (!systemLocales_) {
        systemLocales_ = platformPreferredLocales();
    }
    calendar_ = LocalBirthCalendar::of(birthCalendarLocale(locale_, *systemLocales_));
    // Emitted even when the calendar is the same, because a new locale also changes the texts.
    Q_EMIT changed();
}

void AgeGatePageModel::setCorrection(bool correction)
{
    if (correction_ != correction) {
        correction_ = correction;
        Q_EMIT changed();
    }
}

void AgeGatePageModel::setOnboarding(bool onboarding)
{
    if (onboarding_ != onboarding) {
        onboarding_ = onboarding;
        Q_EMIT changed();
    }
}

namespace {

// The catalogue keys of a form's title and text.
struct FormTexts {
    // Both point to string literals, which last for the whole program, so the struct can be
    // returned by value.
    const char *title;
    const char *body;
};

FormTexts formTexts(AgeGateFormKind form)
{
    switch (form) {
    case AgeGateFormKind::Storage:
        return {"storageUnavailableTitle", "storageUnavailableBody"};
    case AgeGateFormKind::Blocked:
        return {"ageUnavailableTitle", "ageUnavailableBody"};
    case AgeGateFormKind::Entry:
        break;
    }
    return {"birthDateTitle", "birthDatePrivacy"};
}

} // namespace

QString AgeGatePageModel::titleKey() const
{
    return QString::fromLatin1(formTexts(form()).title);
}

QString AgeGatePageModel::bodyKey() const
{
    return QString::fromLatin1(formTexts(form()).body);
}

bool AgeGatePageModel::resetOffered() const
{
    // Without a known date the blocked user could not leave the page in any other way.
    return form() == AgeGateFormKind::Blocked && gate_ && !gate_->birthDate().has_value();
}

void AgeGatePageModel::setUseLocalCalendar(bool useLocal)
{
    // Ignored while a submission or a storage retry runs.
    if (useLocal_ != useLocal && !busy_) {
        useLocal_ = useLocal;
        Q_EMIT changed();
    }
}

QString AgeGatePageModel::dateLabel() const
{
    const std::optional<LocalBirthCalendar> active = localCalendarActive() ? calendar_ : std::nullopt;
    return birthDateButtonLabel(chosen_, active, *texts_, locale_.name());
}

void AgeGatePageModel::setChosenDate(QDate date)
{
    // An invalid date is dropped, so a choice once made can be replaced but not cleared.
    if (date.isValid() && chosen_ != date) {
        chosen_ = date;
        Q_EMIT changed();
    }
}

QDate AgeGatePageModel::lastDate() const
{
    return gate_ ? gate_->today() : QDate();
}

QDate AgeGatePageModel::firstDate() const
{
    return gate_ ? firstBirthDate(gate_->today()) : QDate();
}

void AgeGatePageModel::preparePicker(TextDatePickerModel *picker)
{
    if (!picker) {
        return;
    }
    picker->setTitle(texts_->birthDateLabel());
    picker->setUnreadableText(unreadableDateEntryText(*texts_, picker->dateTexts()));
    picker->setFirstDate(firstDate());
    picker->setLastDate(lastDate());
    // An invalid date stands for no choice yet.
    picker->setInitialDate(chosen_.value_or(QDate()));
    // The same picker may be prepared many times; without this each round would add another
    // connection and setChosenDate() would run once for each.
    disconnect(picker, &TextDatePickerModel::picked, this, nullptr);
    connect(picker, &TextDatePickerModel::picked, this, &AgeGatePageModel::setChosenDate);
}

void AgeGatePageModel::prepareLocalDialog(LocalBirthDateDialogModel *dialog)
{
    if (!dialog || !calendar_) {
        return;
    }
    dialog->setUp(*calendar_, firstDate(), lastDate(), chosen_, locale_);
    disconnect(dialog, &LocalBirthDateDialogModel::confirmed, this, nullptr);
    connect(dialog, &LocalBirthDateDialogModel::confirmed, this, &AgeGatePageModel::setChosenDate);
}

// Both flags change under one signal, so that no reader sees a new busy with an old retrying.
void AgeGatePageModel::setBusy(bool busy, bool retrying)
{
    if (busy_ != busy || retrying_ != retrying) {
        busy_ = busy;
        retrying_ = retrying;
        Q_EMIT changed();
    }
}

void AgeGatePageModel::setErrorText(const QString &text)
{
    if (errorText_ != text) {
        errorText_ = text;
        Q_EMIT changed();
    }
}

QCoro::Task<> AgeGatePageModel::submit()
{
    // Busy is set as soon as the work below starts, so a second press during it ends here.
    if (busy_ || !chosen_ || !gate_) {
        co_return;
    }
    // The service and the date are handed over by value, so the running work needs no member of a
    // page that may be gone.
    QCoro::Task<> running = runSubmit(this, gate_, *chosen_, correction_);
    co_await std::move(running);
}

QCoro::Task<> AgeGatePageModel::runSubmit(QPointer<AgeGatePageModel> model, std::shared_ptr<AgeGateService> gate,
                                          QDate date, bool correction)
{
    model->setBusy(true, false);
    model->setErrorText(QString());
    bool submitted = false;
    try {
        QCoro::Task<> submitting = gate->submit(date, correction);
        co_await std::move(submitting);
        submitted = true;
    } catch (...) {
        // Refused or not saved: the page says so, and a failed save turns it to the storage form.
        qCWarning(lcPages).noquote() << "Birth date submission failed:"
                                     << wendl::describeException(std::current_exception());
    }
    // The page may have been destroyed during the wait, in which case the QPointer is null.
    if (!model) {
        co_return;
    }
    if (submitted) {
        model->finishCorrection();
    } else {
        model->setErrorText(model->texts_->error_generic());
    }
    // Tested a second time, because a handler of the signals sent by finishCorrection() may
    // destroy the page.
    if (model) {
        model->setBusy(false, false);
    }
}

QCoro::Task<> AgeGatePageModel::retry()
{
    if (busy_ || !gate_) {
        co_return;
    }
    QCoro::Task<> running = runRetry(this, gate_);
    co_await std::move(running);
}

QCoro::Task<> AgeGatePageModel::runRetry(QPointer<AgeGatePageModel> model, std::shared_ptr<AgeGateService> gate)
{
    // The second true marks a retry, which keeps the storage form up while access is checking.
    model->setBusy(true, true);
    std::exception_ptr error;
    try {
        QCoro::Task<> retrying = gate->retryStorage();
        co_await std::move(retrying);
    } catch (...) {
        // Kept rather than thrown on at once, so that the busy state is cleared first; unlike
        // runSubmit(), which shows its failure on the page, this one passes it to the caller.
        error = std::current_exception();
    }
    if (model && !error) {
        model->finishCorrection();
    }
    if (model) {
        model->setBusy(false, false);
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void AgeGatePageModel::finishCorrection()
{
    // Reads access() only now, after the service has finished, so the exit follows the new result.
    // Outside a correction nothing is emitted.
    switch (decideCorrectionExit(correction_, access())) {
    case CorrectionExit::close:
        Q_EMIT closeRequested();
        break;
    case CorrectionExit::firstRoute:
        Q_EMIT firstRouteRequested();
        break;
    case CorrectionExit::stay:
        break;
    }
}

void AgeGatePageModel::continueEntry()
{
    wendl::runDetached(submit(), QStringLiteral("birth date submission"));
}

void AgeGatePageModel::retryStorage()
{
    wendl::runDetached(retry(), QStringLiteral("age storage retry"));
}

// Returns true when the page has taken up the request and asked for its closing, false when going
// back is not allowed, for instance during a submission.
bool AgeGatePageModel::requestBack()
{
    if (!backAllowed()) {
        return false;
    }
    Q_EMIT closeRequested();
    return true;
}

} // namespace wendloper
