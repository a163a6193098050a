#pragma once

// Devices with an area voice transfer each, over their own store on their own database file, on
// one manual clock, joined by in-process links. What a link sends is encoded, kept in its wire's
// log and delivered by deliver() as the transport would: decoded and handed to the receiving
// transfer with the link it came in on.

#include "area_voice_fixture.h"

#include "service/area/area_voice_database_files.h"

#include "core/errors.h"
#include "mesh/area/area_voice_transfer.h"
#include "support/expect_error.h"
#include "support/mesh_frames.h"

#include <deque>
#include <list>
#include <map>

namespace wendloper::test {

struct VoiceDevice;

// The device's files port with a gate in front of block stores: while `gate` is set, each store
// waits for it.
class GatedFiles final : public wendl::AreaVoiceFiles {
public:
    explicit GatedFiles(std::shared_ptr<wendl::AreaVoiceFiles> inner) : inner_(std::move(inner)) {}
    std::optional<wendl::Completer<void>> gate;
    int waiting = 0;

    QCoro::Task<wendl::FileChunkInventory> inventory(wendl::AreaPost post, std::function<bool()> canUse,
                                                     bool prepare) override
    {
        co_return co_await inner_->inventory(std::move(post), std::move(canUse), prepare);
    }
    QCoro::Task<wendl::FileChunkInventory> persist(wendl::AreaPost post, wendl::AreaVoiceBlockProof proof) override
    {
        if (gate) {
            ++waiting;
            co_await gate->future().settled();
            --waiting;
        }
        co_return co_await inner_->persist(std::move(post), std::move(proof));
    }
    QCoro::Task<bool> complete(wendl::AreaPost post, std::function<bool()> canUse) override
    {
        co_return co_await inner_->complete(std::move(post), std::move(canUse));
    }
    QCoro::Task<std::optional<QByteArray>> readBlock(wendl::AreaPost post, qint64 offset) override
    {
        co_return co_await inner_->readBlock(std::move(post), offset);
    }

private:
    std::shared_ptr<wendl::AreaVoiceFiles> inner_;
};

// One direction of a link between two devices.
struct VoiceWire {
    VoiceDevice *from;
    VoiceDevice *to;
    QString linkId;
    std::uint64_t generation = 1;
    bool fast = true;
    bool up = true;
    // What was sent on it, with the time it left.
    std::vector<std::pair<wendl::Timestamp, wendl::AreaVoiceControl>> sent;
};

struct VoiceDevice {
    VoiceDevice(QString name, wendl::ManualTimeSource &time, std::deque<std::pair<VoiceWire *, QByteArray>> &air)
        : name(std::move(name)), time(time), air(air)
    {
        start();
    }
    ~VoiceDevice() { stop(); }

    QString name;
    wendl::ManualTimeSource &time;
    std::deque<std::pair<VoiceWire *, QByteArray>> &air;
    wendl::test::TempDir dir;
    std::unique_ptr<DatabaseService> service;
    std::unique_ptr<AreaVoiceStore> store;
    std::shared_ptr<AreaVoiceDatabaseFiles> files;
    std::shared_ptr<GatedFiles> gated;
    std::shared_ptr<wendl::AreaVoiceTransfer> transfer;
    std::vector<VoiceWire *> wires;
    std::map<QString, wendl::AreaPost> posts;
    std::vector<QString> errors;
    std::vector<std::pair<QString, bool>> completions;
    bool allowed = true;
    // When set, the links come from here (a router) instead of the device's wires.
    std::function<std::vector<wendl::AreaVoiceLink>()> linkSource;

    QString account() const { return name + QStringLiteral(":account"); }
    // Bound as the service binds: through kept keys.
    AreaVoiceBinding bind(const wendl::AreaPost &post) const { return AreaVoiceBinding(account(), post, {}, &keys); }
    mutable AreaVoiceBindingKeys keys;

    void start()
    {
        service = std::make_unique<DatabaseService>(connectionIn(dir.path()), time);
        store = std::make_unique<AreaVoiceStore>(
            *service, [this] { return account(); }, [this] { return time.now(); },
            [](const AreaVoiceBinding &) { return true; });
        files = std::make_shared<AreaVoiceDatabaseFiles>(
            *store, [this](const wendl::AreaPost &post) { return bind(post); },
            [this](const wendl::AreaPost &post, bool made) { completions.push_back({post.id(), made}); });
        gated = std::make_shared<GatedFiles>(files);
        transfer = wendl::AreaVoiceTransfer::create(
            gated, [this] { return links(); }, [this](const wendl::AreaPost &) { return allowed; },
            [this] { return time.now(); },
            [this](std::exception_ptr error) { errors.push_back(wendl::test::errorText(error)); },
            [this](const QString &id) -> std::optional<wendl::AreaPost> {
                auto found = posts.find(id);
                return found == posts.end() ? std::nullopt : std::optional<wendl::AreaPost>(found->second);
            });
    }
    void stop()
    {
        if (transfer) {
            wendl::test::run(transfer->close());
            transfer.reset();
        }
        if (service) {
            wendl::test::run(service->close());
        }
        files.reset();
        store.reset();
        service.reset();
    }
    // The device restarted over the same database file.
    void restart()
    {
        stop();
        start();
    }

    wendl::AreaVoiceLink linkOf(VoiceWire *wire)
    {
        wendl::AreaVoiceLink link;
        link.peerId = wire->to->name;
        link.linkId = wire->linkId;
        link.generation = wire->generation;
        link.fast = wire->fast;
        const std::uint64_t generation = wire->generation;
        link.current = [wire, generation] { return wire->up && wire->generation == generation; };
        std::deque<std::pair<VoiceWire *, QByteArray>> *queue = &air;
        wendl::ManualTimeSource *clock = &time;
        link.send = [wire, generation, queue, clock](wendl::AreaVoiceControl control) -> QCoro::Task<> {
            if (!wire->up || wire->generation != generation) {
                wendl::raise<wendl::StateError>("Link closed");
            }
            if (control.current() && !control.current()()) {
                co_return;
            }
            wire->sent.push_back({clock->now(), control});
            queue->push_back({wire, control.encode()});
        };
        return link;
    }
    std::vector<wendl::AreaVoiceLink> links()
    {
        if (linkSource) {
            return linkSource();
        }
        std::vector<wendl::AreaVoiceLink> out;
        for (VoiceWire *wire : wires) {
            if (wire->up) {
                out.push_back(linkOf(wire));
            }
        }
        return out;
    }
    // Every block sent on the device's wires.
    std::vector<std::pair<wendl::Timestamp, qint64>> blocksSent() const
    {
        std::vector<std::pair<wendl::Timestamp, qint64>> out;
        for (VoiceWire *wire : wires) {
            for (const auto &[at, control] : wire->sent) {
                if (control.action() == wendl::AreaVoiceAction::block) {
                    out.push_back({at, control.data()->size()});
                }
            }
        }
        return out;
    }
};

// A few devices, the links between them and the one clock.
class VoiceDevicesTest : public ::testing::Test {
protected:
    wendl::ManualTimeSource time;
    std::deque<std::pair<VoiceWire *, QByteArray>> air;
    std::list<VoiceWire> wireStore;
    VoiceAuthor author;
    std::list<VoiceDevice> devices;
    // Rewrites a control on its way; none drops it.
    std::function<std::optional<QByteArray>(VoiceWire &, const QByteArray &)> intercept;

    VoiceDevice &device(const char *name) { return devices.emplace_back(QString::fromLatin1(name), time, air); }

    // Both directions of a link named `linkId` between `a` and `b`.
    std::pair<VoiceWire *, VoiceWire *> connect(VoiceDevice &a, VoiceDevice &b, const char *linkId, bool fast = true)
    {
        VoiceWire *there = &wireStore.emplace_back(VoiceWire{&a, &b, QString::fromLatin1(linkId), 1, fast, true, {}});
        VoiceWire *back = &wireStore.emplace_back(VoiceWire{&b, &a, QString::fromLatin1(linkId), 1, fast, true, {}});
        a.wires.push_back(there);
        b.wires.push_back(back);
        return {there, back};
    }
    VoiceWire *reverse(const VoiceWire &wire)
    {
        for (VoiceWire &candidate : wireStore) {
            if (candidate.from == wire.to && candidate.to == wire.from && candidate.linkId == wire.linkId) {
                return &candidate;
            }
        }
        return nullptr;
    }

    // A voice post of the author that every device knows; `holder` holds its clip as its own source.
    wendl::AreaPost publish(VoiceDevice *holder, wendl::Micros lifetime = seconds(3600))
    {
        const wendl::Json body = wendl::AreaPost::originalBody(author.content());
        const wendl::AreaPost post = VoiceAuthor::post(body, time.now(), lifetime);
        for (VoiceDevice &each : devices) {
            each.posts.insert_or_assign(post.id(), post);
        }
        if (holder) {
            const QString frame = wendl::json::writeString(wendl::test::meshEnvelope(*author.identity, body));
            wendl::test::run(holder->store->admitSource(holder->bind(post), author.clip, frame, {}));
        }
        return post;
    }

    // Hands every control in the air to its receiver, and what that sends, until the air is still.
    void deliver()
    {
        wendl::test::settle();
        while (!air.empty()) {
            auto [wire, bytes] = air.front();
            air.pop_front();
            if (intercept) {
                std::optional<QByteArray> changed = intercept(*wire, bytes);
                if (!changed) {
                    continue;
                }
                bytes = *changed;
            }
            VoiceWire *back = reverse(*wire);
            std::optional<wendl::AreaVoiceControl> control = wendl::AreaVoiceControl::decode(bytes);
            if (!back || !back->up || !control || !wire->to->transfer) {
                continue;
            }
            try {
                wendl::test::run(wire->to->transfer->receive(wire->to->linkOf(back), *control));
            } catch (const wendl::WendlError &) {
                // Reported to the device's error list.
            }
            wendl::test::settle();
        }
    }
    // One second passes: every transfer ticks and the air is delivered.
    void second(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            time.advance(seconds(1));
            for (VoiceDevice &each : devices) {
                if (each.transfer) {
                    wendl::test::run(each.transfer->tick());
                }
            }
            deliver();
        }
    }
    QByteArray storedClip(VoiceDevice &device, const wendl::AreaPost &post)
    {
        if (!wendl::test::run(device.store->contains(device.bind(post)))) {
            return {};
        }
        wendl::TalkieClip clip = wendl::test::run(device.store->read(device.bind(post)));
        return clip ? clip->content().toByteArray() : QByteArray();
    }
};

} // namespace wendloper::test
