/*
 * Registers the monitor's recording channels and store, and later builds the preview over both.
 * addMonitorRecordingStorage has to run first: installRecordingPreview takes the channels and the
 * store from the registry and raises StateError when either is absent, which is also the outcome
 * after a store that failed to build.
 */
#include "app/graph/monitor_recording_feature.h"

#include "platform/media/media_plugin_host.h"
#include "platform/platform_channels.h"
#include "platform/recording_permission_lookup.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/monitor/monitor_recording_preview.h"
#include "service/monitor/monitor_recording_store.h"
#include "service/monitor/recording_preview_output.h"

#include "core/errors.h"

namespace wendloper {

void addMonitorRecordingStorage(AppServices &services, std::shared_ptr<platform::PlatformChannels> channels,
                                std::shared_ptr<RecordingPermissionLookup> permission, const LoggingService &logging)
{
    std::shared_ptr<void> native;
    if (auto *inProcess = dynamic_cast<platform::InProcessPlatformChannels *>(channels.get())) {
        // With channels of another class `native` stays null and nothing is answered from here.
        native = platform::answerMediaPluginInProcess(*inProcess, std::move(permission));
    }
    // Before the store, so that the store's inspector can still be answered while it closes.
    services.add(std::make_shared<MonitorRecordingChannels>(channels, std::move(native)));
    const Logger log = logging.createLogger(QStringLiteral("MonitorRecordingStore"));
    try {
        // A failure leaves the channels registered without a store, the state
        // installRecordingPreview tests for.
        installMonitorRecordingStorage(services, std::move(channels));
    } catch (...) {
        log.warning(QStringLiteral("Monitor recordings unavailable: ") +
                    wendl::describeException(std::current_exception()));
    }
}

QCoro::Task<std::shared_ptr<MonitorRecordingPreview>>
installRecordingPreview(AppServices &services, wendl::TimeSource &time, std::function<bool()> visible)
{
    if (!services.contains<MonitorRecordingStore>() || !services.contains<MonitorRecordingChannels>()) {
        wendl::raise<wendl::StateError>("Recording preview unavailable");
    }
    const std::shared_ptr<platform::PlatformChannels> channels = services.read<MonitorRecordingChannels>().channels();
    // The output factory passed below shares ownership of the channels but borrows the clock, so
    // `time` has to outlive the preview.
    co_return co_await installMonitorRecordingPreview(
        services, std::move(visible), services.readShared<MonitorRecordingStore>(),
        [channels, time = &time]() -> std::shared_ptr<RecordingPreviewOutput> {
            return createRecordingPreviewOutput(*channels, *time);
        });
}

} // namespace wendloper
