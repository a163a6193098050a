/*
 * Runs the talkie of the public area: area posts are turned into messages for the shared
 * TalkieController, and recorded clips go out through the area voice service. The callbacks hold
 * that service weakly and give an empty or false result once it is gone. Between `onInit` and
 * `onClose` the controller also tells its listening scope whether it may hear. Posts are filtered
 * afresh on each lookup, so a post flagged later drops out with no cached list to update.
 */
#include "controller/public_talkie_controller.h"

#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "service/area/area_voice_service.h"
#include "service/core/app_services.h"
#include "transport/hub/transport_service.h"

namespace wendloper {

namespace {

// Permission is tested twice: before sending starts, and again through the predicate given to
// `send`, because both answers may change while the coroutine is suspended. A true result says
// only that `send` was awaited; its own result is dropped.
QCoro::Task<bool> sendPublicClip(QPointer<AreaVoiceService> voice, wendl::TalkieClip clip,
                                 std::function<bool()> stillWanted, std::function<bool()> permitted, QString label)
{
    if (!voice || !permitted() || !stillWanted()) {
        co_return false;
    }
    // Every recording is a source of its own.
    const auto key = std::make_shared<const int>(0);
    (void)co_await voice->send(key, std::move(label), std::move(clip),
                               [stillWanted, permitted] { return stillWanted() && permitted(); });
    co_return true;
}

QCoro::Task<bool> claimPublicClip(QPointer<AreaVoiceService> voice, QString id, std::function<bool()> permitted)
{
    if (!voice) {
        co_return false;
    }
    co_return co_await voice->claim(std::move(id), std::move(permitted));
}

QCoro::Task<wendl::TalkieClip> readPublicClip(QPointer<AreaVoiceService> voice, QString id)
{
    if (!voice) {
        co_return wendl::TalkieClip();
    }
    co_return co_await voice->read(std::move(id));
}

} // namespace

// The post's id goes into the message as its unique id, which `loadClip` later hands back to the
// voice service to read the clip.
Message publicTalkieMessage(const wendl::AreaPost &post)
{
    Message message(post.localReceivedAt(), post.profile().id, post.profile().name, false,
                    PublicTalkieScope::publicVoice, QString(), post.id());
    message.messageType = MessageType::file;
    message.ptt = true;
    return message;
}

PublicTalkieController::PublicTalkieController(QString accountId, std::shared_ptr<AreaVoiceListeningScope> listening,
                                               TalkieInputs inputs)
    : TalkieController(std::make_unique<PublicTalkieScope>(std::move(accountId)),
                       [&inputs] {
                           // Set inside the initializer because the base constructor takes the
                           // finished inputs; it overrides whatever value the shared inputs
                           // carried.
                           inputs.initiallyListening = false;
                           return std::move(inputs);
                       }()),
      listening_(std::move(listening))
{
}

void PublicTalkieController::onInit()
{
    TalkieController::onInit();
    // The base is initialized before connecting, and the direct call below reports the starting
    // state, which would otherwise wait for the first `changed`.
    sync_ = connect(this, &AppLifecycle::changed, this, [this] { _syncListener(); });
    _syncListener();
}

void PublicTalkieController::_syncListener()
{
    listening_->context(mayHear());
}

QCoro::Task<> PublicTalkieController::onClose()
{
    // The scope is closed and the connection cut before the await, so a `changed` emitted while
    // the base is closing can't report to a closed scope.
    listening_->close();
    QObject::disconnect(sync_);
    co_await TalkieController::onClose();
}

TalkieInputs publicTalkieInputs(AppServices &services, std::function<bool()> wanted, QString label)
{
    const std::shared_ptr<AreaVoiceService> voice = services.readShared<AreaVoiceService>();
    const std::shared_ptr<TransportService> transport = services.readShared<TransportService>();
    const std::shared_ptr<LoginController> login = services.readShared<LoginController>();
    const std::shared_ptr<CommunityPolicyService> policy = services.readShared<CommunityPolicyService>();
    const QString accountId = login->deviceId();
    const QPointer<AreaVoiceService> weakVoice(voice.get());

    // Of three posts, one flagged and one that voice may not use, a single post is returned.
    const std::function<QList<wendl::AreaPost>()> posts = [transport] {
        QList<wendl::AreaPost> out;
        for (const wendl::AreaPost &post : transport->areaPosts()) {
            if (transport->area().mayUseVoice(post) && !transport->area().isFlagged(post)) {
                out.push_back(post);
            }
        }
        return out;
    };
    const std::function<bool()> permitted = [=] {
        return wanted() && login->deviceId() == accountId && policy->termsAccepted() && weakVoice &&
               weakVoice->available() && transport->area().voicePermitted();
    };

    TalkieInputs inputs = sharedTalkieInputs(services, transport->area().publicFloor());
    inputs.readyMessages = [weakVoice](QObject *context, std::function<void(const Message &)> handler) {
        if (!weakVoice) {
            return QMetaObject::Connection();
        }
        return QObject::connect(weakVoice.data(), &AreaVoiceService::readyClips, context,
                                [handler](const wendl::AreaPost &post) { handler(publicTalkieMessage(post)); });
    };
    inputs.sendClip = [weakVoice, permitted, label](wendl::TalkieClip clip, std::function<bool()> stillWanted) {
        return sendPublicClip(weakVoice, std::move(clip), std::move(stillWanted), permitted, label);
    };
    inputs.claimPlayback = [weakVoice, permitted](QString id) {
        return claimPublicClip(weakVoice, std::move(id), permitted);
    };
    // The search runs at once, while the reference captures are valid, and only its result enters
    // the coroutine, as a parameter. The inner lambda captures nothing, so the coroutine doesn't
    // depend on the temporary closure, which is destroyed right after the call.
    inputs.readMessage = [posts](QString id) -> QCoro::Task<std::optional<Message>> {
        return [](std::optional<Message> found) -> QCoro::Task<std::optional<Message>> { co_return found; }(
                   [&]() -> std::optional<Message> {
                       for (const wendl::AreaPost &post : posts()) {
                           if (post.id() == id) {
                               return publicTalkieMessage(post);
                           }
                       }
                       return std::nullopt;
                   }());
    };
    inputs.loadClip = [weakVoice](Message message) { return readPublicClip(weakVoice, message.uniqueId); };
    inputs.hearingAllowed = [] { return true; };
    inputs.hiddenMessageIds = [policy, transport] {
        const QStringList hidden = policy->hiddenContentIds();
        QSet<QString> out(hidden.begin(), hidden.end());
        for (const wendl::AreaPost &post : transport->areaPosts()) {
            if (transport->area().isFlagged(post)) {
                out.insert(post.id());
            }
        }
        return out;
    };
    // The shared `follow` is copied into `base` before it is replaced, so its dependencies stay
    // followed and the service's availability is added to them.
    inputs.follow = [base = inputs.follow, weakVoice](ReactiveEffect &effect) {
        base(effect);
        if (weakVoice) {
            effect.follow(weakVoice->bindableAvailable());
        }
    };
    inputs.permitted = permitted;
    inputs.capturePermitted = [transport]() -> std::optional<bool> { return transport->area().canPublishVoice(); };
    // Authors may repeat across posts: three usable posts by two people give two ids.
    inputs.allowedAuthors = [posts] {
        QSet<QString> out;
        for (const wendl::AreaPost &post : posts()) {
            out.insert(post.profile().id);
        }
        return out;
    };
    // The first usable post by the author supplies the name; an author without one gives nullopt.
    inputs.authorName = [posts](const QString &id) -> std::optional<QString> {
        for (const wendl::AreaPost &post : posts()) {
            if (post.profile().id == id) {
                return post.profile().name;
            }
        }
        return std::nullopt;
    };
    return inputs;
}

std::shared_ptr<PublicTalkieController> createPublicTalkieController(AppServices &services,
                                                                     std::function<bool()> wanted, QString label)
{
    const QString accountId = services.read<LoginController>().deviceId();
    // The scope is obtained before the controller is built, which then shares its ownership and
    // closes it in `onClose`.
    std::shared_ptr<AreaVoiceListeningScope> listening = services.read<AreaVoiceService>().listen();
    return std::make_shared<PublicTalkieController>(
        accountId, std::move(listening), publicTalkieInputs(services, std::move(wanted), std::move(label)));
}

} // namespace wendloper
