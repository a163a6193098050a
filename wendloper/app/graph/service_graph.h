#pragma once

#include "service/attachments/attachment_directories.h"
#include "service/messaging/message_service_state.h"
#include "transport/ports/transport_dependencies.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

class AppServices;
class ApplicationRuntime;
class AudioRecorder;
class ApplicationState;
class DatabaseFactory;
class LocalDataReset;
class NotificationFacility;
class PlatformDiscoveryBridge;
class PreferenceStore;
class RecordingPermissionLookup;
class SystemContrastSource;
class TransportPlatformParts;

namespace platform {
class BatteryPlugin;
class PlatformChannels;
}

// What the bootstrap hands to every construction of the service graph.
struct ServiceGraphBase {
    PlatformDiscoveryBridge *bridge = nullptr;
    ApplicationState *applicationState = nullptr;
    std::shared_ptr<PreferenceStore> preferences;
    // May be null (no reader); it outlives every graph.
    SystemContrastSource *contrastSource = nullptr;
    LocalDataReset *reset = nullptr;
    ApplicationRuntime *runtime = nullptr;
    // Where the database lives.
    std::function<QCoro::Task<QString>()> databaseDirectory;
    wendl::TimeSource *time = nullptr;
    // The machine under the transport; none: an in-memory machine of the graph's own.
    std::shared_ptr<TransportPlatformParts> transport;
    // The platform side of the relay channel, held by the graph so that it outlives the relay
    // service; none: channels of the graph's own that nothing answers.
    std::shared_ptr<platform::PlatformChannels> channels;
    // Whether the program's host answers the native finding channel over `channels`; the desktop
    // runner does not.
    bool findingEngine = false;
    // Whether the program's tray shows a monitor recording's mark; none: nothing is recorded.
    std::shared_ptr<RecordingPermissionLookup> recordingPermission;
    // Where attachment files live; none: the platform's folders.
    std::function<QCoro::Task<AttachmentDirectories>()> attachmentDirectories;
    // The microphone's recorder; none: the system's.
    std::function<std::unique_ptr<AudioRecorder>()> audioRecorder;
    // Where voice recordings are made; none: "WendloperAudio" in the platform's cache directory.
    std::function<QCoro::Task<QString>()> audioDirectory;
    // The battery the desktop reads; none: the system's.
    std::function<std::unique_ptr<platform::BatteryPlugin>()> batteryPlugin;
    // The notifications facility; none: the system's.
    std::function<std::shared_ptr<NotificationFacility>()> notificationFacility;
};

// Builds one complete service graph in its fixed order and returns the filled registry. On
// failure the half-built registry has been reset and the error is passed on.
QCoro::Task<std::shared_ptr<AppServices>> buildAppServices(ServiceGraphBase base);

// The services after the base ones, in their order; the last step ends the loading state.
QCoro::Task<> initializeAppServices(AppServices &services, ServiceGraphBase base,
                                    std::shared_ptr<DatabaseFactory> factory);

// The transport's collaborators, read from the registry when the transport is created. The
// services registered after it (and the notices) are looked up whenever they are called.
TransportDependencies transportDependencies(AppServices &services);

// The message service's collaborators; every one is registered before it.
MessageDependencies messageDependencies(AppServices &services, wendl::TimeSource &time);

} // namespace wendloper
