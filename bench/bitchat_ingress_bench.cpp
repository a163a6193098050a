// Cost of 100,000 received frames of 512 bytes taken in by a Bitchat discovery generation (`receive`
// with its checks, one decode and the captures, then the drain's dispatch into a public room)
// beside `BitchatFrame::tryDecode` of the same bytes alone, the two timed in turn in every iteration.
// The closing line prints the median of the iterations' ratios.
//
// The radio host and the room here cost what real ones would: the host answers ownership from a
// hash of the links it holds, the room checks its attachment and appends the frame to a reserved
// list. Like the runtime's, the scope and the room hand out change counts that their changes move,
// with the span of the clock their guards read: the read guard compares today's date, so the
// generation reads the wall clock, as the runtime's cheap read, for every frame. The persona has
// sent nothing privately, so no keep-until deadline bounds it. The links keep their counts. The data events are made before
// the clock runs, so the timed loop holds the generation's own work alone.

#include "bench_app.h"

#include "transport/bitchat/discovery_generation.h"
#include "transport/bitchat/discovery_generation_stand_ins.h"

#include "bitchat/bitchat_frame.h"
#include "core/async.h"
#include "core/microtask_queue.h"
#include "core/time_source.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <unordered_set>
#include <vector>

using namespace wendl;
using namespace wendloper;

namespace {

constexpr int frames = 100'000;
constexpr int distinct = 256;

void settle()
{
    for (int round = 0; round < 10000; ++round) {
        QCoreApplication::sendPostedEvents();
        if (MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

std::shared_ptr<BitchatPersona> persona()
{
    auto made = BitchatPersona::create([] { return true; });
    Future<void> prepared = made->prepare();
    settle();
    if (!prepared.isReady() || prepared.hasError()) {
        std::abort();
    }
    return made;
}

// The radio under the links: opens at once, holds its links in a hash and writes nothing.
struct BenchAir final : BitchatGenerationAir, BleBitchatHost, std::enable_shared_from_this<BenchAir> {
    std::unordered_set<const BleBitchatLink *> owned;
    std::uint64_t ownership = 1;
    std::shared_ptr<BitchatSendQueue> queue;

    bool hasPendingWendlWrites() const override { return false; }
    int addWritePriorityListener(std::function<void()>) override { return 0; }
    void removeWritePriorityListener(int) override {}
    std::shared_ptr<BitchatWriteScope> _openBitchatWriter(const QString &, BleRole) override
    {
        if (!queue || queue->isClosed()) {
            queue = std::make_shared<BitchatSendQueue>(weak_from_this(), [](BitchatSendQueue &) {});
        }
        return queue->open();
    }
    bool _ownsBitchatLink(const BleBitchatLink &link) const override { return owned.count(&link) != 0; }
    void _forgetBitchatLink(const BleBitchatLink &link) override
    {
        owned.erase(&link);
        ++ownership;
    }
    const std::uint64_t *_bitchatOwnershipEpoch() const override { return &ownership; }

    BitchatLinkPtr reserveLink(std::function<bool()> guard, QString device, BleRole role) override
    {
        auto link = std::make_shared<BleBitchatLink>(
            weak_from_this(), std::move(device), role, std::move(guard), []() -> QCoro::Task<> { co_return; },
            []() -> QCoro::Task<> { co_return; });
        owned.insert(link.get());
        ++ownership;
        link->_start();
        return link;
    }
    QCoro::Task<int> packetLength(QString, BleRole) override { co_return 185; }
    QCoro::Task<> send(QString, BleRole, QByteArray) override { co_return; }
};

// The wall clock as the age gate reads it cheaply over the system clock: coarse, at most two
// ticks behind.
Timestamp coarseWallNow()
{
    timespec at{};
    clock_gettime(CLOCK_REALTIME_COARSE, &at);
    return Timestamp::fromMicros(std::int64_t(at.tv_sec) * 1'000'000 + at.tv_nsec / 1000);
}

Micros coarseWallLag()
{
    timespec resolution{};
    clock_getres(CLOCK_REALTIME_COARSE, &resolution);
    return 2 * std::max(Micros(1000), Micros(resolution.tv_nsec / 1000));
}

// The span of today's date on those reads, as a read guard that compares it would bound its
// answers.
BitchatAnswerSpan todaySpan(const TimeSource &wall)
{
    const QDate day = QDateTime::fromMSecsSinceEpoch(wall.now().millis()).date();
    BitchatAnswerSpan span;
    span.wallFrom = Timestamp::fromMillis(day.startOfDay().toMSecsSinceEpoch());
    span.wallUntil =
        Timestamp::fromMillis(day.addDays(1).startOfDay().toMSecsSinceEpoch()).plusMicros(-coarseWallLag().count());
    return span;
}

// A public room of one attachment that keeps what it receives in a reserved list.
struct BenchRoom final : BitchatGenerationRoom {
    struct Radio final : BitchatGenerationRadio {
        BitchatGuard valid;
        bool retired = false;
    };
    std::shared_ptr<Radio> active;
    std::vector<BitchatFrame> received;
    std::shared_ptr<RealTimeSource> clock;
    std::uint64_t ownership = 1;

    BitchatGenerationRadioPtr attachRadio(BitchatRadioRequest request) override
    {
        if (active) {
            raise<StateError>("Original public radio still owned or mismatched");
        }
        active = std::make_shared<Radio>();
        active->valid = std::move(request.valid);
        ++ownership;
        return active;
    }
    bool ownsRadio(const BitchatGenerationRadioPtr &radio) override
    {
        return radio && radio == active && !active->retired && askBitchatGuard(active->valid);
    }
    const std::uint64_t *ownershipEpoch() const override { return &ownership; }
    BitchatAnswerSpan ownershipSpan() override { return todaySpan(*clock); }
    void retireRadio(const BitchatGenerationRadioPtr &radio) override
    {
        if (radio && radio == active) {
            active->retired = true;
            active.reset();
            ++ownership;
        }
    }
    Future<void> closeRadio(const BitchatGenerationRadioPtr &radio) override
    {
        retireRadio(radio);
        return Future<void>::ready();
    }
    std::optional<QCoro::Task<>> receive(BitchatFrame frame, const QString &, const BitchatGuard &,
                                         const BitchatGenerationRadioPtr &radio) override
    {
        if (radio == active) {
            received.push_back(std::move(frame));
        }
        return std::nullopt;
    }
};

// The run and persona scope of a generation that is current and live, hidden (no announcement on
// the link) and not relaying, with the stand-ins for the later owners.
struct BenchScope final : BitchatGenerationScope {
    // One clock for the protocol time and the wall, read as a real one is.
    std::shared_ptr<RealTimeSource> clock = std::make_shared<RealTimeSource>();
    std::shared_ptr<BenchRoom> currentRoom = [this] {
        auto made = std::make_shared<BenchRoom>();
        made->clock = clock;
        return made;
    }();
    // Nothing the scope answers changes in the run.
    std::uint64_t epoch = 1;
    BitchatPrivateSidePtr privateOwner = std::make_shared<BitchatClosedPrivateSide>();
    std::shared_ptr<BitchatIngressDiagnostics> diag = std::make_shared<BitchatIngressDiagnostics>();

    bool runCurrent() override { return true; }
    bool live(const BitchatGenerationPtr &) override { return true; }
    const std::uint64_t *currentEpoch() const override { return &epoch; }
    BitchatAnswerSpan answerSpan(const BitchatGenerationPtr &) override { return todaySpan(*clock); }
    Timestamp wallNow() override { return coarseWallNow(); }    BitchatGuard captureVisibility() override
    {
        return [] { return false; };
    }
    QString nickname() override { return QStringLiteral("Ann"); }
    BitchatGenerationRoomPtr room() override { return currentRoom; }
    BitchatPrivateSidePtr privateSide(const BitchatGenerationPtr &) override { return privateOwner; }
    std::shared_ptr<BitchatIngressDiagnostics> diagnostics() override { return diag; }
    std::shared_ptr<BitchatHistoryStore> openHistory(BitchatGuard, QString) override { return nullptr; }
    void reportError(std::exception_ptr) override { std::abort(); }
    void fail(std::exception_ptr) override { std::abort(); }
    void notifyListeners() override {}
    Timestamp now() override { return clock->now(); }
    Micros announcementInterval() override { return Micros(30'000'000); }
    bool relayAllowed() override { return false; }
    std::optional<BitchatAnnouncementLoan> borrowAnnouncement(const QByteArray &, const std::optional<QString> &) override
    {
        return std::nullopt;
    }
    BitchatRelayPtr makeRelay(DiscoveryGeneration &, BitchatGenerationRoomPtr, BitchatGenerationRadioPtr) override
    {
        return nullptr;
    }
    BitchatPublicTunnelPtr makePublicTunnel(DiscoveryGeneration &, BitchatGenerationRoomPtr,
                                            BitchatGenerationRadioPtr) override
    {
        return std::make_shared<BitchatSilentPublicTunnel>();
    }
    BitchatPrivateTunnelPtr makePrivateTunnel(DiscoveryGeneration &, BitchatGenerationRoomPtr,
                                              BitchatGenerationRadioPtr) override
    {
        return std::make_shared<BitchatSilentPrivateTunnel>();
    }
};

// Another user's public messages of exactly 512 bytes, each with its own payload.
std::vector<QByteArray> traffic()
{
    const QByteArray sender = QByteArray::fromHex("0102030405060708");
    std::vector<QByteArray> out;
    for (int n = 0; n < distinct; ++n) {
        QByteArray payload(490, char('a' + n % 26));
        payload[0] = char(n);
        out.push_back(BitchatFrame::v1(payload, sender, std::uint64_t(1'700'000'000'000 + n), 7, 2).byteArray());
        if (out.back().size() != 512) {
            std::abort();
        }
    }
    return out;
}

// The intake and the decoding alone, timed in turn once per iteration, so that load on the
// machine hits both alike: the figure is the median of the iterations' ratios.
void BM_GenerationIngress(benchmark::State &state)
{
    const std::vector<QByteArray> bytes = traffic();
    const QString device = QStringLiteral("d");
    std::vector<BitchatDataEvent> events;
    for (const QByteArray &one : bytes) {
        events.push_back({device, BleRole::central, one});
    }
    const std::shared_ptr<BitchatPersona> own = persona();
    const auto intake = [&] {
        auto scope = std::make_shared<BenchScope>();
        BenchRoom &room = *scope->currentRoom;
        room.received.reserve(distinct);
        auto air = std::make_shared<BenchAir>();
        auto generation = DiscoveryGeneration::create(scope, air, nullptr, own, own->snapshot());
        generation->open(device, BleRole::central);
        settle();
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < frames; ++n) {
            generation->receive(events[std::size_t(n % distinct)]);
            if (n % distinct == distinct - 1) {
                settle();
                if (room.received.size() != std::size_t(distinct)) {
                    std::abort(); // a frame did not reach the room
                }
                room.received.clear();
            }
        }
        settle();
        const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Future<void> closed = generation->close();
        settle();
        state.SetIterationTime(taken);
        return taken;
    };
    const auto decoding = [&] {
        return wendl::bench::timed(
            [&] {
                for (int n = 0; n < frames; ++n) {
                    std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(bytes[std::size_t(n % distinct)]);
                    benchmark::DoNotOptimize(frame);
                }
            },
            1);
    };
    wendl::bench::inTurnTimed(state, intake, decoding);
}
BENCHMARK(BM_GenerationIngress)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    wendl::bench::Figures figures;
    const std::string ingress = "BM_GenerationIngress/manual_time";
    const double cost = reporter.counter(ingress, "ratio");
    if (reporter.ran(ingress)) {
        // Time ratio: decoding alone over the whole intake, the median of the iterations'; a run
        // that failed reads 0.
        figures.atLeast("100,000 frames of 512 bytes through receive and drain vs tryDecode alone",
                        cost > 0 ? 1.0 / cost : 0.0, 0.5);
    }
    return figures.exitCode();
}
