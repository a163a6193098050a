// Cost of a whole Bitchat Noise handshake (both sides, through the owned facade and its event-loop
// steps) beside the primitives it must perform, and of framed encryption and decryption of 4 KiB
// beside raw ChaCha20-Poly1305, measured in the same run. The closing lines print the ratios.

#include "bench_app.h"

#include "bitchat/bitchat_noise_session.h"
#include "core/async.h"
#include "core/microtask_queue.h"
#include "crypto/crypto.h"
#include "crypto/secret_bytes.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

using namespace wendl;

namespace {

std::shared_ptr<const crypto::X25519KeyPair> staticKey()
{
    return std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::generate());
}

void settle()
{
    for (int round = 0; round < 10000; ++round) {
        QCoreApplication::sendPostedEvents();
        if (MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

// The value of an operation run to its end; a failure ends the program (a broken bench).
QByteArray finish(QCoro::Task<QByteArray> task)
{
    Future<QByteArray> result = share(std::move(task));
    settle();
    if (!result.isReady() || result.hasError()) {
        std::abort();
    }
    return result.result();
}

// Both sides, fresh ephemerals, ending with the framed transport ciphers.
void BM_Handshake(benchmark::State &state)
{
    const auto initiatorStatic = staticKey();
    const auto responderStatic = staticKey();
    auto always = [] { return true; };
    for (auto _ : state) {
        BitchatNoiseSession initiator(true, initiatorStatic, staticKey(), always);
        BitchatNoiseSession responder(false, responderStatic, staticKey(), always);
        finish(responder.readMessage(finish(initiator.writeMessage())));
        finish(initiator.readMessage(finish(responder.writeMessage())));
        finish(responder.readMessage(finish(initiator.writeMessage())));
        benchmark::DoNotOptimize(initiator.complete());
    }
}
BENCHMARK(BM_Handshake);

// What the handshake must do: two ephemeral keys, six agreements, sixteen hash steps, eight
// HKDF derivations and the eight AEAD passes over the static keys and empty payloads.
void BM_HandshakePrimitives(benchmark::State &state)
{
    const auto initiatorStatic = staticKey();
    const auto responderStatic = staticKey();
    const QByteArray staticPublic = initiatorStatic->publicKey();
    const QByteArray key(32, '\x01');
    const QByteArray nonce(12, '\0');
    QByteArray h(32, '\x02');
    for (auto _ : state) {
        const auto ie = crypto::X25519KeyPair::generate();
        const auto re = crypto::X25519KeyPair::generate();
        const QByteArray iePublic = ie.publicKey();
        const QByteArray rePublic = re.publicKey();
        const std::optional<crypto::SecretBytes> shared[6] = {
            ie.sharedSecret(rePublic), re.sharedSecret(iePublic),
            ie.sharedSecret(responderStatic->publicKey()), responderStatic->sharedSecret(iePublic),
            initiatorStatic->sharedSecret(rePublic), re.sharedSecret(staticPublic)};
        for (int i = 0; i < 16; ++i) {
            crypto::Sha256 hash;
            hash.update(h);
            hash.update(iePublic);
            h = hash.finish();
        }
        for (int i = 0; i < 8; ++i) {
            benchmark::DoNotOptimize(crypto::hkdfSha256(shared[i % 6]->view(), h, {}, 64));
        }
        for (int i = 0; i < 2; ++i) {
            const QByteArray sealedKey = crypto::chachaPolySeal(key, nonce, staticPublic, h);
            const QByteArray sealedTag = crypto::chachaPolySeal(key, nonce, {}, h);
            benchmark::DoNotOptimize(crypto::chachaPolyOpen(key, nonce, sealedKey, h));
            benchmark::DoNotOptimize(crypto::chachaPolyOpen(key, nonce, sealedTag, h));
        }
    }
}
BENCHMARK(BM_HandshakePrimitives);

constexpr qsizetype packetSize = 4096;

void BM_FramedEncryptDecrypt(benchmark::State &state)
{
    const QByteArray key(32, '\x07');
    auto always = [] { return true; };
    BitchatNoiseCipher sender(crypto::SecretBytes(QByteArrayView(key)), always);
    BitchatNoiseCipher receiver(crypto::SecretBytes(QByteArrayView(key)), always);
    const QByteArray plaintext(packetSize, 'p');
    for (auto _ : state) {
        benchmark::DoNotOptimize(finish(receiver.decrypt(finish(sender.encrypt(plaintext)))));
    }
    state.SetBytesProcessed(state.iterations() * packetSize);
}
BENCHMARK(BM_FramedEncryptDecrypt);

void BM_RawChaChaPoly(benchmark::State &state)
{
    const QByteArray key(32, '\x07');
    QByteArray nonce(12, '\0');
    const QByteArray plaintext(packetSize, 'p');
    std::uint32_t counter = 0;
    for (auto _ : state) {
        ++counter;
        std::memcpy(nonce.data() + 4, &counter, sizeof counter);
        benchmark::DoNotOptimize(crypto::chachaPolyOpen(key, nonce, crypto::chachaPolySeal(key, nonce, plaintext)));
    }
    state.SetBytesProcessed(state.iterations() * packetSize);
}
BENCHMARK(BM_RawChaChaPoly);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    if (!reporter.ran("BM_Handshake") || !reporter.ran("BM_HandshakePrimitives") ||
        !reporter.ran("BM_RawChaChaPoly") || !reporter.ran("BM_FramedEncryptDecrypt")) {
        return 0; // a filter left one of them out
    }
    const double handshake = reporter.ratio("BM_Handshake", "BM_HandshakePrimitives");
    // Throughput ratio: raw time over ours.
    const double speed = reporter.ratio("BM_RawChaChaPoly", "BM_FramedEncryptDecrypt");
    wendl::bench::Figures figures;
    figures.atMost("Bitchat handshake vs its primitives", handshake, 1.25);
    figures.atLeast("framed encrypt and decrypt of 4 KiB vs raw ChaCha20-Poly1305", speed, 0.90);
    return figures.exitCode();
}
