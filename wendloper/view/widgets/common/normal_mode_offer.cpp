/*
 * Lets the user answer a pending contact choice once, and keeps the card usable when storing the
 * answer fails. Visibility follows the contact service through a property binding, so a stored
 * choice hides the card without code here doing so. Both buttons go through choose() to run(),
 * which marks the model busy, waits for the service and copes with the model disappearing
 * meanwhile.
 */
#include "view/widgets/common/normal_mode_offer.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "controller/locale_resolution.h"
#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "service/account/contact_access_service.h"
#include "view/widgets/page_model.h"
#include "view/widgets/widgets_log.h"

#include "core/errors.h"

#include <exception>

namespace wendloper {

NormalModeOfferModel::NormalModeOfferModel(QObject *parent) : QObject(parent) {}

NormalModeOfferModel::~NormalModeOfferModel() = default;

void NormalModeOfferModel::componentComplete()
{
    // No exception may leave QML's construction; a card outside an application scope stays empty.
    PageModel::attach(this, lcWidgets, "Failed to attach the normal mode offer to its services:",
                      [&](AppServices &services) { attach(services); });
}

void NormalModeOfferModel::attach(AppServices &services)
{
    contacts_ = services.readShared<ContactAccessService>();
    ui_ = services.readShared<AppUi>();
    // The binding holds its own reference to the service and is evaluated again when the service's
    // value changes, which emits shownChanged.
    shown_.setBinding([contacts = contacts_] { return contacts->bindableNeedsNormalChoice().value(); });
}

void NormalModeOfferModel::setBusy(bool busy)
{
    if (busy_ != busy) {
        busy_ = busy;
        Q_EMIT busyChanged();
    }
}

QCoro::Task<> NormalModeOfferModel::choose(bool discover)
{
    // contacts_ is null until attach() has succeeded, so a card without services ignores presses.
    if (busy_ || !contacts_) {
        co_return;
    }
    QCoro::Task<> running = run(this, contacts_, ui_, discover);
    co_await std::move(running);
}

// Static, with its own shared references and a guarded pointer, so the write can finish after the
// card is destroyed. Code after the wait must test model before using it.
QCoro::Task<> NormalModeOfferModel::run(QPointer<NormalModeOfferModel> model,
                                        std::shared_ptr<ContactAccessService> contacts, std::shared_ptr<AppUi> ui,
                                        bool discover)
{
    // A QCoro task runs at once up to its first suspension, so busy is set before a second press
    // can arrive.
    model->setBusy(true);
    try {
        QCoro::Task<> storing = discover ? contacts->setRestricted(false) : contacts->keepChosenContacts();
        co_await std::move(storing);
    } catch (...) {
        // A refused write is told to the user, who may choose again; it goes no further.
        qCWarning(lcWidgets).noquote() << "Normal mode choice failed:"
                                       << wendl::describeException(std::current_exception());
        // If the card has been hidden meanwhile, the failure is only logged.
        if (model && model->shown()) {
            model->tellFailure(*ui);
        }
    }
    // Reached after success and failure alike; otherwise the buttons would stay blocked.
    if (model) {
        model->setBusy(false);
    }
}

void NormalModeOfferModel::tellFailure(AppUi &ui)
{
    const LocaleController *locale = LocaleController::of(this);
    // Without a locale controller the texts follow the locale the AppUi reports.
    const std::shared_ptr<const AppLocalizations> texts =
        locale ? locale->catalogue() : systemLocalizations(ui.locale());
    ui.message(texts->settings(), texts->storageUnavailableBody());
}

void NormalModeOfferModel::discoverNearby()
{
    wendl::runDetached(choose(true), QStringLiteral("normal mode choice"));
}

void NormalModeOfferModel::keepChosenContacts()
{
    wendl::runDetached(choose(false), QStringLiteral("normal mode choice"));
}

} // namespace wendloper
