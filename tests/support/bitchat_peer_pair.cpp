/*
 * Builds two peers that share a budget and a clock, gives each the other's id, and carries their
 * handshake messages by hand. What a peer writes goes through carry(), which applies the current
 * pipe setting and queues it for the other side. It reaches that side only when pump() delivers
 * it, and answers return the same way.
 */
#include "support/bitchat_peer_pair.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <cstring>

namespace wendl::test {

namespace {

QCoro::Task<> nothing()
{
    co_return;
}

} // namespace

BitchatPeerPair::BitchatPeerPair()
{
    budget = std::make_shared<BitchatNoiseBudget>(clock(), [] { return true; });
    for (Side &side : sides_) {
        side.cycle = BitchatPersonaCycle::withFactory(
            clock(), [](BitchatGuard live) { return BitchatPersona::create(std::move(live)); }, [] { return true; },
            [] { return std::int64_t(1); }, [](BitchatGenerationPtr) -> QCoro::Task<> { return nothing(); });
        run(toTask(side.cycle->maintain()));
        side.generation = side.cycle->active();
    }
    const QByteArray ids[2] = {sides_[0].generation->snapshot()->peerId(), sides_[1].generation->snapshot()->peerId()};
    for (int i = 0; i < 2; ++i) {
        sides_[i].peer = BitchatNoisePeer::create(budget, clock(), [] { return true; }, sides_[i].generation, ids[1 - i]);
    }
    // Bytes compare as unsigned, so an id starting with 0x7f is lower than one starting with 0x80.
    lower_ = std::memcmp(ids[0].constData(), ids[1].constData(), 8) < 0 ? 0 : 1;
}

BitchatPeerPair::~BitchatPeerPair()
{
    *alive_ = false;
    for (Side &side : sides_) {
        if (side.peer) {
            // An exception leaving a destructor would end the program; caught here, it also leaves
            // the other side to be closed.
            try {
                run(toTask(side.peer->close()));
            } catch (...) {
            }
        }
    }
}

BitchatGuard BitchatPeerPair::input(int side)
{
    return [this, side] { return sides_[side].linked; };
}

BitchatNoisePeer::HandshakeWriter BitchatPeerPair::writer(int side)
{
    // Not a coroutine: the message is already carried when the call returns, whether or not the
    // task is awaited.
    return [this, side](QByteArray message, BitchatGuard) -> QCoro::Task<> {
        carry(side, std::move(message));
        return nothing();
    };
}

void BitchatPeerPair::carry(int from, QByteArray message)
{
    // Counted before the pipe acts, so a dropped message counts once and so does a doubled one.
    ++sides_[from].sent;
    const int to = 1 - from;
    switch (pipe) {
    case Pipe::clean:
        sides_[to].inbox.push_back(message);
        break;
    case Pipe::drop:
        break;
    case Pipe::delay:
        delayed_.emplace_back(to, message);
        break;
    case Pipe::doubled:
        sides_[to].inbox.push_back(message);
        sides_[to].inbox.push_back(message);
        break;
    }
}

void BitchatPeerPair::deliver(int to, const QByteArray &message)
{
    try {
        run(toTask(sides_[to].peer->receiveHandshake(message, input(to), writer(to))));
    } catch (...) {
        errors.push_back(errorText(std::current_exception()));
    }
}

void BitchatPeerPair::pump()
{
    for (;;) {
        bool moved = false;
        for (int to = 0; to < 2; ++to) {
            if (!sides_[to].inbox.empty()) {
                const QByteArray message = sides_[to].inbox.front();
                sides_[to].inbox.pop_front();
                deliver(to, message);
                moved = true;
            }
        }
        // Held messages move only after a turn that found both inboxes empty. With the pipe still
        // on delay, their answers form a new batch for a later turn.
        if (!moved && !delayed_.empty()) {
            auto late = std::move(delayed_);
            delayed_.clear();
            for (auto &[to, message] : late) {
                sides_[to].inbox.push_back(message);
            }
            moved = true;
        }
        if (!moved) {
            return;
        }
    }
}

void BitchatPeerPair::initiate(int side)
{
    try {
        run(toTask(sides_[side].peer->initiate(input(side), writer(side))));
    } catch (...) {
        errors.push_back(errorText(std::current_exception()));
    }
}

void BitchatPeerPair::maintain(int side)
{
    try {
        run(toTask(sides_[side].peer->maintain(input(side), writer(side))));
    } catch (...) {
        errors.push_back(errorText(std::current_exception()));
    }
}

} // namespace wendl::test
