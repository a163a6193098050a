// Cost of the primitives every session and mesh packet pays for.

#include "bench_app.h"

#include "crypto/crypto.h"

#include <benchmark/benchmark.h>

using namespace wendl::crypto;

namespace {

void BM_Ed25519Sign(benchmark::State &state)
{
    const Ed25519KeyPair pair = Ed25519KeyPair::generate();
    const QByteArray message(256, 'm');
    for (auto _ : state) {
        benchmark::DoNotOptimize(pair.sign(message));
    }
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State &state)
{
    const Ed25519KeyPair pair = Ed25519KeyPair::generate();
    const QByteArray message(256, 'm');
    const QByteArray publicKey = pair.publicKey();
    const QByteArray signature = pair.sign(message);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ed25519Verify(publicKey, message, signature));
    }
}
BENCHMARK(BM_Ed25519Verify);

void BM_X25519SharedSecret(benchmark::State &state)
{
    const X25519KeyPair ours = X25519KeyPair::generate();
    const QByteArray peer = X25519KeyPair::generate().publicKey();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ours.sharedSecret(peer));
    }
}
BENCHMARK(BM_X25519SharedSecret);

void BM_ChaChaPolySeal(benchmark::State &state)
{
    const QByteArray key(kChaChaKeyLength, '\x11');
    const QByteArray nonce(kChaChaNonceLength, '\x22');
    const QByteArray plaintext(state.range(0), 'p');
    for (auto _ : state) {
        benchmark::DoNotOptimize(chachaPolySeal(key, nonce, plaintext));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChaChaPolySeal)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);

void BM_Sha256(benchmark::State &state)
{
    const QByteArray data(state.range(0), 'd');
    for (auto _ : state) {
        benchmark::DoNotOptimize(sha256(data));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    return app.run();
}
