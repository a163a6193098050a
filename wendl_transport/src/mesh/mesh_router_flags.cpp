// Area flags: raising the device's own flag, admitting any flag against a retained post, and
// keeping at most 512 of them.

#include "mesh/mesh_router.h"

#include "core/errors.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

namespace wendl {
namespace {

// Raises the device's own flags and admits flags from elsewhere, each tied to a public post that
// is still retained. flagPublic mines a proof of work, signs a frame and hands it to _retainFlag;
// only an admitted flag is marked seen, offered to the tunnel and flooded. _retainFlag checks the
// flag against its post, makes room, writes to the flag store and only then adds it to the maps in
// memory. Since these steps suspend, a claim per post and flagger covers the time between the
// duplicate check and the insertion. The name below is the only one a flag may carry.
const QString flaggerName = QStringLiteral("Wendloper");

QString claimKey(const QString &postId, const QString &flaggerId)
{
    return postId + QLatin1Char(':') + flaggerId;
}

} // namespace

std::vector<AreaFlag> MeshRouter::areaFlags() const
{
    std::vector<AreaFlag> flags;
    flags.reserve(state_._areaFlags.size());
    for (const auto &[id, flag] : state_._areaFlags) {
        flags.push_back(flag);
    }
    return flags;
}

// Clears the two in-memory maps together; the stored copy is the caller's concern. The id stays in
// _seen, so a dropped flag that arrives again is still ignored as a repeat.
void MeshRouter::_dropFlag(const QString &id)
{
    state_._areaFlags.erase(id);
    state_._flagFrames.erase(id);
}

// Does nothing if the post is not retained or has expired, or if this identity has flagged it
// already. Exceeding the rate limit raises an error.
QCoro::Task<> MeshRouter::flagPublic(QString postId)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    const auto retained = s._publicDeadlines.find(postId);
    if (!s._publicFrames.contains(postId) || retained == s._publicDeadlines.end() || retained->second <= now()) {
        co_return;
    }
    const MeshRouterDeps::PublicTunnelEgress bridge = _capturePublicTunnelEgress();
    // Held across the awaits, so the identity that the work is mined for also signs the frame,
    // even if the router's identity is replaced meanwhile. It must stay alive until signing is
    // done.
    const MeshIdentity *flagger = identity_;
    // Comes before the rate claim, so flagging the same post twice does not use up the allowance.
    for (const auto &[id, flag] : s._areaFlags) {
        if (flag.flaggedPost == postId && flag.flagger.id == flagger->id()) {
            co_return;
        }
    }
    if (!_claimPublicRate(QStringLiteral("local-flag"), false)) {
        raise<StateError>("Flag rate limit");
    }
    const QString flaggerId = flagger->id();
    QString minedPost = postId;
    QString minedFlagger = flaggerId;
    const std::int64_t nonce = co_await AreaFlag::mine(std::move(minedPost), std::move(minedFlagger), *deps_.time);
    if (!self || s._disposed) {
        co_return;
    }
    // Looked up again because the post may have expired or been removed during mining, and the
    // earlier iterators may no longer be valid.
    const auto post = s._publicFrames.find(postId);
    const auto deadline = s._publicDeadlines.find(postId);
    if (post == s._publicFrames.end() || deadline == s._publicDeadlines.end()) {
        co_return;
    }
    const Timestamp postDeadline = deadline->second;
    // Rounded down to whole milliseconds: 1,000,500 µs left gives 1000, and anything under 1,000
    // µs gives 0 and ends the attempt.
    const std::int64_t remainingMs = (postDeadline.micros() - now().micros()) / 1000;
    if (remainingMs < 1) {
        co_return;
    }
    const Json postBody = MeshWire::body(post->second);

    PeerProfile profile;
    profile.id = flaggerId;
    profile.name = flaggerName;
    profile.identity = flagger->publicKeys();
    Json body = Json::object();
    body["version"] = 4;
    body["kind"] = "areaFlag";
    const QString flagId = SocialProfileControl::newToken();
    body["id"] = json::fromString(flagId);
    body["profile"] = _minimalProfile(profile);
    body["ack"] = json::fromString(postId);
    body["nonce"] = nonce;
    // Must equal the post's reach or _retainFlag refuses the flag. A post with no reach gives 0
    // here, which does not match the missing value and is refused as well.
    body["reach"] = json::intField(postBody, "reach").value_or(0);
    body["lifetimeMs"] = remainingMs;
    const QString text = json::writeString(body);
    Json frame = co_await MeshWire::sign(text, *flagger);
    if (!self) {
        co_return;
    }
    s._deadlines.insert_or_assign(flagId, postDeadline);
    Json kept = frame;
    Json keptBody = body;
    QString source = AreaFlag::localSource;
    // An empty check selects the immediate eviction path in _retainFlag, as for flags received
    // over a link.
    MeshCurrent none;
    const bool admitted = co_await _retainFlag(std::move(kept), std::move(keptBody), std::move(profile),
                                               std::move(source), postDeadline, std::move(none), true);
    if (!self || !admitted) {
        co_return;
    }
    // Makes the router ignore its own flag when a neighbour floods it back.
    s._seen.insert_or_assign(flagId, now());
    _offerPublicTunnel(bridge, frame, body);
    MeshFloodOptions flood;
    co_await _flood(std::move(frame), std::move(flood));
}

// Returns false for a flag that is refused and passes on exceptions from the store. An empty
// current means the admission cannot be withdrawn midway; with persist false only the memory is
// updated.
QCoro::Task<bool> MeshRouter::_retainFlag(Json frame, Json body, PeerProfile flagger, QString source,
                                          Timestamp deadline, MeshCurrent current, bool persist)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    const std::optional<QString> postId = json::textField(body, "ack");
    const std::optional<QString> id = json::textField(body, "id");
    const std::optional<std::int64_t> nonce = json::intField(body, "nonce");
    if (json::textField(body, "kind") != u"areaFlag" || !postId || !id || id->size() > maxPacketIdLength ||
        !nonce || *nonce < 0) {
        co_return false;
    }
    const auto postFrame = s._publicFrames.find(*postId);
    const auto postDeadline = s._publicDeadlines.find(*postId);
    if (postFrame == s._publicFrames.end() || postDeadline == s._publicDeadlines.end()) {
        co_return false;
    }
    const Json rememberedPost = postFrame->second;
    const Timestamp time = now();
    // The flagger's id must be derived from its keys, since duplicates are judged by that id. The
    // proof of work is tested last, so expired or mismatched flags are refused without it.
    if (!flagger.identity || flagger.id != MeshIdentity::publicId(*flagger.identity) || deadline <= time ||
        postDeadline->second <= time || !AreaFlag::validWork(*postId, flagger.id, *nonce)) {
        co_return false;
    }
    const Json *profile = json::field(body, "profile");
    if (!profile || !profile->is_object() || profile->size() != 3 ||
        json::textField(*profile, "name") != flaggerName) {
        co_return false;
    }
    const std::optional<std::int64_t> reach = json::intField(body, "reach");
    const std::optional<std::int64_t> hops = json::intField(frame, "hops");
    std::optional<std::int64_t> postReach;
    // A remembered post whose body cannot be read yields no reach, so the flag is refused instead
    // of the error reaching the caller.
    try {
        postReach = json::intField(MeshWire::body(rememberedPost), "reach");
    } catch (const WendlError &) {
        postReach.reset();
    }
    // For a post of reach 3, the flag must state 3 and have travelled at most 3 hops; a frame with
    // hops 4 is refused.
    if (!reach || reach != postReach || !hops || *hops > *reach) {
        co_return false;
    }
    for (const auto &[held, flag] : s._areaFlags) {
        if (flag.flaggedPost == *postId && flag.flagger.id == flagger.id) {
            co_return false;
        }
    }
    const QString claim = claimKey(*postId, flagger.id);
    if (s._flagClaims.contains(claim)) {
        co_return false;
    }
    // Nothing suspends between the duplicate checks and this insertion, so two frames with
    // different ids cannot both be admitted for one post and flagger. Each way out below must
    // release the claim, or that flagger could not flag the post again.
    s._flagClaims.insert(claim);

    bool admitted = false;
    try {
        // A flag does not outlive its post: with 60 s left on the flag and 40 s on the post, it is
        // kept for 40 s.
        const Timestamp localDeadline = std::min(deadline, postDeadline->second);
        // Planned evictions, with the frame each one had when planned.
        TextMap<Json> planned;
        if (!current) {
            // Takes the first entry in map order, not by time, and measures the size again after
            // each await. The store goes first, so a failed removal leaves the flag in memory too.
            while (self && s._areaFlags.size() > maxAreaFlags - 1) {
                const QString oldest = s._areaFlags.begin()->first;
                co_await deps_.flagStore->remove(oldest);
                if (self) {
                    _dropFlag(oldest);
                }
            }
        } else {
            // Only plans the evictions: 512 held flags give an excess of 1, 511 give 0. Nothing is
            // removed until the write has succeeded, so a check that lapses costs no existing
            // flag.
            const std::size_t excess =
                s._areaFlags.size() > maxAreaFlags - 1 ? s._areaFlags.size() - (maxAreaFlags - 1) : 0;
            for (auto it = s._flagFrames.begin(); it != s._flagFrames.end() && planned.size() < excess; ++it) {
                planned.insert_or_assign(it->first, it->second);
            }
        }
        // A planned flag that was dropped or replaced during an await no longer matches its
        // remembered frame and must not be evicted.
        auto plannedStillHeld = [this, planned](const QString &evicted) {
            const auto held = state_._flagFrames.find(evicted);
            return held != state_._flagFrames.end() && held->second == planned.at(evicted);
        };
        if (self && persist) {
            // The local deadline goes into the stored copy only; the frame kept in memory stays as
            // received.
            Json stored = frame;
            stored["_localDeadline"] = json::fromString(localDeadline.toIsoUtc());
            QSet<QString> evictions;
            for (const auto &[evicted, evictedFrame] : planned) {
                evictions.insert(evicted);
            }
            MeshCurrent guard;
            if (current) {
                const QString post = *postId;
                // Repeats the conditions for admission at the time of the write: the source still
                // stands, the post is unchanged, the deadline is ahead, and the plan still makes
                // enough room, as in 512 - 1 = 511, which is below 512.
                guard = [this, self, current, post, rememberedPost, localDeadline, planned, plannedStillHeld]() {
                    if (!self || !current()) {
                        return false;
                    }
                    const auto still = state_._publicFrames.find(post);
                    if (still == state_._publicFrames.end() || still->second != rememberedPost ||
                        localDeadline <= now()) {
                        return false;
                    }
                    for (const auto &[evicted, evictedFrame] : planned) {
                        if (!plannedStillHeld(evicted)) {
                            return false;
                        }
                    }
                    return state_._areaFlags.size() - planned.size() < maxAreaFlags;
                };
            }
            QString flagId = *id;
            QString text = json::writeString(stored);
            const bool written = co_await _putPublicFrame(deps_.flagStore, std::move(flagId), std::move(text),
                                                          std::move(guard), std::move(evictions));
            if (!written) {
                if (self) {
                    s._flagClaims.erase(claim);
                }
                co_return false;
            }
        }
        if (self) {
            for (const auto &[evicted, evictedFrame] : planned) {
                if (plannedStillHeld(evicted)) {
                    _dropFlag(evicted);
                }
            }
            s._areaFlags.insert_or_assign(*id, AreaFlag{*id, *postId, source, flagger, localDeadline});
            s._flagFrames.insert_or_assign(*id, frame);
            s._deadlines.insert_or_assign(*id, localDeadline);
            // The flag is already stored at this point, so a lapsed check only suppresses the
            // change signal; the flag stays admitted.
            if (!current || current()) {
                emitChanges();
            }
            admitted = true;
        }
    } catch (...) {
        if (self) {
            s._flagClaims.erase(claim);
        }
        throw;
    }
    if (self) {
        s._flagClaims.erase(claim);
    }
    co_return admitted;
}

} // namespace wendl
