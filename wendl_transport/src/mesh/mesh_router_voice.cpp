// Area voice and talk-floor routes: the direct and fast links handed out for voice controls,
// sending on them, forwarding fast voice one best hop at a time, the public floor signal and
// publishing a recorded clip's post once.

#include "mesh/mesh_router.h"

#include "codec/inventory_ids.h"
#include "core/errors.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/area_voice_ingress.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

#include <algorithm>

namespace wendl {
namespace {

constexpr Micros voiceLifetime = std::chrono::seconds(20);
// The same 20 seconds as voiceLifetime, but in milliseconds, because this value goes into the
// signed body.
constexpr std::int64_t floorLifetimeMs = 20'000;
constexpr std::int64_t floorReach = 1;
constexpr std::int64_t floorFastReach = 7;
// Used when no hop count is recorded, so a route with a known count below 7 is preferred to an
// unmeasured one.
constexpr std::int64_t unknownRouteHops = 7;
// Bounds the walk through the public store when looking for an earlier frame of a clip.
constexpr int maxStoredVoiceFrames = 8192;

// Blocks travel at media priority; every other action uses control priority.
TransmissionPriority controlPriority(const AreaVoiceControl &control)
{
    return control.action() == AreaVoiceAction::block ? TransmissionPriority::media : TransmissionPriority::control;
}

// A control without a validity callback counts as wanted; otherwise the callback is asked afresh
// at each check.
bool controlWanted(const AreaVoiceControl &control)
{
    return !control.current() || control.current()();
}

// Both arguments are taken by value, so they live in the coroutine frame for as long as the
// callback runs. A standard exception from the listener is logged and goes no further, so it
// cannot stop the publication that follows.
QCoro::Task<> tellAreaPost(std::function<QCoro::Task<>(const AreaPost &post)> onAreaPost, AreaPost post)
{
    try {
        co_await onAreaPost(post);
    } catch (const std::exception &) {
        qCDebug(meshLog) << "voice post notice failed:" << describeException(std::current_exception());
    }
}

} // namespace

bool MeshRouter::_areaVoiceOn() const
{
    return !state_._disposed && deps_.areaVoiceAvailable && deps_.areaVoiceAvailable();
}

// ---- routes ------------------------------------------------------------------------------------

QSet<QString> MeshRouter::areaVoiceLinkIds(const QString &peerId) const
{
    // A link qualifies only if it is direct to the peer and the peer is also recorded for area
    // voice on that same link.
    QSet<QString> ids;
    for (const QString &link : directLinkIds(peerId)) {
        const auto peers = state_._areaVoicePeersByLink.find(link);
        if (peers != state_._areaVoicePeersByLink.end() && peers->second.contains(peerId)) {
            ids.insert(link);
        }
    }
    return ids;
}

// Returns nothing unless the peer has area voice enabled with its fast flag set. Each recorded
// path must then have been heard within routeLifetime, have a writer, pass the freshness check and
// be marked high bandwidth. The result is computed from current state on each call, so callers can
// ask again to learn whether a route still holds.
std::vector<QString> MeshRouter::_voiceFastRoutes(const QString &peerId) const
{
    const RouterState &s = state_;
    std::vector<QString> routes;
    const auto paths = s._highBandwidthPaths.find(peerId);
    const auto voice = s._peerAreaVoice.find(peerId);
    if (paths == s._highBandwidthPaths.end() || voice == s._peerAreaVoice.end() || !voice->second.enabled ||
        !voice->second.fast) {
        return routes;
    }
    const Timestamp time = now();
    for (const auto &[link, heard] : paths->second) {
        const auto bandwidth = s._bandwidth.find(link);
        if (time.micros() - heard.micros() < routeLifetime.count() && s._writers.contains(link) &&
            _freshFastLink(link) && bandwidth != s._bandwidth.end() && bandwidth->second == LinkBandwidth::high) {
            routes.push_back(link);
        }
    }
    return routes;
}

std::vector<AreaVoiceLink> MeshRouter::areaVoiceLinks() const
{
    std::vector<AreaVoiceLink> links;
    if (!_areaVoiceOn()) {
        return links;
    }
    // The ids are copied first, so the loop that builds the links does not iterate over the live
    // peer map.
    std::vector<QString> peers;
    for (const auto &[id, peer] : state_._peers) {
        peers.push_back(id);
    }
    for (const QString &peer : peers) {
        const QSet<QString> direct = areaVoiceLinkIds(peer);
        // A QSet has no dependable order, so the ids are sorted to give a repeatable list.
        QStringList ordered(direct.begin(), direct.end());
        ordered.sort();
        for (const QString &link : ordered) {
            links.push_back(_areaVoiceLink(peer, link));
        }
        for (const QString &link : _voiceFastRoutes(peer)) {
            // A link that is both direct and fast is listed once, in its direct form.
            if (!direct.contains(link)) {
                links.push_back(_fastVoiceLink(peer, link));
            }
        }
    }
    return links;
}

// The link must have a generation, since at() throws for an unknown id. The returned object holds
// a guarded router pointer and that generation, so a caller may keep it: once the router is gone,
// or the link id has been reused under another generation, current() answers false.
AreaVoiceLink MeshRouter::_areaVoiceLink(const QString &peerId, const QString &linkId) const
{
    QPointer<MeshRouter> self(const_cast<MeshRouter *>(this));
    const MeshLinkGeneration generation = state_._linkGenerations.at(linkId);
    const auto bandwidth = state_._bandwidth.find(linkId);
    AreaVoiceLink link;
    link.peerId = peerId;
    link.linkId = linkId;
    link.generation = generation;
    link.fast = bandwidth != state_._bandwidth.end() && bandwidth->second == LinkBandwidth::high;
    link.current = [self, peerId, linkId, generation]() {
        if (!self || !self->_areaVoiceOn()) {
            return false;
        }
        const auto now = self->state_._linkGenerations.find(linkId);
        return now != self->state_._linkGenerations.end() && now->second == generation &&
               self->areaVoiceLinkIds(peerId).contains(linkId);
    };
    // This is a plain function returning a task, not a coroutine, so a retired link raises from
    // the call itself, before there is a task to await.
    link.send = [self, current = link.current, peerId, linkId](AreaVoiceControl control) -> QCoro::Task<> {
        if (!current()) {
            raise<StateError>("Public voice link retired");
        }
        return self->sendAreaVoice(peerId, std::move(control), linkId);
    };
    return link;
}

// Differs from _areaVoiceLink in what keeps it current: the link must still be among the peer's
// fast routes, not its direct voice links. As there, at() throws if the link has no generation.
AreaVoiceLink MeshRouter::_fastVoiceLink(const QString &peerId, const QString &linkId) const
{
    QPointer<MeshRouter> self(const_cast<MeshRouter *>(this));
    const MeshLinkGeneration generation = state_._linkGenerations.at(linkId);
    AreaVoiceLink link;
    link.peerId = peerId;
    link.linkId = linkId;
    link.generation = generation;
    link.fast = true;
    link.current = [self, peerId, linkId, generation]() {
        if (!self || !self->_areaVoiceOn()) {
            return false;
        }
        const auto now = self->state_._linkGenerations.find(linkId);
        const std::vector<QString> routes = self->_voiceFastRoutes(peerId);
        return now != self->state_._linkGenerations.end() && now->second == generation &&
               std::find(routes.begin(), routes.end(), linkId) != routes.end();
    };
    // Only the router pointer is checked here; _sendFastVoice tests route and generation itself,
    // before and after sealing.
    link.send = [self, peerId, linkId, generation](AreaVoiceControl control) -> QCoro::Task<> {
        if (!self) {
            raise<StateError>("Public fast route unavailable");
        }
        return self->_sendFastVoice(peerId, linkId, generation, std::move(control));
    };
    return link;
}

// Picks the link for answering a peer. A recorded ingress wins if its link still has the same
// generation and is still a fast route; otherwise the peer's direct link is tried, and without
// either there is no answer.
std::optional<AreaVoiceLink> MeshRouter::areaVoiceIngress(const MeshPeer &peer) const
{
    if (!_areaVoiceOn() || !peer.profile.identity) {
        return std::nullopt;
    }
    QString senderId;
    // A peer whose id cannot be derived gets no link, rather than passing the error to the caller.
    try {
        senderId = peer.id();
    } catch (const WendlError &) {
        return std::nullopt;
    }
    if (const std::shared_ptr<const AreaVoiceIngress> &ingress = peer.areaVoiceIngress) {
        const auto now = state_._linkGenerations.find(ingress->linkId);
        const std::vector<QString> routes = _voiceFastRoutes(senderId);
        if (now != state_._linkGenerations.end() && now->second == ingress->generation &&
            std::find(routes.begin(), routes.end(), ingress->linkId) != routes.end()) {
            return _fastVoiceLink(senderId, ingress->linkId);
        }
    }
    if (peer.directLinkId && areaVoiceLinkIds(senderId).contains(*peer.directLinkId)) {
        return _areaVoiceLink(senderId, *peer.directLinkId);
    }
    return std::nullopt;
}

// ---- sending -----------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::sendAreaVoice(QString peerId, AreaVoiceControl control, QString linkId)
{
    if (!_areaVoiceOn() || !controlWanted(control) || !areaVoiceLinkIds(peerId).contains(linkId)) {
        raise<StateError>("Public voice direct link unavailable");
    }
    QByteArray payload = control.encode();
    // The filter confines the send to the one chosen link and asks the control again each time it
    // runs, so a control that is no longer wanted matches no link.
    std::function<bool(const QString &)> filter = [linkId, control](const QString &candidate) {
        return candidate == linkId && controlWanted(control);
    };
    MeshDirectSendOptions options;
    options.priority = controlPriority(control);
    std::optional<PeerProfile> noProfile;
    co_await _sendDirect(std::move(peerId), std::move(payload), std::move(filter), nullptr, voiceLifetime,
                         std::move(noProfile), std::move(options), true);
}

// Seals the control for the peer and writes it to exactly one link. The route is checked before
// sealing, again before the frame is registered, and once more just before writing, because
// sealing suspends and the link may be replaced meanwhile.
QCoro::Task<> MeshRouter::_sendFastVoice(QString peerId, QString linkId, MeshLinkGeneration generation,
                                         AreaVoiceControl control)
{
    QPointer<MeshRouter> self(this);
    // The router pointer is tested first, since every later step in this check reads router state.
    auto routeHolds = [&]() {
        if (!self || !_areaVoiceOn()) {
            return false;
        }
        const auto now = state_._linkGenerations.find(linkId);
        const std::vector<QString> routes = _voiceFastRoutes(peerId);
        return now != state_._linkGenerations.end() && now->second == generation &&
               std::find(routes.begin(), routes.end(), linkId) != routes.end();
    };
    if (!routeHolds() || !controlWanted(control)) {
        raise<StateError>("Public fast route unavailable");
    }
    // The stored identity must produce the very id being addressed; otherwise the control would be
    // sealed to keys that do not belong to that peer.
    const auto peer = state_._peers.find(peerId);
    if (peer == state_._peers.end() || !peer->second.profile.identity ||
        MeshIdentity::publicId(*peer->second.profile.identity) != peerId) {
        raise<StateError>("Unknown public provider");
    }
    // Copied out of the map before the await, as the entry may be gone when the coroutine resumes.
    PeerProfile recipient = peer->second.profile;
    const TransmissionPriority priority = controlPriority(control);
    MeshDataFrameOptions options;
    options.publicVoice = true;
    options.publicFast = true;
    options.large = true;
    options.bulk = control.action() == AreaVoiceAction::block;
    QByteArray payload = control.encode();
    QString recipientId = peerId;
    const std::pair<QString, Json> sealed = co_await _encryptedDataFrame(
        std::move(recipientId), std::move(recipient), std::move(payload), identity_, _profile(), voiceLifetime,
        options);
    // Both stay empty if the route or the control lapsed during sealing, and the check below turns
    // that into an error. No deadline is registered in that case.
    std::optional<QByteArray> bytes;
    MeshLinkWriter writer;
    if (routeHolds() && controlWanted(control)) {
        state_._deadlines.insert_or_assign(sealed.first, now().plusMicros(voiceLifetime.count()));
        bytes = _wireFrame(_forLink(sealed.second, linkId));
        if (const auto registered = state_._writers.find(linkId); registered != state_._writers.end()) {
            writer = registered->second;
        }
    }
    if (!bytes || !writer || !routeHolds()) {
        raise<StateError>("Public fast route retired");
    }
    // The generation goes along with the write, tying it to the link instance that was checked
    // rather than just to the link's id.
    co_await _writeWithin(linkId, writer, *bytes, priority, {}, generation,
                          QStringLiteral("Public fast dispatch timed out"));
}

// Forwards to a single next link instead of flooding. A missing recipient, no other fast route or
// a failed write drops the frame quietly, and the caller sees no error.
QCoro::Task<> MeshRouter::_forwardFastVoice(Json envelope, QString recipientId, QString linkId)
{
    QPointer<MeshRouter> self(this);
    if (recipientId.isEmpty()) {
        co_return;
    }
    std::vector<QString> candidates = _voiceFastRoutes(recipientId);
    // The link named by the caller is excluded, so the frame is not sent back over it.
    std::erase(candidates, linkId);
    if (candidates.empty()) {
        co_return;
    }
    const auto counts = state_._routeHops.find(recipientId);
    auto hopsOver = [&](const QString &link) {
        if (counts == state_._routeHops.end()) {
            return unknownRouteHops;
        }
        const auto count = counts->second.find(link);
        return count == counts->second.end() ? unknownRouteHops : count->second;
    };
    // With counts of 3 for A, none for B and 2 for C, the keys are 3, 7 and 2, so C is chosen. The
    // sort is stable, so ties keep the order of _voiceFastRoutes.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const QString &a, const QString &b) { return hopsOver(a) < hopsOver(b); });
    const QString next = candidates.front();
    try {
        // at() throws if the link has vanished; the handler below turns that into a dropped frame.
        const MeshLinkGeneration generation = state_._linkGenerations.at(next);
        const MeshLinkWriter writer = state_._writers.at(next);
        const std::optional<QByteArray> bytes = _wireFrame(_forLink(envelope, next));
        // The generation is read again after the frame is built, and a change in between abandons
        // the forward.
        const auto now = state_._linkGenerations.find(next);
        if (!bytes || now == state_._linkGenerations.end() || now->second != generation) {
            co_return;
        }
        co_await _writeWithin(next, writer, *bytes, framePriority(envelope), {}, generation,
                              QStringLiteral("Public fast forwarding timed out"));
    } catch (const std::exception &) {
        qCDebug(meshLog) << "fast voice forward dropped:" << describeException(std::current_exception());
    }
}

// ---- the talk floor ----------------------------------------------------------------------------

QCoro::Task<> MeshRouter::sendTalkieFloor(TalkieFloorSignal signal, std::function<bool()> valid, PeerProfile profile,
                                          const MeshIdentity &identity)
{
    // Signals are best effort: a disposed router, an ended validity check or a refused admission
    // ends the coroutine without an error.
    QPointer<MeshRouter> self(this);
    if (state_._disposed || !valid || !valid()) {
        co_return;
    }
    const QString id = SocialProfileControl::newToken();
    Json author = Json::object();
    author["id"] = json::fromString(identity.id());
    author["name"] = json::fromString(profile.name);
    author["identity"] = identity.publicKeys();
    Json body = Json::object();
    body["version"] = 4;
    body["kind"] = "talkieFloor";
    body["id"] = json::fromString(id);
    body["profile"] = std::move(author);
    body["payload"] = signal.toJson();
    body["reach"] = floorReach;
    body["voiceFastReach"] = floorFastReach;
    body["lifetimeMs"] = floorLifetimeMs;
    // The body is complete before it is turned into text, because the signature is made over this
    // exact text; a field added later would not be covered.
    const QString text = json::writeString(body);
    Json envelope = co_await MeshWire::sign(text, identity);
    // Signing suspends, so the talk turn may have ended meanwhile. The router pointer is tested
    // before its state is read.
    if (!self || state_._disposed || !valid()) {
        co_return;
    }
    // Milliseconds become microseconds: 20,000 times 1,000 gives 20,000,000, which is 20 seconds
    // from now.
    const Timestamp deadline = now().plusMicros(floorLifetimeMs * 1000);
    if (!_admitTransient(id, deadline)) {
        co_return;
    }
    state_._deadlines.insert_or_assign(id, deadline);
    MeshFloodOptions options;
    // The validity check travels with every write: no link gets the signal once it ended.
    options.current = std::move(valid);
    options.waitForAllLinks = false;
    co_await _flood(std::move(envelope), std::move(options));
}

// ---- publishing a clip once --------------------------------------------------------------------

std::optional<Json> MeshRouter::_retainedVoiceFrame(const QString &id) const
{
    // Looks only at frames held in memory; publishVoiceOnce searches the store when this finds
    // nothing.
    if (const auto held = state_._publicFrames.find(id); held != state_._publicFrames.end()) {
        return held->second;
    }
    return std::nullopt;
}

// Takes up an earlier publication of the same clip from its signed frame instead of signing a
// second one. The frame must be this device's own, unexpired and equal in content to the request
// before any state changes; then it is registered again, announced to the listener and flooded.
QCoro::Task<AreaPost> MeshRouter::_resumeVoicePost(QString id, Json frame, QString text,
                                                   AreaVoiceDescriptor descriptor, std::function<bool()> admission)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    const Json body = MeshWire::body(frame);
    const Json *profileField = json::field(body, "profile");
    const PeerProfile profile = PeerProfile::fromJson(profileField ? *profileField : Json());
    std::optional<Timestamp> deadline;
    // The deadline in memory takes precedence; the one saved inside the frame serves when memory
    // has none, as when the frame came from the store.
    if (const auto known = s._publicDeadlines.find(id); known != s._publicDeadlines.end()) {
        deadline = known->second;
    } else if (const std::optional<QString> stored = json::textField(frame, "_localDeadline")) {
        deadline = Timestamp::parseIso(*stored);
    }
    const Timestamp time = now();
    std::int64_t lifetimeMs = 0;
    // An unreadable lifetime becomes 0, which the check below refuses whenever at least one full
    // millisecond remains until the deadline.
    try {
        lifetimeMs = _lifetime(body);
    } catch (const WendlError &) {
        lifetimeMs = 0;
    }
    // Three things must agree: the profile id belongs to an identity this device can use, it
    // derives from the keys in the profile, and those keys verify the frame.
    const bool own = profile.identity && _recipientIdentity(profile.id) != nullptr &&
                     profile.id == MeshIdentity::publicId(*profile.identity) &&
                     MeshWire::verifyNow(frame, *profile.identity);
    // The remaining time may not exceed the signed lifetime. With a lifetime of 60,000 ms and a
    // deadline 90 seconds away, 60,000 is less than 90,000 and the frame is refused.
    if (!own || json::textField(body, "kind") != u"public" || !deadline || *deadline <= time ||
        lifetimeMs < (deadline->micros() - time.micros()) / 1000) {
        raise<StateError>("Public voice original unavailable");
    }
    // Without a stored time, reception is worked back from the deadline: a deadline at second 100
    // and a lifetime of 60,000 ms give second 40. A stored time that fails to parse leaves this
    // value in place.
    Timestamp receivedAt = deadline->plusMicros(-lifetimeMs * 1000);
    if (const std::optional<QString> stored = json::textField(frame, "_localReceivedAt")) {
        receivedAt = Timestamp::parseIso(*stored).value_or(receivedAt);
    }
    const AreaPost post = AreaPost::parse(body, receivedAt, *deadline);
    // The descriptors are compared as written JSON, so a difference in any serialised field makes
    // it another clip under the same id.
    if (!post.voice() || post.text() != text.trimmed() ||
        json::writeString(post.voice()->toJson()) != json::writeString(descriptor.toJson())) {
        raise<StateError>("Public voice identifier has different content");
    }
    // Asked last, directly before the state writes, with no suspension in between.
    if (!admission()) {
        raise<StateError>("Public voice admission retired");
    }
    s._deadlines.insert_or_assign(id, *deadline);
    s._publicDeadlines.insert_or_assign(id, *deadline);
    s._publicFrames.insert_or_assign(id, frame);
    s._seen.insert_or_assign(id, time);
    // Moves only forward, so resuming an old clip cannot shorten the pause started by a newer
    // post.
    if (!s._lastOwnPost || *s._lastOwnPost < receivedAt) {
        s._lastOwnPost = receivedAt;
    }
    co_await _evictPublicOverflow();
    if (!self) {
        raise<StateError>("Router disposed");
    }
    // tellAreaPost absorbs listener errors, so the flood below still starts; only the loss of the
    // router ends the publication here.
    if (deps_.onAreaPost) {
        co_await tellAreaPost(deps_.onAreaPost, post);
        if (!self) {
            raise<StateError>("Router disposed");
        }
    }
    // The flood runs detached, so the caller gets the post without waiting for the links.
    runDetached(_flood(std::move(frame)), QStringLiteral("public voice flood"));
    co_return post;
}

// Makes a repeated call with the same id yield the same post. Inside the serialised action it
// first looks for a retained frame and resumes it, publishes only if there is none, and after a
// failure looks once more in case the frame was kept before the error.
QCoro::Task<AreaPost> MeshRouter::publishVoiceOnce(QString id, QString text, std::function<bool()> admission,
                                                   MeshPersistVoice store, AreaVoiceDescriptor descriptor)
{
    InventoryIds::pack(QStringList{id});
    auto result = std::make_shared<std::optional<AreaPost>>();
    std::function<QCoro::Task<>()> action = [this, id, text, admission, store, descriptor,
                                             result]() -> QCoro::Task<> {
        QPointer<MeshRouter> self(this);
        // Tests the router pointer first, so neither its state nor the caller's admission is
        // consulted once the router is gone.
        auto admitted = [&]() { return self && !state_._disposed && admission(); };
        if (!admitted()) {
            raise<StateError>("Public voice admission retired");
        }
        // The retained frame: the held post, else the newest stored frame of the id.
        auto retained = [&]() -> QCoro::Task<std::optional<Json>> {
            if (std::optional<Json> held = _retainedVoiceFrame(id)) {
                co_return held;
            }
            const QStringList records = co_await deps_.publicStore->load();
            int searched = 0;
            // Walks from the end of the list to the front. Records that cannot be read count
            // towards the limit too, since the counter advances on every turn.
            for (auto it = records.crbegin(); it != records.crend() && searched < maxStoredVoiceFrames;
                 ++it, ++searched) {
                try {
                    Json stored = json::parse(*it);
                    // The round trip brings the record into wire form. Underscore fields missing
                    // afterwards are copied back, because _resumeVoicePost reads _localDeadline
                    // and _localReceivedAt from them.
                    Json normalised = MeshWire::decode(MeshWire::encode(stored));
                    for (auto field = stored.begin(); field != stored.end(); ++field) {
                        if (field.key().starts_with('_') && !normalised.contains(field.key())) {
                            normalised[field.key()] = field.value();
                        }
                    }
                    if (json::textField(MeshWire::body(normalised), "id") == id) {
                        co_return normalised;
                    }
                } catch (const WendlError &) {
                    // One damaged record is skipped, so it does not hide a usable one stored
                    // before it.
                    continue;
                }
            }
            co_return std::nullopt;
        };
        if (std::optional<Json> frame = co_await retained()) {
            // Separate copies are moved into the call, leaving the captured values intact.
            Json held = std::move(*frame);
            QString heldId = id;
            QString heldText = text;
            AreaVoiceDescriptor heldDescriptor = descriptor;
            std::function<bool()> heldAdmission = admission;
            result->emplace(co_await _resumeVoicePost(std::move(heldId), std::move(held), std::move(heldText),
                                                      std::move(heldDescriptor), std::move(heldAdmission)));
            co_return;
        }
        // The store lookup may have suspended, so the router is checked again before its state is
        // read.
        if (!self) {
            raise<StateError>("Router disposed");
        }
        // The id was used but its frame is gone. Publishing again would put a second frame under
        // the same id, so the call is refused.
        if (state_._seen.contains(id)) {
            raise<StateError>("Public voice no longer retained");
        }
        if (!admitted()) {
            raise<StateError>("Public voice admission retired");
        }
        // Asks for admission again at the moment of storing, as it may have been withdrawn while
        // the post was being prepared.
        MeshPersistVoice persist = [admission, store](QString postId, QString frameText) -> QCoro::Task<> {
            if (!admission()) {
                raise<StateError>("Public voice admission retired");
            }
            return store(std::move(postId), std::move(frameText));
        };
        MeshPublishDetails details;
        details.voiceId = id;
        details.bridge = _capturePublicTunnelEgress();
        std::optional<AreaVoiceDescriptor> voice = descriptor;
        QString postText = text;
        // The exception is kept and handled after the block, because C++ does not allow co_await
        // inside a catch handler.
        std::exception_ptr failure;
        try {
            const MeshPublication record = co_await _publish(std::move(postText), false, std::move(persist),
                                                             AreaReach::close, false, std::move(voice),
                                                             std::move(details));
            result->emplace(_finishPublication(record));
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        // Publishing can fail after the frame was already retained. If so, the clip is resumed and
        // the call succeeds; if no frame is found, the first error is raised again below. An error
        // from the resume itself replaces the first one.
        if (self) {
            if (std::optional<Json> frame = co_await retained()) {
                Json held = std::move(*frame);
                QString heldId = id;
            QString heldText = text;
            AreaVoiceDescriptor heldDescriptor = descriptor;
            std::function<bool()> heldAdmission = admission;
            result->emplace(co_await _resumeVoicePost(std::move(heldId), std::move(held), std::move(heldText),
                                                      std::move(heldDescriptor), std::move(heldAdmission)));
                co_return;
            }
        }
        std::rethrow_exception(failure);
    };
    co_await _serializePublic(std::move(action));
    // Filled on every path by which the action returns normally; the other paths raise out of the
    // await above.
    co_return **result;
}

} // namespace wendl
