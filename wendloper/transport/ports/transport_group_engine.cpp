/*
 * Adapts the wendl private group engine to the transport's group port. The factory takes a bundle
 * of transport values, engineInputs maps them onto the engine's own input names, and the resulting
 * object forwards its calls to the one engine it owns. Records come back either as shared pointers
 * or as PrivateGroup listings built by groupListing. The base class's default user operations also
 * live here: they refuse, except for the talkie floor signal, which completes quietly.
 */
#include "transport/ports/transport_group_engine.h"

#include "transport/ports/transport_conventions.h"

#include "core/errors.h"

namespace wendloper {

namespace {

constexpr const char *kGroupsUnavailable = "Groups unavailable";

// The operations of the engine that is not running fail alike when awaited.
template<typename T = void>
QCoro::Task<T> groupsUnavailable()
{
    return refusedTask<T>(QString::fromLatin1(kGroupsUnavailable));
}

// Takes the bundle by value so that its callbacks and the identity can be moved out one by one. A
// missing store or identity raises here, while the engine is being built, and not later through a
// task.
wendl::PrivateGroupEngineInputs engineInputs(GroupEngineValues values)
{
    if (!values.store || !values.privateIdentity) {
        wendl::raise<wendl::StateError>(kGroupsUnavailable);
    }
    wendl::PrivateGroupEngineInputs inputs;
    inputs.identity = std::move(values.privateIdentity);
    // The store is passed on as a plain pointer, so whoever filled the values still owns it and
    // has to keep it alive for the engine.
    inputs.store = values.store;
    inputs.localProfile = std::move(values.ownProfile);
    // This callback and groupContacts below have the same signature, so swapping the two would
    // still compile.
    inputs.reachablePeers = std::move(values.reachableGroupContacts);
    inputs.groupContacts = std::move(values.groupContacts);
    inputs.blocked = std::move(values.blocked);
    inputs.groupPermitted = std::move(values.groupAllowed);
    inputs.peerRevision = std::move(values.peerRevision);
    inputs.policyRevision = std::move(values.accessGeneration);
    inputs.reportError = std::move(values.reportError);
    // The wrapper is installed only around a real callback. Wrapping an empty std::function would
    // give the engine a handler that looks set and throws std::bad_function_call when it runs.
    if (values.groupReceived) {
        inputs.onGroupMessage = [received = std::move(values.groupReceived)](const wendl::PrivateGroup &group,
                                                                             const wendl::Json &message) {
            // The record arrives by reference, so this listing has a null record pointer; the
            // message travels as JSON text.
            received(groupListing(group), wendl::json::writeString(message));
        };
    }
    inputs.sendPacket = std::move(values.send);
    inputs.sendTextTunnel = std::move(values.sendBitchatTunnel);
    inputs.sendTransient = std::move(values.sendTransient);
    inputs.onTalkieFloor = std::move(values.talkieFloorObserved);
    inputs.onChanged = std::move(values.groupsChanged);
    inputs.now = std::move(values.now);
    return inputs;
}

} // namespace

PrivateGroup groupListing(const wendl::PrivateGroup &record)
{
    PrivateGroup listed;
    listed.id = record.id();
    listed.name = record.name();
    listed.epoch = record.epoch();
    listed.accepted = record.accepted;
    listed.declined = record.declined;
    listed.joined = QSet<QString>(record.joined.cbegin(), record.joined.cend());
    return listed;
}

// The record must not be null, because it is dereferenced first. The attached pointer takes part
// in PrivateGroup's equality by address, so two listings with equal fields still differ once the
// engine has replaced the record.
PrivateGroup groupListing(const std::shared_ptr<const wendl::PrivateGroup> &record)
{
    PrivateGroup listed = groupListing(*record);
    listed.record = record;
    return listed;
}

TransportPrivateGroupEngine::TransportPrivateGroupEngine(GroupEngineValues values)
    : engine_(std::make_unique<wendl::PrivateGroupEngine>(engineInputs(std::move(values))))
{
}

// Hands back the engine's own task without awaiting it, as the forwarding methods below do. No
// coroutine frame here keeps this object alive, so its owner must keep it until the task has
// finished.
QCoro::Task<> TransportPrivateGroupEngine::clearHistory()
{
    return engine_->clearHistory();
}

QCoro::Task<> TransportPrivateGroupEngine::start()
{
    return engine_->start();
}

QCoro::Task<> TransportPrivateGroupEngine::close()
{
    return engine_->close();
}

QList<PrivateGroup> TransportPrivateGroupEngine::groups() const
{
    QList<PrivateGroup> listed;
    for (const auto &[id, record] : engine_->groups()) {
        listed.append(groupListing(std::shared_ptr<const wendl::PrivateGroup>(record)));
    }
    return listed;
}

// An id the engine does not hold gives a null pointer, so callers test the result before they read
// it.
std::shared_ptr<const wendl::PrivateGroup> TransportPrivateGroupEngine::groupRecord(const QString &groupId) const
{
    const auto found = engine_->groups().find(groupId);
    return found == engine_->groups().end() ? nullptr : found->second;
}

QSet<QString> TransportPrivateGroupEngine::quarantinedGroups() const
{
    return engine_->quarantinedGroups();
}

bool TransportPrivateGroupEngine::hasQuarantinedData() const
{
    return engine_->hasQuarantinedData();
}

QCoro::Task<> TransportPrivateGroupEngine::receive(wendl::PeerProfile contact, QByteArray frame,
                                                   std::function<bool()> tunnelAdmission)
{
    return engine_->receive(std::move(contact), std::move(frame), std::move(tunnelAdmission));
}

QCoro::Task<> TransportPrivateGroupEngine::resumeAfterSessionLoss(QString peerId)
{
    return engine_->resumeAfterSessionLoss(std::move(peerId));
}

QCoro::Task<> TransportPrivateGroupEngine::flush()
{
    return engine_->flush();
}

QCoro::Task<std::shared_ptr<const wendl::PrivateGroup>> TransportPrivateGroupEngine::create(
    QString name, QList<wendl::PeerProfile> members)
{
    return engine_->create(std::move(name), std::move(members));
}

QCoro::Task<> TransportPrivateGroupEngine::decide(QString groupId, bool accept)
{
    return engine_->decide(std::move(groupId), accept);
}

QCoro::Task<> TransportPrivateGroupEngine::leave(QString groupId)
{
    return engine_->leave(std::move(groupId));
}

QCoro::Task<> TransportPrivateGroupEngine::markRead(QString groupId, std::optional<QSet<QString>> messageIds)
{
    return engine_->markRead(std::move(groupId), std::move(messageIds));
}

QCoro::Task<QString> TransportPrivateGroupEngine::post(QString groupId, QString text, wendl::GroupPostRequest request)
{
    return engine_->post(std::move(groupId), std::move(text), std::move(request));
}

QCoro::Task<> TransportPrivateGroupEngine::retryArrival(QString groupId, QString messageId, std::int64_t epoch)
{
    return engine_->retryArrival(std::move(groupId), std::move(messageId), epoch);
}

QCoro::Task<> TransportPrivateGroupEngine::sendTalkieFloor(QString groupId, wendl::TalkieFloorSignal signal,
                                                           std::function<bool()> stillCurrent)
{
    return engine_->sendTalkieFloor(std::move(groupId), std::move(signal), std::move(stillCurrent));
}

QCoro::Task<std::shared_ptr<const wendl::PrivateGroup>> TransportGroupEngine::create(QString, QList<wendl::PeerProfile>)
{
    return groupsUnavailable<std::shared_ptr<const wendl::PrivateGroup>>();
}

QCoro::Task<> TransportGroupEngine::decide(QString, bool)
{
    return groupsUnavailable();
}

QCoro::Task<> TransportGroupEngine::leave(QString)
{
    return groupsUnavailable();
}

QCoro::Task<> TransportGroupEngine::markRead(QString, std::optional<QSet<QString>>)
{
    return groupsUnavailable();
}

QCoro::Task<QString> TransportGroupEngine::post(QString, QString, wendl::GroupPostRequest)
{
    return groupsUnavailable<QString>();
}

QCoro::Task<> TransportGroupEngine::retryArrival(QString, QString, std::int64_t)
{
    return groupsUnavailable();
}

// Completes without an error, unlike the refusals above, so a caller awaiting it needs no failure
// handling when there is no engine behind it.
QCoro::Task<> TransportGroupEngine::sendTalkieFloor(QString, wendl::TalkieFloorSignal, std::function<bool()>)
{
    co_return;
}

// A value bundle that engineInputs rejects makes the factory raise; it does not return a null
// engine.
GroupEngineFactory privateGroupEngines()
{
    return [](GroupEngineValues values) -> std::unique_ptr<TransportGroupEngine> {
        return std::make_unique<TransportPrivateGroupEngine>(std::move(values));
    };
}

} // namespace wendloper
