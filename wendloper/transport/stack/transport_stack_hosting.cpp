// The LAN host and its announcement, and the reactions to a changed contact restriction or
// block list.

#include "transport/stack/transport_stack.h"

#include "platform/offline_web_native.h"
#include "service/messaging/messaging_peers.h"
#include "transport/contacts/contact_standing.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/peers/peer_directory.h"
#include "transport/sociable/wave_requests.h"
#include "transport/stack/logged_steps.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "lan/lan_transport.h"

namespace wendloper {

namespace {

// Brings the LAN host up and down, and cuts off peers that a changed contact restriction or block
// list no longer admits. startHosting publishes the addresses and the hosting flag only after a
// port is open and the stack may still communicate. The policy update makes its decisions at once
// from copied lists, collects the closings as futures and awaits them on a chain, while the block
// list reaction starts its closings without waiting. Both use openWaveRequest to choose between
// retiring a wave request and closing the session.
constexpr const char *kBlocked = "Blocked";
constexpr const char *kContactPermissionRequired = "Contact permission required";

// A pairing session that is a wave request still open: sociable, pairing, and carrying a wave
// band or not yet at the code comparison.
bool openWaveRequest(const wendl::SecureSession *session)
{
    // A null session gives false. So does a sociable pairing that already has its verification
    // code, with no wave band and no wave pending: it is at the code comparison and is treated as
    // an ordinary pairing.
    return session && session->peerSupportsSociable() && session->state() == wendl::SessionState::pairing &&
           (session->peerWaveBand().has_value() || session->wavePending() || !session->verificationCode());
}

} // namespace

QCoro::Task<> TransportStack::startHosting()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    // _hostingStarting is set before the first suspension, so a second call during the awaits
    // below returns here instead of opening the host twice.
    if (_hostingStarting.value() || !_lan.isSet() || _lan->hostingPaused() || !communicationAllowed()) {
        co_return;
    }
    _hostingStarting = true;
    hostingUnavailable = false;
    const TransportPlatform &platform = context_->platform;
    // The offline browser client at the host's root, when the build ships one.
    wendl::LanHost::Content content;
    try {
        if (platform.offlineWeb) {
            QCoro::Task<bool> present = platform.offlineWeb->hasOfflineWebClient();
            if (co_await present) {
                content = platform.offlineWeb->loader();
            }
        }
        const std::shared_ptr<wendl::LanTransport> lan = _lan.shared();
        QStringList addresses;
        // C++ allows no co_await inside a catch handler, so a failed first attempt is only noted
        // in this flag and the retry runs after the handler.
        bool hosted = false;
        try {
            QCoro::Task<QStringList> onDefaultPort = lan->host(content, platform.defaultLanPort);
            addresses = co_await onDefaultPort;
            hosted = true;
        } catch (const std::exception &error) {
            log().warning(QStringLiteral("Default local port unavailable, choosing another port: ") +
                          QString::fromUtf8(error.what()));
        }
        if (!hosted) {
            QCoro::Task<QStringList> onFreePort = lan->host(content, 0);
            addresses = co_await onFreePort;
        }
        // Permission may have gone or the stack may have closed during the awaits; the host just
        // opened is then stopped and its addresses are not published.
        if (!communicationAllowed() || closed()) {
            co_await lan->stopHosting();
        } else {
            localAddresses = addresses;
            hosting = true;
            offlineWebAvailable = static_cast<bool>(content);
            co_await peers_->_refreshHostAnnouncement();
        }
    } catch (const std::exception &error) {
        // If both ports fail on a first start, hosting is still false and this becomes true. If
        // only the announcement refresh fails, hosting was already set, so the host counts as
        // available and just the warning is logged.
        hostingUnavailable = !hosting.value();
        log().warning(QStringLiteral("Local hosting/discovery failed: ") + QString::fromUtf8(error.what()));
    }
    _hostingStarting = false;
}

QCoro::Task<> TransportStack::stopHosting()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    // Cleared first, so a maintenance pass that resumes during the awaits sees no hosting and
    // neither refreshes the announcement nor publishes addresses again.
    hosting = false;
    {
        const wendl::Future<void> withdrawn = peers_->withdrawAnnouncement();
        co_await withdrawn;
    }
    if (_lan.isSet()) {
        co_await _lan->stopHosting();
    }
    localAddresses = QStringList();
}

void TransportStack::clearHostedContent()
{
    localAddresses = QStringList();
    offlineWebAvailable = false;
}

void TransportStack::_queueContactPolicyUpdate()
{
    if (closed()) {
        return;
    }
    hosting_->endInPersonAddition(std::nullopt);
    std::vector<wendl::Future<void>> pending;
    if (lanes_->coordinator()) {
        lanes_->coordinator()->refreshAccess();
    }
    const bool restricted = contacts_->restrictedContacts();

    const QMap<QString, SessionPtr> pairing = pairing_->pairingSessions();
    for (auto it = pairing.cbegin(); it != pairing.cend(); ++it) {
        wendl::SecureSession *session = it.value();
        // Open wave requests are retired whatever the policy. Of the other pairings only those
        // whose session is no longer open are dropped, so an open code comparison survives this
        // loop.
        if (openWaveRequest(session)) {
            pending.push_back(wendl::share(waves_->_retireWaveRequest(session)));
        } else if (!sessionOpen(session)) {
            pairing_->_removeRequest(it.key());
        }
    }

    const QString permissionRequired = QString::fromLatin1(kContactPermissionRequired);
    const QStringList contacts = contacts_->knownIdentities().keys();
    ConnectionService *connections = context_->connections();
    for (const QString &contactId : contacts) {
        // A block cuts a contact off even when contacts are unrestricted; under a restriction a
        // missing authorization is enough. A contact that is restricted, authorized and not
        // blocked goes to the branch below.
        if ((restricted && !contacts_->isAuthorizedContact(contactId)) || context_->blocked(contactId)) {
            contacts_->bumpAccessRevision(contactId);
            contacts_->endConversationConsent(contactId);
            if (connections && connections->getEndpointId(contactId)) {
                pending.push_back(wendl::share(connections->unregisterConnection(contactId)));
            }
            pending.push_back(wendl::share(noise_->_closeMeshPrivate(contactId, permissionRequired)));
        } else if (_discoveryIdentity.isSet()) {
            const wendl::DiscoveryIdentity &identity = *_discoveryIdentity;
            const std::optional<wendl::Timestamp> deadline = identity.recognitionDeadline(contactId);
            // A contact that keeps its access gets consent up to its recognition deadline, but
            // only while that lies strictly ahead; a deadline equal to now sets nothing.
            if (deadline && *deadline > now() && identity.allowsRecognition(contactId)) {
                contacts_->setConsentUntil(contactId, *deadline);
            }
        }
    }

    // Copied, so a closing that changes the session table can't disturb the loop.
    const QList<SessionPtr> sessions = local_->sessions().values();
    for (const SessionPtr &session : sessions) {
        if (!session) {
            continue;
        }
        const QString peerId = session->peerProfile().id;
        // An open session whose peer id is still empty can't be matched to a contact, so it is
        // ended even when contacts are unrestricted.
        if (sessionOpen(session) && !peerId.isEmpty() && (!restricted || contacts_->isAuthorizedContact(peerId))) {
            continue;
        }
        if (openWaveRequest(session)) {
            pending.push_back(wendl::share(waves_->_retireWaveRequest(session)));
        } else {
            pending.push_back(session->close(permissionRequired));
        }
    }

    if (restricted) {
        if (TransportDeviceList *devices = context_->devices()) {
            const QList<Device> listed = devices->devices();
            QList<Device> kept;
            for (const Device &device : listed) {
                if (contacts_->hasKnownIdentity(device.id)) {
                    kept.push_back(device);
                }
            }
            // kept is a filtered copy in the same order, so equal sizes mean nothing was dropped:
            // 5 listed and 5 known leave the list alone, 5 listed and 3 known replace it.
            if (kept.size() != listed.size()) {
                devices->setDevices(kept);
            }
        }
    }

    appendLogged(_contactPolicyChain, log(), QStringLiteral("Contact policy update failed"),
                 [self = shared_from_this(), pending]() -> QCoro::Task<> {
                     for (const wendl::Future<void> &operation : pending) {
                         // The wait itself doesn't throw the step's error, so one failed step is
                         // logged and the rest are still awaited before the profile is announced.
                         co_await operation.settled();
                         if (operation.hasError()) {
                             self->log().warning(QStringLiteral("Contact policy step failed: ") +
                                                 wendl::exceptionMessage(operation.error()));
                         }
                     }
                     if (!self->closed()) {
                         co_await self->port_.announceProfile();
                         co_await self->port_.refreshPeers();
                     }
                 });
}

void TransportStack::_onBlockListChanged()
{
    port_.publicLinksChanged();
    waves_->refreshSociableRequests();
    const QStringList blocked = context_->dependencies.blacklist->bindableBlacklist().value();
    // Revocation is started for every id on the list at each change, not just for a newly added
    // one.
    for (const QString &peerId : blocked) {
        detachLogged(log(), QStringLiteral("File access revocation failed: "), port_.revokeFileAccess(peerId));
    }
    const QList<SessionPtr> sessions = local_->sessions().values();
    for (const SessionPtr &session : sessions) {
        if (!session || !context_->blocked(session->peerProfile().id)) {
            continue;
        }
        if (openWaveRequest(session)) {
            detachLogged(log(), QStringLiteral("Wave retirement failed: "), waves_->_retireWaveRequest(session));
        } else {
            session->close(QString::fromLatin1(kBlocked));
        }
    }
}

} // namespace wendloper
