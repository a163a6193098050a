#pragma once

// The arrival feature's services in the graph: the inbox of received check-ins, its ingress, the
// own trip's sender and the runtime that ties them to the access policy and history erasure.

#include "service/safety/arrival_access_policy.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QPropertyNotifier>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppServices;
class ArrivalRuntime;
class LoginController;
class PlatformArrivalAlarm;

// What the arrival feature reads of the signed-in user.
struct ArrivalAccount {
    std::function<QString()> authorName;
    std::function<bool()> communicationAllowed;
    std::function<bool()> canMaintainArrivalAlarms;
    // Subscribes `changed` to the communication gate.
    std::function<std::vector<QPropertyNotifier>(std::function<void()> changed)> watch;
};

// The login controller's nickname, communication gate and arrival-alarm gate.
ArrivalAccount loginArrivalAccount(LoginController &login);

// The access facts over the registered transport, block list, community policy and contact access.
std::shared_ptr<ArrivalAccessFacts> registryArrivalAccessFacts(AppServices &services, ArrivalAccount account);

// Subscribes `changed` to every signal the access policy reads (the account's gate included).
std::vector<QPropertyNotifier> watchArrivalAccess(AppServices &services, const ArrivalAccount &account,
                                                  std::function<void()> changed);

// Registers, in this order and each after the previous one: the inbox over `alarm` (its ready
// awaited), the ingress, the sender (its ready awaited) and the runtime, which it gives back. The
// account is the registered login controller's unless one is given.
QCoro::Task<ArrivalRuntime *> installArrivalFeature(AppServices &services, std::shared_ptr<PlatformArrivalAlarm> alarm,
                                                    wendl::TimeSource &time,
                                                    std::optional<ArrivalAccount> account = std::nullopt);

} // namespace wendloper
