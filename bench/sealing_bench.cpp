// Cost of sealing, opening and envelope signing through the public calls, each beside the
// primitives it must perform, measured in the same run. The closing lines print our overhead as
// the ratio of the two.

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

void BM_SealBytes(benchmark::State &state)
{
    const Json keys = recipient().publicKeys();
    const QByteArray data = plaintext(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(now(SealedPayload::sealBytes(keys, data, context)));
    }
}
BENCHMARK(BM_SealBytes)->Arg(1 << 10)->Arg(16 << 10);

// Ephemeral key generation, agreement, HKDF, a random nonce and the AEAD of the same size.
void BM_SealPrimitives(benchmark::State &state)
{
    const QByteArray theirs = recipient().recipientPublicKey();
    const QByteArray data = plaintext(state.range(0));
    const QByteArray salt = context.toUtf8();
    const QByteArrayView info(labels::privateSealed.data(), qsizetype(labels::privateSealed.size()));
    for (auto _ : state) {
        const auto ephemeral = crypto::X25519KeyPair::generate();
        const auto shared = ephemeral.sharedSecret(theirs);
        const auto key = crypto::hkdfSha256(shared->view(), salt, info, 32);
        const QByteArray nonce = crypto::randomBytes(12);
        benchmark::DoNotOptimize(crypto::chachaPolySeal(key.view(), nonce, data, salt));
        benchmark::DoNotOptimize(ephemeral.publicKey());
    }
}
BENCHMARK(BM_SealPrimitives)->Arg(1 << 10)->Arg(16 << 10);

void BM_OpenBytes(benchmark::State &state)
{
    const Json sealed =
        now(SealedPayload::sealBytes(recipient().publicKeys(), plaintext(state.range(0)), context));
    for (auto _ : state) {
        benchmark::DoNotOptimize(now(SealedPayload::openBytes(recipient(), sealed, context)));
    }
}
BENCHMARK(BM_OpenBytes)->Arg(1 << 10)->Arg(16 << 10);

// Agreement, HKDF and the AEAD open of the same size.
void BM_OpenPrimitives(benchmark::State &state)
{
    const auto ephemeral = crypto::X25519KeyPair::generate();
    const QByteArray theirs = ephemeral.publicKey();
    const QByteArray salt = context.toUtf8();
    const QByteArrayView info(labels::privateSealed.data(), qsizetype(labels::privateSealed.size()));
    const QByteArray nonce = crypto::randomBytes(12);
    const auto sealKey =
        crypto::hkdfSha256(ephemeral.sharedSecret(recipient().recipientPublicKey())->view(), salt,
                           info, 32);
    const QByteArray sealed = crypto::chachaPolySeal(sealKey.view(), nonce,
                                                     plaintext(state.range(0)), salt);
    for (auto _ : state) {
        const auto shared = recipient().recipientKeyPair().sharedSecret(theirs);
        const auto key = crypto::hkdfSha256(shared->view(), salt, info, 32);
        benchmark::DoNotOptimize(crypto::chachaPolyOpen(key.view(), nonce, sealed, salt));
    }
}
BENCHMARK(BM_OpenPrimitives)->Arg(1 << 10)->Arg(16 << 10);

const QString envelopeBody = QStringLiteral(
    R"({"type":"post","id":"5f2b6c1d9e8a7b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4",)"
    R"("text":"Anyone near the station with a spare charger?","lifetimeMs":3600000,)"
    R"("nonce":"AAECAwQFBgcICQoLDA0ODw=="})");

void BM_EnvelopeSignVerify(benchmark::State &state)
{
    MeshIdentity &author = recipient();
    const Json keys = author.publicKeys();
    for (auto _ : state) {
        const Json envelope = now(MeshWire::sign(envelopeBody, author));
        benchmark::DoNotOptimize(now(MeshWire::verify(envelope, keys)));
    }
}
BENCHMARK(BM_EnvelopeSignVerify);

// Ed25519 sign and verify of the same signed input.
void BM_EnvelopeSignVerifyPrimitives(benchmark::State &state)
{
    const auto pair = crypto::Ed25519KeyPair::fromSeed(recipient().signingPublicKey());
    const QByteArray publicKey = pair.publicKey();
    const Json envelope = now(MeshWire::sign(envelopeBody, recipient()));
    const QByteArray input =
        QByteArray(labels::meshEnvelope.data(), qsizetype(labels::meshEnvelope.size())) +
        QByteArray::fromBase64(QByteArray::fromStdString(envelope["_canonicalBody"].get<std::string>()));
    for (auto _ : state) {
        const QByteArray signature = pair.sign(input);
        benchmark::DoNotOptimize(crypto::ed25519Verify(publicKey, input, signature));
    }
}
BENCHMARK(BM_EnvelopeSignVerifyPrimitives);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    wendl::bench::Figures figures;
    wendl::bench::printCostOverPrimitives(reporter,
                                          {
                                              {"BM_SealBytes/1024", "BM_SealPrimitives/1024", 1.2},
                                              {"BM_SealBytes/16384", "BM_SealPrimitives/16384", 1.2},
                                              {"BM_OpenBytes/1024", "BM_OpenPrimitives/1024", 1.2},
                                              {"BM_OpenBytes/16384", "BM_OpenPrimitives/16384", 1.2},
                                              {"BM_EnvelopeSignVerify", "BM_EnvelopeSignVerifyPrimitives", 1.2},
                                          },
                                          figures);
    return figures.exitCode();
}
