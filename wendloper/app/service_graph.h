#pragma once

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

class AppServices;
class ApplicationRuntime;
class ApplicationState;
class DatabaseFactory;
class LocalDataReset;
class PlatformDiscoveryBridge;
class PreferenceStore;
class SystemContrastSource;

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
};

// Builds one complete service graph in its fixed order and returns the filled registry. On
// failure the half-built registry has been reset and the error is passed on.
QCoro::Task<std::shared_ptr<AppServices>> buildAppServices(ServiceGraphBase base);

// The services after the base ones, in their order; the last step ends the loading state.
QCoro::Task<> initializeAppServices(AppServices &services, ServiceGraphBase base,
                                    std::shared_ptr<DatabaseFactory> factory);

} // namespace wendloper
