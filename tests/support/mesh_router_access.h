/*
 * Gives tests static entry points into a router's inner steps and tables. Methods that run a step
 * mostly just forward to the router's own and hand back its result or task, so the router under
 * test does the work, and the router must outlive a task that is still running. A few fill in
 * arguments a test rarely varies, such as the router's own identity or a parsed body. Others hand
 * out live references to its state or dependencies, and seedPeer writes the peer and route tables
 * directly, with no presence frame involved.
 */
#pragma once

// Reaches the router's inner steps and tables from tests: the write path, sealing, and seeding
// peers and routes where presence handling would learn them.

#include "mesh/area/public_area.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"

#include <optional>

namespace wendl {

class MeshRouterTestAccess {
public:
    // A live reference, not a snapshot: what a test changes here is what the router's next step
    // works with.
    static RouterState &state(MeshRouter &router) { return router.state_; }
    static AreaUpdateJournal &areaUpdates(MeshRouter &router) { return *router._areaUpdates; }

    // Looks the writer up by link id without adding an entry, so the link has to be registered on
    // the router first.
    static MeshLinkWriter writer(MeshRouter &router, const QString &linkId)
    {
        return router.state_._writers.at(linkId);
    }

    static QCoro::Task<> receive(MeshRouter &router, QString linkId, QByteArray bytes,
                                 MeshCurrent tunnelCurrent = {}, std::optional<Timestamp> tunnelDeadline = {})
    {
        return router._receive(std::move(linkId), std::move(bytes), std::move(tunnelCurrent), tunnelDeadline);
    }
    static QCoro::Task<> retain(MeshRouter &router, QString packetId, Json frame, bool bulk,
                                MeshRetainOptions options = {})
    {
        return router._retain(std::move(packetId), std::move(frame), bulk, std::move(options));
    }
    static QCoro::Task<> flood(MeshRouter &router, Json frame, MeshFloodOptions options = {})
    {
        return router._flood(std::move(frame), std::move(options));
    }
    // Counts against the router's own public rate table, so claims made here and earlier ones
    // under the same key share it. The order of the last two parameters is the reverse of the
    // router's: maximum comes first here, alert first there.
    static bool claimRate(MeshRouter &router, const QString &key, std::optional<int> maximum = {},
                          bool alert = false)
    {
        return router._claimRate(router.state_._publicRates, key, alert, maximum);
    }
    static std::optional<Micros> remainingReceived(MeshRouter &router, const MeshPeer &peer)
    {
        return router._remainingReceived(peer);
    }

    static Json forLink(MeshRouter &router, const Json &frame, const QString &linkId)
    {
        return router._forLink(frame, linkId);
    }
    static std::optional<QByteArray> wireFrame(MeshRouter &router, const Json &frame,
                                               const MeshCurrent &localCurrent = {})
    {
        return router._wireFrame(frame, localCurrent);
    }
    static std::optional<QByteArray> wireForLink(MeshRouter &router, const Json &frame, const QString &linkId)
    {
        return router._wireForLink(frame, linkId);
    }
    // Pairs the link id with the writer registered at the moment of the call, so the link must
    // already be known to the router.
    static std::optional<Future<void>> writeLink(MeshRouter &router, const QString &linkId,
                                                 const QString &packetId, QByteArray bytes,
                                                 TransmissionPriority priority, MeshCurrent current = {})
    {
        return router._writeLink({linkId, writer(router, linkId)}, packetId, std::move(bytes),
                                 std::move(current), priority);
    }
    // Unlike writeLink, this takes the writer from the caller. A test can therefore fetch one with
    // writer(), change the link's registration and then pass the earlier writer.
    static QCoro::Task<> invokeLink(MeshRouter &router, QString linkId, MeshLinkWriter expected,
                                    QByteArray bytes, TransmissionPriority priority, MeshCurrent current = {})
    {
        return router._invokeLink(std::move(linkId), std::move(expected), std::move(bytes), priority,
                                  std::move(current));
    }

    // The sender is the router itself: its identity and its current profile go into the frame. The
    // lifetime is 60 seconds unless a test passes another one.
    static QCoro::Task<std::pair<QString, Json>> encryptedDataFrame(MeshRouter &router, QString recipientId,
                                                                    PeerProfile recipient, QByteArray payload,
                                                                    MeshDataFrameOptions options = {},
                                                                    Micros lifetime = std::chrono::seconds(60))
    {
        return router._encryptedDataFrame(std::move(recipientId), std::move(recipient), std::move(payload),
                                          router.identity_, router._profile(), lifetime, options);
    }
    // The envelope carries its body as JSON text, not as a nested object, so it is parsed here
    // before the call. An envelope given to this method needs a "body" member with such text.
    static bool floorLinkAllowed(const MeshRouter &router, const Json &envelope, const QString &linkId,
                                 bool incoming)
    {
        return router._floorLinkAllowed(envelope, json::parse(json::toQString(envelope.at("body"))), linkId,
                                        incoming);
    }
    // Only the address of `keys` is passed on, so the key pair has to stay alive until the
    // returned task has finished.
    static QCoro::Task<crypto::SecretBytes> recipientSecret(const crypto::X25519KeyPair &keys,
                                                            QByteArray otherKey, QString packetId)
    {
        return MeshRouter::_recipientSecret(&keys, std::move(otherKey), std::move(packetId));
    }
    static PeerProfile profile(const MeshRouter &router) { return router._profile(); }
    static std::optional<AreaPost> originalPublicPost(const MeshRouter &router, const QString &id)
    {
        return router._originalPublicPost(id);
    }

    // Public area.
    static QCoro::Task<bool> retainPublic(MeshRouter &router, QString id, Json frame,
                                          MeshPublicRetainOptions options = {})
    {
        return router._retainPublic(std::move(id), std::move(frame), std::move(options));
    }
    // Fixes the reach to close and leaves both flags off, so only the text, the persist step and
    // the voice vary. The voice id travels in the details, apart from the descriptor, which may be
    // absent.
    static QCoro::Task<MeshPublication> publishVoice(MeshRouter &router, QString text, MeshPersistVoice persist,
                                                     std::optional<AreaVoiceDescriptor> voice, QString voiceId)
    {
        MeshPublishDetails details;
        details.voiceId = std::move(voiceId);
        return router._publish(std::move(text), false, std::move(persist), AreaReach::close, false,
                               std::move(voice), std::move(details));
    }
    static bool publicLinkAllowed(const MeshRouter &router, const Json &frame, const QString &linkId,
                                  bool incoming)
    {
        return router._publicLinkAllowed(frame, json::parse(json::toQString(frame.at("body"))), linkId, incoming);
    }
    static QCoro::Task<> sendPublicInventory(MeshRouter &router, QString linkId)
    {
        return router._sendPublicInventory(std::move(linkId));
    }
    static QCoro::Task<> receivePublicControl(MeshRouter &router, QString linkId, Json body, std::int64_t hops = 0)
    {
        return router._receivePublicControl(std::move(linkId), std::move(body), hops);
    }
    static QCoro::Task<bool> retainFlag(MeshRouter &router, Json frame, PeerProfile flagger, QString source,
                                        Timestamp deadline, MeshCurrent current = {})
    {
        // Parsed in a statement of its own, before the frame is moved. Inside the call below, the
        // order in which arguments are evaluated is not fixed, so the body could be read from a
        // frame already moved away.
        Json body = json::parse(json::toQString(frame.at("body")));
        return router._retainFlag(std::move(frame), std::move(body), std::move(flagger), std::move(source), deadline,
                                  std::move(current), true);
    }
    static QCoro::Task<> requestKnownFlags(MeshRouter &router, QString linkId)
    {
        return router._requestKnownFlags(std::move(linkId));
    }
    // Swaps only the pointer and takes no ownership: the caller keeps the store alive for as long
    // as the router may use it.
    static void setPublicStore(MeshRouter &router, FeatureBackedMeshStore *store) { router.deps_.publicStore = store; }
    // Writable, so a handler can be replaced or wrapped on a built router; MeshRouterSpy wraps
    // onData this way.
    static MeshRouterDeps &deps(MeshRouter &router) { return router.deps_; }
    static std::optional<Json> cachedFrame(const MeshRouter &router, const QString &id)
    {
        return router._cachedFrame(id);
    }

    // The public tunnel.
    static bool publicTunnelKind(const Json &body) { return MeshRouter::_publicTunnelKind(body); }
    // The captured egress is dropped at once; only whether there was one is reported, and nothing
    // is offered.
    static bool capturesEgress(MeshRouter &router) { return bool(router._capturePublicTunnelEgress()); }
    // Offers `frame` as the router's own steps do, with the egress captured now.
    static void offerPublicTunnel(MeshRouter &router, const Json &frame)
    {
        router._offerPublicTunnel(router._capturePublicTunnelEgress(), frame, MeshWire::body(frame));
    }

    // Area voice.
    static std::vector<QString> voiceFastRoutes(const MeshRouter &router, const QString &peerId)
    {
        return router._voiceFastRoutes(peerId);
    }

    // A peer heard on `linkId` at `heard` with a presence that crossed `hops` links (0: direct).
    static void seedPeer(MeshRouter &router, const PeerProfile &profile, const QString &linkId,
                         std::int64_t hops, Timestamp heard)
    {
        RouterState &s = router.state_;
        MeshPeer peer;
        peer.profile = profile;
        peer.seen = heard;
        // Every table below is keyed by this one id, so the peer's entry and its routes always
        // match. It is read after the profile is set.
        const QString id = peer.id();
        s._peers.insert_or_assign(id, peer);
        s._peersSeen.push(heard, id);
        // Routes are kept per peer and then per link: seeding the same peer on a second link adds
        // a route, while the same link again only replaces its time.
        s._routes[id].insert_or_assign(linkId, heard);
        // Stored as links to the peer, counting the one it was heard on: hops 0 gives 1, hops 2
        // gives 3.
        s._routeHops[id].insert_or_assign(linkId, hops + 1);
        // Only a presence that crossed no link marks a direct one. Seeding never removes that
        // mark: hops 0 and then hops 2 on the same link leaves a route count of 3 with the direct
        // entry still there.
        if (hops == 0) {
            s._directLinks[id].insert_or_assign(linkId, heard);
        }
    }
};

} // namespace wendl
