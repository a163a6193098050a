/*
 * Works out the verification badge for one peer. Setting the peer looks up the transport if none
 * is held, and changes in three of its properties emit `changed`, after which QML reads the view
 * again. Nothing about the peer is cached, so each read reflects the transport's current state.
 */
#include "view/pages/pairing/verification_status_model.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "view/pages/pairing/pairing_ports.h"

#include <QMetaObject>

namespace wendloper {

VerificationStatusModel::VerificationStatusModel(QObject *parent) : QObject(parent) {}

// Needs a non-null transport, as it subscribes at once.
void VerificationStatusModel::attach(const std::shared_ptr<PairingTransport> &transport)
{
    transport_ = transport;
    // Drops the subscriptions to an earlier transport, which would otherwise go on signalling and
    // double up when the same one is attached again.
    watches_.clear();
    const auto bump = [this] { Q_EMIT changed(); };
    watches_.push_back(transport->bindableKnownIdentities().addNotifier(bump));
    watches_.push_back(transport->bindableVerifiedIdentities().addNotifier(bump));
    watches_.push_back(transport->bindableVerificationRequests().addNotifier(bump));
    Q_EMIT changed();
}

void VerificationStatusModel::findTransport()
{
    // A live transport is kept, whether found here or attached by hand; a new lookup happens only
    // after it is gone.
    if (!transport_.expired()) {
        return;
    }
    try {
        AppServices &services = AppServiceContext::services(this);
        if (services.contains<PairingTransport>()) {
            attach(services.readShared<PairingTransport>());
        }
    } catch (const std::exception &) {
        // Outside a mounted application there is no transport, and no badge.
    }
}

void VerificationStatusModel::setPeerId(const QString &peerId)
{
    if (peerId_ == peerId) {
        return;
    }
    // Stored before the lookup, because attach() emits `changed` itself and readers must already
    // see the new peer.
    peerId_ = peerId;
    findTransport();
    Q_EMIT changed();
}

std::shared_ptr<const AppLocalizations> VerificationStatusModel::texts() const
{
    if (!texts_) {
        texts_ = AppLocalizations::of(this);
    }
    // The fallback is not stored, so the next call tries the lookup again.
    return texts_ ? texts_ : lookupAppLocalizations(u"en");
}

VerificationStatusView VerificationStatusModel::view() const
{
    const std::shared_ptr<PairingTransport> transport = transport_.lock();
    // Without a transport or a peer the answer is a default view.
    if (!transport || peerId_.isEmpty()) {
        return {};
    }
    return decideVerificationStatus(transport->hasKnownIdentity(peerId_),
                                    transport->bindableVerificationRequests().value().contains(peerId_),
                                    transport->hasVerifiedIdentity(peerId_));
}

QString VerificationStatusModel::label() const
{
    const VerificationStatusView shown = view();
    if (!shown.shown) {
        return {};
    }
    const std::shared_ptr<const AppLocalizations> t = texts();
    // Tested before `verified`, so a view with this key reads as sent whatever its verified flag
    // says.
    if (shown.labelKey == u"verificationSent") {
        return t->verificationSent();
    }
    return shown.verified ? t->verifiedContact() : t->unverifiedContact();
}

} // namespace wendloper
