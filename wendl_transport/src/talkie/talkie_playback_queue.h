#pragma once

// The clips that arrive on an open talkie screen, played one after another in arrival order while
// the screen is in front, the user may hear the scope and nobody here records. It knows only clip
// ids and the claim, load, play and stop steps its owner gives; every change of the situation
// raises the generation, which ends the right of the step under way to go on.

#include "core/async.h"
#include "core/liveness.h"
#include "talkie/local_aac_clip.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace wendl {

class TalkiePlaybackQueue {
public:
    // The most clip ids that may wait.
    static constexpr int capacity = 20;

    struct Callbacks {
        // After every observable change; its errors are swallowed.
        std::function<void()> onChange;
        // Whether this device may play the clip now; a claimed clip counts as heard.
        std::function<QCoro::Task<bool>(QString id)> claim;
        std::function<QCoro::Task<TalkieClip>(QString id)> load;
        // Plays the clip to its end.
        std::function<QCoro::Task<>(TalkieClip clip)> play;
        std::function<QCoro::Task<>()> stopOutput;
    };

    // `publicScope`: the public area, where listening also needs the user's wish to listen.
    TalkiePlaybackQueue(Callbacks callbacks, bool publicScope);
    ~TalkiePlaybackQueue();
    TalkiePlaybackQueue(const TalkiePlaybackQueue &) = delete;
    TalkiePlaybackQueue &operator=(const TalkiePlaybackQueue &) = delete;

    // The situation, given on every change. A closed queue ignores it.
    void context(bool capturing, bool active, bool hearAllowed, bool wantsListening, bool current);
    // True when the id was queued.
    bool offer(const QString &id);
    // The clip must not be played (any more).
    void discard(const QString &id);
    // Whether the id is current or pending.
    bool tracks(const QString &id) const;
    // The number of waiting ids.
    int pending() const { return static_cast<int>(pending_.size()); }

    // Retries a failed output stop; true when the output is stopped now. False on a closed queue.
    Future<bool> retryStop();
    // Settles once stopping and playing have settled; raises the failed stop's error.
    Future<void> drain();
    // Final: drops every waiting id, stops the output and waits for the loop.
    Future<void> close();

    bool listening() const { return listening_; }
    bool capturing() const { return capturing_; }
    bool isClosed() const { return closed_; }
    bool stopFailed() const { return stopFailed_; }
    const std::optional<QString> &current() const { return current_; }
    std::exception_ptr lastError() const { return lastError_; }

private:
    bool mayPlay() const;
    void kick();
    QCoro::Task<> runLoop(Liveness::Watch watch);
    Future<void> requestStop();
    QCoro::Task<> runStop(Liveness::Watch watch);
    QCoro::Task<bool> runRetry(Liveness::Watch watch);
    QCoro::Task<> runDrain(Liveness::Watch watch);
    // Awaits the output stops and the loop.
    QCoro::Task<> settleWork(Liveness::Watch watch);
    void notify() const;

    Callbacks callbacks_;
    bool publicScope_;
    QStringList pending_;
    std::optional<Future<void>> pump_;
    SerialChain stopChain_;
    std::optional<Future<void>> closing_;
    bool listening_ = false;
    bool capturing_ = false;
    bool closed_ = false;
    bool stopFailed_ = false;
    std::uint64_t generation_ = 0;
    std::optional<QString> current_;
    std::optional<QString> discardedCurrent_;
    std::exception_ptr lastError_;
    Liveness alive_;
};

} // namespace wendl
