// Bitchat private payloads from arbitrary bytes. The first byte picks the target:
//   0-2: the message, receipt and peer state decoders (a decoded peer state encodes back to the
//        same capabilities and key);
//   3-4: a channel receives the rest as the far side's plaintext, without and with a file guard
//        (the far side announced private files first);
//   5: a Noise peer, idle, initiating, responding or established (the next byte), receives the
//      rest as a handshake message.
// Only this system's own errors may come out, and the channel stays open after every receive.

#include "fuzz_tasks.h"
#include "bitchat/bitchat_noise_peer.h"
#include "bitchat/bitchat_peer_channel.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/microtask_queue.h"
#include "crypto/crypto.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using namespace wendl;
using wendl::fuzz::finish;
using wendl::fuzz::require;
using wendl::fuzz::settle;

using KeyPair = std::shared_ptr<const crypto::X25519KeyPair>;

// Makes a key pair from 32 private key bytes in hex. With fixed keys the sessions below do not
// vary from run to run.
KeyPair key(const char *hex)
{
    return std::make_shared<const crypto::X25519KeyPair>(
        crypto::X25519KeyPair::fromPrivateKey(QByteArray::fromHex(hex)));
}

// An empty result is a valid refusal, so the checks apply only to bytes a decoder accepted.
void decode(int target, QByteArrayView bytes)
{
    if (target == 0) {
        if (auto message = BitchatPrivateMessage::tryDecode(bytes)) {
            require(!message->isLocal() && message->payload() == bytes);
        }
    } else if (target == 1) {
        if (auto receipt = BitchatReceipt::tryDecode(BitchatReceiptKind::read, bytes)) {
            // The payload is the message id itself in UTF-8. Bytes that are not valid UTF-8 would
            // come back as replacement characters, so the decoder has to refuse them for this to
            // hold.
            require(receipt->payload() == bytes && receipt->messageId().toUtf8() == bytes);
        }
    } else if (auto state = BitchatPeerState::tryDecode(bytes)) {
        // The fields are compared, not the bytes: the new encoding need not equal the input.
        const BitchatPeerState again = BitchatPeerState::local(state->capabilities(), state->key());
        const auto parsed = BitchatPeerState::tryDecode(again.encode());
        require(parsed && parsed->capabilities() == state->capabilities() && parsed->key() == state->key());
    }
}

// Runs a whole handshake in memory, far as the initiator and near as the responder, and binds the
// channel to near. The plaintext is encrypted with far's own sending cipher, so it gets past
// decryption and reaches the code that reads payloads.
void receive(bool withFile, const QByteArray &plaintext)
{
    auto always = [] { return true; };
    const KeyPair farStatic = key("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    auto far = std::make_shared<BitchatNoiseSession>(
        true, farStatic, key("2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40"), always);
    auto near = std::make_shared<BitchatNoiseSession>(
        false, key("4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60"),
        key("6162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80"), always);
    // The three messages must alternate in this order, since each side writes from the state left
    // by the message it read last.
    require(finish(near->readMessage(*finish(far->writeMessage()))).has_value());
    require(finish(far->readMessage(*finish(near->writeMessage()))).has_value());
    require(finish(near->readMessage(*finish(far->writeMessage()))).has_value());
    // The peer id is the first 8 bytes of the SHA-256 of far's static public key, so it must come
    // from the same pair that far's session uses.
    auto channel = BitchatPeerChannel::bind(always, crypto::sha256(farStatic->publicKey()).left(8), near);
    BitchatGuard file = withFile ? BitchatGuard(always) : BitchatGuard();
    if (withFile) {
        // The announcement is a type prefix followed by the encoded state. It goes through the
        // channel before the plaintext, so the far side's capabilities are already known when a
        // file arrives.
        const QByteArray state = bitchat_private::peerStateType
            + BitchatPeerState::local(BitchatPeerState::announced, QByteArray(32, '\x07')).encode();
        // A peer state yields no event. An empty optional fails here too, because value() throws
        // on it.
        require(!finish(channel->receive(*finish(far->sendCipher()->encrypt(state)), always, file)).value());
    }
    // Longer input does not fit one cipher message and is skipped; the channel is still checked
    // and closed.
    if (plaintext.size() <= BitchatNoiseCipher::maxPlaintext) {
        finish(channel->receive(*finish(far->sendCipher()->encrypt(plaintext)), always, file));
    }
    require(channel->current());
    const Future<void> closing = channel->close();
    settle();
    require(closing.isReady());
}

// Lets the lambdas below return a finished task without being coroutines themselves. A coroutine
// lambda reaches its captures through the lambda object, which must then outlive it.
QCoro::Task<> nothing()
{
    co_return;
}

// Settles an operation without a value; only this system's own errors may come out.
void done(const Future<void> &operation)
{
    settle();
    require(operation.isReady());
    // result() rethrows the operation's error. A WendlError counts as a refusal; anything else
    // aborts the process, which the fuzzer records as a crash.
    try {
        operation.result();
    } catch (const WendlError &) {
    } catch (...) {
        std::abort();
    }
}

// Brings peer into one of four states (0 idle, 1 initiating, 2 responding, 3 established) with
// other as its partner, then gives the message to peer alone.
void handshake(int state, const QByteArray &message)
{
    const ProtocolNow clock = [] { return Timestamp::fromMicros(1'700'000'000'000'000); };
    auto budget = std::make_shared<BitchatNoiseBudget>(clock, [] { return true; });
    std::shared_ptr<BitchatPersonaCycle> cycles[2];
    BitchatGenerationPtr generations[2];
    for (int i = 0; i < 2; ++i) {
        cycles[i] = BitchatPersonaCycle::withFactory(
            clock, [](BitchatGuard live) { return BitchatPersona::create(std::move(live)); }, [] { return true; },
            [] { return std::int64_t(1); }, [](BitchatGenerationPtr) -> QCoro::Task<> { return nothing(); });
        // An error and a plain false both fail here, so active() is read only after a successful
        // maintain.
        require(finish(toTask(cycles[i]->maintain())).value_or(false));
        generations[i] = cycles[i]->active();
    }
    // The ids are crossed: each side is built on its own generation and the other's peer id.
    auto peer = BitchatNoisePeer::create(budget, clock, [] { return true; }, generations[0],
                                         generations[1]->snapshot()->peerId());
    auto other = BitchatNoisePeer::create(budget, clock, [] { return true; }, generations[1],
                                          generations[0]->snapshot()->peerId());
    std::vector<QByteArray> toPeer;
    std::vector<QByteArray> toOther;
    auto linked = [] { return true; };
    // The writer keeps a plain pointer to a local vector, so it must not run after this function
    // returns.
    auto into = [](std::vector<QByteArray> *box) {
        return [box](QByteArray bytes, BitchatGuard) -> QCoro::Task<> {
            box->push_back(std::move(bytes));
            return nothing();
        };
    };
    // Peer's first message stays undelivered in toOther, so peer is still waiting for an answer
    // when the input arrives.
    if (state == 1) {
        done(peer->initiate(linked, into(&toOther)));
    } else if (state >= 2) {
        // Other's first message is toPeer[0] and peer's answer is toOther[0]. State 2 stops there;
        // state 3 goes on with other's third message, toPeer[1], after which peer has a sending
        // channel.
        done(other->initiate(linked, into(&toPeer)));
        require(toPeer.size() == 1);
        finish(toTask(peer->receiveHandshake(toPeer[0], linked, into(&toOther))));
        if (state == 3) {
            require(toOther.size() == 1);
            finish(toTask(other->receiveHandshake(toOther[0], linked, into(&toPeer))));
            require(toPeer.size() == 2);
            finish(toTask(peer->receiveHandshake(toPeer[1], linked, into(&toOther))));
            require(peer->sendingChannel() != nullptr);
        }
    }
    finish(toTask(peer->receiveHandshake(message, linked, into(&toOther))));
    // Runs the upkeep on whatever state the message left behind; it too may fail only with a
    // WendlError.
    done(peer->maintain(linked, into(&toOther)));
    // The list is built first, so all four closes have started, peers before cycles, by the first
    // settle.
    for (auto &closing : {peer->close(), other->close(), cycles[0]->close(), cycles[1]->close()}) {
        settle();
        require(closing.isReady());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Qt keeps references to argc and argv, and the application object has to last for the whole
    // process, hence static.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const int target = data[0] % 6;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if (target == 5) {
        // The state takes a byte of its own: 05 07 gives state 7 % 4 = 3 with an empty message,
        // while 05 alone does nothing.
        if (!rest.isEmpty()) {
            handshake(std::uint8_t(rest[0]) % 4, rest.mid(1));
        }
    } else if (target < 3) {
        decode(target, rest);
    } else {
        receive(target == 4, rest);
    }
    return 0;
}
