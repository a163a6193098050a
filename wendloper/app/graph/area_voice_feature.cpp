/*
 * Connects the area voice service to the transport without either knowing the other's types. The
 * service receives a set of callbacks that query the transport's area part each time they are
 * called, so it sees the current permissions, posts and identity. In the other direction, the
 * attach callback wraps the service's attachment in an endpoint and hands that to the transport,
 * which returns the means to detach it.
 */
#include "app/graph/area_voice_feature.h"

#include "service/area/area_voice_service.h"
#include "service/core/app_services.h"
#include "transport/features/area_voice_endpoint.h"
#include "transport/hub/transport_service.h"

namespace wendloper {

namespace {

// The transport's view of the service's transfer engine.
class EndpointTransfer final : public AreaVoiceTransfer {
public:
    explicit EndpointTransfer(std::shared_ptr<wendl::AreaVoiceTransfer> transfer) : transfer_(std::move(transfer)) {}

    QCoro::Task<> receive(wendl::AreaVoiceLink link, wendl::AreaVoiceControl control) override
    {
        return transfer_->receive(std::move(link), std::move(control));
    }
    QCoro::Task<> close() override { return transfer_->close(); }

private:
    std::shared_ptr<wendl::AreaVoiceTransfer> transfer_;
};

} // namespace

std::shared_ptr<AreaVoiceService> installAreaVoiceFeature(AppServices &services, TransportService &transport,
                                                          std::function<QString()> deviceId,
                                                          MessageHistoryGuards &guards, DatabaseService &database,
                                                          wendl::TimeSource &time,
                                                          std::function<void(std::exception_ptr)> onError)
{
    // The callbacks keep this plain pointer, so the transport has to outlive the service.
    TransportService *hub = &transport;
    // The values are matched to the collaborators by position. Neighbours such as voicePermitted
    // and canPublishVoice have the same shape, so swapping them would still compile.
    auto voice = std::make_shared<AreaVoiceService>(AreaVoiceService::Collaborators{
        database,
        [hub, deviceId] { return deviceId() + QLatin1Char(':') + hub->localIdentityFingerprint(); },
        [hub] { return hub->area().voicePermitted(); },
        [hub] { return hub->area().canPublishVoice(); },
        [hub] { return hub->areaPosts(); },
        [hub](const wendl::AreaPost &post) { return hub->area().mayUseVoice(post); },
        [hub](const wendl::AreaPost &post) { return hub->area().isOwnPost(post); },
        [hub](const wendl::AreaPost &post) { return !hub->area().isFlagged(post); },
        [hub] { return hub->area().voiceLinks(); },
        [hub](QString id, QString text, wendl::AreaVoiceDescriptor descriptor, AreaVoiceService::SignedFrame frame,
              std::function<bool()> purpose) {
            return hub->area().publishVoiceOnce(std::move(id), std::move(text), std::move(descriptor), std::move(frame),
                                             std::move(purpose));
        },
        guards,
        [hub] { return hub->areaNow(); },
        time,
        std::move(onError),
        [hub](AreaVoiceAttachment attachment) -> AreaVoiceService::Detach {
            auto endpoint = std::make_shared<AreaVoiceEndpoint>();
            // Asks for the engine on each call and wraps it in a new adapter, so adapters must not
            // be compared to tell engines apart. Without an engine the result is null.
            endpoint->transfer = [transfer = attachment.transfer]() -> std::shared_ptr<AreaVoiceTransfer> {
                std::shared_ptr<wendl::AreaVoiceTransfer> current = transfer();
                return current ? std::make_shared<EndpointTransfer>(std::move(current)) : nullptr;
            };
            endpoint->enabled = attachment.enabled;
            endpoint->guardedRun = attachment.guarded;
            return hub->area().attachVoice(std::move(endpoint));
        },
        [hub](std::function<void(const wendl::AreaPost &)> listener) {
            hub->area().newVoicePosts().listen(std::move(listener));
        },
        [hub](ReactiveEffect &effect) { hub->area().followVoiceGates(effect); },
    });
    services.add(voice);
    return voice;
}

} // namespace wendloper
