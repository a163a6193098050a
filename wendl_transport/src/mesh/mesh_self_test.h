/*
 * Callers drive a session through its coroutine methods and read the outcome from getters after
 * changed(). start() has to come first: restart() and tick() return early without it, and
 * tryRelay() also needs a direct pass. A pass stops the rounds until restart() or tryRelay() arms
 * them again. closed_ is not cleared once set, so testing again after close() takes a new object.
 */
#pragma once

// One self test on top of a router: rounds of signed probes every 30 s over each usable medium,
// answers to the probes of others, and the direct and relay passes the replies prove. Runs on
// the router's clock and timers; lives at most 8 hours.

#include "mesh/mesh_self_test_policy.h"

#include "core/time_source.h"
#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

namespace wendl {

class MeshRouter;

struct SelfTestResult {
    // An unset path in either direction rules out a direct pass but not a relay pass.
    std::optional<SelfTestMedium> probePath;
    std::optional<SelfTestMedium> replyPath;
    Micros roundTrip{0};
    bool relayed = false;
    int capabilities = 0;
};

class MeshSelfTestSession : public QObject {
    Q_OBJECT

public:
    using Capabilities = std::function<int()>;
    using Allowed = std::function<bool()>;

    static constexpr Micros roundInterval = std::chrono::seconds(30);
    static constexpr Micros replyWindow = std::chrono::seconds(30);
    static constexpr Micros sessionLifetime = std::chrono::hours(8);

    // ArgumentError "Invalid test token" when the new token does not validate.
    MeshSelfTestSession(Capabilities capabilities, MeshRouter &router, Allowed allowed, QObject *parent = nullptr);
    ~MeshSelfTestSession() override;

    QCoro::Task<> start();
    QCoro::Task<> restart();
    QCoro::Task<> tick();
    QCoro::Task<> tryRelay();
    QCoro::Task<> leaveRelay();
    QCoro::Task<> close();

    bool passed() const { return !direct_.empty(); }
    bool timedOut() const;
    std::map<SelfTestMedium, SelfTestResult> directResults() const { return direct_; }
    // Asks the router for its links now, while passed() reflects stored results.
    bool stillDirect() const;

    bool closed() const { return closed_; }
    bool sending() const { return sending_; }
    bool roundsStopped() const { return roundsStopped_; }
    bool relayMode() const { return relayMode_; }
    bool heard() const { return heard_; }
    bool error() const { return error_; }
    bool expired() const { return expired_; }
    std::optional<Timestamp> startTime() const { return started_; }
    const std::optional<SelfTestResult> &relayResult() const { return relay_; }
    const std::optional<QString> &lastPeer() const { return lastPeer_; }
    const QString &token() const { return token_; }
    std::uint32_t sequence() const { return sequence_; }

Q_SIGNALS:
    void changed();

private:
    struct SentProbe {
        int limit = 1;
        Timestamp sent;
    };
    using ProbeKey = std::tuple<QString, std::uint32_t, SelfTestMedium>;

    Timestamp now() const;
    bool _active();
    void _emit();
    void _armRounds();
    void _stopRounds();
    void _dropSent();
    QCoro::Task<> _receive(MeshSelfTestEvent event);

    Capabilities capabilities_;
    // Not owned. It turns null when the router is destroyed; now() then falls back to _opened and
    // _active() is false.
    QPointer<MeshRouter> router_;
    Allowed allowed_;
    QString token_;
    // The router id token_ was last paired with; tick() makes a new token when the id differs.
    QString _tokenAlias;
    Timestamp _opened;
    QMetaObject::Connection _subscription;
    std::map<SelfTestMedium, SelfTestResult> direct_;
    // Keyed by token, sequence and medium, so the two direct probes of one round stay apart.
    std::map<ProbeKey, SentProbe> sent_;
    std::optional<SelfTestResult> relay_;
    std::optional<QString> lastPeer_;
    std::optional<Timestamp> started_;
    std::optional<Timestamp> lastRound_;
    std::unique_ptr<Timer> timer_;
    std::uint32_t sequence_ = 0;
    bool closed_ = false;
    bool sending_ = false;
    // Keeps even a direct call of tick() from sending; restart() and tryRelay() clear it.
    bool roundsStopped_ = false;
    bool relayMode_ = false;
    bool heard_ = false;
    bool error_ = false;
    // Set only on reaching the lifetime, which tells expiry from a plain close().
    bool expired_ = false;
};

} // namespace wendl
