#pragma once

#include "core/async.h"
#include "core/json.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

// Urgency of an outgoing write; the index is the number of reserved slots left free for the
// more urgent ones.
enum class TransmissionPriority : int { emergency = 0, control = 1, message = 2, publicPost = 3, media = 4 };

// Whose traffic a write is on a shared link; Bitchat traffic reserves one slot more.
enum class TransmissionDomain : int { wendloper = 0, bitchat = 1 };

// The priority of an application envelope ({"type", "payload"}).
TransmissionPriority applicationTransmissionPriority(const Json &envelope);

// One purpose's writes: retiring it fails everything still waiting or queued for it with
// "Transmission purpose retired". Copies share the same scope.
class TransmissionScope {
public:
    TransmissionScope();

    void retire(); // once
    bool isRetired() const;

    // For schedulers: a callback run when the scope retires (at once if it already has).
    using CancelId = std::uint64_t;
    CancelId onRetire(std::function<void()> cancel);
    void forget(CancelId id);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A per-link write queue: admits a write only while room is left for every more urgent
// priority (places out of 16, bytes out of the capacity) and runs the queued writes one at a
// time, most urgent first. Destroying the scheduler closes it.
class TransmissionScheduler {
public:
    static constexpr int queueLimit = 16;

    using Step = std::function<QCoro::Task<>()>;
    // Returns true when the transmission is done; false keeps it queued to run again.
    using RepeatingStep = std::function<QCoro::Task<bool>()>;
    using BeforeStep = std::function<QCoro::Task<>()>;
    // True when the next step may run without awaiting beforeStep (which then would return at once).
    using StepClear = std::function<bool()>;

    // ArgumentError "Insufficient transmission reservations" unless maxFrame > 0 and
    // capacity >= 5 x maxFrame.
    TransmissionScheduler(std::int64_t capacity, std::int64_t maxFrame, BeforeStep beforeStep = {},
                          StepClear stepClear = {});
    ~TransmissionScheduler();
    TransmissionScheduler(const TransmissionScheduler &) = delete;
    TransmissionScheduler &operator=(const TransmissionScheduler &) = delete;

    // Waits for room, queues `step` and completes once it has run (with its failure, or the
    // scheduler's or the scope's).
    QCoro::Task<> send(std::int64_t size, TransmissionPriority priority, Step step,
                       TransmissionDomain domain = TransmissionDomain::wendloper,
                       std::optional<TransmissionScope> scope = std::nullopt);
    // As send, for a step that may need several runs; `admitted` is called once, right after
    // admission.
    QCoro::Task<> schedule(std::int64_t size, std::function<void()> admitted,
                           TransmissionPriority priority, RepeatingStep step,
                           TransmissionDomain domain = TransmissionDomain::wendloper,
                           std::optional<TransmissionScope> scope = std::nullopt);
    // A Bitchat write that never waits: nullopt when it does not fit now.
    std::optional<Future<void>> trySend(std::int64_t size, TransmissionPriority priority,
                                        std::optional<TransmissionScope> scope, Step step);
    // As trySend, for a step that may need several runs.
    std::optional<Future<void>> trySchedule(std::int64_t size, TransmissionPriority priority,
                                            std::optional<TransmissionScope> scope, RepeatingStep step);
    // As trySchedule for a write whose purpose the caller ends itself: no scope, and `id` names
    // the write for withdraw.
    std::optional<Future<void>> trySchedule(std::int64_t size, TransmissionPriority priority, std::uint64_t &id,
                                            RepeatingStep step);
    // Fails write `id` with `error` as a retired scope fails its own: a queued write leaves the
    // queue at once, a running one fails now and leaves once its step ends. Unknown ids are ignored.
    void withdraw(std::uint64_t id, std::exception_ptr error);

    // Whether anything more urgent than `priority` is queued.
    bool hasHigherPriority(TransmissionPriority priority) const;

    // Fails every queued and waiting write with `error` (default "Transmission link closed");
    // only the first call counts.
    void close(std::exception_ptr error = nullptr);
    bool isClosed() const;

    int queuedCount() const;
    std::int64_t queuedBytes() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace wendl
