#pragma once

// The small rules every transport operation follows: fields set once by initialize, single runs,
// runs that repeat while asked again, chains whose failed steps are logged, and streams that
// feature code listens to.

#include "service/core/logging_service.h"

#include "core/async.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace wendloper {

inline constexpr const char *kTransportNotInitialized = "Transport service not initialized";
inline constexpr const char *kTransportAlreadyInitialized = "Transport service already initialized";

// At most this many pairings pending at a time: sessions, invites and sociable setups.
inline constexpr int kMaxPendingPairings = 4;
inline constexpr const char *kPairingCapacityReached = "Pairing capacity reached";
inline constexpr const char *kSociableUnavailable = "Sociable endpoint unavailable";
inline constexpr const char *kPairingRevoked = "Pairing revoked";
inline constexpr const char *kPeerIdentityChanged = "Peer identity changed";

// A field that initialize sets exactly once: reading it before, or setting it again, is a
// StateError.
template<typename T>
class SetByInitialize {
public:
    void set(std::shared_ptr<T> value)
    {
        if (value_) {
            wendl::raise<wendl::StateError>(kTransportAlreadyInitialized);
        }
        value_ = std::move(value);
    }
    bool isSet() const { return value_ != nullptr; }
    T &operator*() const { return *shared(); }
    T *operator->() const { return shared().get(); }
    const std::shared_ptr<T> &shared() const
    {
        if (!value_) {
            wendl::raise<wendl::StateError>(kTransportNotInitialized);
        }
        return value_;
    }
    // Empties the field at shutdown; it is never set again.
    std::shared_ptr<T> release() { return std::exchange(value_, nullptr); }

private:
    std::shared_ptr<T> value_;
};

// An operation that runs at most once at a time: callers that find it running share its result.
template<typename T>
using SingleRun = wendl::SharedTask<T>;

// Runs `pass` and repeats it while `*requested` was set again meanwhile and `open()` holds.
inline QCoro::Task<> runWhileRequested(bool *requested, std::function<bool()> open,
                                       std::function<QCoro::Task<>()> pass)
{
    do {
        *requested = false;
        co_await pass();
    } while (*requested && open());
}

// An operation of a feature that is not part of the build: its task fails with StateError
// `message` when awaited.
template<typename T = void>
QCoro::Task<T> refusedTask(QString message)
{
    wendl::raise<wendl::StateError>(message);
    if constexpr (std::is_void_v<T>) {
        co_return;
    } else {
        co_return co_await refusedTask<T>(message); // never reached: raise throws
    }
}

// Appends `step` to `chain`; a failure is logged and never breaks the chain. The returned future
// settles when the step has, and never fails.
inline wendl::Future<void> appendLogged(wendl::SerialChain &chain, const Logger &log, QString what,
                                        std::function<QCoro::Task<>()> step)
{
    return chain.run<void>([step = std::move(step), &log, what = std::move(what)]() -> QCoro::Task<> {
        try {
            co_await step();
        } catch (const std::exception &error) {
            log.warning(what + QStringLiteral(": ") + QString::fromUtf8(error.what()));
        }
    });
}

// Runs `step`; a failure becomes the warning `what` followed by the error, and the task completes.
inline QCoro::Task<> attemptLogged(const Logger &log, QString what, std::function<QCoro::Task<>()> step)
{
    try {
        co_await step();
    } catch (const std::exception &error) {
        log.warning(what + QString::fromUtf8(error.what()));
    }
}

// A broadcast stream of feature events: open until closed at shutdown; adding to a closed
// stream does nothing.
template<typename T>
class BroadcastStream {
public:
    using Listener = std::function<void(const T &event)>;
    bool isOpen() const { return open_; }
    void close()
    {
        open_ = false;
        listeners_.clear();
    }
    void listen(Listener listener)
    {
        if (open_) {
            listeners_.push_back(std::move(listener));
        }
    }
    void add(const T &event)
    {
        if (!open_) {
            return;
        }
        const std::vector<Listener> listeners = listeners_;
        for (const Listener &listener : listeners) {
            listener(event);
        }
    }

private:
    bool open_ = true;
    std::vector<Listener> listeners_;
};

} // namespace wendloper
