// Private groups, group media and the talk floor and baby monitor ports, as they answer while the
// group engine and the floor carriers are not part of the build.

#include "transport/hub/transport_service.h"

#include "transport/hub/transport_service_state.h"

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

bool TransportService::groupPermitted(const QString &) const
{
    return false;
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
    co_return; // no engine to restart
}

Detach TransportService::attachGroupMedia(std::shared_ptr<GroupMediaTransfer>, std::function<QCoro::Task<>(QString)>)
{
    wendl::raise<wendl::StateError>("Group media already attached or transport closed");
}

QList<std::shared_ptr<GroupMediaLink>> TransportService::groupMediaLinks() const
{
    return {};
}

TalkieFloorPort TransportService::privateTalkieFloor(const QString &peerId)
{
    return closedFloor(state_->_talkieFloorObservations, QStringLiteral("private:") + peerId, 1);
}

TalkieFloorPort TransportService::groupTalkieFloor(const QString &groupId)
{
    return closedFloor(state_->_talkieFloorObservations, QStringLiteral("group:") + groupId, 16);
}

TalkieFloorPort TransportService::publicTalkieFloor()
{
    return closedFloor(state_->_talkieFloorObservations, QStringLiteral("public"), 256);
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
