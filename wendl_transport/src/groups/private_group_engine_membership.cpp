// Creating, answering and leaving groups, the owner's manifest rewrite and the reception of the
// five membership kinds.

#include "groups/private_group_engine.h"

#include "core/errors.h"
#include "features/social/social_profile_control.h"

#include <algorithm>

namespace wendl {

namespace {

// Counts invitees without the creator, so a full group has a roster of 16 commitments: the owner's
// and 15 more. The same bound limits the name list accepted from an incoming invitation.
constexpr qsizetype kMaxInvitees = 15;
constexpr qsizetype kMaxInvitationName = 80;

// A matching id is not enough: the keys must match too, so a contact id paired with other keys is
// not taken for that contact.
bool samePeer(const PeerProfile &a, const PeerProfile &b)
{
    return a.id == b.id && sameGroupKeys(a, b);
}

// Checks the packet's signature over its body text against the identity in the given profile. A
// missing signature, a profile without identity and an error thrown by the verification all give
// false, so callers raise their own FormatError in each case.
bool signedBy(const Json &packet, const PeerProfile &profile)
{
    const std::optional<QString> signature = json::textField(packet, "signature");
    if (!signature || !profile.identity) {
        return false;
    }
    try {
        return MeshIdentity::verifyNow(groupPacketBodyText(packet).toUtf8(), *signature, *profile.identity);
    } catch (const WendlError &) {
        return false;
    }
}

// Turns an absent field into a null QString, which compares equal to an empty one. Callers
// therefore cannot tell the two apart and rely on later comparisons or manifest verification to
// reject them.
QString textOr(const Json &body, const char *key)
{
    return json::textField(body, key).value_or(QString());
}

} // namespace

// Pending invitations count as well as accepted groups, as only declined records are skipped.
// Leaving, declining or finishing a group sets that flag and so frees a place under maxLiveGroups.
int PrivateGroupEngine::liveGroupCount() const
{
    return int(std::count_if(groups_.begin(), groups_.end(), [](const auto &held) { return !held.second->declined; }));
}

// Takes its arguments by value because a coroutine can outlive the caller's temporaries. Member
// checks run before _change, so a bad list is refused before any group state is touched; _kick
// follows once the change has completed.
QCoro::Task<std::shared_ptr<const PrivateGroup>> PrivateGroupEngine::create(QString name, QList<PeerProfile> invitees)
{
    const PeerProfile local = inputs_.localProfile();
    if (invitees.isEmpty() || invitees.size() > kMaxInvitees) {
        raise<ArgumentError>("Invalid group members");
    }
    // Rejects the creator among the invitees, ids containing the '|' character and repeated ids.
    // Later steps find a member or invitee by id, so an id must name one person within the group.
    QSet<QString> ids;
    for (const PeerProfile &invitee : invitees) {
        if (invitee.id == local.id || invitee.id.contains(u'|') || ids.contains(invitee.id)) {
            raise<ArgumentError>("Invalid group members");
        }
        ids.insert(invitee.id);
    }
    const QList<PeerProfile> contacts = inputs_.groupContacts();
    for (const PeerProfile &invitee : invitees) {
        // The invitee must match a current contact in both id and keys, and must not be blocked.
        // One failing invitee refuses the whole group.
        const bool contact = std::any_of(contacts.begin(), contacts.end(),
                                         [&](const PeerProfile &known) { return samePeer(known, invitee); });
        if (!contact || inputs_.blocked(invitee.id)) {
            raise<StateError>("Unsupported or unconsented member");
        }
    }

    GroupRecord created;
    co_await _change([&]() -> QCoro::Task<> {
        // Runs ahead of the limit check so that the count is taken on what remains afterwards.
        _purge();
        if (liveGroupCount() >= maxLiveGroups) {
            raise<StateError>("Group limit reached");
        }
        const QString groupId = SocialProfileControl::newToken();
        Json manifest = Json::object();
        manifest["id"] = json::fromString(groupId);
        manifest["name"] = json::fromString(name.trimmed());
        manifest["owner"] = json::fromString(local.id);
        manifest["epoch"] = 1;
        // The owner is the sole member at epoch 1; invitees enter this list when their join
        // reaches receiveDecision. With three invitees the manifest starts with one member and
        // four roster commitments.
        manifest["members"] = Json::array({local.toJson()});
        // The roster is fixed here for the life of the group: _membership copies it unchanged and
        // receiveMembership refuses a manifest whose roster differs.
        Json roster = Json::array({json::fromString(PrivateGroup::memberCommitment(groupId, local))});
        for (const PeerProfile &invitee : invitees) {
            roster.push_back(json::fromString(PrivateGroup::memberCommitment(groupId, invitee)));
        }
        manifest["roster"] = std::move(roster);
        // The signature covers exactly these bytes, so the text is kept and sent as it is instead
        // of being serialized again. Running it through _verifyManifest puts the new group through
        // the same check its receivers apply.
        const QString text = json::writeString(manifest);
        auto record = std::make_shared<PrivateGroup>(_verifyManifest(text, inputs_.identity->signNow(text.toUtf8())));
        record->accepted = true;
        if (!inputs_.groupPermitted(*record)) {
            raise<StateError>("Group contact authorization required");
        }
        // Invitees are held beside the manifest, not in it. receiveDecision takes the keys of
        // someone who has not joined yet from this list, and _membership uses it to keep
        // unanswered invitees from being retired.
        record->invited = invitees;
        record->joined = {local.id};
        groups_.insert({groupId, record});
        editedGroups_.insert(record.get());

        Json names = Json::array();
        for (const PeerProfile &invitee : invitees) {
            names.push_back(json::fromString(invitee.name));
        }
        // Each invitee gets an own packet with its own id and target, while manifest, signature
        // and name list are the same in all of them. The name list includes the receiver's own
        // name.
        for (const PeerProfile &invitee : invitees) {
            Json body = Json::object();
            body["id"] = json::fromString(SocialProfileControl::newToken());
            body["kind"] = "invite";
            body["group"] = json::fromString(groupId);
            body["author"] = json::fromString(local.id);
            body["invitees"] = names;
            body["manifest"] = json::fromString(record->manifest);
            body["manifestSignature"] = json::fromString(record->signature);
            body["target"] = json::fromString(invitee.id);
            _enqueue(_signed(std::move(body)), groupId, std::nullopt, invitee.id);
        }
        created = record;
        co_return;
    });
    _kick();
    co_return created;
}

// Answers a pending invitation. Accepting does not add the local user to the manifest: it sends a
// join to the owner, whose membership packet later brings the new member list.
QCoro::Task<> PrivateGroupEngine::decide(QString groupId, bool accept)
{
    co_await _change([&]() -> QCoro::Task<> {
        PrivateGroup *record = _editGroup(groupId);
        if (!record || !record->pending()) {
            raise<StateError>("No pending invitation");
        }
        // Permission is needed for accepting alone, so an invitation can be declined even when the
        // group is not permitted.
        if (accept && !inputs_.groupPermitted(*record)) {
            raise<StateError>("Group contact authorization required");
        }
        // Must be set for a join, because receiveMembership refuses updates for a record that is
        // not accepted.
        record->accepted = accept;
        record->declined = !accept;
        const PeerProfile local = inputs_.localProfile();
        Json body = Json::object();
        body["id"] = json::fromString(SocialProfileControl::newToken());
        body["kind"] = accept ? "join" : "leave";
        body["group"] = json::fromString(groupId);
        body["epoch"] = record->epoch();
        body["author"] = json::fromString(local.id);
        body["member"] = local.toJson();
        _enqueue(_signed(std::move(body)), groupId, std::nullopt, record->owner());
        co_return;
    });
    _kick();
}

// Does nothing for an unknown or unaccepted group, so a second call sends no second packet. The
// owner's departure closes the group; anyone else's is a request for the owner to rewrite the
// manifest.
QCoro::Task<> PrivateGroupEngine::leave(QString groupId)
{
    co_await _change([&]() -> QCoro::Task<> {
        PrivateGroup *record = _editGroup(groupId);
        if (!record || !record->accepted) {
            co_return;
        }
        const QString localId = inputs_.localProfile().id;
        record->accepted = false;
        record->declined = true;
        _retireAttachmentRecipients(*record, true);
        record->joined.removeAll(localId);
        // Has to come before the enqueue below, otherwise the leave or close packet would be
        // dropped together with the group's older ones.
        removeQueuedPackets(groupId);
        const bool owner = record->owner() == localId;
        Json body = Json::object();
        body["id"] = json::fromString(SocialProfileControl::newToken());
        body["kind"] = owner ? "close" : "leave";
        body["group"] = json::fromString(groupId);
        body["epoch"] = record->epoch();
        body["author"] = json::fromString(localId);
        if (owner) {
            // A close names no single recipient, unlike the leave, which goes to the owner alone.
            _enqueue(_signed(std::move(body)), groupId);
        } else {
            _enqueue(_signed(std::move(body)), groupId, std::nullopt, record->owner());
        }
        co_return;
    });
    _kick();
}

// Issues the next manifest for the given member list and sends it out. It signs with the local
// identity, so it is for the owner; receiveDecision checks that before calling. The caller must
// already have updated record.invited, since that list decides who is retired.
void PrivateGroupEngine::_membership(PrivateGroup &record, const QList<PeerProfile> &members)
{
    // The old members, content and roster are read up front because record.manifest is replaced
    // further down.
    const QList<PeerProfile> oldMembers = record.members();
    const QString groupId = record.id();
    const Json held = record.content();
    const std::optional<QStringList> roster = record.rosterCommitments();
    // Live commitments are those of members and of invitees yet to answer; any other roster entry
    // becomes retired. With owner A and invitees B and C, B's join gives epoch 2 and retires
    // nobody, as C is still invited. If C then declines, epoch 3 lists C's commitment as retired.
    QSet<QString> live;
    for (const PeerProfile &member : members) {
        live.insert(PrivateGroup::memberCommitment(groupId, member));
    }
    for (const PeerProfile &invitee : record.invited) {
        live.insert(PrivateGroup::memberCommitment(groupId, invitee));
    }
    Json manifest = Json::object();
    manifest["id"] = held.at("id");
    manifest["name"] = held.at("name");
    manifest["owner"] = held.at("owner");
    manifest["epoch"] = record.epoch() + 1;
    Json list = Json::array();
    for (const PeerProfile &member : members) {
        list.push_back(member.toJson());
    }
    manifest["members"] = std::move(list);
    // A group whose manifest has no roster gets neither roster nor retired list, which keeps it
    // equal to what receivers hold.
    if (roster) {
        manifest["roster"] = held.at("roster");
        Json retired = Json::array();
        for (const QString &commitment : *roster) {
            if (!live.contains(commitment)) {
                retired.push_back(json::fromString(commitment));
            }
        }
        if (!retired.empty()) {
            manifest["retired"] = std::move(retired);
        }
    }
    const QString text = json::writeString(manifest);
    const QString signature = inputs_.identity->signNow(text.toUtf8());
    // The result is discarded; the call is there for its check, made before the record changes so
    // that a rejected manifest leaves the old text and signature paired.
    _verifyManifest(text, signature);
    record.manifest = text;
    record.signature = signature;
    record.joined.clear();
    for (const PeerProfile &member : members) {
        record.joined.append(member.id);
    }
    _refreshParcels(record);

    // Everyone of either list but the owner hears of it, with its newest profile.
    const QString localId = inputs_.localProfile().id;
    // Starting from the new list makes its profile win when an id is in both. Former members are
    // appended because this packet is how they learn of their removal: receiveMembership finds
    // them absent and ends the group. An invitee who declined was in neither list and gets
    // nothing.
    QList<PeerProfile> recipients = members;
    for (const PeerProfile &old : oldMembers) {
        if (std::none_of(recipients.begin(), recipients.end(), [&](const PeerProfile &p) { return p.id == old.id; })) {
            recipients.append(old);
        }
    }
    for (const PeerProfile &recipient : recipients) {
        if (recipient.id == localId) {
            continue;
        }
        Json body = Json::object();
        body["id"] = json::fromString(SocialProfileControl::newToken());
        body["kind"] = "membership";
        body["group"] = json::fromString(groupId);
        body["epoch"] = record.epoch();
        body["author"] = json::fromString(localId);
        body["target"] = json::fromString(recipient.id);
        body["manifest"] = json::fromString(record.manifest);
        body["manifestSignature"] = json::fromString(record.signature);
        // The recipient's profile is handed over with the packet, since a removed member can no
        // longer be found in the new manifest.
        _enqueue(_signed(std::move(body)), groupId, std::nullopt, recipient.id, recipient.toJson());
    }
}

// Without a predicate, every queued packet of the group goes; with one, those whose body it
// accepts. Survivors are copied in their existing order, and the queue is replaced only if
// something was dropped.
void PrivateGroupEngine::removeQueuedPackets(const QString &groupId, const std::function<bool(const Json &body)> &which)
{
    OrderedMap<QString, Entry> kept;
    bool removed = false;
    for (const auto &[id, entry] : queue_) {
        if (json::textField(*entry, "group") == groupId && (!which || which(groupPacketBody(entry->at("packet"))))) {
            removed = true;
            continue;
        }
        kept.insert({id, entry});
    }
    if (removed) {
        queue_.replace(std::move(kept));
    }
}

// Ends the group locally without telling anyone, for when the owner has closed it or removed this
// member. The record itself stays in groups_, marked as declined.
void PrivateGroupEngine::finishGroup(PrivateGroup &record)
{
    record.accepted = false;
    record.declined = true;
    _retireAttachmentRecipients(record, true);
    removeQueuedPackets(record.id());
}

// Checks everything before storing anything. The outcome is a record awaiting decide, or refreshed
// details on one already held.
void PrivateGroupEngine::receiveInvite(const PeerProfile &sender, const Json &packet, const Json &body,
                                       PrivateGroup *record)
{
    const QString manifestText = textOr(body, "manifest");
    const PrivateGroup verified = _verifyManifest(manifestText, textOr(body, "manifestSignature"));
    const QString groupId = textOr(body, "group");
    const QList<PeerProfile> members = verified.members();
    const std::optional<PeerProfile> owner = verified.member(verified.owner());
    // Ties the parts together: the manifest's group and owner must match the packet's group,
    // author and sender, and the target must be the local user, so an invitation meant for someone
    // else is refused. Exactly one member is expected because create signs the manifest with the
    // owner alone.
    const bool bound = verified.id() == groupId && verified.owner() == textOr(body, "author") &&
                       verified.owner() == sender.id && json::textField(body, "target") == inputs_.localProfile().id &&
                       members.size() == 1 && owner && sameGroupKeys(*owner, sender) && signedBy(packet, sender);
    if (!bound) {
        raise<FormatError>("Unbound group invitation");
    }
    QStringList names;
    const Json *invitees = json::field(body, "invitees");
    if (!invitees || !invitees->is_array() || invitees->size() > std::size_t(kMaxInvitees)) {
        raise<FormatError>("Invalid invitation roster");
    }
    // Each name must be a string of 1 to 80 UTF-16 units; one bad entry rejects the invitation. An
    // empty list passes.
    for (const Json &name : *invitees) {
        const QString text = name.is_string() ? json::toQString(name) : QString();
        if (!name.is_string() || text.isEmpty() || text.size() > kMaxInvitationName) {
            raise<FormatError>("Invalid invitation roster");
        }
        names.append(text);
    }
    // For a group already held, the owner's id and keys must be unchanged. The stored manifest is
    // kept, so a repeated invitation at epoch 1 cannot set a later epoch back.
    PrivateGroup *target = record;
    if (target) {
        const std::optional<PeerProfile> heldOwner = target->member(target->owner());
        if (target->owner() != verified.owner() || !heldOwner || !sameGroupKeys(*heldOwner, *owner)) {
            raise<FormatError>("Conflicting group invitation");
        }
    } else {
        if (liveGroupCount() >= maxLiveGroups) {
            raise<FormatError>("Conflicting group invitation");
        }
        auto fresh = std::make_shared<PrivateGroup>(verified);
        groups_.insert({groupId, fresh});
        editedGroups_.insert(fresh.get());
        // The raw pointer stays valid after fresh goes out of scope because groups_ shares
        // ownership of the record.
        target = fresh.get();
    }
    target->invitationNames = names;
    if (!target->joined.contains(verified.owner())) {
        target->joined.append(verified.owner());
    }
    // Marked last, so an invitation rejected above does not count as seen.
    markSeen(textOr(body, "id"));
}

// Runs at the owner for both join and leave: it authenticates the sender, adjusts the lists and
// lets _membership publish the result.
void PrivateGroupEngine::receiveDecision(const PeerProfile &sender, const Json &packet, const Json &body,
                                         PrivateGroup &record)
{
    const QString author = textOr(body, "author");
    const QString localId = inputs_.localProfile().id;
    if (record.owner() != localId || sender.id != author) {
        raise<FormatError>("Group decision must reach its owner");
    }
    // The keys come from the held member or invitee entry, not from the packet, so a known id
    // arriving with other keys is refused.
    std::optional<PeerProfile> decider = record.member(author);
    if (!decider) {
        for (const PeerProfile &invitee : record.invited) {
            if (invitee.id == author) {
                decider = invitee;
                break;
            }
        }
    }
    if (!decider || !sameGroupKeys(*decider, sender) || !signedBy(packet, *decider)) {
        raise<FormatError>("Invalid group decision");
    }
    const QString packetId = textOr(body, "id");
    // A repeated packet stops here; going on would raise the epoch and send everyone another
    // manifest for the same decision.
    if (seen_.contains(packetId)) {
        return;
    }
    // Packets still waiting for this peer, such as its invitation, are outdated by the answer.
    // This must precede _membership, which may queue a new one for the same target.
    removeQueuedPackets(record.id(), [&](const Json &queued) { return json::textField(queued, "target") == author; });
    // Taken off in both cases before _membership works out who is live: someone joining is then
    // covered by the member list, and someone leaving has the commitment retired.
    record.invited.removeIf([&](const PeerProfile &invitee) { return invitee.id == author; });
    QList<PeerProfile> members = record.members();
    if (textOr(body, "kind") == u"join") {
        const Json *member = json::field(body, "member");
        const PeerProfile joining = PeerProfile::fromJson(member ? *member : Json());
        // The profile sent with a join may differ from the invited one, but its keys may not.
        if (!sameGroupKeys(joining, *decider)) {
            raise<FormatError>("Group join key changed");
        }
        // An existing member is not added twice and keeps the profile already in the list, though
        // a new epoch is still issued.
        if (std::none_of(members.begin(), members.end(), [&](const PeerProfile &m) { return m.id == joining.id; })) {
            members.append(joining);
        }
    } else {
        members.removeIf([&](const PeerProfile &m) { return m.id == author; });
    }
    // Called even if the member list is unchanged: an invitee who declines was never in it, yet
    // the retired list has to grow.
    _membership(record, members);
    markSeen(packetId);
}

// Applies the owner's new manifest on a member's side. It compares the manifest with the held one
// and replaces that only after all checks pass.
void PrivateGroupEngine::receiveMembership(const PeerProfile &, const Json &packet, const Json &body,
                                           PrivateGroup &record)
{
    const PrivateGroup next = _verifyManifest(textOr(body, "manifest"), textOr(body, "manifestSignature"));
    const std::optional<PeerProfile> heldOwner = record.member(record.owner());
    const std::optional<PeerProfile> nextOwner = next.member(next.owner());
    // The packet signature is checked against the owner's keys already held, and the new manifest
    // must name the same owner with the same keys, so an update cannot hand the group to someone
    // else.
    const bool authorized = record.accepted && next.id() == record.id() && next.owner() == record.owner() &&
                            textOr(body, "author") == record.owner() && heldOwner && nextOwner &&
                            sameGroupKeys(*heldOwner, *nextOwner) && signedBy(packet, *heldOwner);
    if (!authorized) {
        raise<FormatError>("Unauthorized membership update");
    }
    // Ignores repeats and late arrivals quietly: holding epoch 3, it drops 2 and 3 but takes 5, as
    // gaps are allowed because each manifest is complete.
    if (record.epoch() >= next.epoch()) {
        return;
    }
    const Json held = record.content();
    const Json incoming = next.content();
    const Json *heldRoster = json::field(held, "roster");
    const Json *nextRoster = json::field(incoming, "roster");
    // Comparing a missing roster as JSON null means that adding or dropping one is refused just
    // like altering it.
    if (json::writeString(heldRoster ? *heldRoster : Json()) != json::writeString(nextRoster ? *nextRoster : Json())) {
        raise<FormatError>("Group invitation roster changed");
    }
    const QStringList retired = next.retiredCommitments();
    // The retired list may only grow, so a commitment once retired cannot become usable again in a
    // later epoch.
    for (const QString &commitment : record.retiredCommitments()) {
        if (!retired.contains(commitment)) {
            raise<FormatError>("Retired group member restored");
        }
    }
    const PeerProfile local = inputs_.localProfile();
    const QList<PeerProfile> members = next.members();
    for (const PeerProfile &member : members) {
        // A member already held must keep its keys; a newly added id has no earlier entry to
        // compare with.
        const std::optional<PeerProfile> before = record.member(member.id);
        if ((before && !sameGroupKeys(*before, member)) || (member.id == local.id && !sameGroupKeys(member, local))) {
            raise<FormatError>("Group member key changed");
        }
    }
    const std::optional<PeerProfile> own = next.member(local.id);
    // Absence from the new list means removal. The record keeps its last manifest, and with
    // accepted cleared it refuses further updates.
    if (!own) {
        finishGroup(record);
        return;
    }
    if (!sameGroupKeys(*own, local)) {
        raise<FormatError>("Local group key changed");
    }
    // Text and signature are replaced together, as the signature is valid for that exact text
    // alone.
    record.manifest = next.manifest;
    record.signature = next.signature;
    record.joined.clear();
    for (const PeerProfile &member : members) {
        record.joined.append(member.id);
    }
    _refreshParcels(record);
    markSeen(textOr(body, "id"));
}

// A close carries no manifest, so the epoch does not move; the record ends in the same state as
// after a removal and no reply is queued.
void PrivateGroupEngine::receiveClose(const PeerProfile &, const Json &, const Json &body, PrivateGroup &record)
{
    if (textOr(body, "author") != record.owner()) {
        raise<FormatError>("Only owner can close a group");
    }
    finishGroup(record);
}

} // namespace wendl
