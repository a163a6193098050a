// Frames handed to one long-lived router's receive pipeline, as its links would. Nothing may
// crash, hang or leak, and after every input (and its housekeeping tick) every table stays within
// its bound. An input is a list of records: [flags][2-byte big-endian length][payload].
// Flags:
//   0x01  the payload is a JSON body text, signed with a fixed sender identity before it goes in
//         (so mutated bodies get past the signature check); otherwise it is a raw frame;
//   0x02  (signed bodies) the body's "data" text is sealed for its "to" with fixed keys first, so
//         data for the node reaches delivery;
//   0x04  it arrives on the slow Bluetooth link, not the LAN link (writes on that link stall until
//         the input ends, then fail);
//   0x08  the clock moves 1 s and the router ticks before it;
//   0x70  (signed bodies) the hop count, 0-7; a self-test body also gets the hop limit, steps
//         and path its sender and the links on its way would give it;
//   0x80  (signed bodies) the body gets a "pad" text that makes the frame exactly 23,552 bytes.
// A signed body text that starts with "@tunnel" (stripped) comes through the public tunnel, in a
// packet that stays current for an hour, instead of over a link. Every offer the router makes to
// its tunnel is read, and its SOS copy claimed, before the input ends.
// In body texts "@profile" (with its quotes) stands for the sender's profile, "@anonymous" (with
// its quotes) for its anonymous form, "@node" for the node's id, "@sender" for the sender's id
// and "@alias" for a retired alias the node still answers for.

#include "../tests/support/mesh_memory_node.h"
#include "../tests/support/mesh_router_access.h"
#include "../tests/support/mesh_tunnel_packet.h"
#include "../tests/support/secure_session_harness.h"

#include "core/bytes.h"
#include "core/labels.h"
#include "core/microtask_queue.h"
#include "mesh/area/area_update_journal.h"
#include "mesh/mesh_wire.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

namespace {

using namespace wendl;
using Access = MeshRouterTestAccess;

const QString lanLink = QStringLiteral("lan:1");
const QString tunnelMark = QStringLiteral("@tunnel");

const QString slowLink = QStringLiteral("ble:slow");

struct World {
    ManualTimeSource time;
    test::MeshMemoryNode node{time};
    std::shared_ptr<MeshIdentity> alias = test::fixedIdentity(0x20);
    std::shared_ptr<MeshIdentity> sender = test::fixedIdentity(0x30);
    crypto::X25519KeyPair ephemeral = crypto::X25519KeyPair::fromPrivateKey(QByteArray(32, '\x41'));
    MeshRouter *router = node.router.get();
    QString profileText = json::writeString(test::meshProfileOf(*sender).toJson());
    QString anonymousText = json::writeString(
        Json{{"id", json::fromString(sender->id())}, {"name", "Wendloper"}, {"identity", sender->publicKeys()}});

    // The slow link's writes wait on it; each input ends by failing them all.
    Completer<void> stalled;

    World()
    {
        node.aliases = {alias.get()};
        node.tunnel = true;
    }

    // Reads every offer as the far side of the tunnel would, then forgets them.
    void readOffers()
    {
        for (const MeshPublicTunnelOffer &offer : node.offers) {
            (void)offer.currentBytes();
            (void)offer.currentSos();
            (void)offer.claimSosCopy();
        }
        node.offers.clear();
    }

    void releaseStalled()
    {
        Completer<void> released = stalled;
        stalled = Completer<void>();
        released.fail(StateError(QStringLiteral("Link closed")));
        while (MicrotaskQueue::drain() > 0) {
        }
    }

    void ensureLinks()
    {
        if (!router->hasLink(lanLink)) {
            drive(router->addLink(lanLink, [](QByteArray) -> QCoro::Task<> { co_return; },
                                  MeshLinkMedium::localNetwork, {}));
        }
        if (!router->hasLink(slowLink)) {
            MeshLinkOptions options;
            options.bandwidth = LinkBandwidth::low;
            drive(router->addLink(slowLink,
                                  [this](QByteArray) -> QCoro::Task<> {
                                      const Future<void> stalledNow = stalled.future();
                                      co_await stalledNow;
                                  },
                                  MeshLinkMedium::bluetooth, {}, std::move(options)));
        }
    }

    // Runs a step as far as it gets without time passing; failures of the input are expected.
    template<typename Task>
    void drive(Task task)
    {
        runDetached(
            [](Task inner) -> QCoro::Task<> {
                try {
                    co_await std::move(inner);
                } catch (const std::exception &) {
                    // malformed input
                }
            }(std::move(task)),
            QStringLiteral("fuzz step"));
        while (MicrotaskQueue::drain() > 0) {
        }
    }

    std::optional<QByteArray> signedFrame(QString text, std::uint8_t flags)
    {
        text.replace(QStringLiteral("\"@profile\""), profileText);
        text.replace(QStringLiteral("\"@anonymous\""), anonymousText);
        text.replace(QStringLiteral("@sender"), sender->id());
        text.replace(QStringLiteral("@node"), node.identity->id());
        text.replace(QStringLiteral("@alias"), alias->id());
        Json body;
        try {
            body = json::parse(text);
        } catch (const std::exception &) {
            return std::nullopt;
        }
        if (!body.is_object()) {
            return std::nullopt;
        }
        const std::optional<QString> id = json::textField(body, "id");
        if ((flags & 0x02) && id) {
            seal(body, *id);
        }
        const std::int64_t lifetime = json::intField(body, "lifetimeMs").value_or(1000);
        auto build = [&](const Json &content) -> std::optional<QByteArray> {
            Json envelope;
            bool done = false;
            auto sign = [](Json *out, bool *finished, QString bodyText, const MeshIdentity *author) -> QCoro::Task<> {
                try {
                    *out = co_await MeshWire::sign(std::move(bodyText), *author);
                } catch (const std::exception &) {
                    *out = Json();
                }
                *finished = true;
            };
            runDetached(sign(&envelope, &done, json::writeString(content), sender.get()), QStringLiteral("sign"));
            while (!done && MicrotaskQueue::drain() > 0) {
            }
            if (!envelope.is_object()) {
                return std::nullopt;
            }
            envelope["hops"] = (flags >> 4) & 0x07;
            envelope["remainingMs"] = std::clamp<std::int64_t>(lifetime, 1, 86'400'000);
            if (json::textField(content, "kind") == u"selfTest") {
                // As its sender and the links on its way would set them.
                envelope["hopLimit"] = json::intField(content, "testHops").value_or(1);
                envelope["testSteps"] = ((flags >> 4) & 0x07) + 1;
                envelope["testPath"] = (flags & 0x04) ? 1 : 2;
            }
            try {
                return MeshWire::encode(envelope);
            } catch (const std::exception &) {
                return std::nullopt;
            }
        };
        if (!(flags & 0x80)) {
            return build(body);
        }
        qsizetype pad = 0;
        for (int round = 0; round < 6; ++round) {
            body["pad"] = std::string(std::size_t(pad), 'p');
            const std::optional<QByteArray> bytes = build(body);
            if (!bytes || bytes->size() == MeshRouter::maxFrameBytes) {
                return bytes;
            }
            pad = std::max<qsizetype>(0, pad + MeshRouter::maxFrameBytes - bytes->size());
        }
        return build(body);
    }

    void seal(Json &body, const QString &id)
    {
        const std::optional<QString> to = json::textField(body, "to");
        const MeshIdentity *recipient =
            to == node.identity->id() ? node.identity.get() : to == alias->id() ? alias.get() : nullptr;
        if (!recipient) {
            return;
        }
        const QByteArray plaintext = json::textField(body, "data").value_or(QString()).toUtf8();
        const std::optional<crypto::SecretBytes> shared = ephemeral.sharedSecret(recipient->recipientPublicKey());
        if (!shared) {
            return;
        }
        const QByteArray label(labels::meshData.data(), qsizetype(labels::meshData.size()));
        const crypto::SecretBytes key = crypto::hkdfSha256(shared->view(), id.toUtf8(), label, 32);
        const QByteArray nonce(12, '\x07');
        const QByteArray aad = label + ':' + id.toUtf8() + ':' + sender->id().toUtf8() + ':' + recipient->id().toUtf8();
        body["key"] = json::fromString(base64Encode(ephemeral.publicKey()));
        body["data"] = json::fromString(base64Encode(nonce + crypto::chachaPolySeal(key.view(), nonce, plaintext, aad)));
    }

    void checkBounds()
    {
        RouterState &s = Access::state(*router);
        const bool within = s._seen.size() <= MeshRouter::maxSeen && s._queue.size() <= MeshRouter::queueCapacity &&
                            s._delivered.size() <= MeshRouter::maxDelivered &&
                            s._publicRates.size() <= MeshRouter::maxRateKeys && s._ingressInFlight.empty() &&
                            s._relayDeposits.size() <= MeshRouter::queueCapacity && s._peers.size() <= 256 &&
                            s._routes.size() <= 256 && s._departures.size() <= 8192 &&
                            s._leaveFrames.size() <= 256 && s._forwardedReceipts.size() <= 512 &&
                            s._transientAdmissions.size() <= 512 && s._voiceTransientAdmissions.size() <= 512 &&
                            s._selfTests.size() <= 512 && s._floorRates.size() <= MeshRouter::maxRateKeys &&
                            s._selfTestRates.size() <= MeshRouter::maxRateKeys &&
                            s._authorRates.size() <= MeshRouter::maxRateKeys &&
                            s._sosCopyRates.size() <= MeshRouter::maxRateKeys && s._tunnelWork.empty() &&
                            s._publicFrames.size() <= MeshRouter::maxPublicPosts &&
                            s._areaFlags.size() <= MeshRouter::maxAreaFlags;
        // A grant is let go at the next grant once its frame is gone, so the claims hold at most one
        // per frame the router can hold, and the newest.
        constexpr std::size_t heldFrames = MeshRouter::queueCapacity + MeshRouter::maxPublicPosts +
                                           AreaUpdateJournal::maxAssociated + AreaUpdateJournal::maxOrphans;
        if (s._sosCopyClaims.size() > heldFrames + 1) {
            std::abort();
        }
        // Offers per link: the posts, flags and updates of one greeting; known flags: one inventory.
        bool publicWithin = s._publicInventories.size() <= s._writers.size() &&
                            s._knownFlagsByLink.size() <= s._writers.size();
        for (const auto &[link, offered] : s._publicInventories) {
            publicWithin = publicWithin && offered.size() <= std::size_t(MeshRouter::maxInventoryPosts +
                                                                         2 * MeshRouter::maxInventoryEntries);
        }
        for (const auto &[link, flags] : s._knownFlagsByLink) {
            publicWithin = publicWithin && flags.size() <= std::size_t(MeshRouter::maxInventoryEntries);
        }
        if (!within || !publicWithin) {
            std::abort();
        }
    }
};

World &world()
{
    static int argc = 1;
    static char name[] = "mesh_router_ingress_fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static World instance;
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
    setDetachedErrorHandler([](const QString &, std::exception_ptr) {});
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    World &w = world();
    w.ensureLinks();
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t flags = data[at];
        const std::size_t length = (std::size_t(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        const std::size_t take = std::min(length, size - at);
        const QByteArray payload(reinterpret_cast<const char *>(data + at), qsizetype(take));
        at += take;
        if (flags & 0x08) {
            w.time.advance(std::chrono::seconds(1));
            w.drive(w.router->tick());
            w.ensureLinks();
        }
        std::optional<QByteArray> frame = payload;
        bool tunnel = false;
        if (flags & 0x01) {
            QString text = QString::fromUtf8(payload);
            tunnel = text.startsWith(tunnelMark);
            frame = w.signedFrame(tunnel ? text.mid(tunnelMark.size()) : text, flags);
        }
        if (frame && tunnel) {
            auto packet = std::make_shared<test::FixedTunnelPacket>(*frame, w.time.now().plusMicros(3'600'000'000));
            w.drive(w.router->receivePublicTunnel(QStringLiteral("far"), std::move(packet)));
        } else if (frame) {
            w.drive(Access::receive(*w.router, (flags & 0x04) ? slowLink : lanLink, *frame));
        }
    }
    w.drive(w.router->tick());
    w.releaseStalled();
    w.readOffers();
    w.node.deliveries.clear();
    w.node.areaPosts.clear();
    w.checkBounds();
    return 0;
}
