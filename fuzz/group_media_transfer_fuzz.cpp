// Group media parcels handed to the receiving side of the group media transfer. Four members of
// one group (the owner and p1 to p3, every pair linked) each run a transfer over the group
// fixture's engines, with journals and files in memory, on one manual clock; the owner and p2
// have each posted a file. An input describes one parcel: its first six bytes pick the receiver
// and the neighbour it comes from, the sender and target, the kind (one of the six, or an unknown
// one), flags and the route revision; the rest is its payload. The parcel is sealed and signed
// with the sender's real keys, so it authenticates and meets the transfer's own checks. Flags:
// bit 0 a fast link, bit 1 the route of one of the receiver's jobs (else a route from the input),
// bit 2 an acknowledged id of one of its jobs, bit 3 the parcel handed over twice, bit 4 the payload wrapped as
// [1, payload] in CBOR, bit 5 the other file, bit 6 a flush afterwards, bit 7 the parcels the
// transfers sent meanwhile delivered. Each input moves the clock by one second. Only the system's
// own errors may come out, and the transfers' bounds must hold.

#include "fuzz_application.h"
#include "support/group_media_world.h"

#include "codec/canonical_cbor.h"

#include <QCborArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct Site {
    wendl::test::GroupMediaWorld world{3, false};
    QString files[2];

    Site()
    {
        files[0] = world.post(0, wendl::test::patternBytes(20000, 1));
        files[1] = world.post(2, wendl::test::patternBytes(300000, 2));
        world.settle(8);
    }
};

const QString kinds[] = {QStringLiteral("query"),    QStringLiteral("block"), QStringLiteral("inventory"),
                         QStringLiteral("complete"), QStringLiteral("ack"),   QStringLiteral("stop"),
                         QStringLiteral("other")};

// The id or route of one of the receiver's jobs, chosen by `pick`.
const wendl::GroupMediaWork *jobAt(wendl::GroupMediaTransfer &transfer, std::uint8_t pick)
{
    const auto &jobs = transfer.jobs();
    if (jobs.empty()) {
        return nullptr;
    }
    auto it = jobs.begin();
    std::advance(it, pick % jobs.size());
    return &it->second;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("group_media_transfer_fuzz");
    wendl::test::GroupMediaWorld &w = site.world;
    if (size < 6) {
        return 0;
    }
    const int count = int(w.nodes.size());
    const int receiver = data[0] % count;
    int from = (data[0] >> 4) % count;
    if (from == receiver) {
        from = (from + 1) % count;
    }
    const int sender = data[1] % count;
    const int target = data[2] % count;
    const QString &kind = kinds[data[3] % 7];
    const std::uint8_t flags = data[4];
    const std::int64_t revision = data[5];
    QByteArray payload(reinterpret_cast<const char *>(data + 6), qsizetype(size - 6));
    if (flags & 16) {
        payload = wendl::CanonicalCbor::encode(QCborArray{1, payload});
    }
    w.advance(1000);

    wendl::GroupMediaTransfer &transfer = w.node(receiver);
    const wendl::GroupMediaWork *chosen = jobAt(transfer, data[3] >> 3);
    QString route = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(data + 1), 5).toHex());
    route = route.leftJustified(64, u'0');
    if ((flags & 2) && chosen && chosen->packet.header().route()) {
        route = *chosen->packet.header().route();
    }
    std::optional<QString> acknowledged;
    if ((flags & 4) && chosen) {
        acknowledged = chosen->id();
    }
    const wendl::test::GroupEngineHarness &author = w.harness(sender);
    const std::int64_t epoch = author.engine->groups().at(w.group)->epoch();
    std::optional<wendl::GroupMediaParcel> parcel;
    try {
        parcel = wendl::test::run(wendl::GroupMediaParcel::seal(
            acknowledged, author.local.profile, epoch, w.group, author.local.identity, kind, payload,
            site.files[(flags >> 5) & 1], route, revision, w.profile(target)));
    } catch (const wendl::WendlError &) {
        return 0;
    }

    if (wendl::test::GroupMediaWorld::Link *link = w.linkState(receiver, from)) {
        link->fast = (flags & 1) != 0;
    }
    for (int times = (flags & 8) ? 2 : 1; times > 0; --times) {
        try {
            wendl::test::run(transfer.receive(w.link(receiver, from), parcel->bytes()));
        } catch (const wendl::WendlError &) {
        }
    }
    if (flags & 64) {
        w.flushAll();
    }
    if (flags & 128) {
        w.deliver();
    } else if (w.outbox.size() > 256) {
        w.dropOutbox();
    }
    w.carried.clear();
    w.errors.clear();
    for (const auto &node : w.nodes) {
        node->warnings.clear();
        int queued = 0;
        int blocks = 0;
        for (const auto &[id, job] : node->transfer->jobs()) {
            queued += job.queued() ? 1 : 0;
            blocks += job.queued() && job.packet.header().kind() == u"block" ? 1 : 0;
        }
        if (queued > wendl::GroupMediaTransfer::maxQueued || blocks > wendl::GroupMediaTransfer::maxQueuedBlocks) {
            std::abort();
        }
    }
    return 0;
}
