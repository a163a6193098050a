#include "app/graph/monitor_recording_feature.h"

#include "platform/platform_channels.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/monitor/monitor_recording_store.h"

#include "core/errors.h"

namespace wendloper {

void addMonitorRecordingStorage(AppServices &services, std::shared_ptr<platform::PlatformChannels> channels,
                                const LoggingService &logging)
{
    const Logger log = logging.createLogger(QStringLiteral("MonitorRecordingStore"));
    try {
        installMonitorRecordingStorage(services, std::move(channels));
    } catch (...) {
        log.warning(QStringLiteral("Monitor recordings unavailable: ") +
                    wendl::describeException(std::current_exception()));
    }
}

} // namespace wendloper
