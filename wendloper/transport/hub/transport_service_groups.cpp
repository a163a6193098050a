// Private groups: the group contacts, the contact rule, the group operations, the group talk floor
// and recovery over the group engine. Group media answers as it does while its carrier is not
// part of the build.

#include "transport/hub/transport_service.h"

#include "transport/area/area_board.h"
#include "transport/features/feature_ports.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/noise/mesh_noise_sessions.h"

#include "groups/group_errors.h"
#include "groups/group_media_parcel.h"
#include "groups/private_group.h"
#include "identity/mesh_identity.h"
#include "transport/local/local_sessions.h"
#include "transport/ports/transport_group_engine.h"
#include "transport/stack/transport_stack.h"

namespace wendloper {

QString TransportService::localGroupMemberId() const
{
    return stack_->dependencies().login->deviceId();
}

bool TransportService::contactRestrictionSelected() const
{
    return restrictedContacts();
}

bool TransportService::groupPermitted(const QString &groupId) const
{
    const SetByInitialize<TransportGroupEngine> &engine = stack_->groupEngine();
    if (!engine.isSet()) {
        return false;
    }
    const std::shared_ptr<const wendl::PrivateGroup> record = engine->groupRecord(groupId);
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
    return groups_->groupContacts();
}

void TransportService::_requireGroups() const
{
    if (!stack_->dependencies().login->communicationAllowed() || !stack_->groupsAvailable() ||
        !stack_->groupEngine().isSet()) {
        wendl::raise<wendl::StateError>(kGroupsUnavailable);
    }
}

QCoro::Task<PrivateGroup> TransportService::createGroup(QString name, QList<wendl::PeerProfile> members)
{
    _requireGroups();
    const std::shared_ptr<TransportGroupEngine> engine = stack_->groupEngine().shared();
    const std::shared_ptr<const wendl::PrivateGroup> created = co_await engine->create(std::move(name), std::move(members));
    co_return groupListing(created);
}

QCoro::Task<> TransportService::decideGroup(QString groupId, bool accept)
{
    _requireGroups();
    const std::shared_ptr<TransportGroupEngine> engine = stack_->groupEngine().shared();
    co_await engine->decide(std::move(groupId), accept);
}

QCoro::Task<> TransportService::readGroup(QString groupId, std::optional<QSet<QString>> messageIds)
{
    _requireGroups();
    const std::shared_ptr<TransportGroupEngine> engine = stack_->groupEngine().shared();
    co_await engine->markRead(std::move(groupId), std::move(messageIds));
}

QCoro::Task<> TransportService::leaveGroup(QString groupId)
{
    _requireGroups();
    const std::shared_ptr<TransportGroupEngine> engine = stack_->groupEngine().shared();
    co_await engine->leave(std::move(groupId));
}

QCoro::Task<QString> TransportService::postGroupRequest(QString groupId, QString text, wendl::GroupPostRequest request)
{
    _requireGroups();
    if (restrictedContacts() && (request.meetingPoint || (request.location && !request.sos))) {
        wendl::raise<wendl::StateError>("Meeting point unavailable with restricted contacts");
    }
    request.attachment.reset();
    request.commitGuard = {};
    const std::shared_ptr<TransportGroupEngine> engine = stack_->groupEngine().shared();
    co_return co_await engine->post(std::move(groupId), std::move(text), std::move(request));
}

namespace {

// A value the caller handed over as JSON text, read with `read`; ArgumentError `error` when it does not read.
template<typename T>
std::optional<T> readJsonText(const std::optional<QString> &text, const char *error)
{
    if (!text) {
        return std::nullopt;
    }
    std::optional<T> value;
    try {
        value = T::tryParse(wendl::json::parse(*text));
    } catch (const wendl::FormatError &) {
    }
    if (!value) {
        wendl::raise<wendl::ArgumentError>(error);
    }
    return value;
}

template<typename T>
std::optional<T> readJson(const std::optional<wendl::Json> &value, const char *error)
{
    if (!value) {
        return std::nullopt;
    }
    std::optional<T> read = T::tryParse(*value);
    if (!read) {
        wendl::raise<wendl::ArgumentError>(error);
    }
    return read;
}

} // namespace

namespace {

// The fields both post option forms carry alike.
template<typename Options>
wendl::GroupPostRequest sharedRequest(const Options &options)
{
    wendl::GroupPostRequest request;
    request.actionTime = options.actionTime;
    request.actionToken = options.actionToken;
    request.arrivalToken = options.arrivalToken;
    request.expectedEpoch = options.expectedEpoch;
    request.express = options.express;
    request.meetingPoint = options.meetingPoint;
    request.safetyStatus = options.safetyStatus;
    request.safetyToken = options.safetyToken;
    request.sos = options.sos;
    request.sosToken = options.sosToken;
    request.sosUpdateToken = options.sosUpdateToken;
    return request;
}

} // namespace

QCoro::Task<QString> TransportService::postGroup(QString groupId, QString text, GroupPostOptions options)
{
    wendl::GroupPostRequest request = sharedRequest(options);
    request.arrival = readJsonText<wendl::ArrivalCheckIn>(options.arrival, "Invalid arrival check-in");
    request.location = readJsonText<wendl::SharedLocation>(options.location, "Invalid location");
    request.sosUpdate = readJsonText<wendl::AuthorUpdate>(options.sosUpdate, "Invalid SOS update");
    return postGroupRequest(std::move(groupId), std::move(text), std::move(request));
}

QCoro::Task<> TransportService::postGroup(QString groupId, QString text)
{
    co_await postGroupRequest(std::move(groupId), std::move(text), wendl::GroupPostRequest());
}

QCoro::Task<QString> TransportService::postGroup(QString groupId, QString text, SafetyGroupPost post)
{
    wendl::GroupPostRequest request = sharedRequest(post);
    request.arrival = readJson<wendl::ArrivalCheckIn>(post.arrival, "Invalid arrival check-in");
    request.location = post.location;
    request.sosUpdate = post.sosUpdate;
    return postGroupRequest(std::move(groupId), std::move(text), std::move(request));
}

QCoro::Task<> TransportService::retryArrival(QString groupId, QString messageId, std::int64_t epoch)
{
    _requireGroups();
    const std::shared_ptr<TransportGroupEngine> engine = stack_->groupEngine().shared();
    co_await engine->retryArrival(std::move(groupId), std::move(messageId), epoch);
}

QCoro::Task<> TransportService::recoverGroups()
{
    const wendl::Future<void> recovery = stack_->recoverGroups();
    co_await recovery;
}

Detach TransportService::attachGroupMedia(std::shared_ptr<GroupMediaTransfer> transfer,
                                         std::function<QCoro::Task<>(QString)> revoke)
{
    if (closed() || features_->attached(FeatureKind::groupMedia) || !transfer) {
        wendl::raise<wendl::StateError>("Group media already attached or transport closed");
    }
    const std::optional<FeaturePorts::Detach> detach = features_->attach<FeatureKind::groupMedia>(
        std::make_shared<GroupMediaReceiver>(GroupMediaReceiver{std::move(transfer), std::move(revoke)}));
    return [detach = *detach] { detach(); };
}

class TransportService::ServiceGroupsPort final : public GroupLinksPort {
public:
    explicit ServiceGroupsPort(TransportStack &stack) : stack_(stack) {}

    bool groupsAvailable() const override { return stack_.groupsAvailable(); }

private:
    TransportStack &stack_;
};

void TransportService::makeGroupLinks()
{
    groupsPort_ = std::make_unique<ServiceGroupsPort>(*stack_);
    groups_ = std::make_shared<GroupLinks>(makeContext(), *groupsPort_, *contacts_, *lanes_, *localSessions_, *noise_,
                                           *routes_, *files_);
}

QList<std::shared_ptr<GroupMediaLink>> TransportService::groupMediaLinks() const
{
    return groups_->mediaLinks();
}

TalkieFloorPort TransportService::groupTalkieFloor(const QString &groupId)
{
    const std::weak_ptr<TransportStack> weak = stack_;
    return TalkieFloorPort{
        TalkieFloorObservations(area_->floors(), QStringLiteral("group:") + groupId),
        [weak, groupId](wendl::TalkieFloorSignal signal, TalkieFloorPort::StillWanted stillWanted) -> QCoro::Task<> {
            const std::shared_ptr<TransportStack> stack = weak.lock();
            if (!stack || !stack->groupEngine().isSet()) {
                co_return;
            }
            const std::shared_ptr<TransportGroupEngine> engine = stack->groupEngine().shared();
            co_await engine->sendTalkieFloor(groupId, std::move(signal), std::move(stillWanted));
        },
        [this, weak, groupId](const QString &speaker) {
            const std::shared_ptr<TransportStack> stack = weak.lock();
            if (!stack || closed() || !stack->groupsAvailable() || !stack->groupEngine().isSet() ||
                stack->groupEngine()->quarantinedGroups().contains(groupId)) {
                return false;
            }
            const std::shared_ptr<const wendl::PrivateGroup> record = stack->groupEngine()->groupRecord(groupId);
            return record && record->accepted && _groupPermitted(*record) && record->joined.contains(speaker) &&
                   record->member(speaker) && !_blocked(speaker) && !area_->authorMuted(speaker, speaker);
        },
        16,
    };
}

} // namespace wendloper
