#pragma once

// A crowd of whole mesh nodes in one process: each MeshTestNode has its own identity and SQLite
// file, all share one manual clock and are joined by the in-process link hub. Links carry a
// latency, a loss rate and either the Bluetooth pace (8192 bytes per second, fragment headers
// included) or no pace (the local network). Topologies come from a seed; devices join, leave and
// move while the clock runs. Texts and posts are tracked from send to delivery and receipt, and
// every frame written is counted.

#include "testing/mesh_test_node.h"

#include "core/time_source.h"
#include "support/mesh_link_hub.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wendloper {

class MeshSim {
public:
    enum class Medium { bluetooth, lan };

    struct LinkSpec {
        Medium medium = Medium::bluetooth;
        wendl::Micros latency = std::chrono::milliseconds(20);
        // Share of frames lost on each direction, 0 to 1.
        double loss = 0;
    };

    using Edge = std::pair<int, int>;
    struct Point {
        double x = 0;
        double y = 0;
    };
    // Devices placed in the unit square and the links between those within range.
    struct Layout {
        std::vector<Point> points;
        std::vector<Edge> edges;
        double range = 0;
        // The seed the layout was drawn from (the first of those tried that gave a connected graph).
        std::uint32_t seed = 0;
    };

    // Topologies.
    static std::vector<Edge> line(int n);
    static std::vector<Edge> grid(int width, int height);
    // `n` devices uniform in the unit square, linked within the range that gives `meanDegree`
    // links per device on average; with `connected`, seeds from `seed` on are tried until the
    // graph is connected.
    static Layout randomGeometric(int n, double meanDegree, std::uint32_t seed, bool connected = true);
    static std::vector<Edge> withinRange(const std::vector<Point> &points, double range);

    struct Text {
        int from = 0;
        int to = 0;
        QByteArray payload;
        wendl::Micros sentAt{0};
        // Deliveries to the destination (each time one arrived).
        std::vector<wendl::Micros> deliveredAt;
        std::optional<wendl::Micros> receiptAt;
        // The send's failure, if it failed.
        std::optional<QString> error;
    };
    struct Post {
        int from = 0;
        QString text;
        wendl::Micros sentAt{0};
        // Device index and virtual time of each arrival in a device's area.
        std::map<int, wendl::Micros> reached;
        std::optional<QString> error;
    };
    struct Counts {
        std::int64_t frames = 0;
        std::int64_t bluetoothBytes = 0;
        // Data frames a router wrote again on a link it had written them on.
        std::int64_t retries = 0;
        std::map<QString, std::int64_t> framesByKind;
    };
    // The largest tables of any device, sampled after every step.
    struct Peaks {
        std::size_t queue = 0;
        std::size_t seen = 0;
        std::size_t delivered = 0;
        std::size_t relayDeposits = 0;
    };

    struct Options {
        std::uint32_t seed = 1;
        LinkSpec link;
        // How far the clock moves per step.
        wendl::Micros step = std::chrono::milliseconds(100);
        // Whether frames are decoded for their kind and packet (counts by kind and retries).
        bool classify = true;
        // Whether every write and arrival of a data frame is kept for `dataTrace`.
        bool trace = false;
    };

    // One data frame of a text put on a link (`arrived` false, at the write's call) or taken in
    // by the receiving router (`arrived` true, after the air and the latency).
    struct TraceEvent {
        wendl::Micros at{0};
        int from = 0;
        int to = 0;
        int hops = 0;
        bool arrived = false;
        QString packet;
    };
    // A packet entering (`held` true) or leaving a device's transit queue, with `Options::trace`.
    struct QueueEvent {
        wendl::Micros at{0};
        int device = 0;
        bool held = false;
    };

    explicit MeshSim(Options options);
    ~MeshSim();
    MeshSim(const MeshSim &) = delete;
    MeshSim &operator=(const MeshSim &) = delete;

    // Creates and starts `n` more devices; answers the index of the first.
    int addDevices(int n);
    int size() const { return int(nodes_.size()); }
    MeshTestNode &node(int index) { return *nodes_.at(std::size_t(index)); }

    // Links. Those of one call come up together.
    void link(int a, int b);
    void link(const std::vector<Edge> &edges);
    void unlink(int a, int b);
    bool linked(int a, int b) const;
    // The device goes away: every link of it drops.
    void leave(int device);
    // The device comes (back) near `neighbours`.
    void join(int device, const std::vector<int> &neighbours);
    // Moves a device of `layout` to `to`: links to devices now out of range drop, links to those
    // now in range come up.
    void move(Layout &layout, int device, Point to);
    // Hops from `from` to every device over the links up now; -1 where none reaches.
    std::vector<int> hopsFrom(int from) const;

    // Workloads. Each answers the index of what it sent.
    int sendText(int from, int to, std::optional<wendl::Micros> lifetime = std::nullopt);
    int publish(int from, QString text, bool sos = false);
    const Text &text(int index) const { return texts_.at(std::size_t(index)); }
    const std::vector<Text> &texts() const { return texts_; }
    // With `Options::trace`, the writes and arrivals of the data frames from the text's sender to
    // its recipient, in order (a pair's texts share one trace).
    std::vector<TraceEvent> dataTrace(int text) const;
    // With `Options::trace`, the share of steps from `begin` to `end` in which `from` had at least
    // `writes` writes in flight on its link to `to`.
    double busyShare(int from, int to, wendl::Micros begin, wendl::Micros end, int writes) const;
    // With `Options::trace`, the share of steps from `begin` to `end` in which a retry pass of
    // `device` was under way.
    double retryingShare(int device, wendl::Micros begin, wendl::Micros end) const;
    // With `Options::trace`, when `packet` entered and left each device's queue.
    std::vector<QueueEvent> queueTrace(const QString &packet) const;
    const Post &post(int index) const { return posts_.at(std::size_t(index)); }

    // Runs the clock for `duration`, step by step, with what each step sets off.
    void run(wendl::Micros duration);
    wendl::Micros now() const { return clock_.time.elapsed(); }

    const Counts &counts() const { return counts_; }
    // Links a router gave up as unresponsive (a write held past the link's timeout), all devices.
    int unresponsiveLinks() const;
    // Floods waiting for a write place on a full link, all devices.
    std::int64_t waitingFloods() const;
    const Peaks &peaks() const { return peaks_; }
    // What the hub's receivers raised.
    const std::vector<QString> &receiveErrors() const { return hub_.receiveErrors(); }
    wendl::MeshLinkHub &hub() { return hub_; }

    // Runs deferred steps and events until none is left.
    static void drain();

private:
    QString linkId(int a, int b) const;
    // Registers the link between `a` and `b` on the hub; the task ends when both ends have it.
    QCoro::Task<> connect(int a, int b);
    // Moves the clock until every one of `tasks` ends; a failure ends the run.
    void runUntilDone(std::vector<QCoro::Task<>> tasks);
    void observe(const QString &link, const wendl::MeshRouter &from, const QByteArray &bytes);
    void collect();
    void trace(const QString &link, int from, int to, const QByteArray &bytes, bool arrived);

    Options options_;
    QTemporaryDir dir_;
    MeshTestClock clock_;
    wendl::MeshLinkHub hub_;
    std::mt19937 random_;
    std::vector<std::unique_ptr<MeshTestNode>> nodes_;
    std::unordered_map<const wendl::MeshRouter *, int> indexOf_;
    std::set<Edge> links_;
    std::vector<Text> texts_;
    std::vector<Post> posts_;
    // Where each device's delivery and area-post records were read up to.
    std::vector<std::size_t> readDeliveries_;
    std::vector<std::size_t> readPosts_;
    std::map<QByteArray, int> textByPayload_;
    std::map<QString, int> postByText_;
    // Data frames written, by sender, link and packet, for retries: a packet id that is a 32-byte
    // identifier (or its lowercase hex) as its bytes, any other as UTF-8.
    struct WrittenKey {
        std::int32_t sender = 0;
        std::int32_t link = 0;
        std::array<std::uint8_t, 32> id{};
        bool operator==(const WrittenKey &) const = default;
    };
    struct WrittenKeyHash {
        std::size_t operator()(const WrittenKey &key) const;
    };
    std::unordered_set<WrittenKey, WrittenKeyHash> written_;
    std::unordered_set<std::string> writtenText_;
    std::unordered_map<QString, int> linkIndex_;
    // Where each kind of frame is counted, by the kind's UTF-8 (none: a body without one).
    std::map<std::string, std::int64_t *, std::less<>> kindSlots_;
    std::int64_t *noKindSlot_ = nullptr;
    std::map<QString, int> indexById_;
    // Data frames by sender and recipient id.
    std::map<std::pair<QString, QString>, std::vector<TraceEvent>> traces_;
    // Writes in flight per device and link at each step, with the steps' times.
    std::map<Edge, std::vector<std::uint8_t>> inFlight_;
    std::vector<wendl::Micros> sampledAt_;
    std::vector<std::vector<bool>> retrying_;
    std::vector<std::set<QString>> queued_;
    std::map<QString, std::vector<QueueEvent>> queueEvents_;
    Counts counts_;
    Peaks peaks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper
