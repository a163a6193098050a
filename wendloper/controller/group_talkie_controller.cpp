/*
 * Supplies the talkie controller of one private group with everything it needs to send, receive
 * and play clips. The factory resolves the services once and builds two closures, one deciding
 * whether the group may be used now and one listing whose clips may be heard. These closures read
 * group, login, policy and block state afresh at each call, so changes take effect without
 * rebuilding the controller. The coroutines above the factory do the sending, claiming and
 * reading, and consult the closures around their suspension points.
 */
#include "controller/group_talkie_controller.h"

#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "service/attachments/attachment_store.h"
#include "service/messaging/messaging_peers.h"
#include "service/core/app_services.h"
#include "service/storage/database_service.h"
#include "service/talkie/talkie_attachment.h"
#include "transport/hub/transport_service.h"

#include "groups/group_errors.h"

namespace wendloper {

namespace {

inline const QString kTalkieFileName = QStringLiteral("talkie.m4a");

// Checks both conditions before copying the clip, then hands them to the post as one predicate so
// they can be asked again while it runs. A cancelled admission becomes false; any other exception
// reaches the caller.
QCoro::Task<bool> postGroupClip(std::shared_ptr<GroupTalkieMedia> media, QString groupId, wendl::TalkieClip clip,
                                std::function<bool()> stillWanted, std::function<bool()> permitted, QString label)
{
    if (!permitted() || !stillWanted()) {
        co_return false;
    }
    // Copies the audio, so the bytes being posted do not depend on the clip's own buffer.
    const QByteArray bytes(clip->content().data(), clip->content().size());
    try {
        co_await media->post(std::move(groupId), kTalkieFileName, bytes,
                             [stillWanted, permitted] { return stillWanted() && permitted(); }, std::move(label),
                             true);
    } catch (const wendl::GroupAdmissionCancelled &) {
        co_return false;
    }
    co_return true;
}

// Reads the stored message first because the claim needs its author. The claim comes last, so a
// clip that is missing, not permitted or from an author outside the set is never claimed.
QCoro::Task<bool> claimGroupClip(std::shared_ptr<GroupTalkieMedia> media, std::shared_ptr<DatabaseService> database,
                                 QString groupId, QString accountId, QString id, std::function<bool()> permitted,
                                 std::function<QSet<QString>()> authors)
{
    const std::optional<Message> message = co_await media->readTalkie(groupId, id);
    // Permission is asked after the read, since it may have changed during the wait. The empty
    // check must precede the author lookup, which dereferences the message.
    if (!permitted() || !message || !authors().contains(message->fromDeviceId)) {
        co_return false;
    }
    co_return co_await database->claimTalkiePlayback(std::move(id), message->fromDeviceId, std::move(accountId),
                                                     std::move(groupId));
}

// Without permission the result is nullopt, the same type of answer a caller must already handle,
// and the store is not touched.
QCoro::Task<std::optional<Message>> readGroupClip(std::shared_ptr<GroupTalkieMedia> media, QString groupId, QString id,
                                                  std::function<bool()> permitted)
{
    if (!permitted()) {
        co_return std::nullopt;
    }
    co_return co_await media->readTalkie(std::move(groupId), std::move(id));
}

} // namespace

GroupTalkieController::GroupTalkieController(QString accountId, QString groupId, TalkieInputs inputs)
    : TalkieController(std::make_unique<GroupTalkieScope>(std::move(accountId), std::move(groupId)),
                       std::move(inputs))
{
}

std::shared_ptr<GroupTalkieController> createGroupTalkieController(AppServices &services, QString groupId,
                                                                   std::function<bool()> wanted, QString label)
{
    const std::shared_ptr<LoginController> login = services.readShared<LoginController>();
    const std::shared_ptr<TransportService> transport = services.readShared<TransportService>();
    const std::shared_ptr<GroupTalkieMedia> media = services.readShared<GroupTalkieMedia>();
    const std::shared_ptr<CommunityPolicyService> policy = services.readShared<CommunityPolicyService>();
    const std::shared_ptr<BlockList> blocks = services.readShared<BlockList>();
    const std::shared_ptr<AttachmentStore> attachments = services.readShared<AttachmentStore>();
    const std::shared_ptr<DatabaseService> database = services.readShared<DatabaseService>();
    // Fixed at creation and compared with the current login on each permission check, so switching
    // accounts turns this controller's permission off.
    const QString accountId = login->deviceId();
    const auto scope = std::make_shared<GroupTalkieScope>(accountId, groupId);

    // Looks the group up on every call and returns a copy, because the list it walks is a
    // temporary. Once the group is no longer listed, the result is nullopt.
    const std::function<std::optional<PrivateGroup>()> group = [transport, groupId]() -> std::optional<PrivateGroup> {
        for (const PrivateGroup &each : transport->bindableGroups().value()) {
            if (each.id == groupId) {
                return each;
            }
        }
        return std::nullopt;
    };
    const std::function<bool()> permitted = [=] {
        if (!wanted() || login->closed() || login->deviceId() != accountId || !login->communicationAllowed() ||
            !policy->termsAccepted() || transport->closed() || !transport->groupsAvailable() || !media->available()) {
            return false;
        }
        const std::optional<PrivateGroup> found = group();
        if (!found || !found->accepted || found->declined || !found->joined.contains(accountId)) {
            return false;
        }
        // At least one other joined member must not be blocked. With joined members {own, A} and A
        // blocked this is false; adding an unblocked B makes it true.
        const bool someoneElse = std::any_of(found->joined.begin(), found->joined.end(), [&](const QString &member) {
            return member != accountId && !blocks->isBlacklisted(member);
        });
        return someoneElse && !transport->safety().unreadableGroups().contains(groupId) && transport->groupPermitted(groupId);
    };
    // Muted members are excluded here but not in the permission check: if the only other member is
    // muted, sending stays permitted while this set is empty and no clip can be claimed. A
    // vanished group also gives an empty set.
    const std::function<QSet<QString>()> authors = [=] {
        QSet<QString> out;
        const std::optional<PrivateGroup> found = group();
        if (!found) {
            return out;
        }
        const QStringList muted = policy->mutedAuthorIds();
        for (const QString &member : found->joined) {
            if (member != accountId && media->memberName(groupId, member) && !blocks->isBlacklisted(member) &&
                !muted.contains(member)) {
                out.insert(member);
            }
        }
        return out;
    };

    TalkieInputs inputs = sharedTalkieInputs(services, transport->groupTalkieFloor(groupId));
    // Wraps the shared follow function instead of replacing it, so its dependencies stay tracked.
    // Media availability is added because the permission check reads it.
    inputs.follow = [gates = std::move(inputs.follow), media](ReactiveEffect &effect) {
        gates(effect);
        effect.follow(media->bindableAvailable());
    };
    // The scope drops ready messages that do not belong to this account and group before the
    // handler sees them.
    inputs.readyMessages = [media, scope](QObject *context, std::function<void(const Message &)> handler) {
        return media->readyTalkies(context, [scope, handler](const Message &message) {
            if (scope->contains(message)) {
                handler(message);
            }
        });
    };
    // This lambda only forwards to a free coroutine, whose parameters are copied into its own
    // frame. A coroutine lambda would read its captures through the closure object and break if
    // that were destroyed while suspended.
    inputs.sendClip = [media, groupId, permitted, label](wendl::TalkieClip clip, std::function<bool()> stillWanted) {
        return postGroupClip(media, groupId, std::move(clip), std::move(stillWanted), permitted, label);
    };
    inputs.claimPlayback = [media, database, groupId, accountId, permitted, authors](QString id) {
        return claimGroupClip(media, database, groupId, accountId, std::move(id), permitted, authors);
    };
    inputs.readMessage = [media, groupId, permitted](QString id) {
        return readGroupClip(media, groupId, std::move(id), permitted);
    };
    inputs.loadClip = [attachments](Message message) { return loadTalkieAttachment(*attachments, std::move(message)); };
    inputs.hearingAllowed = [] { return true; };
    // Hidden ids are converted with the scope's messageId, so they must be compared with ids in
    // that form, not with the policy's raw ones.
    inputs.hiddenMessageIds = [policy, scope] {
        QSet<QString> out;
        for (const QString &id : policy->hiddenContentIds()) {
            out.insert(scope->messageId(id));
        }
        return out;
    };
    inputs.permitted = permitted;
    inputs.allowedAuthors = authors;
    inputs.authorName = [media, groupId](const QString &id) { return media->memberName(groupId, id); };
    // The group id may be moved only here, after the closures above have taken their copies.
    return std::make_shared<GroupTalkieController>(accountId, std::move(groupId), std::move(inputs));
}

} // namespace wendloper
