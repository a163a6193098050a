#pragma once

#include "session/session_incoming.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QList>

#include <cstdint>
#include <functional>
#include <memory>

namespace wendl {

// An ordered channel of whole frames over a nearby-connections endpoint, whose byte payloads are
// limited in size and may arrive in any order. A frame is cut into at most three fragments:
//
//   0      4          8         10        12
//   +------+----------+---------+---------+----------------------+
//   | NSC1 | sequence | index   | count   | 1 to 24000 bytes     |
//   +------+----------+---------+---------+----------------------+
//            u32 BE     u16 BE    u16 BE
//
// Frames are delivered on stream() strictly in sequence, while it has a listener; at most eight
// sequences (the expected one and the seven after it) may be pending.
class NearbySessionChannel {
public:
    static constexpr qsizetype maxFrame = 65536;
    static constexpr qsizetype sliceSize = 24000;
    static constexpr qsizetype headerSize = 12;
    static constexpr qsizetype minFragment = headerSize + 1;
    static constexpr qsizetype maxFragment = headerSize + sliceSize;
    static constexpr int maxFragments = 3;
    static constexpr std::uint32_t sequenceWindow = 8;

    // Completes when the endpoint has taken the fragment.
    using Send = std::function<QCoro::Task<>(QByteArray fragment)>;
    // Completes when the endpoint is released.
    using Close = std::function<QCoro::Task<>()>;

    NearbySessionChannel(Close close, Send send);
    ~NearbySessionChannel();
    NearbySessionChannel(const NearbySessionChannel &) = delete;
    NearbySessionChannel &operator=(const NearbySessionChannel &) = delete;

    // The incoming frames. A new listener on `received` gets what is complete as a later step.
    SessionIncoming &stream();

    // Queued behind the previous write, whatever its outcome. StateError "Closed or oversized
    // Nearby session" once closed or above 65536 bytes; ArgumentError "Empty Nearby session frame";
    // the send function's own error.
    QCoro::Task<> writeBinary(QByteArray frame);

    // One received fragment; ignored once closed. FormatError "Invalid Nearby session fragment",
    // "Invalid Nearby session sequence", "Conflicting Nearby session fragments", "Conflicting
    // Nearby fragment bytes", "Nearby session frame too large". A refused fragment changes nothing.
    void receive(QByteArrayView fragment);

    // Ends the stream, drops what is pending and releases the endpoint; later calls wait for the
    // same release.
    QCoro::Task<> close();
    bool isClosed() const;

    // The fragments of one frame of 1 to 65536 bytes under `sequence`.
    static QList<QByteArray> fragmentsOf(std::uint32_t sequence, QByteArrayView frame);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace wendl
