/*
 * Sends a fixed script of traffic through a simulated crowd, measures it, and reports the results
 * as a table, a CSV file and pass or fail verdicts. runMeshScale() produces one row per crowd: it
 * lays out and links the devices, waits for the link-up's floods, sends spaced texts, a burst and
 * two public posts, then grades what the simulation recorded. Traffic is drawn from one generator
 * in a fixed order, so adding or moving a draw changes all later ones. CPU and memory are read for
 * the whole process, the simulation included. The reporting functions work on finished rows, and
 * checkMeshScale() compares the first with the last, so rows should run from the smallest crowd to
 * the largest.
 */
#include "testing/mesh_scale_run.h"

#include "testing/mesh_sim.h"

#include "mesh/mesh_router.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <numeric>
#include <random>
#include <set>
#include <unistd.h>

using namespace std::chrono_literals;

namespace wendloper {
namespace {

// Mean number of links per device asked of the layout. A link counts for both its ends, so 1000
// devices at 6 come to about 3000 links.
constexpr double kMeanDegree = 6;
// Taken from the router, so the grading follows it. The printed labels and column names spell the
// limit out as 7 and have to be changed by hand.
constexpr int kHopLimit = int(wendl::MeshRouter::defaultHopLimit);
// The hop limit of a public frame at a relay with 6 links or more.
constexpr int kPublicReach = 5;
// The spaced texts and the burst add up to 140 in a crowd of 100 or more; 50 devices send 40 + 50
// = 90.
constexpr int kTexts = 40;
constexpr int kBurst = 100;
// How long after the link-up the crowd is given to settle before its memory is read.
constexpr wendl::Micros kSettleLimit = std::chrono::seconds(120);

std::int64_t residentBytes()
{
    // Linux gives these sizes in pages, the total first, so it has to be read to get to the
    // resident one. 2560 resident pages of 4096 bytes make 10485760 bytes. Where the file does not
    // exist the result is 0.
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

double cpuSeconds()
{
    // Processor time of all threads in the process, which does not grow while the process sleeps,
    // unlike the wall clock.
    timespec at{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &at);
    return double(at.tv_sec) + double(at.tv_nsec) / 1e9;
}

// Nothing to reach counts as full success, so 0 of 0 gives 1. Callers for whom an empty group
// should read as 0 test for it first.
double ratio(int a, int b) { return b > 0 ? double(a) / b : 1.0; }

double seconds(wendl::Micros micros) { return double(micros.count()) / 1e6; }

double percentile(std::vector<double> values, double share)
{
    // The index below is computed from size() - 1, which would wrap round for an empty list.
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Takes the nearest rank without interpolating. With 10 values, 0.5 gives 4.5 + 0.5 = index 5,
    // the upper of the two middle ones, and 0.95 gives 8.55 + 0.5, cut to index 9, the largest.
    return values[std::min(values.size() - 1, std::size_t(share * double(values.size() - 1) + 0.5))];
}

// Follows a missed text along the devices on its shortest paths: per device its distance from the
// sender, the first and the fewest-hops copy that arrived (hops, time, from whom), and the copies
// it wrote on (count, fewest and most hops, time of the first).
void printPath(const MeshSim &sim, int index, const std::vector<int> &fromSender)
{
    const MeshSim::Text &text = sim.text(index);
    const std::vector<int> toRecipient = sim.hopsFrom(text.to);
    const int distance = fromSender[std::size_t(text.to)];
    const std::vector<MeshSim::TraceEvent> events = sim.dataTrace(index);
    std::vector<int> path;
    for (int device = 0; device < sim.size(); ++device) {
        // A device lies on a shortest path when its distances to both ends add up to the whole
        // distance. For a recipient 5 hops away, 2 from the sender and 3 from the recipient
        // qualifies, 2 and 4 does not. Negative distances mean no path and are left out.
        if (fromSender[std::size_t(device)] >= 0 && toRecipient[std::size_t(device)] >= 0 &&
            fromSender[std::size_t(device)] + toRecipient[std::size_t(device)] == distance) {
            path.push_back(device);
        }
    }
    // Orders the devices from the sender outwards; those at the same distance stay in order of
    // their number.
    std::stable_sort(path.begin(), path.end(),
                     [&](int a, int b) { return fromSender[std::size_t(a)] < fromSender[std::size_t(b)]; });
    for (int device : path) {
        const MeshSim::TraceEvent *first = nullptr;
        const MeshSim::TraceEvent *fewest = nullptr;
        int arrivals = 0;
        int writes = 0;
        // Starting values for the minimum and maximum below, printed only once a write has
        // replaced them.
        int fewestWritten = 99;
        int mostWritten = -1;
        double firstWrite = -1;
        for (const MeshSim::TraceEvent &event : events) {
            // One trace holds both kinds of event: an arrival is matched by its receiver, a write
            // by its sender.
            if (event.arrived && event.to == device) {
                ++arrivals;
                first = first ? first : &event;
                // On equal hops the earlier event stays: arrivals with 4, 3 and 3 hops leave the
                // second one here.
                fewest = fewest && fewest->hops <= event.hops ? fewest : &event;
            } else if (!event.arrived && event.from == device) {
                ++writes;
                fewestWritten = std::min(fewestWritten, event.hops);
                mostWritten = std::max(mostWritten, event.hops);
                // A negative value means no write seen yet, so later writes leave the first time
                // alone.
                firstWrite = firstWrite < 0 ? seconds(event.at - text.sentAt) : firstWrite;
            }
        }
        std::printf("  device %d at %d hops: %d arrived", device, fromSender[std::size_t(device)], arrivals);
        if (first) {
            std::printf(", first hops %d at %.2f s from %d, fewest hops %d at %.2f s from %d", first->hops,
                        seconds(first->at - text.sentAt), first->from, fewest->hops, seconds(fewest->at - text.sentAt),
                        fewest->from);
        }
        std::printf("; wrote %d", writes);
        if (writes > 0) {
            std::printf(", hops %d to %d, first at %.2f s", fewestWritten, mostWritten, firstWrite);
        }
        // Queue events are looked up by packet, so the ids are gathered from the text's whole
        // trace, not just from events at this device. The set keeps each id once, though many
        // events share it.
        std::set<QString> packets;
        for (const MeshSim::TraceEvent &event : events) {
            packets.insert(event.packet);
        }
        for (const QString &packet : packets) {
            for (const MeshSim::QueueEvent &held : sim.queueTrace(packet)) {
                if (held.device == device) {
                    std::printf("; %s queue at %.2f s", held.held ? "into" : "out of", seconds(held.at - text.sentAt));
                }
            }
        }
        std::printf("; retry pass under way %.0f%%",
                    100 * sim.retryingShare(device, text.sentAt, text.sentAt + wendl::MeshRouter::receiptWait));
        // Every neighbour, with the copies written to it and the copies that arrived from it.
        std::printf("; links");
        for (int other = 0; other < sim.size(); ++other) {
            if (!sim.linked(device, other)) {
                continue;
            }
            int to = 0;
            int back = 0;
            for (const MeshSim::TraceEvent &event : events) {
                to += !event.arrived && event.from == device && event.to == other ? 1 : 0;
                back += event.arrived && event.from == other && event.to == device ? 1 : 0;
            }
            std::printf(" %d (%d out, %d in)", other, to, back);
        }
        // How often its links onward along the paths were too busy for a message frame (14
        // writes in flight) while the text lived.
        for (int next : path) {
            // Devices at neighbouring distances need not be linked to each other, as they may lie
            // on different shortest paths.
            if (fromSender[std::size_t(next)] == fromSender[std::size_t(device)] + 1 && sim.linked(device, next)) {
                std::printf("; to %d busy %.0f%%", next,
                            100 * sim.busyShare(device, next, text.sentAt,
                                                text.sentAt + wendl::MeshRouter::receiptWait,
                                                wendl::MeshRouter::maxLinkWrites -
                                                    int(wendl::TransmissionPriority::message)));
            }
        }
        std::printf("\n");
    }
}

} // namespace

MeshScaleRow runMeshScale(int devices, std::uint32_t seed, bool trace)
{
    const auto wallStart = std::chrono::steady_clock::now();
    MeshScaleRow row;
    row.devices = devices;
    MeshSim::Layout layout = MeshSim::randomGeometric(devices, kMeanDegree, seed);
    // The row and all later draws use the seed the layout carries, not the argument, so the
    // reported seed is the one that was used.
    row.seed = layout.seed;
    row.links = int(layout.edges.size());

    MeshSim::Options options;
    options.seed = layout.seed;
    options.link.medium = MeshSim::Medium::bluetooth;
    options.link.latency = 20ms;
    options.trace = trace;
    // Read after the layout is built and before the simulation exists, so the growth measured from
    // here is put down to the devices.
    const std::int64_t residentBefore = residentBytes();
    MeshSim sim(options);
    sim.addDevices(devices);
    const auto linkStart = std::chrono::steady_clock::now();
    sim.link(layout.edges);
    sim.run(2s);
    const double residentAtLinkUp = double(residentBytes() - residentBefore) / devices;
    std::printf("%d devices: %d links up in %.0f s wall, %.0f s virtual; %.2f MB per device, %lld floods waiting\n",
                devices, row.links, std::chrono::duration<double>(std::chrono::steady_clock::now() - linkStart).count(),
                seconds(sim.now()), residentAtLinkUp / 1e6, static_cast<long long>(sim.waitingFloods()));
    std::fflush(stdout);
    // Memory is read once the link-up's floods have all found a write place (at most a few
    // virtual minutes on), not while they still wait on full links.
    const wendl::Micros settleFrom = sim.now();
    // Advances in steps of one virtual second and gives up after the limit. The line printed next
    // shows how many floods were still waiting, which tells a settled crowd from one that ran out
    // of time.
    while (sim.waitingFloods() > 0 && sim.now() - settleFrom < kSettleLimit) {
        sim.run(1s);
    }
    // This settled figure goes into the row; the one taken at link-up is just printed.
    row.residentPerDevice = double(residentBytes() - residentBefore) / devices;
    std::printf("%d devices: settled after %.0f s virtual (%lld floods waiting), %.1f s wall in all; %.2f MB per device\n",
                devices, seconds(sim.now() - settleFrom), static_cast<long long>(sim.waitingFloods()),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - linkStart).count(),
                row.residentPerDevice / 1e6);
    std::fflush(stdout);

    std::mt19937 random(layout.seed);
    // The standard fixes the numbers mt19937 yields, but not how distributions and std::shuffle
    // use them, so a seed repeats a run with the same standard library and may not with another.
    std::uniform_int_distribution<int> pick(0, devices - 1);
    // Adds an offset of 1 to devices - 1, so a device never writes to itself. With 10 devices,
    // sender 9 and a draw of 3 give 13 % 10 = 3. At least two devices are needed, or the remainder
    // is taken by zero.
    auto other = [&](int from) { return (from + 1 + pick(random) % (devices - 1)) % devices; };

    // Leaves the link-up traffic out of the per-text costs. row.frames below is the full count,
    // link-up included.
    const std::int64_t framesBefore = sim.counts().frames;
    const double cpuStart = cpuSeconds();
    // A large crowd takes long in wall time: these lines show how far it got.
    const auto progress = [&] {
        std::printf("%d devices: %.0f s virtual, %.0f s wall\n", devices, seconds(sim.now()),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count());
        std::fflush(stdout);
    };
    // Texts one a second, then the burst: every sender in the same second.
    for (int i = 0; i < kTexts; ++i) {
        if (i % 10 == 0) {
            progress();
        }
        // Drawn in its own statement: C++ leaves the order of evaluating arguments open, and two
        // draws inside one call could swap.
        const int from = pick(random);
        sim.sendText(from, other(from));
        sim.run(1s);
    }
    std::vector<int> senders(static_cast<std::size_t>(devices));
    std::iota(senders.begin(), senders.end(), 0);
    // Shuffling all devices and keeping the first ones gives distinct senders, which separate
    // random picks would not ensure.
    std::shuffle(senders.begin(), senders.end(), random);
    senders.resize(std::size_t(std::min(kBurst, devices)));
    // The clock stands still during this loop, so the whole burst starts at the same virtual
    // moment.
    for (int from : senders) {
        sim.sendText(from, other(from));
    }
    sim.run(1s);
    // This post adds load to the run, but its reach is not measured; just the SOS index is kept
    // for that.
    sim.publish(pick(random), QStringLiteral("Lost and found at the west gate"));
    const int sosFrom = pick(random);
    const int sos = sim.publish(sosFrom, QStringLiteral("Medical help needed at the west gate"), true);
    // Gives the traffic 300 virtual seconds to finish, in ten parts so that progress is printed
    // between them.
    for (int part = 0; part < 10; ++part) {
        progress();
        sim.run(30s);
    }
    const double cpu = cpuSeconds() - cpuStart;
    const std::int64_t envelopes = sim.counts().frames - framesBefore;

    // Distances from a sender are worked out once and reused, as a device can send in both the
    // spaced part and the burst.
    std::map<int, std::vector<int>> hopsBySender;
    std::vector<double> times;
    double reach = 0;
    int delivered = 0;
    for (const MeshSim::Text &text : sim.texts()) {
        auto found = hopsBySender.find(text.from);
        if (found == hopsBySender.end()) {
            found = hopsBySender.emplace(text.from, sim.hopsFrom(text.from)).first;
        }
        const std::vector<int> &hops = found->second;
        // Counts the devices a text can reach, without the sender at 0 hops. Averaged over the
        // texts, this is the ideal that the data frames per text are compared with: one frame for
        // each device in reach.
        reach += double(std::count_if(hops.begin(), hops.end(), [](int h) { return h > 0 && h <= kHopLimit; }));
        const bool within = hops[std::size_t(text.to)] <= kHopLimit;
        const std::size_t copies = text.deliveredAt.size();
        // Counts copies after the first, so three deliveries add 2. The test keeps the unsigned
        // subtraction from wrapping when there are none.
        row.duplicates += copies > 1 ? int(copies - 1) : 0;
        delivered += copies > 0 ? 1 : 0;
        // Also true for a text delivered twice, or delivered once without a receipt, so a "missed"
        // line can show a delivery count above 0.
        if (within && (copies != 1 || !text.receiptAt)) {
            std::printf("missed within 7 hops: %d -> %d (%d hops) sent at %.1f s, delivered %zu, receipt %s%s%s\n",
                        text.from, text.to, hops[std::size_t(text.to)], seconds(text.sentAt), copies,
                        text.receiptAt ? "yes" : "no",
                        text.error ? ", " : "", text.error ? qPrintable(*text.error) : "");
            if (trace) {
                // The index comes from the position in the simulation's own array, which works
                // because `text` is a reference into it and not a copy.
                printPath(sim, int(&text - sim.texts().data()), hops);
            }
        }
        if (within) {
            ++row.textsWithin;
            // Two copies count as a failure here just as none does, while deliveredBeyond accepts
            // any number above 0.
            row.deliveredOnceWithin += copies == 1 ? 1 : 0;
            row.receiptsWithin += text.receiptAt ? 1 : 0;
        } else {
            ++row.textsBeyond;
            row.deliveredBeyond += copies > 0 ? 1 : 0;
        }
        if (copies > 0) {
            // Time to the first copy, for every delivered text, including those beyond the hop
            // limit.
            times.push_back(seconds(text.deliveredAt.front() - text.sentAt));
        }
    }
    const std::vector<int> sosHops = sim.hopsFrom(sosFrom);
    std::map<int, std::pair<int, int>> sosByHops;
    for (int device = 0; device < devices; ++device) {
        const int h = sosHops[std::size_t(device)];
        if (h > 0 && h <= kHopLimit) {
            ++row.sosWithin;
            const bool reached = sim.post(sos).reached.contains(device);
            row.sosReached += reached ? 1 : 0;
            sosByHops[h].first += 1;
            sosByHops[h].second += reached ? 1 : 0;
            // A subset of the counts above: a device at 5 hops goes into both pairs, one at 6 or 7
            // into the wider pair alone. checkMeshScale() demands full coverage of the narrower
            // pair.
            if (h <= kPublicReach) {
                ++row.sosWithinPublicReach;
                row.sosReachedWithinPublicReach += reached ? 1 : 0;
            }
        }
    }
    for (const auto &[h, counts] : sosByHops) {
        std::printf("sos at %d hops: %d of %d\n", h, counts.second, counts.first);
    }
    const auto &counts = sim.counts();
    const auto kind = [&](const char *name) {
        // A kind that was not counted has no entry and reads as 0.
        const auto it = counts.framesByKind.find(QString::fromLatin1(name));
        return it == counts.framesByKind.end() ? std::int64_t(0) : it->second;
    };
    // Above 0, since the spaced texts are sent whatever the crowd's size, so the divisions below
    // are defined.
    const double texts = double(sim.texts().size());
    row.medianSeconds = percentile(times, 0.5);
    row.p95Seconds = percentile(times, 0.95);
    row.meanReach = reach / texts;
    row.dataFramesPerText = double(kind("data")) / texts;
    row.frames = counts.frames;
    // Frames of all kinds since the baseline, shared among the texts that arrived, each counted
    // once however many copies came. 12000 frames for 120 texts give 100, which is 0.1 per device
    // in a crowd of 1000.
    row.framesPerDelivered = delivered > 0 ? double(envelopes) / delivered : 0;
    row.framesPerDeliveredPerDevice = row.framesPerDelivered / devices;
    row.bluetoothBytes = counts.bluetoothBytes;
    row.retries = counts.retries;
    row.unresponsiveLinks = sim.unresponsiveLinks();
    row.peakQueue = sim.peaks().queue;
    row.peakSeen = sim.peaks().seen;
    // CPU seconds turned into microseconds per frame: 2.5 s over 500000 frames is 5.
    row.cpuMicrosPerEnvelope = envelopes > 0 ? cpu * 1e6 / double(envelopes) : 0;
    row.framesByKind = counts.framesByKind;
    row.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return row;
}


void printMeshScaleTable(const std::vector<MeshScaleRow> &rows)
{
    // The widths here match those of the row format below, column by column; a new column has to
    // go into both, at the same place.
    std::printf("\n%-8s %6s %6s %9s %9s %9s %8s %8s %10s %10s %9s %12s %8s %7s %7s %8s %10s %10s %8s\n", "devices",
                "seed", "links", "within7", "receipts", "beyond7", "p50 s", "p95 s", "data/text", "ideal",
                "fr/deliv", "ble bytes", "retries", "queue", "seen", "sos", "rss/dev", "cpu us/env", "wall s");
    for (const MeshScaleRow &r : rows) {
        // With no text beyond the limit the "beyond7" column shows 0, since ratio() would give 1
        // and read as if all had been delivered. The casts to long long fit %lld whatever type
        // std::int64_t stands for.
        std::printf("%-8d %6u %6d %9.3f %9.3f %9.3f %8.1f %8.1f %10.1f %10.1f %9.1f %12lld %8lld %7zu %7zu %8.3f "
                    "%10.0f %10.1f %8.1f\n",
                    r.devices, r.seed, r.links, ratio(r.deliveredOnceWithin, r.textsWithin),
                    ratio(r.receiptsWithin, r.textsWithin), r.textsBeyond ? ratio(r.deliveredBeyond, r.textsBeyond) : 0.0,
                    r.medianSeconds, r.p95Seconds, r.dataFramesPerText, r.meanReach, r.framesPerDelivered,
                    static_cast<long long>(r.bluetoothBytes), static_cast<long long>(r.retries), r.peakQueue,
                    r.peakSeen, ratio(r.sosReached, r.sosWithin), r.residentPerDevice, r.cpuMicrosPerEnvelope,
                    r.wallSeconds);
    }
    // A second pass, so that these long lines do not break up the table.
    for (const MeshScaleRow &r : rows) {
        std::printf("frames by kind at %d devices:", r.devices);
        for (const auto &[kind, count] : r.framesByKind) {
            std::printf(" %s %lld", kind.toUtf8().constData(), static_cast<long long>(count));
        }
        std::printf(" (texts within 7 hops: %d, beyond: %d, duplicates: %d, links given up: %d)\n", r.textsWithin,
                    r.textsBeyond, r.duplicates, r.unresponsiveLinks);
    }
}

void writeMeshScaleCsv(const std::vector<MeshScaleRow> &rows, const std::string &path)
{
    std::ofstream out(path);
    // The names and the values streamed below must keep the same order, as nothing else ties a
    // value to its column. Opening the file replaces its former content.
    out << "devices,seed,links,texts_within,delivery_within,receipts_within,texts_beyond,delivery_beyond,"
           "duplicates,median_s,p95_s,mean_reach,data_frames_per_text,frames_per_delivered,"
           "frames_per_delivered_per_device,frames,bluetooth_bytes,retries,peak_queue,peak_seen,sos_reach,sos_reach_within_5,"
           "resident_bytes_per_device,cpu_us_per_envelope,wall_s\n";
    for (const MeshScaleRow &r : rows) {
        out << r.devices << ',' << r.seed << ',' << r.links << ',' << r.textsWithin << ','
            << ratio(r.deliveredOnceWithin, r.textsWithin) << ',' << ratio(r.receiptsWithin, r.textsWithin) << ','
            << r.textsBeyond << ',' << (r.textsBeyond ? ratio(r.deliveredBeyond, r.textsBeyond) : 0.0) << ','
            << r.duplicates << ',' << r.medianSeconds << ',' << r.p95Seconds << ',' << r.meanReach << ','
            << r.dataFramesPerText << ',' << r.framesPerDelivered << ',' << r.framesPerDeliveredPerDevice << ','
            << r.frames << ',' << r.bluetoothBytes << ',' << r.retries << ',' << r.peakQueue << ','
            << r.peakSeen << ',' << ratio(r.sosReached, r.sosWithin) << ','
            << ratio(r.sosReachedWithinPublicReach, r.sosWithinPublicReach) << ',' << r.residentPerDevice << ','
            << r.cpuMicrosPerEnvelope << ',' << r.wallSeconds << '\n';
    }
    std::printf("CSV written to %s\n", path.c_str());
}

bool checkMeshScale(const std::vector<MeshScaleRow> &rows)
{
    bool ok = true;
    auto verdict = [&](bool pass, const std::string &what) {
        // Each verdict is printed and the checks go on after a failure, so one run shows all that
        // failed.
        std::printf("%s %s\n", pass ? "PASS" : "FAIL", what.c_str());
        ok = ok && pass;
    };
    for (const MeshScaleRow &r : rows) {
        const std::string at = " at " + std::to_string(r.devices) + " devices";
        // Compares counts rather than ratios, so the test is exact; a crowd with no texts in range
        // passes with 0 equal to 0.
        verdict(r.deliveredOnceWithin == r.textsWithin, "every text within 7 hops delivered exactly once" + at);
        verdict(r.receiptsWithin == r.textsWithin, "every receipt within 7 hops returned" + at);
        verdict(r.deliveredBeyond == 0, "nothing delivered beyond 7 hops" + at);
        verdict(r.sosReachedWithinPublicReach == r.sosWithinPublicReach,
                "the SOS reached every device within the public reach of 5 hops" + at);
        // Reported without a verdict, because public frames have a shorter reach at relays with
        // many links; the check above covers that reach.
        std::printf("the SOS reached %d of %d devices within 7 hops%s\n", r.sosReached, r.sosWithin, at.c_str());
        verdict(r.peakQueue <= wendl::MeshRouter::queueCapacity && r.peakSeen <= wendl::MeshRouter::maxSeen,
                "queue and seen table within their bounds" + at);
        // For information too: the factor shows how many data frames were spent for each one the
        // ideal needs.
        std::printf("frames of data per text %.1f against the ideal %.1f (%.2fx)%s\n", r.dataFramesPerText,
                    r.meanReach, r.meanReach > 0 ? r.dataFramesPerText / r.meanReach : 0.0, at.c_str());
    }
    // Scaling needs two rows, and those in between are not compared. CPU of 4 us at the first and
    // 5 us at the last gives 1.25 and passes; 6.4 us gives 1.6 and fails. If both memory figures
    // are 0 the quotient is not a number, and the comparison fails.
    if (rows.size() > 1) {
        const MeshScaleRow &small = rows.front();
        const MeshScaleRow &large = rows.back();
        const double cpu = large.cpuMicrosPerEnvelope / small.cpuMicrosPerEnvelope;
        const double memory = large.residentPerDevice / small.residentPerDevice;
        verdict(cpu <= 1.5, "CPU per envelope at " + std::to_string(large.devices) + " within 1.5x of " +
                                std::to_string(small.devices) + " (" + std::to_string(cpu) + "x)");
        verdict(memory <= 1.5, "memory per device at " + std::to_string(large.devices) + " within 1.5x of " +
                                   std::to_string(small.devices) + " (" + std::to_string(memory) + "x)");
    }
    return ok;
}


} // namespace wendloper
