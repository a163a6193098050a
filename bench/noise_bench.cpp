// Cost of a complete Noise XX handshake (both sides) and of transport encryption, each beside the
// primitives it must perform, measured in the same run, each pair in turn. The closing lines print
// the ratios.

#include "bench_app.h"
#include "support/handshake_primitives.h"

#include "crypto/crypto.h"
#include "session/noise_xx.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

using namespace wendl;

namespace {

std::shared_ptr<const crypto::X25519KeyPair> staticKey()
{
    return std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::generate());
}

const QByteArray prologue = "wendl/bench";

using StaticKey = std::shared_ptr<const crypto::X25519KeyPair>;

// Both sides, fresh ephemerals, empty payloads, ending with the transport ciphers.
void handshakeOnce(const StaticKey &initiatorStatic, const StaticKey &responderStatic)
{
    auto initiator = NoiseXX::createNow(std::nullopt, true, prologue, initiatorStatic);
    auto responder = NoiseXX::createNow(std::nullopt, false, prologue, responderStatic);
    responder->readMessageNow(initiator->writeMessageNow());
    initiator->readMessageNow(responder->writeMessageNow());
    responder->readMessageNow(initiator->writeMessageNow());
    benchmark::DoNotOptimize(initiator->handshakeHash());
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

// The largest transport packet: 65,519 bytes of plaintext, 65,535 bytes on the wire (64 KiB).
constexpr qsizetype packetSize = NoiseCipher::maxPlaintext;

void BM_TransportEncrypt(benchmark::State &state)
{
    NoiseCipher cipher(QByteArray(32, '\x07'));
    const QByteArray plaintext(packetSize, 'p');
    for (auto _ : state) {
        benchmark::DoNotOptimize(cipher.encryptNow(plaintext));
    }
    state.SetBytesProcessed(state.iterations() * packetSize);
}
BENCHMARK(BM_TransportEncrypt);

void BM_RawChaChaPoly(benchmark::State &state)
{
    const QByteArray key(32, '\x07');
    const QByteArray nonce(12, '\0');
    const QByteArray plaintext(packetSize, 'p');
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto::chachaPolySeal(key, nonce, plaintext));
    }
    state.SetBytesProcessed(state.iterations() * packetSize);
}
BENCHMARK(BM_RawChaChaPoly);

// The two encryptions in turn in the same way.
void BM_TransportInTurn(benchmark::State &state)
{
    NoiseCipher cipher(QByteArray(32, '\x07'));
    const QByteArray key(32, '\x07');
    const QByteArray nonce(12, '\0');
    const QByteArray plaintext(packetSize, 'p');
    wendl::bench::inTurn(
        state, [&] { benchmark::DoNotOptimize(cipher.encryptNow(plaintext)); },
        [&] { benchmark::DoNotOptimize(crypto::chachaPolySeal(key, nonce, plaintext)); }, 20);
}
BENCHMARK(BM_TransportInTurn)->Iterations(51)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::string handshakeInTurn = "BM_HandshakeInTurn/iterations:51";
    const std::string transportInTurn = "BM_TransportInTurn/iterations:51";
    if (!reporter.ran(handshakeInTurn) || !reporter.ran(transportInTurn)) {
        return 0; // a filter left one of them out
    }
    const double handshake = reporter.counter(handshakeInTurn, "ratio");
    // Throughput ratio: raw time over ours.
    const double oursOverRaw = reporter.counter(transportInTurn, "ratio");
    const double speed = oursOverRaw > 0 ? 1.0 / oursOverRaw : 0.0;
    wendl::bench::Figures figures;
    figures.atMost("handshake vs its primitives", handshake, 1.25);
    figures.atLeast("transport encryption speed vs raw ChaCha20-Poly1305", speed, 0.90);
    return figures.exitCode();
}
