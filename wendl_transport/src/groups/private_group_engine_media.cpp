/*
 * Decides whether a group file parcel may be received, sent, relayed or stopped, and records the
 * outcome in the group's messages. _mediaState judges the present engine state, _mediaSnapshot
 * freezes that judgement together with revisions and retirement counters, and the scope functions
 * wrap the snapshot for one direction of travel. Each scope carries a check that repeats the
 * judgement, to be asked again around every await. The functions that apply stops and receipts
 * take such a scope and edit the message inside _change. Retiring a peer or a reference raises a
 * counter, which ends scopes already handed out.
 */
#include "groups/private_group_engine.h"

#include "codec/canonical_cbor.h"
#include "core/errors.h"
#include "groups/group_errors.h"
#include "identity/mesh_identity.h"

#include <QCborArray>

namespace wendl {

namespace {

const std::string *textAt(const Json &map, const char *key)
{
    return json::rawTextField(map, key);
}

// A missing field matches nothing, not even empty text.
bool sameText(const Json &map, const char *key, const QString &text)
{
    const std::string *held = textAt(map, key);
    return held && QString::fromStdString(*held) == text;
}

// No value means the member has no readable status, which compares unequal to every status text.
std::optional<QString> memberStatus(const Json &message, const QString &member)
{
    const Json *statuses = json::field(message, "attachmentStatus");
    if (!statuses || !statuses->is_object()) {
        return std::nullopt;
    }
    return json::textField(*statuses, member.toStdString().c_str());
}

// A missing or non-boolean value counts as false.
bool isTrue(const Json &message, const char *key)
{
    const Json *value = json::field(message, key);
    return value && value->is_boolean() && value->get<bool>();
}

// The payload of a stop or a query: a CBOR array beginning with 1.
bool isControlArray(const QByteArray &bytes)
{
    try {
        const QCborValue value = CanonicalCbor::decode(bytes);
        // toArray gives an empty array for any other type, and the emptiness test comes before
        // at(0), so no absent element is read. [1] and [1, 7] pass; [] and [2] don't.
        const QCborArray array = value.toArray();
        return value.isArray() && !array.isEmpty() && array.at(0).isInteger() && array.at(0).toInteger() == 1;
    } catch (const FormatError &) {
        return false;
    }
}

} // namespace

// Gives the parcel the scope's own check along with the keys. The holder must keep the scope until
// the result arrives, as applyMediaStop and applyMediaReceipt do through their shared pointer.
QCoro::Task<QByteArray> GroupMediaScope::open() const
{
    co_return co_await parcel.open(sender, current, identity, local);
}

// Takes every routing field from the header that the scope was granted for, so a caller can choose
// the plaintext but not where it goes.
QCoro::Task<GroupMediaParcel> GroupMediaSendScope::seal(QByteArray plaintext) const
{
    // The scope may be dropped by its holder while the seal runs.
    const std::function<bool()> check = current;
    if (!check || !check()) {
        raise<StateError>("Group media transmission retired");
    }
    GroupMediaParcel parcel =
        co_await GroupMediaParcel::seal(header.acknowledged(), sender, header.epoch(), header.group(), identity,
                                        header.kind(), std::move(plaintext), header.reference(), header.route(),
                                        header.routeRevision(), target);
    // A seal that finishes after the scope has retired is thrown away, so the caller gets no
    // parcel for a state that has passed.
    if (!check()) {
        raise<StateError>("Group media transmission retired");
    }
    co_return parcel;
}

// Lets a relay have the parcel's bytes once the sender's signature holds; the content is not
// opened. The members are copied first so that nothing is read from the scope after the await.
QCoro::Task<QByteArray> GroupMediaRelayScope::authenticatedBytes() const
{
    const std::function<bool()> check = current;
    const GroupMediaParcel held = parcel;
    const PeerProfile signer = sender;
    if (!check || !check()) {
        raise<StateError>("Group media relay retired");
    }
    if (!co_await held.authenticate(signer)) {
        raise<FormatError>("Invalid group media signature");
    }
    if (!check()) {
        raise<StateError>("Group media relay retired");
    }
    co_return held.bytes();
}

// Without a callback no group is permitted, whereas _blocked below treats a missing callback as
// nobody being blocked.
bool PrivateGroupEngine::_permitted(const PrivateGroup &group) const
{
    return inputs_.groupPermitted && inputs_.groupPermitted(group);
}

bool PrivateGroupEngine::_blocked(const QString &id) const
{
    return inputs_.blocked && inputs_.blocked(id);
}

// Attachments of another version count as absent throughout this code, so they get no scope and
// retiring a peer leaves them alone.
bool PrivateGroupEngine::_knownAttachment(const Json *value)
{
    return value && value->is_object() && json::intField(*value, "version") == 1;
}

// A key missing on both sides counts as equal, and one missing on a single side as different. An
// identity that isn't an object reads as having neither key.
bool PrivateGroupEngine::_sameKeys(const PeerProfile &a, const PeerProfile &b)
{
    // Compared as stored, without decoding the texts.
    auto same = [&](const char *key) {
        const bool aKeys = a.identity && a.identity->is_object();
        const bool bKeys = b.identity && b.identity->is_object();
        const std::string *x = aKeys ? json::rawTextField(*a.identity, key) : nullptr;
        const std::string *y = bKeys ? json::rawTextField(*b.identity, key) : nullptr;
        return x && y ? *x == *y : !x && !y;
    };
    return a.id == b.id && same("signing") && same("recipient");
}

// Keeps what the key comparisons and sealing need and leaves every other profile field at its
// default, so scopes and their checks don't carry the rest along.
PeerProfile PrivateGroupEngine::_bareProfile(const PeerProfile &member)
{
    PeerProfile bare;
    bare.id = member.id;
    bare.name = member.name;
    bare.identity = member.identity;
    return bare;
}

PrivateGroupEngine::GroupRecord PrivateGroupEngine::_committedGroup(const QString &groupId) const
{
    const auto found = committedGroups_.find(groupId);
    return found == committedGroups_.end() ? nullptr : found->second;
}

// Returns no value at the first check that fails. It runs when a scope is made and again on each
// call of the scope's check, so it must stay free of side effects. linkPeer is the neighbour the
// parcel came from or, when sending, goes to; nextHop is used in forwarding alone.
std::optional<PrivateGroupEngine::MediaState>
PrivateGroupEngine::_mediaState(const GroupMediaHeader &header, const PeerProfile &linkPeer,
                                GroupMediaDirection direction, bool fast,
                                const std::optional<PeerProfile> &nextHop) const
{
    const PeerProfile local = inputs_.localProfile();
    const QString &me = local.id;
    const QString &s = header.sender();
    const QString &t = header.target();
    const QString &kind = header.kind();
    using D = GroupMediaDirection;

    // 1-3: who may be at each end and on each link.
    if (closed_ || quarantinedGroups_.contains(header.group())) {
        return std::nullopt;
    }
    // An incoming parcel must end at this device, and an outgoing one or a local stop must start
    // here.
    if ((direction == D::incoming && t != me) ||
        ((direction == D::outgoing || direction == D::localStop) && s != me)) {
        return std::nullopt;
    }
    if (direction == D::forward) {
        // A relay is neither end of the parcel and doesn't send it back where it came from. A stop
        // may lack a next hop, which is how mediaStopCarryScope asks.
        if (t == me || s == me || (!nextHop && kind != u"stop") || (nextHop && nextHop->id == linkPeer.id)) {
            return std::nullopt;
        }
    }
    if (linkPeer.id == me || (nextHop && nextHop->id == me)) {
        return std::nullopt;
    }
    // The link peer is often the sender or target as well; a repeated id is merely tested twice.
    QStringList ends{linkPeer.id, s, t};
    if (nextHop) {
        ends.append(nextHop->id);
    }
    for (const QString &id : ends) {
        // While retireMediaForPeer runs, a parcel touching that peer at either end or on either
        // link is refused.
        if (_blocked(id) || retiringPeers_.contains(id)) {
            return std::nullopt;
        }
    }
    // 4: the links still reach who they reached.
    if (direction == D::outgoing || direction == D::forward) {
        // Incoming parcels and local stops skip this, so a stop can be prepared for a member who
        // is out of reach. Without a callback the list is empty and the parcel is refused.
        const QList<PeerProfile> reachable = inputs_.reachablePeers ? inputs_.reachablePeers() : QList<PeerProfile>();
        auto reaches = [&](const PeerProfile &peer) {
            return std::any_of(reachable.begin(), reachable.end(),
                               [&](const PeerProfile &one) { return _sameKeys(one, peer); });
        };
        if (!reaches(linkPeer) || (nextHop && !reaches(*nextHop))) {
            return std::nullopt;
        }
    }

    // 5: the live and the committed record agree on the group.
    const auto liveFound = groups_.find(header.group());
    const GroupRecord live = liveFound == groups_.end() ? nullptr : liveFound->second;
    const GroupRecord committed = _committedGroup(header.group());
    if (!live || !committed) {
        return std::nullopt;
    }
    // Both records must pass each test, so a change that has reached one but not the other holds
    // media back until they agree.
    const PrivateGroup *records[] = {live.get(), committed.get()};
    for (const PrivateGroup *record : records) {
        if (!record->accepted || record->declined || record->epoch() != header.epoch() || !_permitted(*record)) {
            return std::nullopt;
        }
    }
    if (live->manifest != committed->manifest || live->signature != committed->signature) {
        return std::nullopt;
    }

    // 6-7: every end is a joined member with the keys it came with, in both records.
    const PeerProfile *senderEntry = nullptr;
    const PeerProfile *targetEntry = nullptr;
    for (const PrivateGroup *record : records) {
        // These pointers lead into the records, which live and committed keep alive until the
        // function returns.
        const PeerProfile *mine = record->memberEntry(me);
        const PeerProfile *sEntry = record->memberEntry(s);
        const PeerProfile *tEntry = record->memberEntry(t);
        const PeerProfile *linkEntry = record->memberEntry(linkPeer.id);
        if (!mine || !sEntry || !tEntry || !linkEntry || !record->joined.contains(me) || !_sameKeys(*mine, local)) {
            return std::nullopt;
        }
        if (nextHop) {
            const PeerProfile *hop = record->memberEntry(nextHop->id);
            if (!hop || !record->joined.contains(nextHop->id) || !_sameKeys(*hop, *nextHop)) {
                return std::nullopt;
            }
        }
        if (!record->joined.contains(s) || !record->joined.contains(t) || !record->joined.contains(linkPeer.id) ||
            !_sameKeys(*linkEntry, linkPeer)) {
            return std::nullopt;
        }
        // On the second pass this compares the committed entries with the live ones. Both pointers
        // are set together, so testing one is enough.
        if (senderEntry && (!_sameKeys(*senderEntry, *sEntry) || !_sameKeys(*targetEntry, *tEntry))) {
            return std::nullopt;
        }
        senderEntry = sEntry;
        targetEntry = tEntry;
    }

    // 8-9: the message exists alike in both, unexpired and unstopped, by a member whose id it bears.
    const GroupMessage liveMessage = findMessage(*live, header.reference());
    const GroupMessage committedMessage = findMessage(*committed, header.reference());
    if (!liveMessage || !committedMessage) {
        return std::nullopt;
    }
    const std::string *author = textAt(*liveMessage, "author");
    const std::string *committedAuthor = textAt(*committedMessage, "author");
    if (!author || !committedAuthor || *author != *committedAuthor) {
        return std::nullopt;
    }
    const std::int64_t now = nowMs();
    for (const Json *message : {liveMessage.get(), committedMessage.get()}) {
        const Json *expires = json::field(*message, "expires");
        // A message counts as expired from the very millisecond in its expires field. A missing or
        // non-integer value is refused too.
        if (isTrue(*message, "attachmentStopped") || !expires || !expires->is_number_integer() ||
            expires->get<std::int64_t>() <= now || !_knownAttachment(json::field(*message, "attachment"))) {
            return std::nullopt;
        }
    }
    const QString authorId = QString::fromStdString(*author);
    const PeerProfile *authorEntry = committed->memberEntry(authorId);
    if (!authorEntry) {
        return std::nullopt;
    }
    try {
        // The colon makes the id match whole: with the public id "abc", the reference "abc:7"
        // passes and "abcd:7" doesn't. An identity that can't be read throws FormatError and is
        // refused as well.
        if (!header.reference().startsWith(MeshIdentity::publicId(authorEntry->identity.value_or(Json())) + u':')) {
            return std::nullopt;
        }
    } catch (const FormatError &) {
        return std::nullopt;
    }

    // 10-12: one end is the author, the kind fits the way it travels, and the author's own
    // recipient is still one the file goes to.
    const bool fromRecipient = s != authorId;
    if (fromRecipient && t != authorId) {
        return std::nullopt;
    }
    // An unsupported header skips this table, but the size rule further down then applies to it
    // whatever its kind.
    if (header.supported()) {
        const bool fits = fromRecipient ? (kind == u"ack" || kind == u"inventory" || kind == u"stop")
                                        : (kind == u"block" || kind == u"query" || kind == u"complete" ||
                                           kind == u"stop");
        if (!fits) {
            return std::nullopt;
        }
    }
    // Recipient status is consulted on the author's device alone; other members skip this step.
    if (authorId == me) {
        const QString recipient = fromRecipient ? s : t;
        for (const Json *message : {liveMessage.get(), committedMessage.get()}) {
            const std::optional<QString> status = memberStatus(*message, recipient);
            // A stop is still allowed after "failed", because cancelMediaRecipient sets that
            // status and the stop must be able to leave afterwards.
            const bool open = status && (*status == u"pending" || *status == u"delivered" || *status == u"read" ||
                                         (kind == u"stop" && *status == u"failed"));
            if (!open) {
                return std::nullopt;
            }
        }
    }

    // 13-14: both descriptors read alike; large files' blocks only move over fast links.
    std::optional<GroupAttachment> attachment;
    try {
        attachment = GroupAttachment::fromJson(liveMessage->at("attachment"));
        // One message held by both records has one descriptor.
        if (liveMessage != committedMessage) {
            const GroupAttachment other = GroupAttachment::fromJson(committedMessage->at("attachment"));
            if (json::writeString(attachment->toJson()) != json::writeString(other.toJson())) {
                return std::nullopt;
            }
        }
    } catch (const FormatError &) {
        return std::nullopt;
    }
    // Supported kinds other than blocks pass on any link. A block of a file above maxVoiceClipSize
    // needs a fast one, while smaller files move over either.
    const bool admitted = (kind != u"block" && header.supported()) ||
                          attachment->fileSize() <= GroupAttachment::maxVoiceClipSize || fast;
    if (!admitted) {
        return std::nullopt;
    }
    return MediaState{*attachment, *senderEntry, authorId, *targetEntry, fromRecipient};
}

// Takes the state once and builds a check that holds only while that same state does. Everything
// compared later is copied now, as the originals may change or go away.
std::optional<PrivateGroupEngine::MediaSnapshot>
PrivateGroupEngine::_mediaSnapshot(const GroupMediaHeader &header, const PeerProfile &linkPeer, bool fast,
                                   GroupMediaDirection direction, const std::optional<PeerProfile> &nextHop) const
{
    std::optional<MediaState> state = _mediaState(header, linkPeer, direction, fast, nextHop);
    if (!state) {
        return std::nullopt;
    }
    const PeerProfile local = _bareProfile(inputs_.localProfile());
    const PeerProfile link = _bareProfile(linkPeer);
    const std::optional<PeerProfile> hop = nextHop ? std::optional(_bareProfile(*nextHop)) : std::nullopt;
    const PeerProfile sender = _bareProfile(state->sender);
    const PeerProfile target = _bareProfile(state->target);
    const QString descriptor = json::writeString(state->attachment.toJson());
    const std::int64_t policy = inputs_.policyRevision ? inputs_.policyRevision() : 0;
    std::optional<std::int64_t> watched;
    // Only block and complete parcels at the two ends follow the reference counter, so
    // retireMediaBytes ends those while queries, acks and stops go on.
    if (direction != GroupMediaDirection::forward && (header.kind() == u"block" || header.kind() == u"complete")) {
        watched = referenceRetirements(header.group(), header.reference());
    }
    QStringList ids{local.id, link.id, header.sender(), header.target()};
    if (hop) {
        ids.append(hop->id);
    }
    std::vector<std::pair<QString, std::pair<std::int64_t, std::int64_t>>> peers;
    for (const QString &id : ids) {
        // The retirement count is needed besides retiringPeers_: that set is cleared when the run
        // ends, and a scope made before the run would otherwise become valid again.
        peers.push_back({id, {inputs_.peerRevision ? inputs_.peerRevision(id) : 0, mediaRetirements(id)}});
    }
    const Liveness::Watch alive = liveness_.watch();
    const QString author = state->author;
    const bool fromRecipient = state->fromRecipient;
    std::function<bool()> current = [this, alive, header, link, hop, fast, direction, local, sender, target,
                                     descriptor, policy, watched, peers, author, fromRecipient] {
        // The engine's life comes first, since everything after it reads through this. The plain
        // counter comparisons then come before the full _mediaState pass, which walks both
        // records.
        if (!alive.alive() || closed_) {
            return false;
        }
        if (!_sameKeys(_bareProfile(inputs_.localProfile()), local) ||
            (inputs_.policyRevision ? inputs_.policyRevision() : 0) != policy) {
            return false;
        }
        if (watched && referenceRetirements(header.group(), header.reference()) != *watched) {
            return false;
        }
        for (const auto &[id, counters] : peers) {
            if ((inputs_.peerRevision ? inputs_.peerRevision(id) : 0) != counters.first ||
                mediaRetirements(id) != counters.second) {
                return false;
            }
        }
        const std::optional<MediaState> again = _mediaState(header, link, direction, fast, hop);
        // Passing the rules again isn't enough. If the message now had a different descriptor or
        // the sender different keys, the state could be valid yet not the one the scope was
        // granted for.
        return again && _sameKeys(again->sender, sender) && _sameKeys(again->target, target) &&
               again->fromRecipient == fromRecipient && again->author == author &&
               json::writeString(again->attachment.toJson()) == descriptor;
    };
    return MediaSnapshot{std::move(current), std::move(*state)};
}

// Gives null when any rule fails. Making the scope neither opens nor authenticates the parcel;
// that is left to its open(). The engine pointer lets the apply functions refuse a scope made by
// another engine.
std::shared_ptr<const GroupMediaScope> PrivateGroupEngine::mediaScope(const GroupMediaParcel &parcel,
                                                                      const PeerProfile &linkPeer, bool fast) const
{
    std::optional<MediaSnapshot> snapshot = _mediaSnapshot(parcel.header(), linkPeer, fast);
    if (!snapshot) {
        return nullptr;
    }
    MediaState &state = snapshot->state;
    return std::make_shared<const GroupMediaScope>(GroupMediaScope{
        this, parcel, inputs_.identity, std::move(snapshot->current), _bareProfile(state.sender),
        _bareProfile(state.target), state.attachment, state.author, state.fromRecipient});
}

std::shared_ptr<const GroupMediaSendScope>
PrivateGroupEngine::mediaSendScope(const GroupMediaHeader &header, const PeerProfile &linkPeer, bool fast) const
{
    // _mediaState lets some unsupported headers through, so sending has to refuse them here.
    if (!header.supported()) {
        return nullptr;
    }
    std::optional<MediaSnapshot> snapshot = _mediaSnapshot(header, linkPeer, fast, GroupMediaDirection::outgoing);
    if (!snapshot) {
        return nullptr;
    }
    MediaState &state = snapshot->state;
    return std::make_shared<const GroupMediaSendScope>(
        GroupMediaSendScope{this, header, inputs_.identity, _bareProfile(state.sender), _bareProfile(state.target),
                            state.attachment, state.author, state.fromRecipient, std::move(snapshot->current)});
}

std::shared_ptr<const GroupMediaRelayScope>
PrivateGroupEngine::mediaRelayScope(const GroupMediaParcel &parcel, const PeerProfile &fromPeer,
                                    const PeerProfile &nextHop, bool fromFast, bool toFast) const
{
    // Both links must be fast for a large file's block to pass; one slow link makes the whole
    // relay count as slow.
    std::optional<MediaSnapshot> snapshot = _mediaSnapshot(parcel.header(), fromPeer, fromFast && toFast,
                                                           GroupMediaDirection::forward, nextHop);
    if (!snapshot) {
        return nullptr;
    }
    return std::make_shared<const GroupMediaRelayScope>(GroupMediaRelayScope{
        parcel, _bareProfile(snapshot->state.sender), snapshot->state.attachment, std::move(snapshot->current)});
}

// The local stop is bound to the target's own member entry as its link peer, since no neighbour
// has been chosen yet. That entry comes from the live record, and _mediaState then compares it
// with both.
std::shared_ptr<const GroupMediaSendScope> PrivateGroupEngine::mediaStopScope(const GroupMediaHeader &header) const
{
    if (header.version() != 1 || header.kind() != u"stop" || header.sender() != inputs_.localProfile().id) {
        return nullptr;
    }
    const auto found = groups_.find(header.group());
    const std::optional<PeerProfile> target =
        found == groups_.end() ? std::nullopt : found->second->member(header.target());
    if (!target) {
        return nullptr;
    }
    std::optional<MediaSnapshot> snapshot = _mediaSnapshot(header, *target, false, GroupMediaDirection::localStop);
    if (!snapshot) {
        return nullptr;
    }
    MediaState &state = snapshot->state;
    return std::make_shared<const GroupMediaSendScope>(
        GroupMediaSendScope{this, header, inputs_.identity, _bareProfile(state.sender), _bareProfile(state.target),
                            state.attachment, state.author, state.fromRecipient, std::move(snapshot->current)});
}

// Allows a stop to be held for carrying before a next hop is known. It still travels in the
// forward direction, so this device can't be either end and fromPeer must be reachable.
std::shared_ptr<const GroupMediaRelayScope> PrivateGroupEngine::mediaStopCarryScope(const GroupMediaParcel &parcel,
                                                                                    const PeerProfile &fromPeer) const
{
    if (parcel.header().kind() != u"stop") {
        return nullptr;
    }
    std::optional<MediaSnapshot> snapshot =
        _mediaSnapshot(parcel.header(), fromPeer, false, GroupMediaDirection::forward);
    if (!snapshot) {
        return nullptr;
    }
    return std::make_shared<const GroupMediaRelayScope>(GroupMediaRelayScope{
        parcel, _bareProfile(snapshot->state.sender), snapshot->state.attachment, std::move(snapshot->current)});
}

// Handles a stop sent by a recipient to the author: that recipient's status goes from "pending" to
// "failed". Raises FormatError for a scope or payload that doesn't fit and GroupAdmissionCancelled
// once either check fails.
QCoro::Task<> PrivateGroupEngine::applyMediaStop(std::shared_ptr<const GroupMediaScope> scope,
                                                 std::function<bool()> current)
{
    if (!scope || scope->engine != this || !scope->fromRecipient || scope->parcel.header().kind() != u"stop") {
        raise<FormatError>("Unbound group media stop");
    }
    // Capturing the scope keeps it alive for as long as _change may ask this check.
    auto both = [scope, current] { return scope->current && scope->current() && (!current || current()); };
    if (!both()) {
        throw GroupAdmissionCancelled();
    }
    const QByteArray payload = co_await scope->open();
    if (!isControlArray(payload)) {
        raise<FormatError>("Invalid group media stop");
    }
    const GroupMediaHeader header = scope->parcel.header();
    co_await _change(
        [this, header, both]() -> QCoro::Task<> {
            // _change may run this later, so the check is repeated and the message looked up again
            // instead of trusting what held before the await.
            if (!both()) {
                throw GroupAdmissionCancelled();
            }
            const auto found = groups_.find(header.group());
            const GroupMessage message =
                found == groups_.end() ? nullptr : findMessage(*found->second, header.reference());
            // A recipient already marked "delivered" or "read" keeps that status.
            if (message && memberStatus(*message, header.sender()) == u"pending") {
                Json &edited = _editMessage(*_editGroup(header.group()), message);
                edited["attachmentStatus"][header.sender().toStdString()] = "failed";
            }
            co_return;
        },
        both);
}

// Turns a recipient's ack into "delivered" or "read" on the author's message. The result is true
// only when the status was really changed, so a repeated ack gives false.
QCoro::Task<bool> PrivateGroupEngine::applyMediaReceipt(std::shared_ptr<const GroupMediaScope> scope,
                                                        std::function<bool()> current,
                                                        GroupMediaParcel acknowledged)
{
    const QString me = inputs_.localProfile().id;
    const bool bound = [&] {
        if (!scope || scope->engine != this || !scope->fromRecipient) {
            return false;
        }
        const GroupMediaHeader &ack = scope->parcel.header();
        const GroupMediaHeader &acked = acknowledged.header();
        const QString &kind = acked.kind();
        // The ack must answer exactly this saved parcel: same id, route and revision, group, epoch
        // and reference, with the ends swapped. An ack from B to A fits a block from A to B, but
        // not one from A to C.
        return ack.kind() == u"ack" && ack.acknowledged() == acknowledged.id() && ack.route() == acked.route() &&
               ack.routeRevision() == acked.routeRevision() && acknowledged.supported() &&
               (kind == u"block" || kind == u"query" || kind == u"complete") && acked.group() == ack.group() &&
               acked.epoch() == ack.epoch() && acked.reference() == ack.reference() && acked.sender() == me &&
               acked.target() == ack.sender();
    }();
    if (!bound) {
        raise<FormatError>("Unbound group byte receipt");
    }
    auto both = [scope, current] { return scope->current && scope->current() && (!current || current()); };
    auto ensure = [&both] {
        if (!both()) {
            throw GroupAdmissionCancelled();
        }
    };
    ensure();
    // The saved request must bear this device's own signature; matching header fields alone don't
    // show that it was sent from here.
    if (!co_await acknowledged.authenticate(inputs_.localProfile())) {
        raise<FormatError>("Invalid saved group media request");
    }
    ensure();
    const GroupMediaAck ack = GroupMediaAck::decode(co_await scope->open());
    ensure();
    // "stored" is not yet a delivery, so the message stays as it is.
    if (ack.state() == GroupMediaAckState::stored) {
        co_return false;
    }
    const QString next = ack.state() == GroupMediaAckState::read ? QStringLiteral("read") : QStringLiteral("delivered");
    const GroupMediaHeader header = scope->parcel.header();
    bool changed = false;
    // changed is captured by reference, which works because this coroutine's frame lives on,
    // suspended, until _change has finished.
    co_await _change(
        [this, header, next, both, &changed]() -> QCoro::Task<> {
            if (!both()) {
                throw GroupAdmissionCancelled();
            }
            const auto found = groups_.find(header.group());
            const GroupMessage message =
                found == groups_.end() ? nullptr : findMessage(*found->second, header.reference());
            const std::optional<QString> status =
                message ? memberStatus(*message, header.sender()) : std::optional<QString>();
            // The status doesn't fall back from "read". "pending" with a read ack becomes "read",
            // while "read" with a late delivered ack stays and gives false.
            if (message && status != u"read" && status != next) {
                Json &edited = _editMessage(*_editGroup(header.group()), message);
                edited["attachmentStatus"][header.sender().toStdString()] = next.toStdString();
                changed = true;
            }
            co_return;
        },
        both);
    co_return changed;
}

// Records this device's own decision to stop its file for one recipient. Unlike applyMediaStop, it
// needs no parcel, only a send scope whose header is a stop from the author.
QCoro::Task<> PrivateGroupEngine::cancelMediaRecipient(std::shared_ptr<const GroupMediaSendScope> scope)
{
    const QString me = inputs_.localProfile().id;
    if (!scope || scope->engine != this || scope->fromRecipient || scope->header.kind() != u"stop" ||
        scope->header.sender() != me || scope->author != me) {
        raise<FormatError>("Invalid local group file stop");
    }
    auto current = [scope] { return scope->isCurrent(); };
    const GroupMediaHeader header = scope->header;
    co_await _change(
        [this, header, current]() -> QCoro::Task<> {
            if (!current()) {
                throw GroupAdmissionCancelled();
            }
            const auto found = groups_.find(header.group());
            const GroupMessage message =
                found == groups_.end() ? nullptr : findMessage(*found->second, header.reference());
            if (!message) {
                co_return;
            }
            Json &edited = _editMessage(*_editGroup(header.group()), message);
            // Reads the status from the edited copy, so the test and the write concern the same
            // object.
            if (memberStatus(edited, header.target()) == u"pending") {
                edited["attachmentStatus"][header.target().toStdString()] = "failed";
            }
            // Set even when the recipient was no longer "pending", so the request is recorded in
            // either case.
            edited["attachmentStopRequested"] = true;
            co_return;
        },
        current);
}

// Ends all file traffic with a peer and marks what was unfinished. Calls made while a run is going
// share its future instead of starting a second one.
Future<void> PrivateGroupEngine::retireMediaForPeer(const QString &peerId)
{
    if (const auto running = mediaRetirementRuns_.constFind(peerId); running != mediaRetirementRuns_.cend()) {
        return *running;
    }
    // Both lines take effect before the run begins: the set refuses new scopes for the peer, and
    // the counter ends those already given out.
    retiringPeers_.insert(peerId);
    ++mediaRetirements_[peerId];
    const Liveness::Watch alive = liveness_.watch();
    auto run = [](PrivateGroupEngine *self, Liveness::Watch alive, QString peer) -> QCoro::Task<> {
        std::exception_ptr error;
        try {
            co_await self->_change([self, peer]() -> QCoro::Task<> {
                const QString me = self->inputs_.localProfile().id;
                // Messages with a file by the peer or by me, and whether each carries one.
                QHash<QString, QSet<QString>> withFiles;
                for (const auto &[groupId, group] : self->groups_) {
                    // Messages are gathered first and edited afterwards, so the list isn't altered
                    // while it is being walked.
                    std::vector<GroupMessage> touched;
                    for (const GroupMessage &message : group->messages) {
                        if (!_knownAttachment(json::field(*message, "attachment"))) {
                            continue;
                        }
                        // Each message with a known attachment is entered, whoever wrote it; the
                        // author is tested later on the queued packet.
                        withFiles[groupId].insert(json::textField(*message, "id").value_or(QString()));
                        const bool byPeer = sameText(*message, "author", peer);
                        // The peer's own files are stopped unless complete, whereas a file of mine
                        // fails for this peer alone and stays open for the other recipients.
                        if ((byPeer && !isTrue(*message, "attachmentComplete") &&
                             !isTrue(*message, "attachmentStopped")) ||
                            (sameText(*message, "author", me) && memberStatus(*message, peer) == u"pending")) {
                            touched.push_back(message);
                        }
                    }
                    for (const GroupMessage &message : touched) {
                        PrivateGroup *edited = self->_editGroup(groupId);
                        Json &copy = self->_editMessage(*edited, message);
                        if (sameText(copy, "author", peer)) {
                            copy["attachmentStopped"] = true;
                        } else {
                            copy["attachmentStatus"][peer.toStdString()] = "failed";
                        }
                    }
                }
                OrderedMap<QString, Entry> kept;
                bool dropped = false;
                for (const auto &[id, entry] : self->queue_) {
                    const Json body = groupPacketBody(entry->at("packet"));
                    const QString group = json::textField(body, "group").value_or(QString());
                    const QString message = json::textField(body, "message").value_or(QString());
                    // Drops every queued post written by the peer, with or without a file, and my
                    // posts to the peer that carry one. My plain messages to the peer stay queued.
                    const bool drop = sameText(body, "kind", QStringLiteral("post")) &&
                                      (sameText(body, "author", peer) ||
                                       (sameText(body, "author", me) && sameText(body, "target", peer) &&
                                        withFiles.value(group).contains(message)));
                    if (drop) {
                        dropped = true;
                    } else {
                        kept.insert({id, entry});
                    }
                }
                // The queue is replaced only if something was dropped; the kept entries retain
                // their order.
                if (dropped) {
                    self->queue_.replace(std::move(kept));
                }
                co_return;
            });
        } catch (...) {
            error = std::current_exception();
        }
        // The cleanup follows success and failure alike, which is why the error is held back until
        // after it. Left in the set, the peer would be refused media for good.
        if (alive.alive()) {
            self->retiringPeers_.remove(peer);
            self->mediaRetirementRuns_.remove(peer);
        }
        if (error) {
            std::rethrow_exception(error);
        }
    };
    Future<void> shared = share(run(this, alive, peerId));
    // A run that finished at once has already done its cleanup. Inserting its future now would
    // leave it there, and later calls would get that old result without retiring anything.
    if (!shared.isReady()) {
        mediaRetirementRuns_.insert(peerId, shared);
    }
    return shared;
}

// Raises the counter for one file in one group. Block and complete scopes made earlier for that
// reference then fail their check, while the message itself is untouched.
void PrivateGroupEngine::retireMediaBytes(const QString &groupId, const QString &reference)
{
    ++referenceRetirements_[groupId + u'|' + reference];
}

} // namespace wendl
