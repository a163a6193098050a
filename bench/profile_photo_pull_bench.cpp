// A full profile photo (262,144 bytes, 43 blocks in six windows) pulled between two photo
// networks over in-memory links, each control crossing as its frame, beside the SHA-256 passes
// the pull makes (each block hashed for the owner's descriptor, checked again before the owner
// sends it and by the viewer; the whole digest for the descriptor, the viewer's assembly and the
// thumbnail), in turn within each iteration. The pull may take at most 3 times the hashing.

#include "bench_app.h"

#include "service/social/profile_photo_network.h"

#include "codec/binary_codec.h"
#include "core/microtask_queue.h"
#include "crypto/crypto.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace wendl;
using wendloper::ProfilePhotoDownloadPtr;
using wendloper::ProfilePhotoLink;
using wendloper::ProfilePhotoLinkPtr;
using wendloper::ProfilePhotoNetwork;
using wendloper::ProfilePhotoPurpose;
using wendloper::ProfilePhotoSource;

constexpr double kBound = 3.0;
constexpr qsizetype kPhotoBytes = 262'144;

QByteArray photoBytes()
{
    QByteArray bytes = QByteArray::fromHex("ffd8ffc0000b08001000100101110000");
    while (bytes.size() < kPhotoBytes) {
        bytes.append(char(bytes.size() * 131 % 251));
    }
    return bytes;
}

// Two networks whose links hand each control, encoded and read back, to the other side.
struct Pair {
    ManualTimeSource time;
    std::shared_ptr<const int> scope = std::make_shared<int>(0);
    std::shared_ptr<ProfilePhotoNetwork> viewer;
    std::shared_ptr<ProfilePhotoNetwork> owner;
    ProfilePhotoLinkPtr toOwner;
    ProfilePhotoLinkPtr toViewer;
    std::shared_ptr<ProfilePhotoSource> photo =
        std::make_shared<ProfilePhotoSource>(ProfileThumbnail(photoBytes()), [] { return true; });

    static QCoro::Task<> carry(Pair *pair, bool toOwner, ProfilePhotoControl control, std::function<bool()>)
    {
        const QByteArray bytes = control.encode();
        const BinaryFrame frame = BinaryCodec::parse(bytes);
        const auto received = ProfilePhotoControl::readPayload(BinaryCodec::decodeMap(frame.payload)["payload"]);
        if (toOwner) {
            pair->owner->receive(pair->toViewer, *received);
        } else {
            pair->viewer->receive(pair->toOwner, *received);
        }
        co_return;
    }

    Pair()
    {
        ProfilePhotoNetwork::Sources sources;
        sources.consentedContact = [this](const ProfilePhotoLink &) { return photo; };
        viewer = std::make_shared<ProfilePhotoNetwork>([this] { return time.now(); }, time, ProfilePhotoNetwork::Sources{});
        owner = std::make_shared<ProfilePhotoNetwork>([this] { return time.now(); }, time, sources);
        const auto link = [this](const char *peer, bool towardsOwner) {
            return std::make_shared<ProfilePhotoLink>(
                QString::fromLatin1(peer), scope, ProfilePhotoPurpose::consentedContact, nullptr, [] { return true; },
                [this, towardsOwner](ProfilePhotoControl control, std::function<bool()> valid) {
                    return carry(this, towardsOwner, std::move(control), std::move(valid));
                });
        };
        toOwner = link("owner", true);
        toViewer = link("viewer", false);
    }
};

// One pull; false when the photo did not arrive whole.
bool pull(Pair &pair)
{
    const ProfilePhotoDownloadPtr download = pair.viewer->open(pair.toOwner, [] { return true; });
    const Future<std::optional<ProfileThumbnail>> result = share(download->request([] { return true; }));
    while (!result.isReady()) {
        MicrotaskQueue::drain();
    }
    const bool whole = !result.hasError() && result.result() && result.result()->bytes().size() == kPhotoBytes;
    download->close();
    return whole;
}

void hashes(const QByteArray &bytes)
{
    for (int pass = 0; pass < 3; ++pass) { // descriptor, owner's block test, viewer's check
        for (qsizetype offset = 0; offset < bytes.size(); offset += 6144) {
            benchmark::DoNotOptimize(crypto::sha256(bytes.mid(offset, 6144)));
        }
    }
    for (int pass = 0; pass < 3; ++pass) { // owner's digest, viewer's assembly and thumbnail
        benchmark::DoNotOptimize(crypto::sha256(bytes));
    }
}

// The pull and its hashing in turn within each iteration, so that load on the machine falls on
// both alike; the "ratio" counter is the median of the first's time over the second's.
void BM_PhotoPullAgainstHashesInTurn(benchmark::State &state)
{
    Pair pair;
    const QByteArray bytes = photoBytes();
    bool whole = true;
    bench::inTurnTimed(
        state,
        [&] {
            const auto start = std::chrono::steady_clock::now();
            whole = pull(pair) && whole;
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // A fresh query id each time; the recent-query table and the admission window move on.
            pair.time.advance(std::chrono::seconds(21));
            return seconds;
        },
        [&] { return bench::timed([&] { hashes(bytes); }, 1); });
    if (!whole) {
        state.SkipWithError("the photo did not arrive");
    }
}
BENCHMARK(BM_PhotoPullAgainstHashesInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::string inTurn = "BM_PhotoPullAgainstHashesInTurn/iterations:20/real_time";
    if (!reporter.ran(inTurn)) {
        return 0; // a filter left it out
    }
    wendl::bench::Figures figures;
    figures.atMost("profile photo pull vs its SHA-256 passes", reporter.counter(inTurn, "ratio"), kBound);
    return figures.exitCode();
}
