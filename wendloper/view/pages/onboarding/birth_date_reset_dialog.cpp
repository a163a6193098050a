/*
 * Drives the erase-and-start-over dialog. Once QML has completed the object, it follows the
 * locale's texts and fetches two shared services, the data reset and the service replacement. The
 * reset then runs in a static coroutine that owns all it needs, because success may destroy the
 * dialog while the coroutine is still waiting. The resetting flag serves both as the state shown
 * and as the guard against a second run.
 */
#include "view/pages/onboarding/birth_date_reset_dialog.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/shell/local_data_reset.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"

#include <exception>

namespace wendloper {

// English texts keep texts_ usable until setTexts replaces them.
BirthDateResetDialogModel::BirthDateResetDialogModel(QObject *parent)
    : QObject(parent), texts_(lookupAppLocalizations(AppLocale(u"en")))
{
}

BirthDateResetDialogModel::~BirthDateResetDialogModel() = default;

void BirthDateResetDialogModel::componentComplete()
{
    LocaleController::followCatalogue(this, [this](auto texts) { setTexts(std::move(texts)); });
    // No exception may leave QML's construction; a dialog without its services cannot reset.
    PageModel::attach(this, lcPages, "Failed to attach the reset dialog to its services:",
                      [&](AppServices &services) { attach(services); });
}

void BirthDateResetDialogModel::attach(AppServices &services)
{
    reset_ = services.readShared<LocalDataReset>();
    replacement_ = services.readShared<ServiceReplacement>();
}

void BirthDateResetDialogModel::setState(bool resetting, const QString &errorText)
{
    if (resetting_ != resetting || errorText_ != errorText) {
        resetting_ = resetting;
        errorText_ = errorText;
        Q_EMIT changed();
    }
}

QCoro::Task<> BirthDateResetDialogModel::reset()
{
    // Without both services, for instance after a failed attach, the call ends silently.
    if (resetting_ || !reset_ || !replacement_) {
        co_return;
    }
    // run gets a weak pointer and its own service references, and nothing here touches a member
    // after the wait, since the model may be gone by then.
    QCoro::Task<> running = run(this, reset_, replacement_);
    co_await std::move(running);
}

QCoro::Task<> BirthDateResetDialogModel::run(QPointer<BirthDateResetDialogModel> model,
                                             std::shared_ptr<LocalDataReset> reset,
                                             std::shared_ptr<ServiceReplacement> replacement)
{
    // A QCoro task starts running at the call, so the model still exists here; only after the wait
    // must it be tested.
    model->setState(true, QString());
    bool failed = false;
    try {
        wendl::Future<void> requested = reset->request([replacement] { return replacement->replaceServices(); });
        co_await requested;
    } catch (...) {
        qCWarning(lcPages).noquote() << "Local data reset request failed:"
                                     << wendl::describeException(std::current_exception());
        failed = true;
    }
    // A successful reset removed the screens; a dialog still shown ends its run.
    if (model) {
        // The texts are read now, not at the start, so a language changed during the run is
        // respected.
        model->setState(false, failed ? model->texts_->storageUnavailableBody() : QString());
    }
}

void BirthDateResetDialogModel::startReset()
{
    wendl::runDetached(reset(), QStringLiteral("local data reset"));
}

} // namespace wendloper
