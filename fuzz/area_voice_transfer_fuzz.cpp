// The area voice transfer on hostile controls. A holder (with the whole clip) and a downloader,
// each over its own store on one temporary database, joined by a fast link and a slow one. The
// input is a list of records [op][length, 2 bytes][frame]: the frame is decoded as an area voice
// control and received by the side and on the link that op chooses, after the clock step and the
// tick it chooses; what either side sends is delivered to the other. Only our errors may come out,
// and after every input the queues and offers keep their bounds.

#include "fuzz_application.h"

#include "platform/database_platform.h"
#include "repository/database.h"
#include "service/area/area_voice_binding.h"
#include "service/area/area_voice_database_files.h"
#include "service/area/area_voice_store.h"
#include "service/storage/database_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/microtask_queue.h"
#include "core/time_source.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"
#include "mesh/area/area_voice.h"
#include "mesh/area/area_voice_transfer.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>

namespace {

using namespace wendl;
using wendloper::AreaVoiceBinding;
using wendloper::AreaVoiceDatabaseFiles;
using wendloper::AreaVoiceStore;
using wendloper::DatabaseService;

// 256 KiB. clipBytes(), the loop in describe() and the descriptor's fileSize must agree on this
// length: describe() walks up to kClip, not up to the size of the buffer it is given.
constexpr qint64 kClip = 262144;
const QString kPostId = QStringLiteral("fuzzpost0000000000000001");

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Runs a task to its end on the process's loop; our errors are swallowed, any other escapes.
template<typename T>
void drive(QCoro::Task<T> task)
{
    bool done = false;
    auto driver = [](QCoro::Task<T> inner, bool *flag) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (const WendlError &) {
        }
        *flag = true;
    }(std::move(task), &done);
    // A task may be waiting on a microtask or on a Qt event, so both are pumped. The loop does not
    // return before the driver has set the flag, which keeps its pointer to this local valid.
    while (!done) {
        MicrotaskQueue::drain();
        QCoreApplication::processEvents();
    }
}

QByteArray clipBytes()
{
    QByteArray bytes(kClip, '\0');
    for (qint64 i = 0; i < kClip; ++i) {
        // Gives 7, 138, 18 and so on, repeating every 251 bytes. Blocks whose size is not a
        // multiple of 251 start at a different phase from their neighbour, so a block stored at
        // its neighbour's place changes the content.
        bytes[i] = char((i * 131 + 7) % 251);
    }
    return bytes;
}

AreaVoiceDescriptor describe(const QByteArray &bytes)
{
    QByteArray digests;
    for (qint64 offset = 0; offset < kClip; offset += AreaVoiceDescriptor::blockSize) {
        // Raw 32-byte digests are joined in block order and base64-encoded as one run, while the
        // whole file's hash is written as hex.
        digests += crypto::sha256(bytes.mid(offset, AreaVoiceDescriptor::blockSize));
    }
    Json map = Json::object();
    map["version"] = 1;
    map["fileSize"] = kClip;
    map["fileHash"] = json::fromString(QString::fromLatin1(crypto::sha256(bytes).toHex()));
    map["voiceBlocks"] = json::fromString(QString::fromLatin1(digests.toBase64()));
    // The map does not depend on the fuzz input. A change to kClip or to these fields that
    // tryParse refuses would leave an empty optional to dereference here.
    return *AreaVoiceDescriptor::tryParse(map);
}

struct Side;

// One direction of a link, owned by the sending side. The other direction is a separate Wire with
// the same linkId in the peer's list and has its own up flag.
struct Wire {
    Side *to = nullptr;
    QString linkId;
    bool fast = true;
    bool up = true;
};

struct Site;

// Pointers into wires are held by the queue in Site and by the closures of linkOf(), so the vector
// must not be resized or replaced once traffic has begun.
struct Side {
    Site *site = nullptr;
    QString name;
    std::unique_ptr<AreaVoiceStore> store;
    std::shared_ptr<AreaVoiceDatabaseFiles> files;
    std::shared_ptr<AreaVoiceTransfer> transfer;
    std::vector<Wire> wires;

    AreaVoiceLink linkOf(Wire *wire);
    // The transfer gets its links through a callback to this method, so a wire flipped by the
    // input is missing from, or back in, the next list it asks for.
    std::vector<AreaVoiceLink> links()
    {
        std::vector<AreaVoiceLink> out;
        for (Wire &wire : wires) {
            if (wire.up) {
                out.push_back(linkOf(&wire));
            }
        }
        return out;
    }
};

// The callbacks capture this object and its two sides by address, so it must stay where it was
// built. reset() has to run before transfer or post is used.
struct Site {
    QTemporaryDir dir;
    ManualTimeSource time;
    std::unique_ptr<DatabaseService> database;
    std::unique_ptr<MeshIdentity> author;
    QByteArray clip = clipBytes();
    // Reads clip, so it must stay declared after it.
    AreaVoiceDescriptor descriptor = describe(clip);
    std::optional<AreaPost> post;
    Side holder;
    Side downloader;
    std::deque<std::pair<Wire *, AreaVoiceControl>> air;

    Site()
    {
        std::shared_ptr<wendloper::DatabaseFactory> factory;
        drive([](std::shared_ptr<wendloper::DatabaseFactory> *out) -> QCoro::Task<> {
            *out = co_await wendloper::initializeDatabasePlatform();
        }(&factory));
        const QString path = dir.path();
        database = std::make_unique<DatabaseService>(
            wendloper::databaseConnection(factory, [path]() -> QCoro::Task<QString> { co_return path; }), time);
        drive([](Site *site) -> QCoro::Task<> { site->author = co_await MeshIdentity::create(); }(this));
        holder.name = QStringLiteral("h");
        downloader.name = QStringLiteral("d");
        // Both sides share one database and are told apart by the account name, "h" or "d".
        for (Side *side : {&holder, &downloader}) {
            side->site = this;
            side->store = std::make_unique<AreaVoiceStore>(
                *database, [side] { return side->name; }, [this] { return time.now(); },
                [](const AreaVoiceBinding &) { return true; });
            side->files = std::make_shared<AreaVoiceDatabaseFiles>(
                *side->store, [side](const AreaPost &bound) { return AreaVoiceBinding(side->name, bound); });
        }
        // The input picks a wire by index: 0 is the fast one, 1 the slow one. The ids must match
        // on both sides or reverse() finds no partner.
        holder.wires = {Wire{&downloader, QStringLiteral("lan:1"), true}, Wire{&downloader, QStringLiteral("ble:1"), false}};
        downloader.wires = {Wire{&holder, QStringLiteral("lan:1"), true}, Wire{&holder, QStringLiteral("ble:1"), false}};
    }

    // With two sides, the sender is whichever one the wire does not point to. For the holder's
    // "lan:1" wire the result is the downloader's "lan:1" wire; with no match it is null and
    // deliver() drops the control.
    Wire *reverse(Wire *wire)
    {
        Side *from = wire->to == &holder ? &downloader : &holder;
        for (Wire &candidate : wire->to->wires) {
            if (candidate.linkId == wire->linkId && candidate.to == from) {
                return &candidate;
            }
        }
        return nullptr;
    }

    // A fresh post, both transfers new, the downloader's cache empty and the holder's clip whole.
    void reset()
    {
        // The clock is not set back between inputs. An hour exceeds the ten minutes given to a
        // post below, so the previous input's post is out of time.
        time.advance(std::chrono::seconds(3600));
        for (Side *side : {&holder, &downloader}) {
            if (side->transfer) {
                drive(side->transfer->close());
            }
        }
        // Cleared after the closes, so that nothing an old transfer sent, even while closing,
        // reaches a new one.
        air.clear();
        AreaPostContent content;
        content.id = kPostId;
        content.authorId = author->id();
        content.authorName = QStringLiteral("Fuzz");
        content.identity = author->publicKeys();
        content.text = QStringLiteral("voice");
        content.voice = descriptor;
        // 600'000'000 microseconds are ten minutes. Ten records with the 61-second step add up to
        // 610 seconds, so an input can run past the end of the post.
        post = AreaPost::parse(AreaPost::originalBody(content), time.now(), time.now().plusMicros(600'000'000));
        const QString metadata = AreaVoiceBinding(holder.name, *post).metadata();
        // Microseconds to milliseconds, the unit bound to the deadline column.
        const std::int64_t deadline = post->localDeadline().micros() / 1000;
        drive([](Site *site, QString metadata, std::int64_t deadline) -> QCoro::Task<> {
            std::shared_ptr<wendloper::Database> db = co_await site->database->database();
            co_await db->run([&](wendloper::SqliteConnection &connection) {
                // The deletes have no account filter and so empty both sides; the insert then
                // gives the clip back to the holder alone.
                connection.execute(QStringLiteral("DELETE FROM area_voice_cache; DELETE FROM incoming_chunks; "
                                                  "DELETE FROM incoming_files; DELETE FROM feature_records"));
                connection.run(QStringLiteral("INSERT INTO area_voice_cache (account, id, descriptor, deadline, "
                                              "received_at, bytes, source) VALUES (?, ?, ?, ?, 0, ?, 1)"),
                               {site->holder.name, kPostId, metadata, deadline, site->clip});
                return 0;
            });
        }(this, metadata, deadline));
        for (Side *side : {&holder, &downloader}) {
            for (Wire &wire : side->wires) {
                wire.up = true;
            }
            side->transfer = AreaVoiceTransfer::create(
                side->files, [side] { return side->links(); }, [](const AreaPost &) { return true; },
                [this] { return time.now(); }, [](std::exception_ptr) {},
                [this](const QString &id) { return id == kPostId ? post : std::nullopt; });
        }
    }

    // A received control may queue replies on the same deque, so the limit, not the queue running
    // empty, is what guarantees an end. Dropped controls count towards it too.
    void deliver(int limit)
    {
        for (int i = 0; i < limit && !air.empty(); ++i) {
            auto [wire, control] = air.front();
            air.pop_front();
            Wire *back = reverse(wire);
            if (back && back->up && wire->up) {
                // The receiver must see the link from its own end, with the sender as peer, hence
                // the reverse wire.
                drive(wire->to->transfer->receive(wire->to->linkOf(back), control));
            }
        }
    }

    void checkBounds() const
    {
        for (const Side *side : {&holder, &downloader}) {
            check(side->transfer->queuedControls() <= AreaVoiceTransfer::maxQueue);
            check(side->transfer->openOffers() <= AreaVoiceTransfer::maxOffers);
            for (const Wire &wire : side->wires) {
                // The 1 is the generation that linkOf() gives its links; the two must change
                // together.
                check(side->transfer->openOffersOn(wire.linkId, 1) <= AreaVoiceTransfer::maxOffersPerLink);
            }
            check(side->transfer->runningDownloads() <= AreaVoiceTransfer::maxDownloads);
        }
    }
};

AreaVoiceLink Side::linkOf(Wire *wire)
{
    AreaVoiceLink link;
    link.peerId = wire->to->name;
    link.linkId = wire->linkId;
    link.generation = 1;
    link.fast = wire->fast;
    // Reads the flag through the pointer, so a link handed out earlier notices when its wire goes
    // down.
    link.current = [wire] { return wire->up; };
    Site *owner = site;
    link.send = [wire, owner](AreaVoiceControl control) -> QCoro::Task<> {
        if (!wire->up) {
            raise<StateError>("Link closed");
        }
        // What goes on the wire reads back as it was sent.
        const std::optional<AreaVoiceControl> again = AreaVoiceControl::decode(control.encode());
        check(again.has_value() && again->action() == control.action() && again->postId() == control.postId());
        // Beyond 4096 waiting controls the new one is dropped while the send still succeeds, which
        // bounds memory.
        if (owner->air.size() < 4096) {
            owner->air.push_back({wire, *again});
        }
        co_return;
    };
    return link;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = fuzz::processSite<Site>("area_voice_transfer_fuzz");
    site.reset();
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t op = data[at];
        // Big-endian and cut to what is left: bytes 01 02 ask for 258, but with 10 bytes remaining
        // the frame has 10. The loop condition keeps the subtraction from wrapping.
        const std::size_t length = std::min<std::size_t>(size - at - 3, std::size_t(data[at + 1]) << 8 | data[at + 2]);
        const QByteArrayView frame(reinterpret_cast<const char *>(data) + at + 3, qsizetype(length));
        at += 3 + length;

        // For example, op 0x2B picks the holder and its slow wire, advances 20 seconds, skips the
        // tick, starts a download and delivers up to 16 controls.
        Side &side = op & 1 ? site.holder : site.downloader;
        Wire &wire = side.wires[(op >> 1) & 1];
        static constexpr std::int64_t steps[] = {0, 1, 20, 61};
        site.time.advance(std::chrono::seconds(steps[(op >> 2) & 3]));
        if (op & 0x10) {
            drive(site.holder.transfer->tick());
            drive(site.downloader.transfer->tick());
        }
        if (op & 0x20) {
            drive(site.downloader.transfer->download(*site.post, {}));
        }
        if (op & 0x40) {
            // Flipped before the receive below, which does not look at the flag, so a frame can
            // also arrive on a link that has just gone down.
            wire.up = !wire.up;
        }
        try {
            if (std::optional<AreaVoiceControl> control = AreaVoiceControl::decode(frame)) {
                drive(side.transfer->receive(side.linkOf(&wire), *control));
            }
        } catch (const WendlError &) {
        }
        // The small limit can leave controls waiting, to be mixed with the clock steps and link
        // changes of later records.
        site.deliver(op & 0x80 ? 512 : 16);
        site.checkBounds();
    }
    site.deliver(256);
    site.checkBounds();
    return 0;
}
