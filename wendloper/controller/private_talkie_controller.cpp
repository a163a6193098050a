/*
 * Builds the talkie of one private conversation by filling a TalkieInputs with callbacks over the
 * registry's services. Recorded clips go out through the message service; arriving ones come from
 * its `readyTalkies` signal and are claimed, read and loaded through the database, repository and
 * attachment store. Peer and account are fixed at creation, so another peer or login needs a new
 * controller.
 */
#include "controller/private_talkie_controller.h"

#include "service/account/community_policy_service.h"
#include "service/account/contact_access_service.h"
#include "service/account/login_controller.h"
#include "service/attachments/attachment_store.h"
#include "service/messaging/messaging_peers.h"
#include "service/core/app_services.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/message_service.h"
#include "service/storage/database_service.h"
#include "service/talkie/talkie_attachment.h"
#include "transport/hub/transport_service.h"

namespace wendloper {

namespace {

// The message service arrives by value, so the coroutine's frame keeps it alive until the
// admission finishes, even if the caller has dropped its callbacks.
QCoro::Task<bool> sendPrivateClip(std::shared_ptr<MessageService> messages, wendl::TalkieClip clip,
                                  std::function<bool()> stillWanted, QString peerId, QString peerName)
{
    // This makes a deep copy of the clip's content, held in the frame across the await.
    const QByteArray bytes(clip->content().data(), clip->content().size());
    co_return co_await messages->admitTalkieClip(bytes, std::move(stillWanted), std::move(peerId),
                                                 std::move(peerName));
}

} // namespace

PrivateTalkieController::PrivateTalkieController(QString accountId, QString peerId, TalkieInputs inputs)
    : TalkieController(std::make_unique<PrivateTalkieScope>(std::move(accountId), std::move(peerId)),
                       std::move(inputs))
{
}

std::shared_ptr<PrivateTalkieController> createPrivateTalkieController(AppServices &services, QString peerId,
                                                                       QString peerName, std::function<bool()> wanted)
{
    const std::shared_ptr<TransportService> transport = services.readShared<TransportService>();
    const std::shared_ptr<LoginController> login = services.readShared<LoginController>();
    const std::shared_ptr<CommunityPolicyService> policy = services.readShared<CommunityPolicyService>();
    const std::shared_ptr<BlockList> blocks = services.readShared<BlockList>();
    const std::shared_ptr<MessageService> messages = services.readShared<MessageService>();
    const std::shared_ptr<DatabaseService> database = services.readShared<DatabaseService>();
    const std::shared_ptr<AttachmentStore> attachments = services.readShared<AttachmentStore>();
    const std::shared_ptr<MessageRepository> repository = services.readShared<MessageRepository>();
    const std::shared_ptr<ContactAccessService> contacts = services.readShared<ContactAccessService>();
    // Taken once as a snapshot: `permitted` compares the live login with it, so after a switch
    // from account A to B this talkie is refused.
    const QString accountId = login->deviceId();

    // Evaluated afresh on each call. `wanted` comes first, so when it is false no service is
    // asked. The contact restriction is an extra step: with it off, passing the first block of
    // tests is enough; with it on, the peer must be both verified and authorized.
    const std::function<bool()> permitted = [=] {
        if (!wanted() || login->closed() || login->deviceId() != accountId || !login->communicationAllowed() ||
            !policy->termsAccepted() || transport->closed() || !transport->hasConversationConsent(peerId) ||
            blocks->isBlacklisted(peerId)) {
            return false;
        }
        if (!contacts->restricted()) {
            return true;
        }
        return transport->hasVerifiedIdentity(peerId) && transport->isAuthorizedContact(peerId);
    };

    TalkieInputs inputs = sharedTalkieInputs(services, transport->privateTalkieFloor(peerId));
    const QPointer<MessageService> weakMessages(messages.get());
    // Passing `context` as the receiver makes Qt drop the connection when that object is
    // destroyed. If the service is already gone, the caller gets an invalid connection.
    inputs.readyMessages = [weakMessages](QObject *context, std::function<void(const Message &)> handler) {
        return weakMessages ? QObject::connect(weakMessages.data(), &MessageService::readyTalkies, context,
                                               std::move(handler))
                            : QMetaObject::Connection();
    };
    inputs.sendClip = [messages, peerId, peerName](wendl::TalkieClip clip, std::function<bool()> stillWanted) {
        return sendPrivateClip(messages, std::move(clip), std::move(stillWanted), peerId, peerName);
    };
    inputs.claimPlayback = [database, peerId, accountId](QString id) {
        return database->claimTalkiePlayback(std::move(id), peerId, accountId);
    };
    inputs.readMessage = [repository](QString id) { return repository->getMessageByUniqueId(std::move(id)); };
    inputs.loadClip = [attachments](Message message) { return loadTalkieAttachment(*attachments, std::move(message)); };
    inputs.hearingAllowed = [policy, peerId] { return !policy->mutedAuthorIds().contains(peerId); };
    inputs.hiddenMessageIds = [policy] {
        const QStringList hidden = policy->hiddenContentIds();
        return QSet<QString>(hidden.begin(), hidden.end());
    };
    inputs.permitted = permitted;
    // `peerId` may be moved only here, since the callbacks above took their own copies when they
    // were created.
    return std::make_shared<PrivateTalkieController>(accountId, std::move(peerId), std::move(inputs));
}

} // namespace wendloper
