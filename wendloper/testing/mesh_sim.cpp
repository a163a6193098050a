/*
 * Runs a crowd of real mesh routers in one process on a virtual clock, joined by simulated links
 * with set latency, airtime and loss. Devices and links are set up first, then texts and posts are
 * sent, and every wait moves the clock in steps, each followed by draining pending work and
 * collecting what arrived. Every frame written to a link passes an observer that counts it by kind
 * and spots repeated writes. Device numbers index all per-device tables, and payloads and post
 * texts tie arrivals to the entries made when they were sent. With tracing on, the same steps also
 * sample queues and writes in flight.
 */
#include "testing/mesh_sim.h"

#include "codec/binary_keys.h"
#include "codec/cbor_wire.h"
#include "core/errors.h"
#include "core/microtask_queue.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "support/mesh_router_access.h"
#include "transport/ble/ble_framing.h"
#include "transport/ble/ble_mesh_transport.h"
#include "transport/ble/ble_send_queue.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>

namespace wendloper {
namespace {

// The time a Bluetooth write of `bytes` holds the link: cut into fragments of the largest packet,
// each with its header, at the send queue's pace.
wendl::Micros bluetoothAirtime(qsizetype bytes)
{
    constexpr qsizetype room = BleFraming::maxPacketLength - BleFraming::headerLength;
    // Both divisions round up. With room for 100 bytes per fragment, 250 bytes take (250 + 99) /
    // 100 = 3 fragments and so carry three headers. An empty write still costs one fragment, and a
    // started microsecond counts in full, so no write is free.
    const qsizetype fragments = std::max<qsizetype>(1, (bytes + room - 1) / room);
    const qsizetype wire = bytes + fragments * BleFraming::headerLength;
    return wendl::Micros((wire * 1'000'000 + BleSendQueue::bytesPerSecond - 1) / BleSendQueue::bytesPerSecond);
}

// A set-up step that must not fail: a failure ends the run.
template<typename T>
T mustSucceed(QCoro::Task<T> task)
{
    try {
        // Blocks until the task ends but never moves the virtual clock itself. Steps that have to
        // wait for virtual time, such as a greeting on a paced link, go through runUntilDone
        // instead.
        return QCoro::waitFor(std::move(task));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "mesh sim step failed: %s\n", error.what());
        std::abort();
    }
}

// Hops from `from` to every one of `n` devices over `edges`; -1 where none reaches.
std::vector<int> hopsOver(std::size_t n, const std::vector<MeshSim::Edge> &edges, int from)
{
    std::vector<std::vector<int>> next(n);
    for (const auto &[a, b] : edges) {
        // An edge is listed once but carries both ways, so it is entered at both ends.
        next[std::size_t(a)].push_back(b);
        next[std::size_t(b)].push_back(a);
    }
    // A breadth-first search: -1 also marks a device not met yet, so each device is queued once
    // and gets its shortest distance. On a line of four devices, starting from 1, the result is 1,
    // 0, 1, 2.
    std::vector<int> hops(n, -1);
    std::deque<int> queue{from};
    hops[std::size_t(from)] = 0;
    while (!queue.empty()) {
        const int at = queue.front();
        queue.pop_front();
        for (int to : next[std::size_t(at)]) {
            if (hops[std::size_t(to)] < 0) {
                hops[std::size_t(to)] = hops[std::size_t(at)] + 1;
                queue.push_back(to);
            }
        }
    }
    return hops;
}

// The body map of a mesh envelope frame, unpacked once from its canonical bytes: what counting a
// frame by kind and packet needs, without the envelope's text forms. Raises where MeshWire::decode
// would for a frame that is not an envelope.
wendl::Json envelopeBody(QByteArrayView bytes)
{
    if (!wendl::BinaryCodec::isBinary(bytes)) {
        throw wendl::UpdateRequiredError(QStringLiteral("Update required: incompatible mesh protocol"));
    }
    const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(bytes);
    if (!wendl::MeshWire::isEnvelopeType(frame.type)) {
        wendl::raise<wendl::FormatError>("Invalid mesh envelope");
    }
    // The envelope is two maps, one inside the other: the outer one holds the body as a byte
    // string, which is itself a packed map and is decoded in a second step.
    const wendl::Json wire = wendl::BinaryCodec::decodeMap(frame.payload);
    const auto body = wire.find("body");
    if (body == wire.end() || !body->is_binary()) {
        wendl::raise<wendl::FormatError>("Invalid mesh body");
    }
    const auto &raw = body->get_binary();
    return wendl::BinaryCodec::decodeMap(QByteArrayView(raw.data(), qsizetype(raw.size())));
}

// Reads an envelope body's "kind" and "id" from the canonical bytes, building nothing. It answers
// only where the map form takes every value without a question (keys that give distinct names,
// byte tags that fit their fields); for anything else it answers nothing and the caller unpacks
// the frame in full.
class FrameScan {
public:
    // The texts here are views, not copies, so a result must not be kept longer than the frame
    // bytes it was read from. The observer copies what it stores.
    struct Found {
        // The raw UTF-8 of a text "kind"; `kindIsText` false for a kind of another type.
        bool hasKind = false;
        bool kindIsText = false;
        std::string_view kind;
        // "id": a text, or a 32-byte identifier (shown as its lowercase hex).
        bool hasId = false;
        bool idIsText = false;
        bool idIsIdentifier = false;
        std::string_view id;
    };

    static std::optional<Found> scan(QByteArrayView bytes)
    {
        try {
            if (!wendl::BinaryCodec::isBinary(bytes)) {
                return std::nullopt;
            }
            const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(bytes);
            if (!wendl::MeshWire::isEnvelopeType(frame.type)) {
                return std::nullopt;
            }
            // The payload is checked as a whole before the walk, and the body again on its own,
            // since to the outer map it is just a byte string.
            wendl::cbor::check(frame.payload);
            FrameScan wire(frame.payload);
            if (!wire.topMap() || !wire.body_) {
                return std::nullopt;
            }
            const QByteArrayView body = *wire.body_;
            wendl::cbor::check(body);
            FrameScan inner(body);
            // The same walker reads both layers, and this flag switches what it picks up: the
            // outer walk keeps only the body bytes, the inner walk only kind and id.
            inner.inBody_ = true;
            if (!inner.topMap()) {
                return std::nullopt;
            }
            return inner.found_;
        } catch (const std::exception &) {
            // An exception means "no answer", not "bad frame": the caller then unpacks the frame
            // in full and decides there whether it counts as undecodable.
            return std::nullopt;
        }
    }

private:
    using FieldKind = wendl::BinaryKeys::FieldKind;
    // Key numbers as they stand in the binary maps. They have this meaning at the top level only;
    // map() passes -1 as the field for entries deeper down.
    static constexpr int bodyKey = 35;
    static constexpr int kindKey = 1;
    static constexpr int idKey = 2;

    explicit FrameScan(QByteArrayView bytes)
        : p_(reinterpret_cast<const std::uint8_t *>(bytes.data())), end_(p_ + bytes.size())
    {
    }

    static const std::array<FieldKind, wendl::BinaryKeys::count> &kinds()
    {
        // Filled on the first call and kept, so that each key of each frame costs an array access
        // instead of a lookup by name.
        static const auto table = [] {
            std::array<FieldKind, wendl::BinaryKeys::count> out{};
            for (int i = 0; i < wendl::BinaryKeys::count; ++i) {
                out[std::size_t(i)] = wendl::BinaryKeys::kindOf(wendl::BinaryKeys::ids[std::size_t(i)]);
            }
            return out;
        }();
        return table;
    }

    // Reads one CBOR item head: the top three bits give the major type, the low five either the
    // argument itself (below 24) or its width. The bytes 0x18 0x23 give major 0, info 24, hence
    // one more byte, and the argument 35. Infos 24 to 27 stand for 1, 2, 4 and 8 big-endian bytes.
    bool head(std::uint8_t &major, std::uint64_t &argument)
    {
        if (p_ >= end_) {
            return false;
        }
        const std::uint8_t initial = *p_++;
        major = initial >> 5;
        const std::uint8_t info = initial & 31;
        // For major 7 the argument is the bare info, and bytes that follow it are left unread;
        // value() steps over them.
        if (major == 7 || info < 24) {
            argument = info;
            return true;
        }
        // 28 to 30 are reserved and 31 marks an indefinite length, which this walk does not
        // follow.
        if (info > 27) {
            return false;
        }
        const int width = 1 << (info - 24);
        if (end_ - p_ < width) {
            return false;
        }
        argument = 0;
        for (int i = 0; i < width; ++i) {
            argument = (argument << 8) | p_[i];
        }
        p_ += width;
        return true;
    }

    bool contents(std::uint64_t length, std::string_view &out)
    {
        // The length is compared with what is left before the pointer moves, in 64 bits, so a huge
        // announced length is refused instead of wrapping round.
        if (std::uint64_t(end_ - p_) < length) {
            return false;
        }
        out = std::string_view(reinterpret_cast<const char *>(p_), std::size_t(length));
        p_ += length;
        return true;
    }

    bool topMap()
    {
        std::uint8_t major = 0;
        std::uint64_t count = 0;
        return head(major, count) && major == 5 && map(count, true);
    }

    // Walks `count` key and value pairs. A numeric key inside the dictionary brings the expected
    // field kind along, which value() holds byte tags against; a larger number passes with an
    // unknown kind. Any key that is neither an unsigned number nor a text ends the scan without an
    // answer.
    bool map(std::uint64_t count, bool top)
    {
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint8_t major = 0;
            std::uint64_t key = 0;
            if (!head(major, key)) {
                return false;
            }
            FieldKind kind = FieldKind::unknown;
            int field = -1;
            if (major == 0 && key < std::uint64_t(wendl::BinaryKeys::count)) {
                kind = kinds()[std::size_t(key)];
                // Key 1 at the top of the body gives field 1 and is taken as the kind; the same
                // key in a nested map gives -1 and is only stepped over.
                field = top ? int(key) : -1;
            } else if (major == 3) {
                // A name of its own: one that a dictionary key or a "#" number could also give
                // is left to the full decode, which tells such names apart.
                std::string_view name;
                if (!contents(key, name) || (!name.empty() && name.front() == '#') ||
                    wendl::BinaryKeys::indexOf(name)) {
                    return false;
                }
            } else if (major != 0) {
                return false;
            }
            if (!value(kind, field)) {
                return false;
            }
        }
        return true;
    }

    // `field` is the key of a top-level entry (-1 deeper down).
    bool value(FieldKind kind, int field)
    {
        std::uint8_t major = 0;
        std::uint64_t argument = 0;
        if (!head(major, argument)) {
            return false;
        }
        std::string_view raw;
        switch (major) {
        case 0:
        case 1:
            return true;
        case 2:
            if (!contents(argument, raw)) {
                return false;
            }
            if (!inBody_ && field == bodyKey) {
                body_ = QByteArrayView(raw.data(), qsizetype(raw.size()));
            }
            return true;
        case 3:
            if (!contents(argument, raw)) {
                return false;
            }
            if (inBody_ && field == kindKey) {
                found_.hasKind = true;
                found_.kindIsText = true;
                found_.kind = raw;
            } else if (inBody_ && field == idKey) {
                found_.hasId = true;
                found_.idIsText = true;
                found_.id = raw;
            }
            return true;
        case 4:
            for (std::uint64_t i = 0; i < argument; ++i) {
                // Elements inherit the list's field kind, so byte tags inside it are held to the
                // same rule, but not its field number, so no element can pass for the body, kind
                // or id.
                if (!value(kind, -1)) {
                    return false;
                }
            }
            noteOther(field);
            return true;
        case 5:
            if (!map(argument, false)) {
                return false;
            }
            noteOther(field);
            return true;
        case 6: {
            // A byte tag must wrap a byte string, an identifier must be exactly 32 bytes long, and
            // where the dictionary knows the field's kind the tag has to match it. Otherwise the
            // scan gives up and leaves the frame to the full decode.
            const bool identifier = argument == wendl::CborBytesTag::identifierTag;
            std::uint8_t inner = 0;
            std::uint64_t length = 0;
            if (!head(inner, length) || inner != 2 || !contents(length, raw) ||
                (identifier && raw.size() != 32) ||
                (kind != FieldKind::unknown && kind != (identifier ? FieldKind::identifier : FieldKind::bytes))) {
                return false;
            }
            if (inBody_ && field == idKey && identifier) {
                found_.hasId = true;
                found_.idIsIdentifier = true;
                found_.id = raw;
            } else {
                noteOther(field);
            }
            return true;
        }
        default:
            // Info 27 is a double, whose eight bytes head() left unread. Infos 20 to 22 are false,
            // true and null, which have no further bytes. Everything else, shorter floats
            // included, is left to the full decode.
            if (argument == 27) {
                if (end_ - p_ < 8) {
                    return false;
                }
                p_ += 8;
            } else if (argument < 20 || argument > 22) {
                return false;
            }
            noteOther(field);
            return true;
        }
    }

    // A top-level value that is neither a text nor an identifier.
    void noteOther(int field)
    {
        // Sets only the "has" flag. A kind that is present but not marked as text makes the
        // observer unpack the frame in full.
        if (inBody_ && field == kindKey) {
            found_.hasKind = true;
        } else if (inBody_ && field == idKey) {
            found_.hasId = true;
        }
    }

    const std::uint8_t *p_;
    const std::uint8_t *end_;
    bool inBody_ = false;
    std::optional<QByteArrayView> body_;
    Found found_;
};

// The 32 bytes whose lowercase hex `text` is, if it is.
bool fromHex(std::string_view text, std::array<std::uint8_t, 32> &out)
{
    // Accepts exactly 64 lowercase digits; "0a" gives 10, while "0A" is refused, so an uppercase
    // id stays a text. On failure `out` may be partly written, so it counts only when the answer
    // is true.
    if (text.size() != 2 * out.size()) {
        return false;
    }
    const auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out[i] = std::uint8_t(high << 4 | low);
    }
    return true;
}

} // namespace

std::vector<MeshSim::Edge> MeshSim::line(int n)
{
    std::vector<Edge> out;
    // Writing the condition as i + 1 < n yields no links for zero or one device. Four devices give
    // 0-1, 1-2 and 2-3.
    for (int i = 0; i + 1 < n; ++i) {
        out.emplace_back(i, i + 1);
    }
    return out;
}

std::vector<MeshSim::Edge> MeshSim::grid(int width, int height)
{
    std::vector<Edge> out;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Devices are numbered row by row, and each is linked only to the right and down, so
            // every link appears once. In a grid of 3 by 3, device 4 (x 1, y 1) adds 4-5 and 4-7,
            // while 3-4 and 1-4 come from devices 3 and 1.
            const int at = y * width + x;
            if (x + 1 < width) {
                out.emplace_back(at, at + 1);
            }
            if (y + 1 < height) {
                out.emplace_back(at, at + width);
            }
        }
    }
    return out;
}

std::vector<MeshSim::Edge> MeshSim::withinRange(const std::vector<Point> &points, double range)
{
    std::vector<Edge> out;
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            // The bound is inclusive on purpose: randomGeometric passes the exact distance of the
            // farthest pair it wants linked, and that pair must not drop out. Starting j above i
            // lists each pair once, lower number first.
            if (std::hypot(points[i].x - points[j].x, points[i].y - points[j].y) <= range) {
                out.emplace_back(int(i), int(j));
            }
        }
    }
    return out;
}

MeshSim::Layout MeshSim::randomGeometric(int n, double meanDegree, std::uint32_t seed, bool connected)
{
    // Each attempt is a whole new layout from the next seed, and the seed that worked is kept in
    // the layout so that the run can be repeated. With `connected` set, the loop ends only on a
    // connected graph, so the mean degree must allow one: n devices need at least n - 1 links.
    for (std::uint32_t attempt = seed;; ++attempt) {
        Layout layout;
        layout.seed = attempt;
        std::mt19937 random(attempt);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < n; ++i) {
            layout.points.push_back({unit(random), unit(random)});
        }
        // The range is the distance of the (n * meanDegree / 2)-th closest pair, so that the
        // graph has exactly that many links.
        std::vector<double> distances;
        distances.reserve(std::size_t(n) * std::size_t(n - 1) / 2);
        for (int i = 0; i < n; ++i) {
            for (int j = i + 1; j < n; ++j) {
                distances.push_back(std::hypot(layout.points[std::size_t(i)].x - layout.points[std::size_t(j)].x,
                                               layout.points[std::size_t(i)].y - layout.points[std::size_t(j)].y));
            }
        }
        // For 100 devices of mean degree 6 this is 300 links, so the range becomes the 300th
        // smallest distance, at index 299. The clamp keeps the rank between 1 and the number of
        // pairs, however small the crowd or large the degree.
        const std::size_t wanted =
            std::clamp<std::size_t>(std::size_t(std::lround(n * meanDegree / 2)), 1, std::max<std::size_t>(1, distances.size()));
        // Only the element at that rank has to be in its sorted place, which spares sorting all n
        // * (n - 1) / 2 distances.
        std::nth_element(distances.begin(), distances.begin() + std::ptrdiff_t(wanted - 1), distances.end());
        layout.range = distances.empty() ? 0 : distances[wanted - 1];
        layout.edges = withinRange(layout.points, layout.range);
        // One search from device 0 is enough: links carry both ways, so the graph is connected
        // exactly when none is left at -1. Without `connected` the list stays empty, nothing is
        // found in it and the first layout is returned.
        const std::vector<int> hops = connected && n > 1 ? hopsOver(std::size_t(n), layout.edges, 0) : std::vector<int>();
        if (std::find(hops.begin(), hops.end(), -1) == hops.end()) {
            return layout;
        }
    }
}

MeshSim::MeshSim(Options options) : options_(options), clock_(options.seed), hub_(clock_.time), random_(options.seed)
{
    if (!dir_.isValid()) {
        std::fprintf(stderr, "mesh sim: no temporary directory\n");
        std::abort();
    }
    clock_.time.setSettle([] { drain(); });
    // The hub keeps no record of the writes; each one is handed to observe() instead, which only
    // counts, so memory does not grow with every frame's bytes.
    hub_.setRecording(false);
    hub_.setWriteObserver([this](const QString &link, const wendl::MeshRouter &from, const QByteArray &bytes) {
        observe(link, from, bytes);
    });
}

MeshSim::~MeshSim()
{
    *alive_ = false;
    // Goes over a copy, because unlink() erases from links_ while the loop runs.
    for (const Edge &edge : std::vector<Edge>(links_.begin(), links_.end())) {
        unlink(edge.first, edge.second);
    }
    for (const auto &node : nodes_) {
        if (!node->router().isDisposed()) {
            mustSucceed(node->router().dispose());
        }
    }
    drain();
    // Frames still on the air or in their latency wait end on closed links once their time comes.
    for (int second = 0; second < 86'400 && clock_.time.pendingTimers() > 0; ++second) {
        // Time has to move for the remaining timers to fire. The loop stops as soon as none is
        // pending, and after one virtual day at the latest, so a timer that keeps renewing itself
        // cannot hold up the end of the simulation.
        clock_.time.advance(std::chrono::seconds(1));
        drain();
    }
}

void MeshSim::drain()
{
    // Finished microtasks can post Qt events, and those events can queue new microtasks, so the
    // two take turns until a pass finds no microtask to run. No virtual time passes here.
    while (wendl::MicrotaskQueue::drain() > 0) {
        QCoreApplication::processEvents();
    }
}

int MeshSim::addDevices(int n)
{
    // Numbers go on from the devices already there, so a second call for 5 devices after 10 gives
    // 10 to 14 and returns 10. The number also names the device's own folder.
    const int first = size();
    for (int i = 0; i < n; ++i) {
        const QString path = dir_.filePath(QString::number(first + i));
        QDir().mkpath(path);
        nodes_.push_back(mustSucceed(MeshTestNode::create(clock_, path)));
        mustSucceed(nodes_.back()->start());
        // Must be in place before the device writes a data frame: observe() looks the sender up
        // with at(), which throws for a router it does not know.
        indexOf_[&nodes_.back()->router()] = first + i;
        indexById_[nodes_.back()->id()] = first + i;
        if (options_.trace) {
            wendl::MeshRouter *router = &nodes_.back()->router();
            const int to = first + i;
            // Stands in for the receiver: the arrival is recorded first, then the frame goes on to
            // the router as usual. The sender is passed as -1, and trace() works it out from the
            // link's name.
            hub_.setReceiver(*router, [this, router, to](QString link, QByteArray bytes) {
                trace(link, -1, to, bytes, true);
                return wendl::MeshRouterTestAccess::receive(*router, std::move(link), std::move(bytes));
            });
        }
        // These cursors grow in step with nodes_, since collect() uses one index for all three.
        readDeliveries_.push_back(0);
        readPosts_.push_back(0);
    }
    drain();
    return first;
}

QString MeshSim::linkId(int a, int b) const
{
    // Sorted ends give both directions the same name: devices 17 and 3 share "ble:3-17" over
    // Bluetooth. trace() and collect() take the device numbers back out of this text, so its form
    // must not change on its own.
    const auto [low, high] = std::minmax(a, b);
    return QStringLiteral("%1:%2-%3")
        .arg(options_.link.medium == Medium::bluetooth ? QStringLiteral("ble") : QStringLiteral("lan"))
        .arg(low)
        .arg(high);
}

void MeshSim::link(int a, int b) { link(std::vector<Edge>{{a, b}}); }

QCoro::Task<> MeshSim::connect(int a, int b)
{
    const QString id = linkId(a, b);
    const bool bluetooth = options_.link.medium == Medium::bluetooth;
    // Each direction of the link has its own settings. They must be set before hub_.connect below,
    // because the greeting is already written during registration and would otherwise cross
    // without latency, airtime or loss.
    for (int from : {a, b}) {
        wendl::MeshLinkHub::Knobs &knobs = hub_.knobs(id, node(from).router());
        knobs.latency = options_.link.latency;
        if (bluetooth) {
            knobs.airtime = bluetoothAirtime;
        }
        if (options_.link.loss > 0) {
            const double loss = options_.link.loss;
            // Every write on a lossy link draws from the one generator seeded in the options, so
            // which frames are lost depends on the order of writes across all links.
            knobs.lose = [this, loss] { return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < loss; };
        }
    }
    links_.insert(std::minmax(a, b));
    // Registration writes the greeting, which takes its time on the air.
    // A Bluetooth link has the write timeout the Bluetooth LE transport registers: a paced link
    // holds a write for as long as the frames before it take on the air.
    return hub_.connect(node(a).router(), node(b).router(), id,
                        bluetooth ? wendl::MeshLinkMedium::bluetooth : wendl::MeshLinkMedium::localNetwork,
                        bluetooth ? wendl::LinkBandwidth::low : wendl::LinkBandwidth::high,
                        bluetooth ? std::optional<wendl::Micros>(BleMeshTransport::routerSendTimeout) : std::nullopt);
}

// Runs the tasks side by side and moves the virtual clock until the last one has ended, since a
// task waiting for airtime or latency would never finish on its own. A failed task counts as ended
// too; only after all of them have ended does the first failure stop the run.
void MeshSim::runUntilDone(std::vector<QCoro::Task<>> tasks)
{
    struct Progress {
        std::size_t left = 0;
        std::optional<QString> failure;
    };
    auto progress = std::make_shared<Progress>();
    progress->left = tasks.size();
    // Takes everything as parameters and captures nothing: a coroutine's parameters live in its
    // own frame, whereas captures would live in the lambda object, which may be gone when the task
    // resumes.
    auto finish = [](QCoro::Task<> task, std::shared_ptr<Progress> progress) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (const std::exception &) {
            progress->failure = progress->failure.value_or(wendl::describeException(std::current_exception()));
        }
        --progress->left;
    };
    for (QCoro::Task<> &task : tasks) {
        wendl::runDetached(finish(std::move(task), progress), QStringLiteral("mesh sim step"));
    }
    drain();
    while (progress->left > 0) {
        clock_.time.advance(options_.step);
        drain();
        collect();
    }
    if (progress->failure) {
        std::fprintf(stderr, "mesh sim step failed: %s\n", qPrintable(*progress->failure));
        std::abort();
    }
}

void MeshSim::link(const std::vector<Edge> &edges)
{
    // The links come up together, as in a crowd that is already there.
    std::vector<QCoro::Task<>> connecting;
    for (const auto &[a, b] : edges) {
        // connect() enters the link in links_ at once, before its task is done, so a pair listed
        // twice in the same call, even as 1-2 and 2-1, is connected once.
        if (a != b && !links_.contains(std::minmax(a, b))) {
            connecting.push_back(connect(a, b));
        }
    }
    runUntilDone(std::move(connecting));
}

void MeshSim::unlink(int a, int b)
{
    const Edge edge = std::minmax(a, b);
    // An absent link is no error, so leave() and move() need not check first. The link is out of
    // links_ before the hub closes it and pending work runs.
    if (links_.erase(edge) == 0) {
        return;
    }
    hub_.disconnect(linkId(a, b));
    drain();
}

bool MeshSim::linked(int a, int b) const { return links_.contains(std::minmax(a, b)); }

void MeshSim::leave(int device)
{
    // Gathered first, because unlink() changes links_ during the second loop. The device itself
    // keeps running without links and can come back through join().
    std::vector<Edge> gone;
    for (const Edge &edge : links_) {
        if (edge.first == device || edge.second == device) {
            gone.push_back(edge);
        }
    }
    for (const auto &[a, b] : gone) {
        unlink(a, b);
    }
}

void MeshSim::join(int device, const std::vector<int> &neighbours)
{
    for (int other : neighbours) {
        // The links come up one after another, and each may take virtual time for its greeting.
        // For links that start together, pass the whole list to link() instead.
        link(device, other);
    }
}

void MeshSim::move(Layout &layout, int device, Point to)
{
    // Only the point changes in the layout; its edge list stays as it was drawn. The links in
    // force are those in links_, which is what hopsFrom() reads.
    layout.points.at(std::size_t(device)) = to;
    for (int other = 0; other < int(layout.points.size()); ++other) {
        if (other == device) {
            continue;
        }
        const Point &at = layout.points[std::size_t(other)];
        // Uses the same inclusive bound as withinRange(). Neighbours still in range keep their
        // running link, since link() skips pairs that already have one.
        if (std::hypot(at.x - to.x, at.y - to.y) <= layout.range) {
            link(device, other);
        } else {
            unlink(device, other);
        }
    }
}

std::vector<int> MeshSim::hopsFrom(int from) const
{
    // Measured over the links of this moment, so for a crowd that moves the answer has to be taken
    // when a text is sent, not afterwards.
    return hopsOver(nodes_.size(), std::vector<Edge>(links_.begin(), links_.end()), from);
}

int MeshSim::sendText(int from, int to, std::optional<wendl::Micros> lifetime)
{
    const int index = int(texts_.size());
    Text text;
    text.from = from;
    text.to = to;
    // The entry's number makes every payload different, and this is how collect() finds the text a
    // delivery belongs to. Both tables are filled before the send starts, because the drain below
    // may already bring something to collect.
    text.payload = QByteArrayLiteral("text ") + QByteArray::number(index);
    text.sentAt = now();
    texts_.push_back(text);
    textByPayload_[text.payload] = index;

    wendl::MeshSendOptions options;
    options.waitForReceipt = true;
    options.recipientProfile = node(to).profile();
    options.lifetime = lifetime;
    std::weak_ptr<bool> alive = alive_;
    auto sending = [](MeshSim *sim, std::weak_ptr<bool> alive, int index, QCoro::Task<> send) -> QCoro::Task<> {
        std::optional<QString> error;
        try {
            co_await std::move(send);
        } catch (const std::exception &) {
            error = wendl::describeException(std::current_exception());
        }
        // The answer can come after the simulation has ended; the expired pointer is then the only
        // thing that may be looked at.
        if (alive.expired()) {
            co_return;
        }
        // Looked up by number only now: more texts may have been added during the wait, and a
        // reference taken earlier would dangle once the vector has moved.
        Text &text = sim->texts_[std::size_t(index)];
        if (error) {
            text.error = error;
        } else {
            // The send asked to wait for its receipt, so its normal end is the receipt's arrival.
            // This time is taken as it happens, while deliveredAt is noted by collect() at the end
            // of a step.
            text.receiptAt = sim->now();
        }
    };
    wendl::runDetached(sending(this, alive, index,
                               node(from).router().send(node(to).id(), text.payload, nullptr, std::move(options))),
                       QStringLiteral("mesh sim text"));
    drain();
    collect();
    return index;
}

int MeshSim::publish(int from, QString text, bool sos)
{
    const int index = int(posts_.size());
    Post post;
    post.from = from;
    post.text = text;
    post.sentAt = now();
    posts_.push_back(post);
    // Arrivals are matched by text alone, so posts need distinct texts: a repeated one would
    // credit all later arrivals to the newer post.
    postByText_[text] = index;

    wendl::MeshPublishOptions options;
    options.sos = sos;
    options.reach = sos ? wendl::AreaReach::zone : wendl::AreaReach::surroundings;
    auto publishing = [](MeshSim *sim, std::weak_ptr<bool> alive, int index,
                         QCoro::Task<wendl::AreaPost> publish) -> QCoro::Task<> {
        try {
            co_await std::move(publish);
        } catch (const std::exception &) {
            if (!alive.expired()) {
                sim->posts_[std::size_t(index)].error = wendl::describeException(std::current_exception());
            }
        }
    };
    wendl::runDetached(publishing(this, alive_, index, node(from).router().publish(text, sos, std::move(options))),
                       QStringLiteral("mesh sim post"));
    drain();
    collect();
    return index;
}

void MeshSim::run(wendl::Micros duration)
{
    const wendl::Micros end = now() + duration;
    while (now() < end) {
        // The last step is cut short so that the run ends exactly on time: 250 ms in steps of 100
        // ms advance by 100, 100 and 50. Smaller steps give finer delivery times at the cost of
        // more collecting.
        clock_.time.advance(std::min(options_.step, end - now()));
        drain();
        collect();
    }
}

int MeshSim::unresponsiveLinks() const
{
    int count = 0;
    for (const auto &node : nodes_) {
        // Counted as each device sees it, so a link that both of its ends list counts twice.
        count += int(node->unresponsiveLinks.size());
    }
    return count;
}

std::int64_t MeshSim::waitingFloods() const
{
    std::int64_t count = 0;
    for (const auto &node : nodes_) {
        for (const auto &[link, waiting] : wendl::MeshRouterTestAccess::state(node->router())._linkWaiting) {
            for (const auto &turns : waiting->waiters) {
                count += std::int64_t(turns.size());
            }
        }
    }
    return count;
}

// Has to follow every advance of the clock: deliveries and posts get the time of this call, which
// can be up to one step late, and peaks see only the table sizes at these moments, not a rise and
// fall between two calls.
void MeshSim::collect()
{
    const wendl::Micros at = now();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        MeshTestNode &device = *nodes_[i];
        for (; readDeliveries_[i] < device.deliveries.size(); ++readDeliveries_[i]) {
            const auto found = textByPayload_.find(device.deliveries[readDeliveries_[i]].payload);
            if (found != textByPayload_.end()) {
                // The cursor takes each delivery once, so several times in this list mean that the
                // device was really handed the text more than once.
                texts_[std::size_t(found->second)].deliveredAt.push_back(at);
            }
        }
        for (; readPosts_[i] < device.areaPosts.size(); ++readPosts_[i]) {
            const auto found = postByText_.find(device.areaPosts[readPosts_[i]].text());
            if (found != postByText_.end()) {
                // Keeps the first arrival per device; later copies of the post leave its time
                // alone.
                posts_[std::size_t(found->second)].reached.try_emplace(int(i), at);
            }
        }
        const wendl::RouterState &s = wendl::MeshRouterTestAccess::state(device.router());
        peaks_.queue = std::max(peaks_.queue, s._queue.size());
        peaks_.seen = std::max(peaks_.seen, s._seen.size());
        peaks_.delivered = std::max(peaks_.delivered, s._delivered.size());
        peaks_.relayDeposits = std::max(peaks_.relayDeposits, s._relayDeposits.size());
    }
    if (options_.trace) {
        sampledAt_.push_back(at);
        retrying_.resize(nodes_.size());
        queued_.resize(nodes_.size());
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            // Enter and leave events come from comparing this snapshot with the previous one. A
            // packet that joins and leaves the queue between two samples therefore leaves no
            // event.
            std::set<QString> now;
            for (const auto &[id, frame] : wendl::MeshRouterTestAccess::state(nodes_[i]->router())._queue) {
                now.insert(id);
            }
            for (const QString &id : now) {
                if (!queued_[i].contains(id)) {
                    queueEvents_[id].push_back({at, int(i), true});
                }
            }
            for (const QString &id : queued_[i]) {
                if (!now.contains(id)) {
                    queueEvents_[id].push_back({at, int(i), false});
                }
            }
            queued_[i] = std::move(now);
        }
        std::map<QString, int> writes;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            // Sample i of every device must belong to sampledAt_[i]. A device added after three
            // samples is first filled up with three false entries, so its own first sample lands
            // at index 3.
            retrying_[i].resize(sampledAt_.size() - 1, false);
            retrying_[i].push_back(wendl::MeshRouterTestAccess::state(nodes_[i]->router())._retrying);
            writes.clear();
            for (const auto &[key, entry] : wendl::MeshRouterTestAccess::state(nodes_[i]->router())._linkWrites) {
                ++writes[key.link];
            }
            for (const auto &[link, count] : writes) {
                const QStringList ends = link.mid(link.indexOf(QLatin1Char(':')) + 1).split(QLatin1Char('-'));
                if (ends.size() != 2) {
                    continue;
                }
                const int low = ends[0].toInt();
                // Keyed by direction, writer first: for "ble:3-17", writes by device 17 go under
                // {17, 3} and those by device 3 under {3, 17}. Samples without a write are filled
                // in as 0 only when the next write shows up, so the list may be shorter than
                // sampledAt_.
                std::vector<std::uint8_t> &samples = inFlight_[{int(i), low == int(i) ? ends[1].toInt() : low}];
                samples.resize(sampledAt_.size() - 1, 0);
                samples.push_back(std::uint8_t(std::min(count, 255)));
            }
        }
    }
}

void MeshSim::observe(const QString &link, const wendl::MeshRouter &from, const QByteArray &bytes)
{
    ++counts_.frames;
    // Every link of the simulation is of its one medium.
    if (options_.link.medium == Medium::bluetooth) {
        const qsizetype room = BleFraming::maxPacketLength - BleFraming::headerLength;
        // Counts fragments just as bluetoothAirtime() does, so the byte total matches the time the
        // links were held. Both must change together.
        counts_.bluetoothBytes += bytes.size() + std::max<qsizetype>(1, (bytes.size() + room - 1) / room) *
                                                     BleFraming::headerLength;
    }
    if (!options_.classify) {
        return;
    }
    // Most frames are read in place; one the scan does not answer for, or of a kind not met yet,
    // is unpacked in full.
    const std::optional<FrameScan::Found> found = FrameScan::scan(bytes);
    std::int64_t *slot = nullptr;
    bool data = false;
    // The packet id: a 32-byte identifier, or a text.
    WrittenKey key;
    bool identifier = false;
    std::string packet;
    if (found && (!found->hasKind || found->kindIsText)) {
        if (!found->hasKind) {
            // noKindSlot_ and the entries of kindSlots_ point straight at counters in
            // framesByKind, which saves building a kind name per frame. Those counters must
            // therefore stay where they are for as long as the slots are used.
            slot = noKindSlot_;
        } else if (const auto known = kindSlots_.find(found->kind); known != kindSlots_.end()) {
            slot = known->second;
        }
        data = found->kindIsText && found->kind == "data";
        if (found->idIsIdentifier) {
            std::memcpy(key.id.data(), found->id.data(), key.id.size());
            identifier = true;
        } else if (found->idIsText) {
            // An id written as 64 lowercase hex digits and the same id as 32 raw bytes end up as
            // one key, so both forms count as the same packet.
            identifier = fromHex(found->id, key.id);
            if (!identifier) {
                packet.assign(found->id);
            }
        }
    }
    if (!slot) {
        QString kind = QStringLiteral("undecodable");
        QString id;
        try {
            const wendl::Json body = envelopeBody(bytes);
            kind = body.contains("kind") ? wendl::json::toQString(body.at("kind")) : QStringLiteral("none");
            if (body.contains("id") && body.at("id").is_string()) {
                id = wendl::json::toQString(body.at("id"));
            }
        } catch (const std::exception &) {
            // counted as undecodable
        }
        slot = &counts_.framesByKind[kind];
        // A slot is remembered only where the scan and the full decode agree on the frame.
        // Undecodable frames get no slot, so a later frame with the same kind text is still
        // unpacked and judged by itself.
        if (found && !found->hasKind && kind == QStringLiteral("none")) {
            noKindSlot_ = slot;
        } else if (found && found->kindIsText && kind != QStringLiteral("undecodable")) {
            kindSlots_.emplace(std::string(found->kind), slot);
        }
        data = kind == QStringLiteral("data");
        packet = id.toStdString();
        identifier = fromHex(packet, key.id);
    }
    ++*slot;
    if (data && (identifier || !packet.empty())) {
        const int sender = indexOf_.at(&from);
        if (options_.trace) {
            trace(link, sender, -1, bytes, false);
        }
        // Links are numbered in the order of their first data frame; emplace leaves a known link's
        // number as it is.
        const int linkIndex = linkIndex_.emplace(link, int(linkIndex_.size())).first->second;
        bool first = false;
        if (identifier) {
            key.sender = sender;
            key.link = linkIndex;
            // The first write of a packet by one device on one link is the regular one, and any
            // further write counts as a retry. If device 3 writes a packet twice on its link to
            // 17, that is one retry; device 17 writing it on the same link is a different key.
            first = written_.insert(key).second;
        } else {
            // The two numbers take a fixed width in front of the id, so different combinations of
            // sender, link and id can never run together into the same text.
            std::string text(2 * sizeof(int), '\0');
            std::memcpy(text.data(), &sender, sizeof(int));
            std::memcpy(text.data() + sizeof(int), &linkIndex, sizeof(int));
            text += packet;
            first = writtenText_.insert(std::move(text)).second;
        }
        if (!first) {
            ++counts_.retries;
        }
    }
}

std::size_t MeshSim::WrittenKeyHash::operator()(const WrittenKey &key) const
{
    // The hash covers the key's raw bytes. Padding would hold arbitrary values and give equal keys
    // different hashes, which would let repeated writes pass as first ones.
    static_assert(sizeof(WrittenKey) == 2 * sizeof(std::int32_t) + 32, "a key without padding");
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char *>(&key), sizeof key));
}

void MeshSim::trace(const QString &link, int from, int to, const QByteArray &bytes, bool arrived)
{
    // "ble:3-17": the link's two ends, one of them given.
    const QStringList ends = link.mid(link.indexOf(QLatin1Char(':')) + 1).split(QLatin1Char('-'));
    if (ends.size() != 2) {
        return;
    }
    const int low = ends[0].toInt();
    const int high = ends[1].toInt();
    // One end is always passed as -1. For "ble:3-17", an arrival at 17 gives 3 as the sender, and
    // a write by 3 gives 17 as the receiver.
    if (from < 0) {
        from = to == low ? high : low;
    } else {
        to = from == low ? high : low;
    }
    try {
        const wendl::Json frame = wendl::MeshWire::decode(bytes);
        const wendl::Json body = wendl::json::parse(wendl::json::toQString(frame.at("body")));
        if (!body.contains("kind") || body.at("kind") != "data" || !body.contains("to") || !body.contains("profile")) {
            return;
        }
        const QString sender = wendl::json::toQString(body.at("profile").at("id"));
        const QString recipient = wendl::json::toQString(body.at("to"));
        // Filed under the text's original sender and final recipient, not under the two devices of
        // this hop, so the whole way through the relays is found in one place. Texts between the
        // same pair share a list and are told apart by the packet id in each event.
        traces_[{sender, recipient}].push_back(
            {now(), from, to, int(wendl::json::intField(frame, "hops").value_or(0)), arrived,
             body.contains("id") && body.at("id").is_string() ? wendl::json::toQString(body.at("id")) : QString()});
    } catch (const std::exception &) {
        // not a data frame this trace reads
    }
}

std::vector<MeshSim::TraceEvent> MeshSim::dataTrace(int index) const
{
    const Text &text = texts_.at(std::size_t(index));
    // The list is empty when tracing is off, and it holds the events of every text between these
    // two devices, not just this one. An unknown index throws.
    const auto found = traces_.find({nodes_.at(std::size_t(text.from))->id(), nodes_.at(std::size_t(text.to))->id()});
    return found == traces_.end() ? std::vector<TraceEvent>() : found->second;
}

// The share of samples between `begin` and `end`, both included, in which `from` had at least
// `writes` writes to `to` in flight. Samples of 0, 1, 2, 1 give 0.75 for one write and 0.25 for
// two.
double MeshSim::busyShare(int from, int to, wendl::Micros begin, wendl::Micros end, int writes) const
{
    const auto found = inFlight_.find({from, to});
    int steps = 0;
    int busy = 0;
    for (std::size_t i = 0; i < sampledAt_.size(); ++i) {
        if (sampledAt_[i] < begin || sampledAt_[i] > end) {
            continue;
        }
        ++steps;
        // A direction with no entry, or with a list that ends early, had no writes at that sample.
        // It still counts as a step, so it lowers the share instead of being left out.
        if (found != inFlight_.end() && i < found->second.size() && found->second[i] >= writes) {
            ++busy;
        }
    }
    return steps > 0 ? double(busy) / steps : 0;
}

double MeshSim::retryingShare(int device, wendl::Micros begin, wendl::Micros end) const
{
    int steps = 0;
    int busy = 0;
    for (std::size_t i = 0; i < sampledAt_.size(); ++i) {
        if (sampledAt_[i] >= begin && sampledAt_[i] <= end) {
            ++steps;
            // A device or sample with nothing recorded counts as not retrying. As in busyShare(),
            // a span without samples gives 0 rather than a division by zero.
            busy += std::size_t(device) < retrying_.size() && i < retrying_[std::size_t(device)].size() &&
                            retrying_[std::size_t(device)][i]
                        ? 1
                        : 0;
        }
    }
    return steps > 0 ? double(busy) / steps : 0;
}

std::vector<MeshSim::QueueEvent> MeshSim::queueTrace(const QString &packet) const
{
    const auto found = queueEvents_.find(packet);
    // Events stand in sampling order and cover all devices that queued the packet. An id never
    // seen in a queue sample gives an empty list.
    return found == queueEvents_.end() ? std::vector<QueueEvent>() : found->second;
}

} // namespace wendloper
