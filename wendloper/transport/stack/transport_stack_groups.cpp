// The private group engine the stack builds: its store and its values, its start during the
// assembly and its recovery, the flush on every maintenance pass and its close at shutdown.

#include "transport/stack/transport_stack.h"

#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/contacts/contact_standing.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/routes/envelope_routes.h"
#include "transport/stack/logged_steps.h"
#include "transport/wire/group_frame.h"

#include "core/errors.h"
#include "core/utf8.h"

namespace wendloper {

// Builds a group engine on callbacks into the stack, runs it and mirrors its state in the stack's
// own values. startGroups creates the store first, since groupEngineValues hands the engine a
// plain pointer to it, then passes those values to the platform's factory and starts the result.
// startGroupEngine serves both the first start and recovery, and publishes the group list, the
// quarantine flag and availability once the engine has started. Flushing and closing do nothing
// while no engine is set.
GroupEngineValues TransportStack::groupEngineValues()
{
    GroupEngineValues values;
    values.groupAllowed = [this](const wendl::PrivateGroup &group) {
        return communicationAllowed() && port_.groupPermitted(group);
    };
    values.peerRevision = [this](const QString &peer) { return contacts_->accessRevision(peer); };
    values.groupsChanged = [this] {
        // The engine is reached through groupEngine_, which startGroups sets only after the
        // factory has returned, so this callback belongs to the time from the engine's start
        // onwards, not to its construction.
        TransportGroupEngine &engine = *groupEngine_;
        groups = engine.groups();
        groupsQuarantined = engine.hasQuarantinedData();
    };
    values.groupContacts = [this] { return port_.groupContacts(); };
    values.privateIdentity = _identity.shared();
    values.blocked = [this](const QString &peer) { return context_->blocked(peer); };
    values.ownProfile = [this] { return port_.profile(); };
    values.now = [this] { return now(); };
    values.reportError = [this](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            log().warning(QStringLiteral("Group engine: ") + QString::fromUtf8(e.what()));
        }
    };
    values.groupReceived = context_->dependencies.onGroupReceived;
    values.talkieFloorObserved = [this](const QString &groupId, const wendl::PeerProfile &profile,
                                        const wendl::TalkieFloorSignal &signal) {
        port_.observeGroupTalkieFloor(groupId, profile, signal);
    };
    values.reachableGroupContacts = [this] {
        QList<wendl::PeerProfile> reachable;
        for (const wendl::PeerProfile &contact : port_.groupContacts()) {
            // Either path is enough: a ready Noise session, or a route that can queue sealed data
            // for a contact without one.
            if (noise_->isSecureReady(contact.id) || routes_->canQueueSealed(contact.id)) {
                reachable.append(contact);
            }
        }
        return reachable;
    };
    values.accessGeneration = [this] { return contacts_->accessGeneration(); };
    values.send = [this](QString peerId, QByteArray bytes, wendl::TransmissionPriority priority) -> QCoro::Task<> {
        GroupFrame frame = GroupFrame::fromFrame(wendl::utf8::decode(bytes));
        EnvelopeRoutes::EnvelopeOptions options;
        options.waitForReceipt = true;
        options.priority = priority;
        co_await routes_->sendEnvelope(peerId, std::move(frame), options);
    };
    values.sendBitchatTunnel = [this](QString peerId, QByteArray bytes, wendl::TransmissionPriority priority,
                                      GroupEngineValues::CurrencyCheck current) -> QCoro::Task<bool> {
        std::optional<BitchatTunnelWriter> writer = tunnel_->_bitchatTunnelWriter(peerId);
        // False tells the caller that nothing was sent here. That is the answer when the peer has
        // a native alternative to the tunnel, even if a writer exists, and when there is no
        // writer.
        if (tunnel_->_hasNativeTunnelAlternative(peerId) || !writer) {
            co_return false;
        }
        const QByteArray framed = GroupFrame::fromFrame(wendl::utf8::decode(bytes)).encode();
        co_await tunnel_->_sendBitchatTunnel(peerId, framed, priority, std::move(*writer), std::nullopt,
                                             std::move(current));
        co_return true;
    };
    values.sendTransient = [this](QString peerId, QByteArray bytes,
                                  GroupEngineValues::CurrencyCheck current) -> QCoro::Task<> {
        const QByteArray framed = GroupFrame::fromFrame(wendl::utf8::decode(bytes)).encode();
        co_await routes_->_sendTransientApplication(peerId, framed, current);
    };
    // The engine gets no ownership; groupStore has to exist before this call and to outlive the
    // engine's use of it.
    values.store = groupStore.get();
    return values;
}

QCoro::Task<> TransportStack::startGroups()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    groupStore = std::make_unique<GroupDatabaseStore>(*context_->dependencies.database,
                                                      [this] { return context_->dependencies.login->deviceId(); });
    try {
        const GroupEngineFactory &factory = context_->platform.groupEngines;
        std::unique_ptr<TransportGroupEngine> engine = factory ? factory(groupEngineValues()) : nullptr;
        if (!engine) {
            wendl::raise<wendl::StateError>(kGroupsUnavailable);
        }
        // Set before the start is awaited, so an engine whose start fails stays in place and
        // recoverGroups can start it again. If the factory gives none, nothing is set here and
        // recovery raises kGroupsUnavailable.
        groupEngine_.set(std::shared_ptr<TransportGroupEngine>(std::move(engine)));
        co_await startGroupEngine();
    } catch (const std::exception &error) {
        // A failure ends here rather than in the assembly: the stack goes on with an empty group
        // list, and flushGroups returns early.
        groupsAvailable_ = false;
        groups = QList<PrivateGroup>();
        log().warning(QStringLiteral("Groups unavailable: ") + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<> TransportStack::startGroupEngine()
{
    // The local share keeps the engine alive while the coroutine is suspended.
    const std::shared_ptr<TransportGroupEngine> engine = groupEngine_.shared();
    co_await engine->start();
    groups = engine->groups();
    groupsQuarantined = engine->hasQuarantinedData();
    groupsAvailable_ = true;
}

// Unlike startGroups, it lets a failed start reach the caller through the future.
wendl::Future<void> TransportStack::recoverGroups()
{
    return _groupRecovery.run([this]() -> QCoro::Task<> {
        const std::shared_ptr<TransportStack> self = shared_from_this();
        // Groups that are available but quarantined still go through a restart; only available and
        // unquarantined ones return at once.
        if (groupsAvailable_.value() && !groupsQuarantined.value()) {
            co_return;
        }
        if (!groupEngine_.isSet()) {
            wendl::raise<wendl::StateError>(kGroupsUnavailable); // the build made no engine
        }
        const std::shared_ptr<TransportGroupEngine> engine = groupEngine_.shared();
        co_await startGroupEngine();
        co_await engine->flush();
    });
}

void TransportStack::flushGroups()
{
    if (!groupsAvailable_.value() || !groupEngine_.isSet()) {
        return;
    }
    // Not awaited: the maintenance pass goes on while the queue is flushed, and a failure is only
    // logged.
    detachLogged(log(), QStringLiteral("Group queue flush failed: "), groupEngine_->flush());
    port_.flushGroupMedia();
}

QCoro::Task<> TransportStack::closeGroupEngine()
{
    if (groupEngine_.isSet()) {
        const std::shared_ptr<TransportGroupEngine> engine = groupEngine_.shared();
        co_await engine->close();
    }
}

} // namespace wendloper
