// The public inventory exchange: offering retained posts, flags and updates to a greeted link,
// asking back for what is missing, and serving requests once per offered id.

#include "mesh/mesh_router.h"

#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "mesh/area/area_update_journal.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

#include <algorithm>

namespace wendl {
namespace {

// Reads a kept frame's body without letting one unreadable entry end a whole inventory pass: a
// WendlError becomes none, and the offering loops skip that id.
std::optional<Json> bodyOrNone(const Json &frame)
{
    try {
        return MeshWire::body(frame);
    } catch (const WendlError &) {
        return std::nullopt;
    }
}

// The frame has hops left within its body's reach.
bool belowReach(const Json &frame, const Json &body)
{
    // Both numbers must be present, so a frame without `hops` or a body without `reach` counts as
    // out of reach. The comparison is strict: hops 2 with reach 3 passes, hops 3 with reach 3 does
    // not.
    const std::optional<std::int64_t> hops = json::intField(frame, "hops");
    const std::optional<std::int64_t> reach = json::intField(body, "reach");
    return hops && reach && *hops < *reach;
}

Json textMap(const TextMap<QString> &map)
{
    Json out = Json::object();
    for (const auto &[key, value] : map) {
        out[utf8::encodeStd(key)] = json::fromString(value);
    }
    return out;
}

// A map of at most 8 entries whose keys are all in `ids` and whose values are texts of `minLength`
// to 128 characters; none otherwise.
std::optional<TextMap<QString>> offerMap(const Json &value, const QSet<QString> &ids, qsizetype minLength)
{
    // The size is tested before any entry is decoded, so an oversized map costs no work per entry.
    if (!value.is_object() || value.size() > std::size_t(MeshRouter::maxInventoryEntries)) {
        return std::nullopt;
    }
    TextMap<QString> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const QString key = utf8::decode(it.key());
        // One bad entry rejects the whole map instead of being left out, so the caller does not
        // act on part of an offer.
        if (!ids.contains(key) || !it.value().is_string()) {
            return std::nullopt;
        }
        const QString text = json::toQString(it.value());
        if (text.size() < minLength || text.size() > MeshRouter::maxInventoryIdLength) {
            return std::nullopt;
        }
        out.insert_or_assign(key, text);
    }
    return out;
}

} // namespace

// ---- offering ----------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::_sendPublicInventory(QString linkId)
{
    // The router can be destroyed while a send is suspended. `self` turns null then, and `s`
    // refers into the router, so `self` is tested after a wait before `s` is touched again.
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    const Timestamp time = now();
    // A packed link receives its ids through InventoryIds::pack, so ids that fail isToken are left
    // out of the post, flag and update offers alike.
    const bool packed = s._packedInventoryLinks.contains(linkId);
    QStringList alerts;
    QStringList others;
    for (auto it = s._publicFrames.rbegin(); it != s._publicFrames.rend(); ++it) {
        const QString &id = it->first;
        const auto deadline = s._publicDeadlines.find(id);
        // A post with no recorded deadline is skipped like an expired one, and a deadline equal to
        // `time` has already passed.
        if (deadline == s._publicDeadlines.end() || deadline->second <= time || (packed && !isToken(id))) {
            continue;
        }
        const std::optional<Json> body = bodyOrNone(it->second);
        if (!body || !_publicLinkAllowed(it->second, *body, linkId)) {
            continue;
        }
        (json::isTrue(*body, "alert") ? alerts : others).append(id);
    }
    // Alerts come first so that the cut drops other posts before it drops an alert. If the limit
    // were 10, 4 alerts and 9 others would leave all 4 alerts and the first 6 others.
    QStringList offered = alerts + others;
    if (offered.size() > maxInventoryPosts) {
        offered.resize(maxInventoryPosts);
    }
    // operator[] below creates the entry, so an unregistered link is turned away first; otherwise
    // a set would be left behind for a link that removeLink has already cleared.
    if (!s._writers.contains(linkId)) {
        co_return;
    }
    // This set is what the link may ask for: _servePublicRequest sends an id only if it is in
    // here. It is refilled before the offer goes out, so a request that arrives during the send
    // finds its ids, while ids left from an earlier offer stop being served.
    TextSet &set = s._publicInventories[linkId];
    set.clear();
    for (const QString &id : offered) {
        set.insert(id);
    }
    if (!offered.isEmpty()) {
        QString link = linkId;
        QString kind = QStringLiteral("areaInventory");
        QStringList ids = offered;
        QString noKey;
        TextMap<QString> none;
        co_await _sendPublicControl(std::move(link), std::move(kind), std::move(ids), std::move(noKey),
                                    std::move(none));
        // The link may have been removed during the send, and going on would recreate its set
        // through operator[].
        if (!self || !s._writers.contains(linkId)) {
            co_return;
        }
    }

    const QSet<QString> offeredSet(offered.begin(), offered.end());
    TextMap<QString> flags;
    for (auto it = s._areaFlags.rbegin(); it != s._areaFlags.rend() && flags.size() < maxInventoryEntries; ++it) {
        const AreaFlag &flag = it->second;
        const auto frame = s._flagFrames.find(flag.id);
        // Flags are tied to the posts that survived the cut above. The clock is read anew because
        // the post offer may have taken a while.
        if (!offeredSet.contains(flag.flaggedPost) || flag.localDeadline <= now() || frame == s._flagFrames.end() ||
            (packed && !isToken(flag.id))) {
            continue;
        }
        const std::optional<Json> body = bodyOrNone(frame->second);
        if (body && belowReach(frame->second, *body)) {
            flags.insert_or_assign(flag.id, flag.flaggedPost);
        }
    }
    if (!flags.empty()) {
        QStringList ids;
        for (const auto &[id, post] : flags) {
            // Added to the existing set, so the posts offered above stay requestable beside the
            // flags.
            s._publicInventories[linkId].insert(id);
            ids.append(id);
        }
        QString link = linkId;
        QString kind = QStringLiteral("areaInventory");
        QString key = QStringLiteral("flagPosts");
        co_await _sendPublicControl(std::move(link), std::move(kind), std::move(ids), std::move(key),
                                    std::move(flags));
        if (!self || !s._writers.contains(linkId)) {
            co_return;
        }
    }
    co_await _sendUpdateInventory(std::move(linkId), std::move(offered));
}

// Offers the held author updates whose `ref` is among the offered posts. It has to run after the
// post offer, which clears the link's set, because it adds its own ids to that set.
QCoro::Task<> MeshRouter::_sendUpdateInventory(QString linkId, QStringList offered)
{
    RouterState &s = state_;
    const Timestamp time = now();
    const bool packed = s._packedInventoryLinks.contains(linkId);
    const QSet<QString> offeredSet(offered.begin(), offered.end());
    // Terminal updates first, each group newest first.
    std::vector<std::pair<QString, QString>> terminal;
    std::vector<std::pair<QString, QString>> info;
    // Nothing suspends before the final send, so this reference and its iterators stay valid
    // through the loop, and `s` can be used without a check on the router.
    const auto &frames = _areaUpdates->frames();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        const QString &id = it->first;
        const std::optional<Json> body = bodyOrNone(it->second);
        if (!body || (packed && !isToken(id))) {
            continue;
        }
        const Json *field = json::field(*body, "update");
        const std::optional<AuthorUpdate> update = field ? AuthorUpdate::tryParse(*field) : std::nullopt;
        const std::optional<Timestamp> deadline = _areaUpdates->relayDeadline(id);
        if (!update || !offeredSet.contains(update->ref) || !deadline || *deadline <= time ||
            !belowReach(it->second, *body)) {
            continue;
        }
        (update->ends() ? terminal : info).emplace_back(id, update->ref);
    }
    // Ending updates lead, so the cut falls on the informational ones first. With the limit of 8,
    // 5 ending and 6 others become all 5 and the first 3 others.
    terminal.insert(terminal.end(), info.begin(), info.end());
    if (terminal.size() > std::size_t(maxInventoryEntries)) {
        terminal.resize(maxInventoryEntries);
    }
    if (terminal.empty() || !s._writers.contains(linkId)) {
        co_return;
    }
    TextMap<QString> updates;
    QStringList ids;
    for (const auto &[id, ref] : terminal) {
        s._publicInventories[linkId].insert(id);
        updates.insert_or_assign(id, ref);
        ids.append(id);
    }
    QString kind = QStringLiteral("areaInventory");
    QString key = QStringLiteral("updatePosts");
    co_await _sendPublicControl(std::move(linkId), std::move(kind), std::move(ids), std::move(key),
                                std::move(updates));
}

// ---- control frames ----------------------------------------------------------------------------

QCoro::Task<bool> MeshRouter::_writePublicBounded(QString linkId, MeshLinkWriter writer, QByteArray bytes,
                                                  TransmissionPriority priority)
{
    QPointer<MeshRouter> self(this);
    try {
        // A shared future can be waited on with a limit and then handed to _noteStalled: the
        // timeout ends the wait, not the writer's task.
        const Future<void> invoke = share(_invokeLink(linkId, writer, std::move(bytes), priority));
        try {
            co_await withTimeout(invoke, linkTimeout(linkId), *deps_.time,
                                 QStringLiteral("Mesh link dispatch timed out"));
        } catch (const TimeoutError &) {
            // The stall is noted before the link is dropped below, so the count is in place even
            // if the callback in dropUnresponsive registers the same id again at once.
            if (self) {
                _noteStalled(linkId, invoke);
            }
            throw;
        }
        co_return true;
    } catch (const std::exception &) {
        qCDebug(meshLog) << "public write on" << linkId << "failed:" << describeException(std::current_exception());
    }
    // A failed or late write costs the link its registration, unless a newer writer has taken its
    // place. The false result tells _servePublicRequest to stop serving.
    if (self) {
        dropUnresponsive(linkId, writer);
    }
    co_return false;
}

QCoro::Task<> MeshRouter::_sendPublicControl(QString linkId, QString kind, QStringList ids, QString offerKey,
                                             TextMap<QString> offers)
{
    QPointer<MeshRouter> self(this);
    const auto registered = state_._writers.find(linkId);
    if (registered == state_._writers.end()) {
        co_return;
    }
    // The registration is fixed before signing suspends. If the link is replaced meanwhile,
    // _startLinkWrite sees a different writer and refuses, so the control does not slip out on the
    // new registration.
    const MeshLinkWriter writer = registered->second;
    QByteArray bytes;
    try {
        Json body = Json::object();
        body["version"] = 4;
        body["kind"] = json::fromString(kind);
        body["id"] = json::fromString(SocialProfileControl::newToken());
        body["profile"] = _minimalProfile(_publicAuthor());
        // The receiver looks for `packedIds` first and falls back to `ids`, so one of the two is
        // enough.
        if (state_._packedInventoryLinks.contains(linkId)) {
            body["packedIds"] = json::fromString(InventoryIds::pack(ids));
        } else {
            Json list = Json::array();
            for (const QString &id : ids) {
                list.push_back(json::fromString(id));
            }
            body["ids"] = std::move(list);
        }
        if (!offers.empty()) {
            body[utf8::encodeStd(offerKey)] = textMap(offers);
        }
        body["lifetimeMs"] = controlLifetimeMs;
        // Signing covers this text, which contains `lifetimeMs`. `remainingMs` is set on the frame
        // afterwards and so lies outside the signed text.
        const QString text = json::writeString(body);
        Json frame = co_await MeshWire::sign(text, *identity_);
        frame["remainingMs"] = controlLifetimeMs;
        bytes = MeshWire::encode(frame);
    } catch (const std::exception &) {
        qCDebug(meshLog) << "public control not built:" << describeException(std::current_exception());
        if (self) {
            dropUnresponsive(linkId, writer);
        }
        co_return;
    }
    if (!self) {
        co_return;
    }
    MeshLinkWriter sending = writer;
    co_await _writePublicBounded(std::move(linkId), std::move(sending), std::move(bytes),
                                 TransmissionPriority::publicPost);
}

QCoro::Task<> MeshRouter::_receivePublicControl(QString linkId, Json body, std::int64_t hops)
{
    RouterState &s = state_;
    // Controls concern the direct neighbour, so one that has been relayed even once is ignored.
    if (hops != 0) {
        co_return;
    }
    QStringList ids;
    if (const Json *packed = json::field(body, "packedIds")) {
        try {
            ids = InventoryIds::unpack(*packed);
        } catch (const FormatError &) {
            co_return;
        }
    } else {
        const Json *list = json::field(body, "ids");
        if (!list || !list->is_array() || list->size() > std::size_t(maxInventoryPosts)) {
            co_return;
        }
        // Entries that are not strings or are too long are skipped singly, whereas too many
        // entries reject the whole control above.
        for (const Json &entry : *list) {
            if (entry.is_string()) {
                const QString id = json::toQString(entry);
                if (id.size() <= maxInventoryIdLength) {
                    ids.append(id);
                }
            }
        }
    }
    const QString kind = json::textField(body, "kind").value_or(QString());
    if (kind == u"areaInventory") {
        const QSet<QString> idSet(ids.begin(), ids.end());
        QStringList wanted;
        const Json *updates = json::field(body, "updatePosts");
        const Json *flags = json::field(body, "flagPosts");
        // An explicit null counts as absent. `updatePosts` is looked at before `flagPosts`, and a
        // control with neither is read as an offer of posts.
        if (updates && !updates->is_null()) {
            if (!offerMap(*updates, idSet, 1)) {
                co_return;
            }
            const auto &held = _areaUpdates->frames();
            for (const QString &id : ids) {
                if (!s._seen.contains(id) && held.find(id) == held.end()) {
                    wanted.append(id);
                }
            }
        } else if (flags && !flags->is_null()) {
            // Flags are not asked for outright. The map is kept per link, replacing the link's
            // former one, and _requestKnownFlags picks the flags whose post is held. A post text
            // may be empty here, unlike in an update offer.
            std::optional<TextMap<QString>> offers = offerMap(*flags, idSet, 0);
            if (offers) {
                s._knownFlagsByLink.insert_or_assign(linkId, std::move(*offers));
                co_await _requestKnownFlags(std::move(linkId));
            }
            co_return;
        } else {
            for (const QString &id : ids) {
                if (!s._seen.contains(id) && !s._publicFrames.contains(id)) {
                    wanted.append(id);
                }
            }
        }
        if (!wanted.isEmpty()) {
            QString request = QStringLiteral("areaRequest");
            QString noKey;
            TextMap<QString> none;
            co_await _sendPublicControl(std::move(linkId), std::move(request), std::move(wanted), std::move(noKey),
                                        std::move(none));
        }
        co_return;
    }
    if (kind == u"areaRequest") {
        co_await _servePublicRequest(std::move(linkId), std::move(ids));
    }
}

// ---- serving -----------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::_servePublicRequest(QString linkId, QStringList ids)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    if (!s._publicInventories.contains(linkId)) {
        co_return;
    }
    struct Wanted {
        QString id;
        int priority;
        int position;
    };
    // The frame an id names: the retained post, else the flag, else the held update.
    auto servedFrame = [&s, this](const QString &id) -> std::optional<Json> {
        if (const auto post = s._publicFrames.find(id); post != s._publicFrames.end()) {
            return post->second;
        }
        if (const auto flag = s._flagFrames.find(id); flag != s._flagFrames.end()) {
            return flag->second;
        }
        const auto &held = _areaUpdates->frames();
        if (const auto update = held.find(id); update != held.end()) {
            return update->second;
        }
        return std::nullopt;
    };
    std::vector<Wanted> order;
    for (int i = 0; i < ids.size(); ++i) {
        // An id that names no frame is sorted like a public post and dropped later in the serving
        // loop.
        const std::optional<Json> frame = servedFrame(ids[i]);
        const TransmissionPriority priority = frame ? framePriority(*frame) : TransmissionPriority::publicPost;
        order.push_back({ids[i], int(priority), i});
    }
    // Lower priority values go first, and the stable sort keeps the requested order among equals:
    // ids a, b, c with values 3, 0, 3 are served as b, a, c.
    std::stable_sort(order.begin(), order.end(),
                     [](const Wanted &a, const Wanted &b) { return a.priority < b.priority; });

    int flagBudget = maxInventoryEntries;
    for (const Wanted &entry : order) {
        if (!self) {
            co_return;
        }
        // Looked up on every pass, because the wait at the end of the loop lets the set change or
        // disappear.
        auto offered = s._publicInventories.find(linkId);
        if (offered == s._publicInventories.end() || !offered->second.contains(entry.id)) {
            continue;
        }
        // An id held both as post and as flag counts as a post, matching the order in which
        // `servedFrame` searches.
        const bool flag = !s._publicFrames.contains(entry.id) && s._flagFrames.contains(entry.id);
        // A flag beyond the budget is passed over before its id is spent, so a later request can
        // still fetch it.
        if (flag && flagBudget == 0) {
            continue;
        }
        // The id is spent before its frame is fetched or written. If a request names the same id
        // twice, the first pass sends it and the second finds it gone, until a new offer adds it
        // again.
        offered.value().erase(entry.id);
        flagBudget -= flag ? 1 : 0;
        const std::optional<Json> frame = servedFrame(entry.id);
        const auto registered = s._writers.find(linkId);
        if (!frame || registered == s._writers.end()) {
            continue;
        }
        const MeshLinkWriter writer = registered->second;
        std::optional<QByteArray> bytes;
        try {
            // None means that the link's rules or the lifetime forbid the frame. That, like a
            // WendlError, skips this one id and leaves the rest of the request to be served.
            bytes = _wireForLink(*frame, linkId);
        } catch (const WendlError &) {
            bytes.reset();
        }
        if (!bytes) {
            continue;
        }
        QString link = linkId;
        const TransmissionPriority priority = framePriority(*frame);
        const bool wrote = co_await _writePublicBounded(std::move(link), writer, std::move(*bytes), priority);
        if (!wrote) {
            co_return;
        }
    }
}

QCoro::Task<> MeshRouter::_requestKnownFlags(QString linkId)
{
    RouterState &s = state_;
    auto known = s._knownFlagsByLink.find(linkId);
    if (known == s._knownFlagsByLink.end()) {
        co_return;
    }
    QStringList wanted;
    for (const auto &[flagId, postId] : known->second) {
        // A flag whose post is not held yet stays in the link's map, so a later call can ask for
        // it once the post is there.
        if (s._publicFrames.contains(postId) && !s._areaFlags.contains(flagId) && !s._seen.contains(flagId)) {
            wanted.append(flagId);
        }
    }
    // Erased after the walk, as erasing inside it would disturb the iterators, and before the
    // send, so that a second call during the wait does not ask for the same flags.
    for (const QString &id : wanted) {
        known.value().erase(id);
    }
    if (!wanted.isEmpty()) {
        QString request = QStringLiteral("areaRequest");
        QString noKey;
        TextMap<QString> none;
        co_await _sendPublicControl(std::move(linkId), std::move(request), std::move(wanted), std::move(noKey),
                                    std::move(none));
    }
}

} // namespace wendl
