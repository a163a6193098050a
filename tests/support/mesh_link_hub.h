#pragma once

// Joins routers by links that run in the test process. Every frame written is recorded (decoded)
// and handed to the router on the other side through its receiver, as it arrives. Knobs per link
// bend delivery: latency, drops, duplicates, reordering, and writers that block until released
// or for good (until the hub goes away).

#include "core/async.h"
#include "core/json.h"
#include "core/time_source.h"
#include "mesh/mesh_link.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {

class MeshRouter;

class MeshLinkHub {
public:
    enum class Blocking { none, untilReleased, forever };

    struct Knobs {
        Micros latency{0};
        // Frames written are recorded but never arrive.
        bool drop = false;
        // Answers for each frame whether it is lost (a lossy link); empty: none is.
        std::function<bool()> lose;
        // Every frame arrives twice.
        bool duplicate = false;
        // Each frame is held back and arrives after the next one.
        bool reorder = false;
        Blocking blocking = Blocking::none;
        // This many writes pass before the blocking starts.
        int freeWrites = 0;
        // The time a write of this many bytes holds the link; writes then go out one after the
        // other, the most urgent priority first (the oldest first within one), as the Bluetooth
        // send queue steps them, and each completes when its turn on the air ends. Empty: writes
        // take no time.
        std::function<Micros(qsizetype bytes)> airtime;
    };

    struct Written {
        QString link;
        const MeshRouter *from = nullptr;
        QByteArray bytes;
        // MeshWire::decode of the bytes; null when they do not decode.
        Json frame;
        TransmissionPriority priority = TransmissionPriority::message;
        bool guarded = false;
    };

    // What a router does with bytes that arrived on a link; without one set, the router's receive
    // pipeline takes them.
    using Receive = std::function<QCoro::Task<>(QString linkId, QByteArray bytes)>;

    explicit MeshLinkHub(TimeSource &time);
    ~MeshLinkHub();

    // Registers link `id` on both routers and waits for both registrations. A "ble:" link offers
    // one operation as its prioritized and guarded writer, as the Bluetooth LE transport does.
    QCoro::Task<> connect(MeshRouter &a, MeshRouter &b, QString id,
                          MeshLinkMedium medium = MeshLinkMedium::localNetwork,
                          LinkBandwidth bandwidth = LinkBandwidth::high,
                          std::optional<Micros> timeout = std::nullopt);
    template<typename Node>
    QCoro::Task<> connect(Node &a, Node &b, QString id, MeshLinkMedium medium = MeshLinkMedium::localNetwork,
                          LinkBandwidth bandwidth = LinkBandwidth::high,
                          std::optional<Micros> timeout = std::nullopt)
    {
        return connect(a.router(), b.router(), std::move(id), medium, bandwidth, timeout);
    }

    // Removes the link from both routers; later writes on it fail.
    void disconnect(const QString &id);
    bool connected(const QString &id) const { return links_.contains(id); }

    void setReceiver(const MeshRouter &router, Receive receive);
    // Knobs of the writes `from` makes on link `id` (one direction only). They may be set before
    // the link is connected and stay with the id when it is connected again.
    Knobs &knobs(const QString &id, const MeshRouter &from);
    // Lets the blocked writes of link `id` complete.
    void release(const QString &id);
    int blockedWrites(const QString &id) const;

    const std::vector<Written> &written() const { return written_; }
    // Whether frames written are recorded (on by default); a benchmark turns it off so that the
    // records do not grow or cost a decode per frame.
    void setRecording(bool on) { recording_ = on; }
    // Runs for every frame written, recorded or not.
    using WriteObserver = std::function<void(const QString &link, const MeshRouter &from, const QByteArray &bytes)>;
    void setWriteObserver(WriteObserver observer) { observer_ = std::move(observer); }
    // What the receivers raised, in order.
    const std::vector<QString> &receiveErrors() const { return receiveErrors_; }
    std::vector<Written> writtenOn(const QString &id, const MeshRouter *from = nullptr) const;

private:
    struct Direction;
    struct Link;

    struct Detached;

    // A write on `direction`; one made once the hub is gone fails as on a closed link.
    static QCoro::Task<> write(std::weak_ptr<bool> alive, MeshLinkHub *hub, std::shared_ptr<Direction> direction,
                               QByteArray bytes, TransmissionPriority priority, bool guarded,
                               MeshCurrent current = {});
    void deliver(const std::shared_ptr<Direction> &direction, QByteArray bytes);
    std::shared_ptr<Knobs> knobsOf(const QString &id, const MeshRouter &from);
    Detached arrive(std::shared_ptr<Direction> direction, QByteArray bytes);
    // Puts the paced writes of `direction` on the air one at a time until none waits.
    Detached sendOnAir(std::shared_ptr<Direction> direction);

    TimeSource &time_;
    QHash<QString, std::shared_ptr<Link>> links_;
    std::map<std::pair<QString, const MeshRouter *>, std::shared_ptr<Knobs>> knobs_;
    QHash<const MeshRouter *, Receive> receivers_;
    std::vector<Written> written_;
    std::vector<QString> receiveErrors_;
    bool recording_ = true;
    WriteObserver observer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendl
