// 10,000 group media block parcels sealed, parsed, authenticated and opened, beside the work each
// must do, the two timed in turn: the ephemeral X25519 key and agreement, HKDF, ChaCha20-Poly1305 both
// ways, the Ed25519 signature and its check, SHA-256 of the body and the canonical CBOR encodings
// and decodings of the context, body, signed input and parcel. Fails when ours reaches fewer than
// 0.8 times the primitives' rate (more than 1.25 times their time).

#include "bench_app.h"

#include "codec/canonical_cbor.h"
#include "core/bytes.h"
#include "core/labels.h"
#include "crypto/crypto.h"
#include "groups/group_attachment.h"
#include "groups/group_media_parcel.h"
#include "identity/mesh_identity.h"

#include <QCborArray>
#include <QCborMap>
#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>

using namespace wendl;

namespace {

constexpr int kBlocks = 10000;
constexpr double kBound = 1.25;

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

struct Member {
    std::shared_ptr<const MeshIdentity> identity;
    PeerProfile profile;
};

Member member(const QString &id)
{
    Member m;
    m.identity = now(MeshIdentity::create());
    m.profile.id = id;
    m.profile.name = id;
    m.profile.identity = m.identity->publicKeys();
    return m;
}

struct Site {
    Member author = member(QStringLiteral("author"));
    Member recipient = member(QStringLiteral("recipient"));
    QString reference = MeshIdentity::publicId(author.identity->publicKeys()) + QStringLiteral(":file");
    QString route = QString(64, u'a');
    QByteArray block;

    Site()
    {
        QByteArray data(GroupAttachmentBlock::blockSize, '\0');
        crypto::fillRandom(reinterpret_cast<std::uint8_t *>(data.data()), std::size_t(data.size()));
        block = GroupAttachmentBlock::make(data, QString(64, u'c'), 6144, reference, 1 << 20).encode();
    }
};

Site &site()
{
    static Site instance;
    return instance;
}

// One block sealed, parsed and opened, as the transfer does.
void parcelOnce(Site &s)
{
    const std::function<bool()> current = [] { return true; };
    const GroupMediaParcel sealed = now(GroupMediaParcel::seal(
        std::nullopt, s.author.profile, 1, QStringLiteral("crew"), s.author.identity, QStringLiteral("block"),
        s.block, s.reference, s.route, 1, s.recipient.profile));
    const GroupMediaParcel parcel = GroupMediaParcel::parse(sealed.bytes());
    // Opening authenticates the parcel against its sender first.
    benchmark::DoNotOptimize(now(parcel.open(s.author.profile, current, s.recipient.identity, s.recipient.profile)));
}

// The same work from the primitives: the agreement, derivation and cipher each way, the canonical
// encodings, the signature and its check.
class Primitives {
public:
    explicit Primitives(Site &s)
        : site_(s)
    {
    }

    void run()
    {
        // Sealing: the context, the agreement, key and cipher, the body, its signed input and the parcel.
        const QCborArray contextArray{1, QStringLiteral("crew"), 1, site_.author.profile.id, site_.recipient.profile.id,
                                      site_.reference, QStringLiteral("block"), QCborValue(nullptr)};
        const QByteArray context = base64Encode(CanonicalCbor::encode(QCborValue(contextArray))).toUtf8();
        const auto ephemeral = crypto::X25519KeyPair::generate();
        const auto shared = ephemeral.sharedSecret(theirs);
        const auto key = crypto::hkdfSha256(shared->view(), context, sealInfo, 32);
        const QByteArray nonce = crypto::randomBytes(12);
        const QByteArray sealedData = nonce + crypto::chachaPolySeal(key.view(), nonce, site_.block, context);
        QCborMap map;
        map.insert(0, 1);
        map.insert(1, QStringLiteral("crew"));
        map.insert(2, 1);
        map.insert(3, site_.author.profile.id);
        map.insert(4, site_.recipient.profile.id);
        map.insert(5, site_.reference);
        map.insert(6, QStringLiteral("block"));
        map.insert(8, ephemeral.publicKey());
        map.insert(9, sealedData);
        map.insert(10, QByteArray(32, 'a'));
        map.insert(11, 1);
        const QByteArray body = CanonicalCbor::encode(QCborValue(map));
        const QByteArray input = CanonicalCbor::encode(QCborValue(QCborArray{frameLabel, body}));
        const QByteArray signature = signing.sign(input);
        const QByteArray bytes = CanonicalCbor::encode(QCborValue(QCborArray{body, signature}));
        // Parsing, the id, the check and the opening.
        const QCborArray outer = CanonicalCbor::decode(bytes).toArray();
        const QCborMap readBody = CanonicalCbor::decode(outer.at(0).toByteArray()).toMap();
        benchmark::DoNotOptimize(crypto::sha256(outer.at(0).toByteArray()));
        const QByteArray checked = CanonicalCbor::encode(QCborValue(QCborArray{frameLabel, outer.at(0).toByteArray()}));
        if (!crypto::ed25519Verify(signingPublic, checked, outer.at(1).toByteArray())) {
            std::abort();
        }
        const QByteArray readData = readBody.value(9).toByteArray();
        const auto openShared =
            site_.recipient.identity->recipientKeyPair().sharedSecret(readBody.value(8).toByteArray());
        const auto openKey = crypto::hkdfSha256(openShared->view(), context, sealInfo, 32);
        benchmark::DoNotOptimize(crypto::chachaPolyOpen(openKey.view(), QByteArrayView(readData).first(12),
                                                        QByteArrayView(readData).sliced(12), context));
    }

private:
    Site &site_;
    const crypto::Ed25519KeyPair signing = crypto::Ed25519KeyPair::generate();
    const QByteArray signingPublic = signing.publicKey();
    const QByteArray theirs = site_.recipient.identity->recipientPublicKey();
    const QByteArrayView sealInfo{labels::groupMedia.data(), qsizetype(labels::groupMedia.size())};
    const QString frameLabel =
        QString::fromLatin1(labels::groupMediaFrame.data(), qsizetype(labels::groupMediaFrame.size()));
};

void BM_BlockParcels(benchmark::State &state)
{
    Site &s = site();
    for (auto _ : state) {
        parcelOnce(s);
    }
}
BENCHMARK(BM_BlockParcels)->Iterations(kBlocks)->Unit(benchmark::kMicrosecond);

void BM_BlockParcelPrimitives(benchmark::State &state)
{
    Primitives primitives(site());
    for (auto _ : state) {
        primitives.run();
    }
}
BENCHMARK(BM_BlockParcelPrimitives)->Iterations(kBlocks)->Unit(benchmark::kMicrosecond);

// The two in turn, 200 blocks of each per iteration: the figure is the median's.
void BM_BlockParcelsInTurn(benchmark::State &state)
{
    Site &s = site();
    Primitives primitives(s);
    wendl::bench::inTurn(
        state, [&] { parcelOnce(s); }, [&] { primitives.run(); }, 200);
}
BENCHMARK(BM_BlockParcelsInTurn)->Iterations(51)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const char *inTurn = "BM_BlockParcelsInTurn/iterations:51";
    if (!reporter.ran(inTurn)) {
        return 0; // a filter left it out
    }
    wendl::bench::Figures figures;
    figures.atMost("block parcels sealed, parsed and opened vs their primitives", reporter.counter(inTurn, "ratio"),
                   kBound);
    return figures.exitCode();
}
