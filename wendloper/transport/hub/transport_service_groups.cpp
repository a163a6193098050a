// Private groups: the group contacts, the contact rule and recovery over the group engine. The
// group operations, group media, the group talk floor and the baby monitor port answer as they do
// while their carriers are not part of the build.

#include "transport/hub/transport_service.h"

#include "transport/hub/transport_service_state.h"

#include "groups/private_group.h"

namespace wendloper {

namespace {

// A floor port of `scope` that sends nothing and admits no speaker.
TalkieFloorPort closedFloor(TalkieFloorStream &stream, const QString &scope, int maxSpeakers)
{
    return TalkieFloorPort{
        TalkieFloorObservations(stream, scope),
        [](wendl::TalkieFloorSignal, TalkieFloorPort::StillWanted) -> QCoro::Task<> { co_return; },
        [](const QString &) { return false; },
        maxSpeakers,
    };
}

} // namespace

QString TransportService::localGroupMemberId() const
{
    return state_->_dependencies.login->deviceId();
}

bool TransportService::contactRestrictionSelected() const
{
    return restrictedContacts();
}

bool TransportService::groupPermitted(const QString &groupId) const
{
    const TransportServiceState &s = *state_;
    if (!s.groupEngine.isSet()) {
        return false;
    }
    const std::shared_ptr<const wendl::PrivateGroup> record = s.groupEngine->groupRecord(groupId);
    return record && _groupPermitted(*record);
}

bool TransportService::_groupPermitted(const wendl::PrivateGroup &group) const
{
    if (!restrictedContacts()) {
        return true;
    }
    QList<wendl::PeerProfile> allowed{_profile()};
    for (const wendl::PeerProfile &contact : knownContacts()) {
        if (isAuthorizedContact(contact.id)) {
            allowed.append(contact);
        }
    }
    return group.includesOnly(allowed);
}

QList<wendl::PeerProfile> TransportService::groupContacts() const
{
    const TransportServiceState &s = *state_;
    const QMap<QString, bool> capable = s.groupCapabilities.value();
    QList<wendl::PeerProfile> contacts;
    for (const wendl::PeerProfile &contact : s._discoveryIdentity->contacts()) {
        if (capable.value(contact.id, false) && hasConversationConsent(contact.id) && !_blocked(contact.id)) {
            contacts.append(contact);
        }
    }
    return contacts;
}

QCoro::Task<> TransportService::decideGroup(QString, bool)
{
    return refusedTask(QString::fromLatin1(kGroupsUnavailable));
}

QCoro::Task<> TransportService::readGroup(QString)
{
    return refusedTask(QString::fromLatin1(kGroupsUnavailable));
}

QCoro::Task<> TransportService::leaveGroup(QString)
{
    return refusedTask(QString::fromLatin1(kGroupsUnavailable));
}

QCoro::Task<QString> TransportService::postGroup(QString, QString, GroupPostOptions)
{
    return refusedTask<QString>(QString::fromLatin1(kGroupsUnavailable));
}

QCoro::Task<> TransportService::recoverGroups()
{
    const wendl::Future<void> recovery = state_->_groupRecovery.run([this]() -> QCoro::Task<> {
        std::shared_ptr<TransportServiceState> s = state_;
        if (s->groupsAvailable.value() && !s->groupsQuarantined.value()) {
            co_return;
        }
        if (!s->groupEngine.isSet()) {
            wendl::raise<wendl::StateError>(kGroupsUnavailable); // the build made no engine
        }
        const std::shared_ptr<TransportGroupEngine> engine = s->groupEngine.shared();
        co_await engine->start();
        s->groups = engine->groups();
        s->groupsQuarantined = engine->hasQuarantinedData();
        s->groupsAvailable = true;
        co_await engine->flush();
    });
    co_await recovery;
}

Detach TransportService::attachGroupMedia(std::shared_ptr<GroupMediaTransfer>, std::function<QCoro::Task<>(QString)>)
{
    wendl::raise<wendl::StateError>("Group media already attached or transport closed");
}

QList<std::shared_ptr<GroupMediaLink>> TransportService::groupMediaLinks() const
{
    return {};
}

TalkieFloorPort TransportService::groupTalkieFloor(const QString &groupId)
{
    return closedFloor(state_->_talkieFloorObservations, QStringLiteral("group:") + groupId, 16);
}

BabyMonitorPort TransportService::babyMonitorPort(const QString &peerId, const QString &sessionId)
{
    return BabyMonitorPort{
        peerId,
        sessionId,
        [](BabyMonitorPort::Listener) {},
        [](wendl::Json, StillWanted) -> QCoro::Task<> {
            return refusedTask(QStringLiteral("Monitor contact unavailable"));
        },
        [] { return false; },
        [] { return false; },
    };
}

} // namespace wendloper
