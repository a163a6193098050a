/*
 * Builds the group media service out of the transport and the caller's inputs, then offers it to
 * the user interface through two adapters. The service reaches the transport through callbacks:
 * whether groups are usable, which links to send over, how to attach its transfer. ScreensView and
 * TalkieView share ownership of that one service, so posts from the attach button and clips from
 * the talkie go through the same instance. The transport and the attachment store are captured as
 * plain pointers and have to outlive the service.
 */
#include "app/graph/group_media_feature.h"

#include "controller/group_talkie_controller.h"
#include "media/attachment_file.h"
#include "service/attachments/attachment_store.h"
#include "service/core/app_services.h"
#include "service/groups/group_media_service.h"
#include "transport/hub/transport_service.h"
#include "transport/ports/transport_group_engine.h"
#include "view/pages/groups/group_media_screens.h"

#include "core/errors.h"

namespace wendloper {

namespace {

// The service as the group conversation's attach button and attachment tiles see it.
class ScreensView final : public GroupMediaScreens {
public:
    explicit ScreensView(std::shared_ptr<GroupMediaService> service) : service_(std::move(service)) {}

    QBindable<bool> bindableAvailable() override { return service_->bindableAvailable(); }
    QBindable<std::int64_t> bindableRevision() override { return service_->bindableRevision(); }
    QCoro::Task<QString> post(QString groupId, std::shared_ptr<AttachmentFile> file,
                              std::function<bool()> permitted) override
    {
        return service_->post(std::move(groupId), std::move(file), std::move(permitted));
    }
    QCoro::Task<std::optional<GroupFilePresentation>> presentation(QString groupId, QString messageId) override
    {
        // Not a coroutine itself: the service pointer is copied into the static coroutine's frame,
        // so the service stays alive until the look-up has finished even if this view is destroyed
        // meanwhile.
        return present(service_, std::move(groupId), std::move(messageId));
    }
    QCoro::Task<> stopFile(QString groupId, QString messageId) override
    {
        return service_->stopFile(std::move(groupId), std::move(messageId));
    }
    QCoro::Task<> markRead(QString groupId, QString messageId) override
    {
        return service_->markRead(std::move(groupId), std::move(messageId));
    }

private:
    static QCoro::Task<std::optional<GroupFilePresentation>> present(std::shared_ptr<GroupMediaService> service,
                                                                    QString groupId, QString messageId)
    {
        const std::optional<GroupMediaPresentation> shown = co_await service->presentation(groupId, messageId);
        if (!shown) {
            co_return std::nullopt;
        }
        co_return GroupFilePresentation{shown->filePath, shown->receivedBytes, shown->stopped, shown->read};
    }

    std::shared_ptr<GroupMediaService> service_;
};

// The service as the group talkie posts and plays clips through it.
class TalkieView final : public GroupTalkieMedia {
public:
    explicit TalkieView(std::shared_ptr<GroupMediaService> service) : service_(std::move(service)) {}

    bool available() const override { return service_->available(); }
    QBindable<bool> bindableAvailable() override { return service_->bindableAvailable(); }
    QCoro::Task<> post(QString groupId, QString fileName, QByteArray bytes, std::function<bool()> stillWanted,
                       QString text, bool ptt) override
    {
        // The bytes become an in-memory file under the given name, so a clip takes the same
        // posting path as a picked file.
        return postClip(service_, std::move(groupId), std::make_shared<NamedMemoryFile>(std::move(bytes), fileName),
                        std::move(stillWanted), std::move(text), ptt);
    }
    QCoro::Task<std::optional<Message>> readTalkie(QString groupId, QString id) override
    {
        return service_->readTalkie(std::move(groupId), std::move(id));
    }
    QMetaObject::Connection readyTalkies(QObject *context, std::function<void(const Message &)> handler) override
    {
        // Qt drops the connection when `context` or the service is destroyed, so a handler that
        // uses `context` isn't called after it has gone.
        return QObject::connect(service_.get(), &GroupMediaService::readyTalkies, context, std::move(handler));
    }
    std::optional<QString> memberName(const QString &groupId, const QString &memberId) const override
    {
        return service_->memberName(groupId, memberId);
    }

private:
    // Static with the service passed by value for the same reason as present(): the frame owns
    // what it needs across the await. The QString the service returns is dropped, as the talkie
    // interface has no result; errors still reach the caller.
    static QCoro::Task<> postClip(std::shared_ptr<GroupMediaService> service, QString groupId,
                                  AttachmentFilePtr file, std::function<bool()> stillWanted, QString text, bool ptt)
    {
        QCoro::Task<QString> posting =
            service->post(std::move(groupId), std::move(file), std::move(stillWanted), ptt, std::move(text));
        co_await std::move(posting);
    }

    std::shared_ptr<GroupMediaService> service_;
};

wendl::PrivateGroupEngine &engineOf(TransportService &transport)
{
    // The transport hands out its group engine through a general port, and the private engine is
    // reached here through one implementation of it. Any other implementation ends in StateError,
    // which leaves installGroupMediaFeature before it has registered anything.
    auto *engine = dynamic_cast<TransportPrivateGroupEngine *>(&transport.groupEngine());
    if (!engine) {
        wendl::raise<wendl::StateError>("Groups unavailable");
    }
    return engine->engine();
}

} // namespace

std::shared_ptr<GroupMediaService> installGroupMediaFeature(AppServices &services, TransportService &transport,
                                                            GroupMediaFeatureInputs inputs)
{
    TransportService *hub = &transport;
    AttachmentStore *attachments = &inputs.attachments;
    std::function<bool()> communicationAllowed = std::move(inputs.communicationAllowed);
    std::function<std::vector<wendl::GroupMediaLink>()> links = std::move(inputs.links);
    // The default asks the transport again on each call and copies the links it finds, so the list
    // is as fresh as mediaLinks() at that moment.
    if (!links) {
        links = [hub] {
            std::vector<wendl::GroupMediaLink> current;
            for (const std::shared_ptr<GroupMediaLink> &link : hub->groupLinks().mediaLinks()) {
                current.push_back(*link);
            }
            return current;
        };
    }
    auto service = std::make_shared<GroupMediaService>(GroupMediaService::Inputs{
        [hub, communicationAllowed] {
            // All three must hold, tested left to right: an empty callback gives false without
            // being called, and groupsAvailable() is asked only once communication is allowed.
            return communicationAllowed && communicationAllowed() && hub->groupsAvailable();
        },
        inputs.attachments,
        engineOf(transport),
        inputs.guards,
        [hub](std::shared_ptr<wendl::GroupMediaTransfer> transfer, GroupMediaService::Revoke revoke) {
            return hub->groupLinks().attachGroupMedia(std::move(transfer), std::move(revoke));
        },
        std::move(links),
        std::move(inputs.onError),
        inputs.media,
        [attachments](QString path, std::int64_t start, std::int64_t end) {
            return attachments->readRange(std::move(path), start, end);
        },
    });
    services.add(service);
    if (inputs.screens) {
        addGroupMediaViews(services, service);
    }
    return service;
}

void addGroupMediaViews(AppServices &services, std::shared_ptr<GroupMediaService> service)
{
    // The first view copies the pointer and the second takes it over; swapping the two lines
    // without moving the std::move would give ScreensView a null service.
    services.add<GroupMediaScreens>(std::make_shared<ScreensView>(service));
    services.add<GroupTalkieMedia>(std::make_shared<TalkieView>(std::move(service)));
}

} // namespace wendloper
