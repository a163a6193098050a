// Direct routes: the links a peer was heard on without a relay, handles on them, and sending a
// sealed packet over one of them only.

#include "mesh/mesh_router.h"

#include "core/errors.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_errors.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

#include <algorithm>
#include <optional>
#include <utility>

namespace wendl {
namespace {

// Picks a link on which a peer was heard directly and whose route is still current, then either
// hands out a handle that can lapse or writes one sealed frame over it. A send seals its payload
// once and tries the permitted links in sorted order until one write succeeds; a write that fails
// or times out leads on to the next link. Links, writers and generations live in the router's
// shared state, which can change during each co_await, so they are looked up again before every
// attempt. The limit below exists because the wire form counts whole milliseconds.
constexpr Micros minRemaining = std::chrono::milliseconds(1);

// Inside a catch block: the failure of one link's attempt, after which the next link is tried.
void logFailedAttempt()
{
    qCDebug(meshLog) << "direct attempt failed:" << describeException(std::current_exception());
}

} // namespace

QSet<QString> MeshRouter::directLinkIds(const QString &peerId) const
{
    const QStringList links = _sortedDirectLinks(peerId);
    return QSet<QString>(links.begin(), links.end());
}

// Entries that are no longer current are passed over, not erased. Sorting makes the choice
// repeatable: directEgress takes the first suitable link and _sendDirect tries them in this order.
QStringList MeshRouter::_sortedDirectLinks(const QString &peerId) const
{
    // A peer has a link or two: a short list, with no hash table to allocate.
    QStringList ids;
    const auto direct = state_._directLinks.find(peerId);
    if (direct == state_._directLinks.end()) {
        return ids;
    }
    for (const auto &[link, time] : direct->second) {
        if (isCurrentRoute(link, time)) {
            ids.append(link);
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool MeshRouter::hasDirectLink(const QString &peerId, const QString &linkId) const
{
    const auto direct = state_._directLinks.find(peerId);
    if (direct == state_._directLinks.end()) {
        return false;
    }
    const auto heard = direct->second.find(linkId);
    return heard != direct->second.end() && isCurrentRoute(linkId, heard->second);
}

// Gives a handle on the first link in sorted order that fits the options, or nullopt when the
// router is disposed or no link fits. With current links "a" and "b", "a" is chosen unless linkId
// names "b" or only "b" has a guarded writer.
std::optional<MeshDirectEgress> MeshRouter::directEgress(const QString &peerId,
                                                        MeshDirectEgressOptions options) const
{
    QStringList candidates;
    for (const QString &link : _sortedDirectLinks(peerId)) {
        if ((options.linkId && link != *options.linkId) ||
            (options.requireGuardedWriter && !state_._guardedWriters.contains(link))) {
            continue;
        }
        candidates.append(link);
    }
    if (state_._disposed || candidates.isEmpty()) {
        return std::nullopt;
    }
    const QString link = candidates.first();
    const MeshLinkGeneration generation = state_._linkGenerations.at(link);
    const Timestamp heard = state_._directLinks.at(peerId).at(link);
    QPointer<MeshRouter> self(const_cast<MeshRouter *>(this));
    // The handle may outlive the router, hence the QPointer. The generation ties it to this
    // registration of the link, so an id registered again under a new generation does not revive
    // it. The end is fixed from the time heard at creation: hearing the peer again does not extend
    // this handle, and a clock reading earlier than that time refuses it.
    MeshCurrent current = latchedCurrent([self, peerId, link, generation, heard]() {
        if (!self || self->state_._disposed) {
            return false;
        }
        const auto registered = self->state_._linkGenerations.find(link);
        const Timestamp time = self->now();
        return registered != self->state_._linkGenerations.end() && registered->second == generation &&
               time >= heard && time.micros() < heard.micros() + routeLifetime.count() &&
               self->hasDirectLink(peerId, link);
    });
    if (!current()) {
        return std::nullopt;
    }
    const auto medium = state_._media.find(link);
    return MeshDirectEgress(this, link,
                            medium == state_._media.end() ? MeshLinkMedium::unspecified : medium->second,
                            std::move(current));
}

// A handle made by another router is refused before its own check is run.
bool MeshRouter::ownsDirectEgress(const MeshDirectEgress &egress) const
{
    return egress.router() == this && egress.current();
}

QCoro::Task<> MeshRouter::sendDirect(QString recipientId, QByteArray payload,
                                     std::function<bool(const QString &linkId)> linkFilter,
                                     const MeshIdentity *sender, Micros lifetime,
                                     std::optional<PeerProfile> recipientProfile,
                                     MeshDirectSendOptions options)
{
    return _sendDirect(std::move(recipientId), std::move(payload), std::move(linkFilter), sender, lifetime,
                       std::move(recipientProfile), std::move(options), false);
}

QCoro::Task<> MeshRouter::_writeWithin(QString link, MeshLinkWriter writer, QByteArray bytes,
                                       TransmissionPriority priority, MeshCurrent writeCurrent,
                                       MeshLinkGeneration generation, QString timedOut)
{
    QPointer<MeshRouter> self(this);
    // The write is shared so that the same future can be awaited under the time limit and, if that
    // runs out, still be examined and passed to _noteStalled.
    Future<void> invoke = share(_invokeLink(link, writer, bytes, priority, std::move(writeCurrent)));
    try {
        co_await withTimeout(invoke, linkTimeout(link), *deps_.time, timedOut);
    } catch (const TimeoutError &) {
        // A TimeoutError can also come out of the write itself, or the write can finish just as
        // the limit is reached. In both cases the future is ready and the link is not treated as
        // stalled.
        if (self && !invoke.isReady()) {
            _noteStalled(link, invoke);
            // If the link was registered anew during the wait, say generation 4 became 5, the old
            // write is noted as stalled but the new registration is not dropped for it.
            const auto now = state_._linkGenerations.find(link);
            if (now != state_._linkGenerations.end() && now->second == generation) {
                dropUnresponsive(link, writer);
            }
        }
        throw;
    }
}

Json MeshRouter::_directDataFrame(const QString &recipientId, std::optional<PeerProfile> recipientProfile,
                                  const QByteArray &payload, const MeshIdentity *sender, Micros lifetime,
                                  TransmissionPriority priority, bool publicVoice)
{
    std::optional<PeerProfile> profile = std::move(recipientProfile);
    if (!profile) {
        if (const auto peer = state_._peers.find(recipientId); peer != state_._peers.end()) {
            profile = peer->second.profile;
        }
    }
    // The id must be the one derived from the profile's keys. Otherwise the payload could be
    // sealed to keys that do not belong to recipientId.
    if (!profile || !profile->identity || MeshIdentity::publicId(*profile->identity) != recipientId) {
        raise<StateError>("Unknown recipient");
    }
    MeshDataFrameOptions frameOptions;
    frameOptions.directOnly = true;
    frameOptions.publicVoice = publicVoice;
    frameOptions.bulk = priority == TransmissionPriority::media;
    return _encryptedDataFrameNow(recipientId, *profile, payload, sender ? sender : identity_, _profile(), lifetime,
                                  frameOptions)
        .second;
}

// Returns after the first successful write, or quietly if the router is destroyed during one. It
// throws when no link is permitted at the start, when the clock ran backwards, or when every
// permitted link has failed. An empty linkFilter permits all links, and a null sender means the
// current identity.
QCoro::Task<> MeshRouter::_sendDirect(QString recipientId, QByteArray payload,
                                      std::function<bool(const QString &linkId)> linkFilter,
                                      const MeshIdentity *sender, Micros lifetime,
                                      std::optional<PeerProfile> recipientProfile,
                                      MeshDirectSendOptions options, bool publicVoice)
{
    QPointer<MeshRouter> self(this);
    // Checked before the routes: a lifetime under 1 ms leaves no authorised link, and the caller
    // is told about the lifetime, not about the route.
    if (lifetime < Micros(1) || lifetime > maxPacketLifetime) {
        raise<ArgumentError>("Invalid packet lifetime");
    }

    // Held by shared_ptr because the write check given to a link keeps using it and may be called
    // after this coroutine has ended.
    struct Send {
        TextMap<MeshLinkGeneration> generations;
        bool authorised = true;
        bool clockMovedBack = false;
        std::optional<Timestamp> deadline;
        std::optional<Timestamp> lastReading;
    };
    auto send = std::make_shared<Send>();
    // The generations at the start of the send. A link added or registered again later fails
    // generationHolds and is not used by this send.
    send->generations = state_._linkGenerations;
    const bool guardedOnly = bool(options.current) || bool(options.remainingLifetime);

    // The time still allowed; it never grows during one send.
    auto remaining = [self, send, lifetime, allowance = options.remainingLifetime]() -> Micros {
        if (!allowance) {
            return lifetime;
        }
        const Timestamp time = self->now();
        if (send->lastReading && time < *send->lastReading) {
            send->authorised = false;
            send->clockMovedBack = true;
            raise<StateError>("Direct lifetime clock moved backwards");
        }
        send->lastReading = time;
        const Micros allowed = std::min(allowance(), lifetime);
        const Timestamp candidate = time.plusMicros(allowed.count());
        // The earliest deadline wins. If the allowance is 500 ms at time 0, the deadline is 500
        // ms; at 200 ms an allowance of 400 ms would give 600 ms, so 500 ms stands and the result
        // is min(400, 300) = 300 ms.
        if (!send->deadline || candidate < *send->deadline) {
            send->deadline = candidate;
        }
        return std::min(allowed, Micros(send->deadline->micros() - time.micros()));
    };
    // Once false, it stays false for the whole send. An exception from the caller's check or from
    // the allowance counts as a refusal; a backwards clock is swallowed here too, but
    // clockMovedBack keeps the reason for the error raised later.
    auto authorised = [self, send, remaining, current = options.current]() -> bool {
        if (!send->authorised) {
            return false;
        }
        try {
            if (!self || self->state_._disposed || (current && !current()) || remaining() < minRemaining) {
                send->authorised = false;
            }
        } catch (...) {
            send->authorised = false;
        }
        return send->authorised;
    };
    // A clock that ran backwards revokes the send for good, and is what the caller hears.
    auto unavailable = [send]() -> MeshDirectRouteUnavailable {
        if (send->clockMovedBack) {
            raise<StateError>("Direct lifetime clock moved backwards");
        }
        return MeshDirectRouteUnavailable();
    };
    auto generationHolds = [self, send](const QString &link) {
        const auto now = self->state_._linkGenerations.find(link);
        const auto then = send->generations.find(link);
        return now != self->state_._linkGenerations.end() && then != send->generations.end() &&
               now->second == then->second;
    };
    auto permitted = [&](const QString &link) {
        if (!authorised() || !generationHolds(link)) {
            return false;
        }
        if (guardedOnly && !state_._guardedWriters.contains(link)) {
            return false;
        }
        if (linkFilter && !linkFilter(link)) {
            return false;
        }
        // Asked again for each candidate, since voice availability and the peers listed for a link
        // may change while an earlier write is awaited.
        if (publicVoice) {
            const auto peers = state_._areaVoicePeersByLink.find(link);
            if (!deps_.areaVoiceAvailable || !deps_.areaVoiceAvailable() ||
                peers == state_._areaVoicePeersByLink.end() || !peers->second.contains(recipientId)) {
                return false;
            }
        }
        return true;
    };
    // Reads the direct links afresh on each call, so one that expired during the previous attempt
    // is no longer offered.
    auto nextLink = [&](const QStringList &tried) -> std::optional<QString> {
        for (const QString &link : _sortedDirectLinks(recipientId)) {
            if (!tried.contains(link) && permitted(link)) {
                return link;
            }
        }
        return std::nullopt;
    };

    // Tested before anything is encrypted, so a send without a usable route does not build a
    // frame.
    if (state_._disposed || !nextLink({})) {
        throw unavailable();
    }

    const Json envelope = _directDataFrame(recipientId, std::move(recipientProfile), payload, sender, remaining(),
                                           options.priority, publicVoice);

    // The last form made: a remaining time in the same millisecond encodes to the same bytes.
    std::optional<std::pair<std::int64_t, QByteArray>> lastForm;
    auto wireForm = [&]() -> QByteArray {
        Micros left = lifetime;
        if (options.remainingLifetime) {
            left = remaining();
            if (!authorised() || left < minRemaining) {
                throw unavailable();
            }
        }
        // Division drops the fraction: 2,700 µs left is sent as 2. Both fields are set on a copy
        // of the finished envelope, so a changed time needs a new encoding but no new encryption.
        const std::int64_t remainingMs = left.count() / 1000;
        if (!lastForm || lastForm->first != remainingMs) {
            Json copy = envelope;
            copy["hopLimit"] = 1;
            copy["remainingMs"] = remainingMs;
            lastForm.emplace(remainingMs, MeshWire::encode(copy));
        }
        return lastForm->second;
    };
    const QByteArray first = wireForm();
    if (first.size() > maxFrameBytes) {
        raise<ArgumentError>("Mesh frame too large");
    }

    QStringList tried;
    while (const std::optional<QString> link = nextLink(tried)) {
        // Recorded before anything can fail. Without this, a link that has no writer would be
        // picked again for ever by the continue below.
        tried.append(*link);
        const auto registered = state_._writers.find(*link);
        if (registered == state_._writers.end()) {
            continue;
        }
        // Writer and generation are copied because the map entries may change or vanish while the
        // write is awaited.
        const MeshLinkWriter writer = registered->second;
        const MeshLinkGeneration generation = state_._linkGenerations.at(*link);
        try {
            // With a shrinking allowance, time spent on a failed link must come off the value sent
            // on the next one; with a fixed lifetime the first encoding serves for all links.
            const QByteArray bytes = options.remainingLifetime ? wireForm() : first;
            MeshCurrent writeCurrent;
            if (guardedOnly) {
                // Captures by value, unlike permitted, whose references into this coroutine would
                // dangle if the writer asked after a time-out.
                writeCurrent = [authorised, generationHolds, linkFilter, id = *link]() {
                    return authorised() && generationHolds(id) && (!linkFilter || linkFilter(id));
                };
            }
            co_await _writeWithin(*link, writer, bytes, options.priority, std::move(writeCurrent), generation,
                                  QStringLiteral("Direct dispatch timed out"));
            if (!self) {
                co_return;
            }
            // A write that finishes after permission lapsed counts as failed. As authorised stays
            // false, no other link is tried.
            if (options.remainingLifetime && !authorised()) {
                throw unavailable();
            }
            co_return;
        } catch (const std::exception &) {
            if (send->clockMovedBack) {
                raise<StateError>("Direct lifetime clock moved backwards");
            }
            logFailedAttempt();
        }
        if (!self) {
            co_return;
        }
    }
    // The clock may also have been found running backwards by the nextLink call that ended the
    // loop, outside the catch block.
    if (send->clockMovedBack) {
        raise<StateError>("Direct lifetime clock moved backwards");
    }
    raise<StateError>("Direct delivery unavailable");
}

} // namespace wendl
