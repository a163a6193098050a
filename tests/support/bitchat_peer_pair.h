#pragma once

// Two Bitchat Noise peers of two persona cycles on one manual clock and one handshake budget,
// over a pipe that can drop, delay or double every handshake message.

#include "bitchat/bitchat_noise_peer.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace wendl::test {

class BitchatPeerPair {
public:
    enum class Pipe { clean, drop, delay, doubled };

    struct Side {
        std::shared_ptr<BitchatPersonaCycle> cycle;
        BitchatGenerationPtr generation;
        std::shared_ptr<BitchatNoisePeer> peer;
        std::deque<QByteArray> inbox;
        bool linked = true;
        int sent = 0;
    };

    BitchatPeerPair();
    ~BitchatPeerPair();

    Side &side(int index) { return sides_[index]; }
    std::shared_ptr<BitchatNoisePeer> &peer(int index) { return sides_[index].peer; }
    // The side whose peer id is lower.
    int lowerSide() const { return lower_; }

    BitchatGuard input(int side);
    BitchatNoisePeer::HandshakeWriter writer(int side);

    // Delivers queued messages (delayed ones after the rest) until both inboxes are empty; errors
    // of the handshakes are kept as "<type>: <message>".
    void pump();
    void initiate(int side);
    void maintain(int side);
    void advance(std::int64_t micros) { now_ += micros; }
    Timestamp now() const { return Timestamp::fromMicros(now_); }
    ProtocolNow clock() { return [this] { return Timestamp::fromMicros(now_); }; }

    Pipe pipe = Pipe::clean;
    std::vector<QString> errors;
    std::shared_ptr<BitchatNoiseBudget> budget;

private:
    friend struct PairAccess;
    void deliver(int to, const QByteArray &message);
    void carry(int from, QByteArray message);

    std::int64_t now_ = 1'700'000'000'000'000;
    Side sides_[2];
    std::vector<std::pair<int, QByteArray>> delayed_;
    int lower_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendl::test
