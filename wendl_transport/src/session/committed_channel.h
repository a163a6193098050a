#pragma once

#include "core/async.h"
#include "core/time_source.h"
#include "session/transmission_scheduler.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>

#include <exception>
#include <functional>
#include <memory>

namespace wendl {

// Per-packet delivery receipts over one authenticated link. A waiting send wraps its bytes in a
// committed packet (frame type 5) with a fresh token and completes when the peer's receipt names
// it, which the peer writes only after its receiver has taken the packet. Every transfer is
// bounded; a failed one closes the channel and tells the owner. Other traffic passes through
// unchanged both ways.
class CommittedChannel {
public:
    static constexpr Micros transferBound = std::chrono::seconds(90);
    static constexpr int receiptWindow = 24;

    using Write = std::function<QCoro::Task<>(QByteArray bytes, TransmissionPriority priority)>;
    using Deliver = std::function<QCoro::Task<>(QByteArray bytes)>;
    using OnFailure = std::function<QCoro::Task<>(std::exception_ptr error)>;

    CommittedChannel(OnFailure onFailure, Deliver deliver, Write write, TimeSource &time);
    ~CommittedChannel();
    CommittedChannel(const CommittedChannel &) = delete;
    CommittedChannel &operator=(const CommittedChannel &) = delete;

    // StateError "Channel closed" / "Direct receipt window full"; the transfer's own failure
    // otherwise (after closing the channel).
    QCoro::Task<> send(QByteArray bytes, bool waitForReceipt,
                       TransmissionPriority priority = TransmissionPriority::message);
    // FormatError "Invalid committed packet" / "Invalid receipt" for malformed type-5 frames;
    // the channel stays open for them.
    QCoro::Task<> receive(QByteArray bytes);
    // Fails the waiting sends with "Link closed before commit"; idempotent.
    void close();

    bool isClosed() const;
    int openReceipts() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace wendl
