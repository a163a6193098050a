#pragma once

#include "core/async.h"
#include "platform/service_publisher.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace wendl {

// One announcement of one service through the platform publisher; stops only what it started.
class BonjourBroadcast {
public:
    BonjourBroadcast(ServicePublisher &publisher, LocalService service);
    QCoro::Task<> start();
    QCoro::Task<> stop();

private:
    ServicePublisher &publisher_;
    LocalService service_;
    std::unique_ptr<ServicePublication> publication_;
    bool started_ = false;
};

// Keeps at most one announcement of the node's own service on the air and moves it, one change
// at a time, to the service last asked for. The publisher outlives the advertiser.
class LanAdvertiser {
public:
    explicit LanAdvertiser(ServicePublisher &publisher);
    ~LanAdvertiser();
    LanAdvertiser(const LanAdvertiser &) = delete;
    LanAdvertiser &operator=(const LanAdvertiser &) = delete;

    // Nothing withdraws. While a change runs, the call joins it and the newest wish wins; a
    // failing start leaves nothing announced and reaches the caller.
    Future<void> publish(std::optional<LocalService> service);
    // After it only withdrawals are taken.
    Future<void> close();

    // The JSON text of [instance name, service type, port, attributes in key order].
    static QString keyOf(const LocalService &service);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace wendl
