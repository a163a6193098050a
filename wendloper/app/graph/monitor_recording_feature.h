#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace wendl {
class TimeSource;
}

namespace wendloper {

class AppServices;
class LoggingService;
class MonitorRecordingPreview;
class RecordingPermissionLookup;

namespace platform {
class PlatformChannels;
}

// The media plug-in's channels the monitor's recordings use, with this platform's in-process
// native side answering them for as long as the graph holds this.
class MonitorRecordingChannels {
public:
    MonitorRecordingChannels(std::shared_ptr<platform::PlatformChannels> channels, std::shared_ptr<void> native)
        : channels_(std::move(channels)), native_(std::move(native))
    {
    }
    const std::shared_ptr<platform::PlatformChannels> &channels() const { return channels_; }

private:
    std::shared_ptr<platform::PlatformChannels> channels_;
    // Released before the channels it answers on.
    std::shared_ptr<void> native_;
};

// Registers the media plug-in's `channels` (answered in process where this platform's program
// does so, recording only with `permission`) and the monitor recording store of the logged-in
// account, its inspector on them. A store that cannot be built is logged and start-up goes on
// without it.
void addMonitorRecordingStorage(AppServices &services, std::shared_ptr<platform::PlatformChannels> channels,
                                std::shared_ptr<RecordingPermissionLookup> permission, const LoggingService &logging);

// Installs the recording preview screen's controller over this graph's store, its players on the
// media plug-in's channels polled on `time`; it replaces one installed before. StateError "Recording preview
// unavailable" without a store; installMonitorRecordingPreview's failures.
QCoro::Task<std::shared_ptr<MonitorRecordingPreview>>
installRecordingPreview(AppServices &services, wendl::TimeSource &time, std::function<bool()> visible);

} // namespace wendloper
