#pragma once

// Admission limits for Noise handshakes and encrypted messages of one discovery runtime.

#include "bitchat/bitchat_guard_kit.h"
#include "core/protocol_clock.h"
#include "core/timestamp.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <optional>

namespace wendl {

// Sliding-window counts per kind, over all peers and per peer. A refusal leaves no record; a
// fault (an owner no longer current, a clock that runs backwards, an error while deciding) closes
// the budget for good.
class BitchatNoiseBudget {
public:
    static constexpr std::int64_t handshakeWindowMicros = 60'000'000;
    static constexpr int maxHandshakes = 30;
    static constexpr int maxHandshakesPerPeer = 10;
    static constexpr std::int64_t messageWindowMicros = 1'000'000;
    static constexpr int maxMessages = 500;
    static constexpr int maxMessagesPerPeer = 100;
    static constexpr qsizetype peerIdLength = 8;

    BitchatNoiseBudget(ProtocolNow clock, BitchatGuard ownerCurrent);

    // FormatError "Invalid Bitchat budget peer ID" unless the id is 8 bytes, closed or not.
    bool allowHandshake(const QByteArray &peerId);
    bool allowMessage(const QByteArray &peerId);
    void close();
    bool isClosed() const { return closed_; }

private:
    struct Record {
        Timestamp at;
        QString peer;
    };
    bool allow(const QByteArray &peerId, bool handshake);
    bool admitted();

    ProtocolNow clock_;
    BitchatGuard ownerCurrent_;
    std::deque<Record> handshakes_;
    std::deque<Record> messages_;
    std::optional<Timestamp> lastTime_;
    bool closed_ = false;
    bool busy_ = false;
};

} // namespace wendl
