// Bitchat Noise reading from arbitrary bytes, with the fixed keys of tests/vectors/bitchat/noise.json.
// The first byte picks the target:
//   0: a fresh responder reads the bytes as the first message;
//   1: the initiator reads them as the second message (after writing its genuine first one);
//   2: the responder reads them as the third message (after a genuine first and second one);
//   3: the rest is a run of ciphertexts (each with a 2-byte length) into a framed cipher of k1;
//      every other ciphertext is a genuine one of a nonce picked by the input.
// Only this system's own errors may come out; a refused ciphertext leaves the cipher's nonce as it
// was, and an accepted one is refused when it comes again.

#include "fuzz_tasks.h"
#include "bitchat/bitchat_noise_session.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/microtask_queue.h"
#include "crypto/crypto.h"
#include "crypto/secret_bytes.h"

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

KeyPair key(const char *hex)
{
    return std::make_shared<const crypto::X25519KeyPair>(
        crypto::X25519KeyPair::fromPrivateKey(QByteArray::fromHex(hex)));
}

const char *const initiatorStatic = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
const char *const initiatorEphemeral = "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40";
const char *const responderStatic = "4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60";
const char *const responderEphemeral = "6162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80";
const char *const k1 = "2533751ba41529fa142d9c2d01d1e5ad5ec32274d23d2e2bb1cb918019e689c5";

void closed(const Future<void> &closing)
{
    settle();
    require(closing.isReady());
}

QByteArray genuine(QCoro::Task<QByteArray> task)
{
    std::optional<QByteArray> message = finish(std::move(task));
    require(message.has_value());
    return *message;
}

void readHandshake(int step, const QByteArray &input)
{
    auto always = [] { return true; };
    BitchatNoiseSession initiator(true, key(initiatorStatic), key(initiatorEphemeral), always);
    BitchatNoiseSession responder(false, key(responderStatic), key(responderEphemeral), always);
    BitchatNoiseSession *reader = &responder;
    if (step >= 1) {
        const QByteArray first = genuine(initiator.writeMessage());
        reader = &initiator;
        if (step == 2) {
            genuine(responder.readMessage(first));
            genuine(initiator.readMessage(genuine(responder.writeMessage())));
            reader = &responder;
        }
    }
    const int before = reader->step();
    if (finish(reader->readMessage(input))) {
        require(reader->step() == before + 1);
    }
    closed(initiator.close());
    closed(responder.close());
}

void readCiphertexts(const std::uint8_t *data, std::size_t size)
{
    auto always = [] { return true; };
    const QByteArray key = QByteArray::fromHex(k1);
    BitchatNoiseCipher sender(crypto::SecretBytes(QByteArrayView(key)), always);
    BitchatNoiseCipher receiver(crypto::SecretBytes(QByteArrayView(key)), always);
    std::size_t at = 0;
    bool forged = true;
    while (at + 2 <= size) {
        const std::size_t length = std::size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        const std::size_t take = std::min(length, size - at);
        QByteArray input(reinterpret_cast<const char *>(data + at), qsizetype(take));
        at += take;
        if (!forged && take >= 1) {
            // A genuine message at a nonce from the input, to reach the window's edges.
            sender.setNonceForTesting(std::uint64_t(std::uint8_t(input[0])) * 977);
            input = genuine(sender.encrypt(input.mid(1)));
        }
        forged = !forged;
        const std::uint64_t before = receiver.nonce();
        if (!finish(receiver.decrypt(input))) {
            require(receiver.nonce() == before);
            continue;
        }
        require(receiver.nonce() == before + 1);
        require(!finish(receiver.decrypt(input)).has_value());
        require(receiver.nonce() == before + 1);
    }
    closed(sender.close());
    closed(receiver.close());
}

} // namespace

// The deferred steps that resume the operations run on the application's event loop.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const int target = data[0] % 4;
    if (target < 3) {
        readHandshake(target, QByteArray(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1)));
    } else {
        readCiphertexts(data + 1, size - 1);
    }
    return 0;
}
