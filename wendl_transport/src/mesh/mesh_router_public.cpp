// Public posts: publishing through the one publication chain, retention with its cap, the
// history and its clearing, the link rule for public frames, outside publications and the
// audience estimate.

#include "mesh/mesh_router.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "mesh/area/area_update_journal.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

#include <algorithm>

namespace wendl {
namespace {

// Three hours for ordinary posts; alerts below get six.
constexpr std::int64_t postLifetimeMs = 10'800'000;
constexpr std::int64_t alertLifetimeMs = 21'600'000;
constexpr qsizetype maxSosName = 256;
// Limits the credit for idle time: 12.5 s at the rate of 24 below adds at most 300 s of budget in
// one refill.
constexpr Micros maxRefillElapsed = std::chrono::milliseconds(12'500);
constexpr std::int64_t refillRate = 24;

std::int64_t elapsedMicros(Timestamp from, Timestamp to)
{
    return to.micros() - from.micros();
}

// Gives callers a snapshot, so they can erase from the map and suspend while walking the keys.
template<typename Map>
std::vector<QString> keysOf(const Map &map)
{
    std::vector<QString> keys;
    keys.reserve(map.size());
    for (const auto &[key, value] : map) {
        keys.push_back(key);
    }
    return keys;
}

// Lets two optional locations be compared by their JSON text; two absent ones compare equal.
QString locationText(const std::optional<SharedLocation> &location)
{
    return location ? json::writeString(location->toJson()) : QString();
}

} // namespace

PeerProfile MeshRouter::_publicAuthor() const
{
    // The id and keys come from the identity and just the name from the profile callback; without
    // that callback the name is empty.
    PeerProfile author;
    author.id = identity_->id();
    author.name = deps_.ownProfile ? deps_.ownProfile().name : QString();
    author.identity = identity_->publicKeys();
    return author;
}

Json MeshRouter::_minimalProfile(const PeerProfile &profile)
{
    Json out = Json::object();
    out["id"] = json::fromString(profile.id);
    out["name"] = json::fromString(profile.name);
    // An unset identity is written as an empty object, so the field is present either way.
    out["identity"] = profile.identity.value_or(Json::object());
    return out;
}

// ---- the publication chain ---------------------------------------------------------------------

QCoro::Task<> MeshRouter::_serializePublic(std::function<QCoro::Task<>()> action)
{
    QPointer<MeshRouter> self(this);
    // Taking the old tail and installing the new one happens before any suspension, so callers
    // form a chain: B waits for A, and C for B rather than for A.
    const std::optional<Future<void>> previous = state_._publicSerial;
    Completer<void> done;
    state_._publicSerial = done.future();
    if (previous) {
        co_await previous->settled();
    }
    // The exception is held until `done` has completed; leaving earlier would keep the next
    // publication in the chain waiting.
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        failure = std::current_exception();
    }
    done.complete();
    // A later publication queued behind this one holds the tail until it settles itself.
    if (self && state_._publicSerial && state_._publicSerial->isReady()) {
        state_._publicSerial.reset();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Starts the flood and returns without waiting for it. The returned future tells that the flood
// has settled, not whether it reached anyone.
MeshPublication MeshRouter::_disseminate(AreaPost post, Json frame)
{
    Completer<void> done;
    const Future<void> flood = share(_flood(std::move(frame)));
    flood.onSettled([done]() mutable { done.complete(); });
    return {done.future(), std::move(post)};
}

QCoro::Task<AreaPost> MeshRouter::publish(QString text, bool alert, MeshPublishOptions options)
{
    MeshPublishDetails details;
    details.aid = options.aid;
    // Captured at the call and not when the queued action runs, so time spent waiting in the chain
    // does not change which egress is used.
    details.bridge = _capturePublicTunnelEgress();
    details.express = options.express;
    details.point = options.point;
    details.sosAlias = options.sosAlias;
    details.sosCreated = options.sosCreated;
    details.sosId = options.sosId;
    details.sosName = options.sosName;
    // Carries the post out of an action that itself returns nothing. It is read after
    // _serializePublic has returned normally, when the action has filled it.
    auto result = std::make_shared<std::optional<AreaPost>>();
    std::function<QCoro::Task<>()> action = [this, text, alert, reach = options.reach, sos = options.sos, details,
                                             result]() -> QCoro::Task<> {
        MeshPersistVoice noVoice;
        std::optional<AreaVoiceDescriptor> noDescriptor;
        // Captures are const inside this lambda, so copies are made that can be moved into
        // _publish.
        QString postText = text;
        MeshPublishDetails postDetails = details;
        const MeshPublication record = co_await _publish(std::move(postText), alert, std::move(noVoice), reach, sos,
                                                         std::move(noDescriptor), std::move(postDetails));
        result->emplace(_finishPublication(record));
    };
    co_await _serializePublic(std::move(action));
    co_return **result;
}

// Checks come first, then signing, retention, the tunnel and local delivery, and the flood last. A
// post refused by the checks leaves no trace in the router state. It belongs inside
// _serializePublic, as in publish, since the rate check and the clock update are separated by
// awaits.
QCoro::Task<MeshPublication> MeshRouter::_publish(QString text, bool alert, MeshPersistVoice persistVoice,
                                                  AreaReach reach, bool sos, std::optional<AreaVoiceDescriptor> voice,
                                                  MeshPublishDetails details)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    if (details.aid && (alert || sos || details.point)) {
        raise<ArgumentError>("Aid requires an ordinary post without location");
    }
    // Descriptor and persist callback must come together or not at all, and a voice post must have
    // close reach and be neither alert nor SOS.
    if (voice.has_value() != bool(persistVoice) || (voice && (reach != AreaReach::close || alert || sos))) {
        raise<ArgumentError>("Public voice requires direct scope and atomic audio admission");
    }
    const Timestamp time = now();
    // The four durable SOS values go together: none is fine, one to three are refused. With all
    // four, the post must be both alert and SOS, with a token as id and a name of 1 to 256 UTF-16
    // units.
    const int sosValues = int(details.sosId.has_value()) + int(details.sosAlias.has_value()) +
                          int(details.sosName.has_value()) + int(details.sosCreated.has_value());
    if (sosValues != 0 && (sosValues != 4 || !alert || !sos || !isToken(*details.sosId) ||
                           details.sosName->isEmpty() || details.sosName->size() > maxSosName)) {
        raise<ArgumentError>("Invalid durable public SOS");
    }
    const MeshIdentity *signer = identity_;
    // An SOS may be signed by another of the node's own identities; if the lookup callback is
    // missing or finds nothing, the post is refused below.
    if (details.sosAlias && *details.sosAlias != identity_->id()) {
        signer = deps_.ownRecipient ? deps_.ownRecipient(*details.sosAlias) : nullptr;
    }
    if (!signer) {
        raise<StateError>("SOS signing identity unavailable");
    }
    const QString trimmed = text.trimmed();
    // Makes a retry harmless: the same id with the same signer, text, name and location returns
    // the held post with an already finished publication and no new flood. This comes before the
    // rate limit, so a retry is not refused for being too soon. An id that was seen but is no
    // longer held cannot be used again.
    if (details.sosId) {
        if (const std::optional<AreaPost> held = _originalPublicPost(*details.sosId)) {
            if (held->profile().id == signer->id() && held->sos() && held->text() == trimmed &&
                held->profile().name == *details.sosName &&
                locationText(held->location()) == locationText(details.point)) {
                co_return MeshPublication{Future<void>::ready(), _areaUpdates->decorate(*held)};
            }
            raise<StateError>("SOS identifier has different content");
        }
        if (s._seen.contains(*details.sosId)) {
            raise<StateError>("SOS no longer retained");
        }
    }
    // Alerts and ordinary posts have separate clocks, so a recent post does not hold back an
    // alert.
    const std::optional<Timestamp> last = alert ? s._lastOwnAlert : s._lastOwnPost;
    if (last && elapsedMicros(*last, time) < (alert ? alertPause : postPause).count()) {
        raise<StateError>("Public rate limit");
    }
    // A durable SOS or a voice post brings its own id, the SOS id taking precedence; other posts
    // get a fresh token.
    const QString id = details.sosId ? *details.sosId
                       : details.voiceId ? *details.voiceId
                                         : SocialProfileControl::newToken();
    std::int64_t lifetimeMs = std::min(alert ? alertLifetimeMs : postLifetimeMs, maxLifetimeMs);
    // A durable SOS keeps its original end however late it is sent. Created two hours ago, a
    // six-hour lifetime of 21'600'000 ms shrinks by 7'200'000 to 14'400'000. A creation time in
    // the future is refused like one that is too old.
    if (details.sosCreated) {
        const std::int64_t ageMs = elapsedMicros(*details.sosCreated, time) / 1000;
        if (ageMs < 0 || ageMs >= lifetimeMs) {
            raise<StateError>("Public SOS expired");
        }
        lifetimeMs -= ageMs;
    }
    const Timestamp deadline = time.plusMicros(lifetimeMs * 1000);

    AreaPostContent content;
    content.id = id;
    content.authorId = signer->id();
    content.authorName = details.sosName.value_or(_publicAuthor().name);
    content.identity = signer->publicKeys();
    content.text = trimmed;
    content.express = details.express;
    content.aid = details.aid;
    content.voice = voice;
    content.alert = alert;
    content.sos = sos;
    content.reach = reach;
    content.lifetimeMs = lifetimeMs;
    content.location = details.point;
    const Json body = AreaPost::originalBody(content);
    // Parsed back from the very JSON that is signed, so the post returned to the caller matches
    // the published body.
    const AreaPost post = AreaPost::parse(body, time, deadline);
    const QString bodyText = json::writeString(body);
    Json frame = co_await MeshWire::sign(bodyText, *signer);
    if (!self) {
        raise<StateError>("Router disposed");
    }

    // Must precede _retainPublic, which refuses an id without a deadline. It is taken back when
    // retention throws or refuses.
    s._deadlines.insert_or_assign(id, deadline);
    bool retained = false;
    try {
        MeshPublicRetainOptions retain;
        retain.persistVoice = std::move(persistVoice);
        // Copies go in because the frame is still needed for the tunnel and the flood.
        QString retainId = id;
        Json retainFrame = frame;
        retained = co_await _retainPublic(std::move(retainId), std::move(retainFrame), std::move(retain));
    } catch (...) {
        if (self) {
            s._deadlines.erase(id);
        }
        throw;
    }
    if (!self) {
        raise<StateError>("Router disposed");
    }
    // Reached also when the post was written and then evicted at once: if the other retained posts
    // are all live alerts, a new ordinary post is the first victim.
    if (!retained) {
        s._deadlines.erase(id);
        raise<StateError>("Public area full");
    }
    (alert ? s._lastOwnAlert : s._lastOwnPost) = time;
    // This and the rate clock above are set after retention, so a refused post neither starts the
    // pause nor uses up its id.
    s._seen.insert_or_assign(id, time);
    _offerPublicTunnel(details.bridge, frame, body);
    // Read back from the retained frames, since the post may have gone again. The callback is
    // awaited before the flood starts, so a slow handler delays dissemination.
    if (const std::optional<AreaPost> original = _originalPublicPost(id)) {
        const AreaPost linked = co_await _areaUpdates->link(*original);
        if (self) {
            _offerLinkedSosCopies(details.bridge, linked);
        }
        if (self && deps_.onAreaPost) {
            co_await deps_.onAreaPost(linked);
        }
    }
    if (!self) {
        raise<StateError>("Router disposed");
    }
    co_return _disseminate(post, std::move(frame));
}

// ---- retention ---------------------------------------------------------------------------------

QCoro::Task<bool> MeshRouter::_retainPublic(QString id, Json frame, MeshPublicRetainOptions options)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    s._publicRetaining.insert(id);
    bool kept = false;
    try {
        Json copy = frame;
        // A received frame has crossed one more link: hops 2 is kept as 3, and a missing count as
        // 1. Own frames keep their count.
        if (options.received) {
            copy["hops"] = json::intField(frame, "hops").value_or(0) + 1;
        }
        copy["_localReceivedAt"] = json::fromString(now().toIsoUtc());
        // Custody is prepared for frames received without an ingress guard; own posts and guarded
        // arrivals skip it.
        if (options.received && !options.ingress) {
            Json incoming = frame;
            QString custodyId = id;
            copy = co_await _prepareCustody(std::move(custodyId), std::move(copy), std::move(incoming));
        }
        // Looked up after the custody await, during which the deadline may have been removed.
        // Without one there is no end to the retention, so the frame is not kept.
        const auto known = self ? s._deadlines.find(id) : s._deadlines.end();
        if (!self || known == s._deadlines.end()) {
            co_return false;
        }
        const Timestamp deadline = known->second;
        // The deadline goes into the stored text alone; in memory it lives in _publicDeadlines.
        Json stored = copy;
        stored["_localDeadline"] = json::fromString(deadline.toIsoUtc());
        QString text = json::writeString(stored);
        // The callback receives the frame text and takes the place of the ordinary store write, so
        // the frame is not written a second time here.
        if (options.persistVoice) {
            QString voiceId = id;
            co_await options.persistVoice(std::move(voiceId), std::move(text));
        } else {
            QString storedId = id;
            MeshCurrent guard = options.ingress;
            QSet<QString> noEvictions;
            const bool written =
                co_await _putPublicFrame(deps_.publicStore, std::move(storedId), std::move(text), std::move(guard),
                                         std::move(noEvictions));
            // Covers a guard that no longer holds: the frame is not entered in memory.
            if (!written || !self) {
                if (self) {
                    s._publicRetaining.erase(id);
                }
                co_return false;
            }
        }
        if (!self) {
            co_return false;
        }
        // Entered after the write has succeeded, so the history does not show a post whose write
        // failed.
        s._publicFrames.insert_or_assign(id, std::move(copy));
        s._publicDeadlines.insert_or_assign(id, deadline);
        co_await _evictPublicOverflow();
        if (!self) {
            co_return false;
        }
        co_await _areaUpdates->prune();
        if (!self) {
            co_return false;
        }
        // Asked after eviction and pruning, because the frame just added may itself have been the
        // victim.
        kept = s._publicFrames.contains(id);
        // A guarded arrival is marked seen once it is really kept, so a refused one is not marked
        // here.
        if (kept && options.ingress) {
            s._seen.insert_or_assign(id, now());
        }
    } catch (...) {
        if (self) {
            s._publicRetaining.erase(id);
        }
        throw;
    }
    s._publicRetaining.erase(id);
    co_return kept;
}

QCoro::Task<bool> MeshRouter::_putPublicFrame(FeatureBackedMeshStore *store, QString id, QString text,
                                              MeshCurrent guard, QSet<QString> evictions)
{
    // Without a guard the evictions are removed one by one before the put, and the result is true
    // unless something throws. With a guard, the store receives the guard and the evictions in one
    // call.
    if (!guard) {
        for (const QString &evicted : evictions) {
            co_await store->remove(evicted);
        }
        co_await store->put(std::move(id), std::move(text));
        co_return true;
    }
    // Saves the store call when the guard has already lapsed.
    if (!guard()) {
        co_return false;
    }
    co_return co_await store->putGuarded(std::move(id), std::move(text), std::move(guard), std::move(evictions));
}

// Removes one post per round until the cap holds. The victim is the first in map order that is not
// a live alert, so from a live alert followed by two ordinary posts the second entry goes. If all
// are live alerts, the first entry goes.
QCoro::Task<> MeshRouter::_evictPublicOverflow()
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    while (self && s._publicFrames.size() > maxPublicPosts) {
        const Timestamp time = now();
        // A copy and not a reference, since the map may change during the store removal below.
        QString victim = s._publicFrames.begin()->first;
        for (const auto &[id, frame] : s._publicFrames) {
            const auto deadline = s._publicDeadlines.find(id);
            bool alert = false;
            try {
                alert = json::isTrue(MeshWire::body(frame), "alert");
            } catch (const WendlError &) {
                // A frame whose body cannot be read counts as an ordinary post and so gets no
                // protection from eviction.
                alert = false;
            }
            // An alert without a known deadline is treated like an expired one.
            if (!alert || deadline == s._publicDeadlines.end() || deadline->second <= time) {
                victim = id;
                break;
            }
        }
        // The store goes first: if the removal throws, the post stays in memory and matches the
        // store.
        co_await deps_.publicStore->remove(victim);
        if (!self) {
            co_return;
        }
        s._publicFrames.erase(victim);
        s._publicDeadlines.erase(victim);
    }
}

std::optional<Json> MeshRouter::_cachedFrame(const QString &id) const
{
    // The queue wins over retained posts, and those over area updates, when an id is held in more
    // than one place. The caller gets a copy.
    if (const auto queued = state_._queue.find(id); queued != state_._queue.end()) {
        return queued->second;
    }
    if (const auto post = state_._publicFrames.find(id); post != state_._publicFrames.end()) {
        return post->second;
    }
    const auto &held = _areaUpdates->frames();
    if (const auto update = held.find(id); update != held.end()) {
        return update->second;
    }
    return std::nullopt;
}

int MeshRouter::publicAcceptedCount(const QString &id) const
{
    // Counts the entries of the frame's `_accepted` object; an unknown id or a field of another
    // type gives 0.
    const std::optional<Json> frame = _cachedFrame(id);
    const Json *accepted = frame ? json::field(*frame, "_accepted") : nullptr;
    return accepted && accepted->is_object() ? int(accepted->size()) : 0;
}

// ---- history -----------------------------------------------------------------------------------

QList<AreaPost> MeshRouter::publicHistory() const
{
    QList<AreaPost> history;
    for (const auto &[id, frame] : state_._publicFrames) {
        // The try sits inside the loop, so one unreadable frame costs its own entry and not the
        // whole history.
        try {
            if (const std::optional<AreaPost> post = _originalPublicPost(id)) {
                history.append(post->withUpdates(_areaUpdates->updatesFor(*post)));
            }
        } catch (const WendlError &) {
            qCDebug(meshLog) << "unreadable retained post skipped:" << id;
        }
    }
    return history;
}

QCoro::Task<> MeshRouter::clearPublicHistory()
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    // Both counters change before the first await, so tunnel work running during the wait can
    // already see them.
    ++s._tunnelGeneration;
    ++s._tunnelBusy;
    std::exception_ptr failure;
    try {
        // Arrivals under way are waited for before clearing, as one finishing later could put a
        // post back. The list is copied because it may change during the waits.
        const std::vector<Future<void>> work = s._tunnelWork;
        for (const Future<void> &arrival : work) {
            co_await arrival.settled();
        }
        if (self) {
            co_await _clearPublicHistory();
        }
    } catch (...) {
        // Held so that the busy count is lowered on failure too; a count left raised would outlast
        // this call.
        failure = std::current_exception();
    }
    if (self) {
        --s._tunnelBusy;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> MeshRouter::_clearPublicHistory()
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    // Flags, posts and updates are cleared in turn, each flag and post in the store before memory.
    // A failure part way leaves the remaining ones in both places.
    const std::vector<QString> flags = keysOf(s._areaFlags);
    for (const QString &id : flags) {
        co_await deps_.flagStore->remove(id);
        if (!self) {
            co_return;
        }
        s._areaFlags.erase(id);
        s._flagFrames.erase(id);
    }
    // Also drops flag frames that had no row in _areaFlags and so were not in the key list.
    s._areaFlags.clear();
    s._flagFrames.clear();
    const std::vector<QString> posts = keysOf(s._publicFrames);
    for (const QString &id : posts) {
        co_await deps_.publicStore->remove(id);
        if (!self) {
            co_return;
        }
        s._publicFrames.erase(id);
        s._publicDeadlines.erase(id);
    }
    co_await _areaUpdates->clear();
    if (!self) {
        co_return;
    }
    s._publicInventories.clear();
    s._knownFlagsByLink.clear();
}

// ---- the link rule -----------------------------------------------------------------------------

bool MeshRouter::_publicLinkAllowed(const Json &frame, const Json &body, const QString &linkId, bool incoming) const
{
    const std::optional<std::int64_t> reach = json::intField(body, "reach");
    const std::optional<std::int64_t> hops = json::intField(frame, "hops");
    // A missing or unknown reach, or a missing hop count, refuses the frame rather than assuming a
    // default.
    if (!reach || !areaReachOf(*reach) || !hops) {
        return false;
    }
    // The ordinary rule: with reach 1, a frame at hops 0 may cross and one at hops 1 needs the
    // voice exception below.
    if (*hops < *reach) {
        return true;
    }
    const Json *alert = json::field(body, "alert");
    const Json *aid = json::field(body, "aid");
    const Json *update = json::field(body, "update");
    const Json *voice = json::field(body, "areaVoice");
    const std::optional<std::int64_t> fastReach = json::intField(body, "voiceFastReach");
    // The exception lets a close voice post travel further. With voiceFastReach 3, within
    // defaultHopLimit, hops 1 and 2 pass and 3 is refused. `alert` must be present and false, and
    // its type is tested before get<bool>(), which would throw on another type. A null aid or
    // update counts as absent.
    if (*reach != 1 || !alert || !alert->is_boolean() || alert->get<bool>() || (aid && !aid->is_null()) ||
        (update && !update->is_null()) || !voice || !AreaVoiceDescriptor::tryParse(*voice) || !fastReach ||
        *fastReach < 1 || *fastReach > defaultHopLimit || *hops >= *fastReach) {
        return false;
    }
    // An unknown bandwidth is treated as low, so the exception needs a link known to be high.
    const auto bandwidth = state_._bandwidth.find(linkId);
    if (bandwidth == state_._bandwidth.end() || bandwidth->second != LinkBandwidth::high) {
        return false;
    }
    // An arriving frame needs no further proof, while sending on requires that the link's fast
    // voice support is still fresh.
    return incoming || _freshFastLink(linkId);
}

// ---- outside publications ----------------------------------------------------------------------

QCoro::Task<> MeshRouter::publishExternalPublic(std::function<bool()> allowed,
                                                std::function<QCoro::Task<>()> publication)
{
    QPointer<MeshRouter> self(this);
    std::function<QCoro::Task<>()> action = [this, self, allowed, publication]() -> QCoro::Task<> {
        co_await afterCurrentStep();
        // Tests the router pointer first, so neither state_ nor the caller's check is touched once
        // the router is gone.
        auto retired = [&]() { return !self || state_._disposed || !allowed(); };
        if (retired()) {
            raise<StateError>("External public publication retired");
        }
        const Timestamp time = now();
        if (retired()) {
            raise<StateError>("External public publication retired");
        }
        // The cost is taken before the publication runs and given back if it throws, so a failed
        // attempt does not use up the budget.
        if (!_reserveExternalPublic(time)) {
            raise<StateError>("Public rate limit");
        }
        try {
            co_await publication();
        } catch (...) {
            // The router may have gone during the await, and then there is no budget to restore.
            if (self) {
                state_._externalBudget += externalCost;
            }
            throw;
        }
    };
    co_await _serializePublic(std::move(action));
}

bool MeshRouter::_reserveExternalPublic(Timestamp time)
{
    RouterState &s = state_;
    // The first call just starts the clock. A time not later than the last refill adds nothing and
    // does not move the clock back.
    if (!s._externalRefilled || time > *s._externalRefilled) {
        if (s._externalRefilled) {
            // Two seconds of idle time add 48 s of budget, and anything beyond 12.5 s adds no more
            // than 300 s. The sum is then capped at externalBudget.
            const Micros elapsed{std::min(elapsedMicros(*s._externalRefilled, time), maxRefillElapsed.count())};
            s._externalBudget = std::min(s._externalBudget + elapsed * refillRate, externalBudget);
        }
        s._externalRefilled = time;
    }
    // A refusal takes nothing, but the refill above stands, so waiting is enough to be admitted
    // later.
    if (s._externalBudget < externalCost) {
        return false;
    }
    s._externalBudget -= externalCost;
    return true;
}

// ---- audience ----------------------------------------------------------------------------------

int MeshRouter::estimatedAudience(AreaReach reach) const
{
    int count = 0;
    for (const auto &[id, peer] : state_._peers) {
        // Counts visible peers with a route. An unknown hop count is taken as defaultHopLimit, so
        // such a peer counts just when the reach extends that far.
        if (hasRoute(id) && peer.profile.visible &&
            _currentHopCount(id).value_or(defaultHopLimit) <= hops(reach)) {
            ++count;
        }
    }
    return count;
}

MeshRelayStatistics MeshRouter::relayStatistics() const
{
    // The first value is the queue's limit and the third its present fill, both narrowed to int.
    return {int(queueCapacity), diagnostics().neighbours, int(state_._queue.size()), state_._relayed};
}

} // namespace wendl
