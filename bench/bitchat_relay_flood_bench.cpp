// A relaying Bitchat discovery generation with 6 links hears distinct frames and 3-fragment streams
// at flood rate (every link, every 10 ms) for 120 s of protocol time, through a real relay owner
// whose ingress claims are held to 120 per link per sliding 60 s as the transport's are. Each
// second it checks a table of bounds: `seen` at most 1,000, jobs at most 512, flows at most 128,
// fragment data at most 4,194,304 bytes, and the relayed writes to each link within the last 60 s
// at most the claims the other 5 links may make times the 3 writes one claim may bring (a fresh
// stream's fragments cost one claim). The heap's high-water mark at 120 s must stay within 10 % of
// the one at 30 s. It prints the table and the writes per received frame.

#include "bench_app.h"
#include "support/heap_in_use.h"

#include "testing/fake_bitchat_generation_scope.h"
#include "testing/fake_bitchat_relay_host.h"
#include "transport/bitchat/bitchat_relay_owner.h"

#include "bitchat/bitchat_frame.h"
#include "core/async.h"
#include "core/microtask_queue.h"
#include "core/time_source.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>

using namespace wendl;
using namespace wendloper;

namespace {

constexpr int links = 6;
// Must reach past 30 s, or the heap sample at second 29 is not taken and the ratio stays 0. At 120
// s the 60 s window fills and then slides for another minute.
constexpr int floodSeconds = 120;
constexpr int claimsPerWindow = 120;
constexpr int writesPerClaim = 3;
constexpr std::int64_t windowMicros = 60'000'000;

// Runs posted Qt events and queued microtasks in turn, since either can queue the other, and stops
// once a drain finds nothing to run. The cap ends the loop even if each round queues more work.
void settle()
{
    for (int round = 0; round < 10000; ++round) {
        QCoreApplication::sendPostedEvents();
        if (MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

// The transport's relay claims: at most 120 per key within a sliding 60 s.
struct WindowedRelayHost final : BitchatRelayHost {
    // Keeps a reference, so the time source must outlive the host; BM_RelayFlood declares its
    // clock first for that reason.
    explicit WindowedRelayHost(TimeSource &time) : time(time) {}
    TimeSource &time;
    // One pointer serves the whole run, so a relay comparing epochs sees no change.
    std::shared_ptr<const void> epoch = std::make_shared<int>(0);
    std::map<QString, std::deque<std::int64_t>> granted;
    // Initialised from the member `time`, which therefore has to stay declared above it.
    FakeBitchatRelayHost random{time};

    bool relayAllowed() override { return true; }
    std::shared_ptr<const void> relayEpoch() override { return epoch; }
    // Each key has its own queue. Times are appended as the clock moves forward, so the oldest are
    // in front and expiry can stop at the first one still inside the window.
    bool claimIngress(const QString &key) override
    {
        std::deque<std::int64_t> &times = granted[key];
        const std::int64_t now = time.now().micros();
        // A claim made at t stops counting at exactly t + 60,000,000 µs, because the comparison
        // includes equality.
        while (!times.empty() && times.front() <= now - windowMicros) {
            times.pop_front();
        }
        // A refused claim is not recorded, so retries while the window is full do not postpone the
        // moment when the key is granted again.
        if (int(times.size()) >= claimsPerWindow) {
            return false;
        }
        times.push_back(now);
        return true;
    }
    Timestamp protocolNow() override { return time.now(); }
    TimeSource &timeSource() override { return time; }
    QByteArray randomBytes(qsizetype count) override { return random.randomBytes(count); }
};

// Four fixed bytes, then n with its high byte first: n = 258 ends in 00 00 01 02. Different n
// therefore give different ids.
QByteArray sender(int n)
{
    QByteArray id(8, '\x55');
    id[4] = char(n >> 24);
    id[5] = char(n >> 16);
    id[6] = char(n >> 8);
    id[7] = char(n);
    return id;
}

// The stream's id serves as the frame's sender too, so the three fragments belong together. The
// data is 200 + 200 + 40 = 440 bytes, with a different letter in each fragment.
QByteArray fragment(int stream, int index, std::uint64_t time)
{
    QByteArray payload = sender(stream);
    payload.append(char(0)).append(char(index)).append(char(0)).append(char(3)).append(char(2));
    payload.append(QByteArray(index < 2 ? 200 : 40, char('a' + index)));
    return BitchatFrame::v1(payload, sender(stream), time, 7, 32).byteArray();
}

// Maxima over samples taken at the end of each protocol second; a peak that comes and goes within
// a second does not show here.
struct Largest {
    std::size_t seen = 0, jobs = 0, flows = 0, windowWrites = 0;
    qsizetype flowBytes = 0;
};

void BM_RelayFlood(benchmark::State &state)
{
    for (auto _ : state) {
        ManualTimeSource time;
        auto scope = std::make_shared<FakeBitchatGenerationScope>();
        scope->relaying = true;
        auto host = std::make_shared<WindowedRelayHost>(time);
        std::shared_ptr<BitchatRelayOwner> owner;
        // Stores the relay in the local `owner` so that its counts can be read during the flood.
        // The capture is by reference, so this may only be called while the iteration's locals
        // live.
        scope->relayMaker = [&owner, host](DiscoveryGeneration &made, BitchatGenerationRoomPtr room,
                                            BitchatGenerationRadioPtr radio) -> BitchatRelayPtr {
            owner =
                std::make_shared<BitchatRelayOwner>(made.shared_from_this(), std::move(room), std::move(radio), host);
            return owner;
        };
        auto air = std::make_shared<FakeBitchatGenerationAir>();
        auto persona = BitchatPersona::create([] { return true; });
        Future<void> prepared = persona->prepare();
        // Lets the work queued by prepare() run before the persona's snapshot is taken for the
        // generation.
        settle();
        auto generation = DiscoveryGeneration::create(scope, air, nullptr, persona, persona->snapshot());
        QString devices[links];
        for (int link = 0; link < links; ++link) {
            devices[link] = QStringLiteral("d%1").arg(link);
            air->packet[devices[link]] = 512;
            generation->open(devices[link], BleRole::central);
        }
        settle();

        Largest largest;
        std::size_t heapAt30 = 0;
        std::size_t highWater = 0;
        std::int64_t received = 0;
        // Writes per link per second, for the sliding window.
        std::map<QString, std::deque<std::size_t>> perSecond;
        std::size_t counted = 0;
        std::size_t relayed = 0;
        // Runs on through the whole flood, so every plain frame and every stream gets a sender not
        // used before. Resetting it each second would repeat them.
        int n = 0;
        for (int second = 0; second < floodSeconds; ++second) {
            for (int tick = 0; tick < 100; ++tick) {
                for (int link = 0; link < links; ++link) {
                    ++n;
                    const std::uint64_t at = std::uint64_t(time.now().millis());
                    // Each tick raises n by 6, so the streams fall on links 3, 1 and 5 (n = 4, 8
                    // and 12) and so on. A second has 600 values of n: 450 plain frames and 150
                    // streams of 3, which is 900 received frames.
                    if (n % 4 == 0) {
                        for (int index = 0; index < 3; ++index) {
                            generation->receive({devices[link], BleRole::central, fragment(n, index, at)});
                            ++received;
                        }
                    } else {
                        const QByteArray payload = QByteArray::number(n).rightJustified(40, '.');
                        generation->receive(
                            {devices[link], BleRole::central, BitchatFrame::v1(payload, sender(n), at, 7, 17).byteArray()});
                        ++received;
                    }
                }
                // Frames are handled at the time they were stamped with; the second settle() runs
                // what the 10 ms step made due.
                settle();
                time.advance(std::chrono::milliseconds(10));
                settle();
            }
            // Decoding and adding up the writes is the benchmark's own work and stays out of the
            // measured time.
            state.PauseTiming();
            std::map<QString, std::size_t> now;
            // The list is emptied after each count, so `counted` must return to 0 with it, or the
            // next second would skip its first writes.
            for (std::size_t i = counted; i < air->sent.size(); ++i) {
                // The generation's own announcements are not relayed writes.
                const auto frame = BitchatFrame::tryDecode(air->sent[i].bytes);
                if (frame && frame->sender() != QByteArrayView(persona->snapshot()->peerId())) {
                    ++now[air->sent[i].device];
                    ++relayed;
                }
            }
            // What the doubles keep of every write and received frame is not the owner's memory.
            air->sent.clear();
            counted = 0;
            scope->currentRoom->received.clear();
            for (const QString &device : devices) {
                std::deque<std::size_t> &window = perSecond[device];
                // A link without writes this second gets a 0 from the map, so its window still
                // moves on by one second.
                window.push_back(now[device]);
                // One entry per second: the 61st pushes out the first, and the sum covers the last
                // 60 whole seconds.
                if (window.size() > 60) {
                    window.pop_front();
                }
                std::size_t sum = 0;
                for (std::size_t one : window) {
                    sum += one;
                }
                largest.windowWrites = std::max(largest.windowWrites, sum);
            }
            // Stays null until the generation has asked the scope for a relay.
            if (owner) {
                largest.seen = std::max(largest.seen, owner->seenCount());
                largest.jobs = std::max(largest.jobs, owner->jobs().size());
                largest.flows = std::max(largest.flows, owner->flowCount());
                largest.flowBytes = std::max(largest.flowBytes, owner->flowBytes());
            }
            // Read after the doubles' lists are cleared, so their contents do not count. As a
            // running maximum it cannot fall, which keeps the ratio at 1 or more once a heap size
            // was read.
            highWater = std::max(highWater, bench::heapInUse());
            // Seconds count from 0, so the end of second 29 is 30 s into the flood.
            if (second == 29) {
                heapAt30 = highWater;
            }
            state.ResumeTiming();
        }
        state.PauseTiming();
        // 5 × 120 × 3 = 1,800 writes.
        const std::size_t windowBound = std::size_t((links - 1) * claimsPerWindow * writesPerClaim);
        std::printf("  seen: largest %zu, bound 1000\n", largest.seen);
        std::printf("  jobs: largest %zu, bound 512\n", largest.jobs);
        std::printf("  flows: largest %zu, bound 128\n", largest.flows);
        std::printf("  fragment data: largest %lld, bound 4194304\n", static_cast<long long>(largest.flowBytes));
        std::printf("  relayed writes to one link per 60 s: largest %zu, bound %zu\n", largest.windowWrites,
                    windowBound);
        // Without a heap figure at 30 s the ratio is 0, which avoids dividing by zero.
        const double heapRatio = heapAt30 ? double(highWater) / double(heapAt30) : 0.0;
        std::printf("  heap high-water: %zu bytes at 30 s, %zu at 120 s (ratio %.3f, bound 1.1)\n", heapAt30,
                    highWater, heapRatio);
        std::printf("  relayed writes per received frame: %.3f (%zu writes, %lld frames)\n",
                    double(relayed) / double(received), relayed, static_cast<long long>(received));
        std::fflush(stdout);
        state.counters["seenMax"] = double(largest.seen);
        state.counters["jobsMax"] = double(largest.jobs);
        state.counters["flowsMax"] = double(largest.flows);
        state.counters["flowBytesMax"] = double(largest.flowBytes);
        state.counters["windowWritesRatio"] = double(largest.windowWrites) / double(windowBound);
        state.counters["heapRatio"] = heapRatio;
        Future<void> closed = generation->close();
        settle();
        // The loop expects a running timer when it asks for the next iteration, so the pause above
        // has to end here.
        state.ResumeTiming();
    }
}
// The count is part of the reported name, which main() looks up as "BM_RelayFlood/iterations:1";
// change both together.
BENCHMARK(BM_RelayFlood)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    wendl::bench::Figures figures;
    const std::string run = "BM_RelayFlood/iterations:1";
    if (reporter.ran(run)) {
        // Largest plus one over bound plus one, so that a table that stayed empty has a figure too.
        const auto table = [&](const char *what, const char *counter, double bound) {
            figures.atMost(what, (reporter.counter(run, counter) + 1) / (bound + 1), 1.0);
        };
        table("seen over its bound of 1000", "seenMax", 1000);
        table("jobs over their bound of 512", "jobsMax", 512);
        table("flows over their bound of 128", "flowsMax", 128);
        table("fragment data over 4 MiB", "flowBytesMax", 4194304);
        figures.atMost("relayed writes per link per 60 s over claims times writes",
                       reporter.counter(run, "windowWritesRatio"), 1.0);
        figures.atMost("heap high-water at 120 s vs 30 s", reporter.counter(run, "heapRatio"), 1.1);
    } else {
        // Enters 2.0 against a limit of 1.0, so a run whose filter left the flood out counts as a
        // miss instead of passing unmeasured.
        figures.atMost("the relay flood ran", 2.0, 1.0);
    }
    return figures.exitCode();
}
