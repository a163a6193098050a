// Cost of a complete Noise XX handshake (both sides) and of transport encryption, each beside the
// primitives it must perform, measured in the same run. The closing lines print the ratios.

#include "bench_app.h"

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

// Both sides, fresh ephemerals, empty payloads, ending with the transport ciphers.
void BM_Handshake(benchmark::State &state)
{
    const auto initiatorStatic = staticKey();
    const auto responderStatic = staticKey();
    for (auto _ : state) {
        auto initiator = NoiseXX::createNow(std::nullopt, true, prologue, initiatorStatic);
        auto responder = NoiseXX::createNow(std::nullopt, false, prologue, responderStatic);
        responder->readMessageNow(initiator->writeMessageNow());
        initiator->readMessageNow(responder->writeMessageNow());
        responder->readMessageNow(initiator->writeMessageNow());
        benchmark::DoNotOptimize(initiator->handshakeHash());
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

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const double handshake = reporter.ratio("BM_Handshake", "BM_HandshakePrimitives");
    // Throughput ratio: raw time over ours.
    const double speed = reporter.ratio("BM_RawChaChaPoly", "BM_TransportEncrypt");
    if (!reporter.ran("BM_Handshake") || !reporter.ran("BM_HandshakePrimitives") ||
        !reporter.ran("BM_RawChaChaPoly") || !reporter.ran("BM_TransportEncrypt")) {
        return 0; // a filter left one of them out
    }
    wendl::bench::Figures figures;
    figures.atMost("handshake vs its primitives", handshake, 1.25);
    figures.atLeast("transport encryption speed vs raw ChaCha20-Poly1305", speed, 0.90);
    return figures.exitCode();
}
