#pragma once

#include "service/core/app_lifecycle.h"
#include "service/storage/feature_store.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace wendloper {

class ArrivalInboxService;
class DatabaseService;

// Drains the arrival admission queue into the inbox: woken by the database after each commit
// that recorded a check-in and every 30 s, one row at a time, deleting a row only once the inbox
// has taken its check-in. Passes never overlap, a request during one asks for exactly one more,
// and none runs while a pause (a history erasure) is held.
class ArrivalIngressService final : public AppLifecycle {
    Q_OBJECT

public:
    static constexpr wendl::Micros kRetryInterval = std::chrono::seconds(30);

    // Only stores its collaborators; `inbox`, `database` and `time` must outlive the service.
    ArrivalIngressService(DatabaseService &database, ArrivalInboxService &inbox, std::shared_ptr<FeatureStore> store,
                          wendl::TimeSource &time);
    ~ArrivalIngressService() override;

    // Installs the wake hook, starts the timer and a first drain.
    void onInit() override;
    // Stops the pass before its next row and waits for it; clears the wake hook while it is
    // still this service's.
    QCoro::Task<> onClose() override;

    // Asks for a pass; settles when the running pass ends, at once when closed or paused.
    wendl::Future<void> drain();
    // The wake hook and the timer tick: a drain nobody waits for.
    void _wake();

    // Runs `action` while no pass runs and none starts, and answers its result.
    template<typename T>
    QCoro::Task<T> pauseWhile(std::function<QCoro::Task<T>()> action);

    int pauseCount() const { return pauses_; }
    bool passRunning() const { return running_ && !running_->isReady(); }

private:
    // The hook the database holds, comparable so that closing clears only this service's own.
    struct WakeHook {
        ArrivalIngressService *service;
        void operator()() const { service->_wake(); }
    };

    QCoro::Task<> run();
    QCoro::Task<> pass();
    void endPause();

    DatabaseService &database_;
    ArrivalInboxService &inbox_;
    std::shared_ptr<FeatureStore> store_;
    wendl::TimeSource &time_;
    std::unique_ptr<wendl::Timer> timer_;
    const std::function<void()> wakeCallback_{WakeHook{this}};
    bool dirty_ = false;
    int pauses_ = 0;
    std::optional<wendl::Future<void>> running_;
    wendl::Liveness alive_;
};

template<typename T>
QCoro::Task<T> ArrivalIngressService::pauseWhile(std::function<QCoro::Task<T>()> action)
{
    ++pauses_;
    std::exception_ptr failure;
    std::optional<wendl::detail::Stored<T>> result;
    try {
        if (passRunning()) {
            const wendl::Future<void> stopping = *running_;
            co_await stopping.settled();
        }
        if constexpr (std::is_void_v<T>) {
            co_await action();
            result.emplace();
        } else {
            result.emplace(co_await action());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    endPause();
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) {
        T value = std::move(*result);
        co_return value;
    }
}

} // namespace wendloper
