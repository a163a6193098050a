// Cost of a whole Bitchat Noise handshake (both sides, through the owned facade and its event-loop
// steps) beside the primitives it must perform, and of framed encryption and decryption of 4 KiB
// beside raw ChaCha20-Poly1305, measured in the same run (each pair also in turn). The
// closing lines print the ratios.

#include "bench_app.h"
#include "support/handshake_primitives.h"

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
#include <functional>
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
void handshakeOnce(const std::shared_ptr<const crypto::X25519KeyPair> &initiatorStatic,
                   const std::shared_ptr<const crypto::X25519KeyPair> &responderStatic)
{
    auto always = [] { return true; };
    BitchatNoiseSession initiator(true, initiatorStatic, staticKey(), always);
    BitchatNoiseSession responder(false, responderStatic, staticKey(), always);
    finish(responder.readMessage(finish(initiator.writeMessage())));
    finish(initiator.readMessage(finish(responder.writeMessage())));
    finish(responder.readMessage(finish(initiator.writeMessage())));
    benchmark::DoNotOptimize(initiator.complete());
}

void BM_Handshake(benchmark::State &state)
{
    const auto initiatorStatic = staticKey();
    const auto responderStatic = staticKey();
    for (auto _ : state) {
        handshakeOnce(initiatorStatic, responderStatic);
    }
}
BENCHMARK(BM_Handshake);

void BM_HandshakePrimitives(benchmark::State &state)
{
    const auto initiatorStatic = staticKey();
    const auto responderStatic = staticKey();
    for (auto _ : state) {
        wendl::bench::handshakePrimitivesOnce(initiatorStatic, responderStatic);
    }
}
BENCHMARK(BM_HandshakePrimitives);

// The handshake and its primitives in turn, in short blocks, so that load on the machine hits
// both alike; the figure is the median of the blocks' ratios.
void BM_HandshakeInTurn(benchmark::State &state)
{
    const auto initiatorStatic = staticKey();
    const auto responderStatic = staticKey();
    wendl::bench::inTurn(
        state, [&] { handshakeOnce(initiatorStatic, responderStatic); },
        [&] { wendl::bench::handshakePrimitivesOnce(initiatorStatic, responderStatic); }, 20);
}
BENCHMARK(BM_HandshakeInTurn)->Iterations(51)->Unit(benchmark::kMillisecond);

constexpr qsizetype packetSize = 4096;

// One 4 KiB packet encrypted and decrypted through the framed ciphers.
struct Framed {
    void once() { benchmark::DoNotOptimize(finish(receiver.decrypt(finish(sender.encrypt(plaintext))))); }

    QByteArray key = QByteArray(32, '\x07');
    std::function<bool()> always = [] { return true; };
    BitchatNoiseCipher sender{crypto::SecretBytes(QByteArrayView(key)), always};
    BitchatNoiseCipher receiver{crypto::SecretBytes(QByteArrayView(key)), always};
    QByteArray plaintext = QByteArray(packetSize, 'p');
};

// The same packet sealed and opened with ChaCha20-Poly1305 alone, a fresh nonce each time.
struct RawChaChaPoly {
    void once()
    {
        ++counter;
        std::memcpy(nonce.data() + 4, &counter, sizeof counter);
        benchmark::DoNotOptimize(crypto::chachaPolyOpen(key, nonce, crypto::chachaPolySeal(key, nonce, plaintext)));
    }

    QByteArray key = QByteArray(32, '\x07');
    QByteArray nonce = QByteArray(12, '\0');
    QByteArray plaintext = QByteArray(packetSize, 'p');
    std::uint32_t counter = 0;
};

void BM_FramedEncryptDecrypt(benchmark::State &state)
{
    Framed framed;
    for (auto _ : state) {
        framed.once();
    }
    state.SetBytesProcessed(state.iterations() * packetSize);
}
BENCHMARK(BM_FramedEncryptDecrypt);

void BM_RawChaChaPoly(benchmark::State &state)
{
    RawChaChaPoly raw;
    for (auto _ : state) {
        raw.once();
    }
    state.SetBytesProcessed(state.iterations() * packetSize);
}
BENCHMARK(BM_RawChaChaPoly);

// Both in turn, in short blocks, so that load on the machine hits both alike.
void BM_FramedInTurn(benchmark::State &state)
{
    Framed framed;
    RawChaChaPoly raw;
    wendl::bench::inTurn(
        state, [&] { framed.once(); }, [&] { raw.once(); }, 256);
}
BENCHMARK(BM_FramedInTurn)->Iterations(51)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::string inTurn = "BM_HandshakeInTurn/iterations:51";
    const std::string framedInTurn = "BM_FramedInTurn/iterations:51";
    if (!reporter.ran(inTurn) || !reporter.ran(framedInTurn)) {
        return 0; // a filter left one of them out
    }
    const double handshake = reporter.counter(inTurn, "ratio");
    // Throughput ratio: raw time over ours, the median of the blocks.
    const double framedOverRaw = reporter.counter(framedInTurn, "ratio");
    const double speed = framedOverRaw > 0 ? 1.0 / framedOverRaw : 0.0;
    wendl::bench::Figures figures;
    figures.atMost("Bitchat handshake vs its primitives", handshake, 1.25);
    figures.atLeast("framed encrypt and decrypt of 4 KiB vs raw ChaCha20-Poly1305", speed, 0.90);
    return figures.exitCode();
}
