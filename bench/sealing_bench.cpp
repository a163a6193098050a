// Cost of sealing, opening and envelope signing through the public calls, each beside the
// primitives it must perform, measured in the same run. The table shows each on its own; the
// figures come from the two measured in turn within every iteration (the median of the
// iterations' ratios), so that load on the machine falls on both alike.

#include "bench_app.h"

#include "core/labels.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"
#include "sealing/sealed_payload.h"

#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

using namespace wendl;

namespace {

// These calls never suspend, so the value is there once the driving coroutine returns.
template<typename T>
T now(QCoro::Task<T> task)
{
    std::optional<T> out;
    [](QCoro::Task<T> task, std::optional<T> *out) -> QCoro::Task<> {
        out->emplace(co_await std::move(task));
    }(std::move(task), &out);
    return std::move(*out);
}

const QString context = QStringLiteral("wendl/bench-context");

MeshIdentity &recipient()
{
    static std::unique_ptr<MeshIdentity> identity = now(MeshIdentity::create());
    return *identity;
}

QByteArray plaintext(qsizetype size)
{
    QByteArray bytes(size, '\0');
    crypto::fillRandom(reinterpret_cast<std::uint8_t *>(bytes.data()), std::size_t(bytes.size()));
    return bytes;
}

// Each operation below is made once with its inputs and then run once per call.

// Sealing `size` bytes through the public call.
auto sealBytes(qsizetype size)
{
    return [keys = recipient().publicKeys(), data = plaintext(size)] {
        benchmark::DoNotOptimize(now(SealedPayload::sealBytes(keys, data, context)));
    };
}

// Ephemeral key generation, agreement, HKDF, a random nonce and the AEAD of the same size.
auto sealPrimitives(qsizetype size)
{
    return [theirs = recipient().recipientPublicKey(), data = plaintext(size), salt = context.toUtf8()] {
        const QByteArrayView info(labels::privateSealed.data(), qsizetype(labels::privateSealed.size()));
        const auto ephemeral = crypto::X25519KeyPair::generate();
        const auto shared = ephemeral.sharedSecret(theirs);
        const auto key = crypto::hkdfSha256(shared->view(), salt, info, 32);
        const QByteArray nonce = crypto::randomBytes(12);
        benchmark::DoNotOptimize(crypto::chachaPolySeal(key.view(), nonce, data, salt));
        benchmark::DoNotOptimize(ephemeral.publicKey());
    };
}

// Opening a sealed payload of `size` bytes through the public call.
auto openBytes(qsizetype size)
{
    return [sealed = now(SealedPayload::sealBytes(recipient().publicKeys(), plaintext(size), context))] {
        benchmark::DoNotOptimize(now(SealedPayload::openBytes(recipient(), sealed, context)));
    };
}

// Agreement, HKDF and the AEAD open of the same size.
auto openPrimitives(qsizetype size)
{
    const auto ephemeral = crypto::X25519KeyPair::generate();
    const QByteArray salt = context.toUtf8();
    const QByteArrayView info(labels::privateSealed.data(), qsizetype(labels::privateSealed.size()));
    const QByteArray nonce = crypto::randomBytes(12);
    const auto sealKey =
        crypto::hkdfSha256(ephemeral.sharedSecret(recipient().recipientPublicKey())->view(), salt, info, 32);
    QByteArray sealed = crypto::chachaPolySeal(sealKey.view(), nonce, plaintext(size), salt);
    return [theirs = ephemeral.publicKey(), salt, info, nonce, sealed = std::move(sealed)] {
        const auto shared = recipient().recipientKeyPair().sharedSecret(theirs);
        const auto key = crypto::hkdfSha256(shared->view(), salt, info, 32);
        benchmark::DoNotOptimize(crypto::chachaPolyOpen(key.view(), nonce, sealed, salt));
    };
}

template<typename Operation>
void runEach(benchmark::State &state, Operation operation)
{
    for (auto _ : state) {
        operation();
    }
}

void BM_SealBytes(benchmark::State &state) { runEach(state, sealBytes(state.range(0))); }
BENCHMARK(BM_SealBytes)->Arg(1 << 10)->Arg(16 << 10);

void BM_SealPrimitives(benchmark::State &state) { runEach(state, sealPrimitives(state.range(0))); }
BENCHMARK(BM_SealPrimitives)->Arg(1 << 10)->Arg(16 << 10);

void BM_OpenBytes(benchmark::State &state) { runEach(state, openBytes(state.range(0))); }
BENCHMARK(BM_OpenBytes)->Arg(1 << 10)->Arg(16 << 10);

void BM_OpenPrimitives(benchmark::State &state) { runEach(state, openPrimitives(state.range(0))); }
BENCHMARK(BM_OpenPrimitives)->Arg(1 << 10)->Arg(16 << 10);

const QString envelopeBody = QStringLiteral(
    R"({"type":"post","id":"5f2b6c1d9e8a7b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4",)"
    R"("text":"Anyone near the station with a spare charger?","lifetimeMs":3600000,)"
    R"("nonce":"AAECAwQFBgcICQoLDA0ODw=="})");

auto envelopeSignVerify()
{
    return [keys = recipient().publicKeys()] {
        const Json envelope = now(MeshWire::sign(envelopeBody, recipient()));
        benchmark::DoNotOptimize(now(MeshWire::verify(envelope, keys)));
    };
}

// Ed25519 sign and verify of the same signed input.
auto envelopeSignVerifyPrimitives()
{
    auto pair = std::make_shared<crypto::Ed25519KeyPair>(
        crypto::Ed25519KeyPair::fromSeed(recipient().signingPublicKey()));
    const Json envelope = now(MeshWire::sign(envelopeBody, recipient()));
    QByteArray input =
        QByteArray(labels::meshEnvelope.data(), qsizetype(labels::meshEnvelope.size())) +
        QByteArray::fromBase64(QByteArray::fromStdString(envelope["_canonicalBody"].get<std::string>()));
    return [pair, publicKey = pair->publicKey(), input = std::move(input)] {
        const QByteArray signature = pair->sign(input);
        benchmark::DoNotOptimize(crypto::ed25519Verify(publicKey, input, signature));
    };
}

void BM_EnvelopeSignVerify(benchmark::State &state) { runEach(state, envelopeSignVerify()); }
BENCHMARK(BM_EnvelopeSignVerify);

void BM_EnvelopeSignVerifyPrimitives(benchmark::State &state) { runEach(state, envelopeSignVerifyPrimitives()); }
BENCHMARK(BM_EnvelopeSignVerifyPrimitives);

// The figures: each public call and its primitives in turn within every iteration.
constexpr int kRounds = 20;

void ratioSeal(benchmark::State &state)
{
    wendl::bench::inTurn(state, sealBytes(state.range(0)), sealPrimitives(state.range(0)), kRounds);
}
BENCHMARK(ratioSeal)->Arg(1 << 10)->Arg(16 << 10)->Iterations(100)->Unit(benchmark::kMillisecond);

void ratioOpen(benchmark::State &state)
{
    wendl::bench::inTurn(state, openBytes(state.range(0)), openPrimitives(state.range(0)), kRounds);
}
BENCHMARK(ratioOpen)->Arg(1 << 10)->Arg(16 << 10)->Iterations(100)->Unit(benchmark::kMillisecond);

void ratioEnvelopeSignVerify(benchmark::State &state)
{
    wendl::bench::inTurn(state, envelopeSignVerify(), envelopeSignVerifyPrimitives(), kRounds);
}
BENCHMARK(ratioEnvelopeSignVerify)->Iterations(100)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::pair<const char *, const char *> pairs[] = {
        {"ratioSeal/1024/iterations:100", "seal 1 KiB"},
        {"ratioSeal/16384/iterations:100", "seal 16 KiB"},
        {"ratioOpen/1024/iterations:100", "open 1 KiB"},
        {"ratioOpen/16384/iterations:100", "open 16 KiB"},
        {"ratioEnvelopeSignVerify/iterations:100", "envelope sign + verify"},
    };
    wendl::bench::Figures figures;
    for (const auto &[run, what] : pairs) {
        if (reporter.ran(run)) {
            figures.atMost(std::string(what) + " vs its primitives", reporter.counter(run, "ratio"), 1.2);
        }
    }
    return figures.exitCode();
}
