#pragma once

#include "core/async.h"
#include "core/protocol_clock.h"
#include "session/transmission_scheduler.h"
#include "transport/ble/ble_framing.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

// The named values of BleSendQueue::send.
struct BleSendOptions {
    // Media priority unless `priority` says otherwise.
    bool bulk = false;
    // The guard of the write scope that queued the frame: false once that scope is retired.
    std::function<bool()> current;
    // Names the frame for deduplication (the packet id of a mesh frame); else its SHA-256.
    std::optional<QString> id;
    BleFrameKind kind = BleFrameKind::mesh;
    // The bytes to send, made when the frame starts: nothing expires the frame, and never
    // more bytes than were queued.
    std::function<std::optional<QByteArray>()> prepare;
    std::optional<wendl::TransmissionPriority> priority;
    // False once the frame is no longer worth sending.
    std::function<bool()> valid;
};

// The one write path of a Bluetooth LE link: whole frames in, deduplicated by key, ordered by
// transmission priority, cut into fragments only when a frame starts and written one fragment
// per step (a more urgent frame takes over between two fragments), each write limited to 10 s,
// the link paced to 8192 bytes per second headers included.
class BleSendQueue {
public:
    static constexpr std::int64_t capacity = 131072;
    static constexpr int bytesPerSecond = 8192;
    static constexpr wendl::Micros writeTimeout = std::chrono::seconds(10);
    // A frame still unfinished this long after it started is cut again from its first fragment.
    static constexpr wendl::Micros restartAfter = std::chrono::seconds(30);

    using LinkId = std::function<std::uint32_t()>;
    using PacketLength = std::function<QCoro::Task<int>()>;
    using Writer = std::function<QCoro::Task<>(QByteArray)>;

    using SendOptions = BleSendOptions;

    // `onPendingChanged` runs whenever the queue turns from empty to non-empty or back;
    // `onWriteTimeout` once, after a write took longer than 10 s. `time` gives the pacing
    // stopwatch and timers and must outlive the queue.
    BleSendQueue(LinkId linkId, wendl::ProtocolNow now, std::function<void()> onPendingChanged,
                 std::function<void()> onWriteTimeout, PacketLength maxPacketLength,
                 Writer writeFragment, wendl::TimeSource &time);
    // Closes the queue without running its callbacks.
    ~BleSendQueue();
    BleSendQueue(const BleSendQueue &) = delete;
    BleSendQueue &operator=(const BleSendQueue &) = delete;

    // Completes once the last fragment was written or the frame expired silently; fails with the
    // frame's error otherwise. A frame whose key is queued already gives that frame's result.
    // Throws ArgumentError "Invalid BLE frame size" unless 1 to 23552 bytes, and StateError
    // "BLE link closed" after close().
    wendl::Future<void> send(QByteArray bytes, SendOptions options = {});

    // Fails every frame with `error` (default StateError "BLE link closed"); only the first call
    // counts.
    void close(std::exception_ptr error = nullptr);
    bool isClosed() const;
    bool hasPending() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace wendloper
