#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace wendl {
class TimeSource;
}

namespace wendloper {

class AppServices;
class AreaVoiceService;
class DatabaseService;
class MessageHistoryGuards;
class TransportService;

// Builds the area voice service over the transport, attaches its endpoint and registers it; its
// start runs from its onInit and is not awaited here. The account is the login's device id, ":"
// and the public id of the transport's current mesh identity. Raises what the construction raises
// (StateError "Public voice already attached" among them); nothing is registered then.
std::shared_ptr<AreaVoiceService> installAreaVoiceFeature(AppServices &services, TransportService &transport,
                                                          std::function<QString()> deviceId,
                                                          MessageHistoryGuards &guards, DatabaseService &database,
                                                          wendl::TimeSource &time,
                                                          std::function<void(std::exception_ptr)> onError);

} // namespace wendloper
