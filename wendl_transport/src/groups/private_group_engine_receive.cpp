/*
 * Takes in one group packet from a peer, checks it and hands it to the handler for its kind. Size,
 * form and tunnel rules are tested first; the rest runs as a single change, so checks and effects
 * see the same group state. Invitations, joins, leaves and membership packets go to handlers of
 * their own before the common test of epoch, membership and signature that the other kinds must
 * pass. A packet seen before is not processed again but may bring its receipt back into the queue.
 * A refusal reaches the caller as an exception; after a normal run the listener is told and a
 * flush is started.
 */
#include "groups/private_group_engine.h"

#include "core/errors.h"
#include "groups/group_errors.h"

namespace wendl {

namespace {

// For fields a packet cannot do without: a missing one raises FormatError. Optional fields such as
// the target are read with json::textField instead.
QString bodyText(const Json &body, const char *key)
{
    const std::optional<QString> text = json::textField(body, key);
    if (!text) {
        raise<FormatError>("Invalid group packet");
    }
    return *text;
}

} // namespace

QCoro::Task<> PrivateGroupEngine::receive(PeerProfile sender, QByteArray packetBytes,
                                          std::function<bool()> tunnelAdmission)
{
    // Tested before parsing, so an oversized packet costs no parse.
    if (packetBytes.size() > maxPacketBytes) {
        raise<FormatError>("Group packet too large");
    }
    const Json packet = json::parse(packetBytes, QStringLiteral("Invalid group packet"));
    const Json body = groupPacketBody(packet);
    const QString kind = json::textField(body, "kind").value_or(QString());
    // The tunnel takes the same packets that _textTunnelKind lets out: a post or receipt brought
    // by its author and addressed to us. Admission is asked again inside the change, as it may
    // have ended while this call waited for its turn.
    if (tunnelAdmission) {
        if (!tunnelAdmission()) {
            throw GroupAdmissionCancelled();
        }
        if ((kind != u"post" && kind != u"receipt") || json::textField(body, "author") != sender.id ||
            json::textField(body, "target") != inputs_.localProfile().id) {
            raise<FormatError>("Non-text group tunnel parcel");
        }
    }
    if (kind == u"talkieFloor") {
        co_await receiveTalkieFloor(sender, packet, body);
        co_return;
    }

    // Declared outside the change because the lambda fills them by reference and the code after it
    // needs them.
    QString groupId;
    GroupMessage stored;
    co_await _change(
        [&]() -> QCoro::Task<> {
            if (tunnelAdmission && !tunnelAdmission()) {
                throw GroupAdmissionCancelled();
            }
            _purge();
            const QString packetId = bodyText(body, "id");
            groupId = bodyText(body, "group");
            const QString author = bodyText(body, "author");
            if (quarantinedGroups_.contains(groupId)) {
                raise<StateError>("Group data unavailable; recovery required");
            }
            const std::optional<QString> target = json::textField(body, "target");
            if (inputs_.blocked(sender.id) || inputs_.blocked(author) || (target && inputs_.blocked(*target))) {
                raise<StateError>("Blocked group member");
            }
            if (!validGroupPacketId(packetId)) {
                raise<FormatError>("Invalid packet ID");
            }
            // The rate is checked for the peer that brought the packet, not for its author, and
            // before the signature is verified.
            checkRate(sender.id);
            PrivateGroup *record = _editGroup(groupId);
            // An invitation may be for a group not held yet, so its handler accepts a null record.
            // The other kinds need one.
            if (kind == u"invite") {
                receiveInvite(sender, packet, body, record);
                co_return;
            }
            if (!record) {
                raise<FormatError>("Unknown group");
            }
            if (kind == u"join" || kind == u"leave") {
                receiveDecision(sender, packet, body, *record);
                co_return;
            }
            if (kind == u"membership") {
                receiveMembership(sender, packet, body, *record);
                co_return;
            }

            const std::int64_t epoch = record->epoch();
            const std::optional<PeerProfile> relay = record->member(sender.id);
            const std::optional<PeerProfile> authorEntry = record->member(author);
            const std::optional<QString> signature = json::textField(packet, "signature");
            // The peer that brought the packet and its author must both be current members, the
            // former with matching keys. With the group at epoch 5, a post made in epoch 4 is
            // refused however good its signature.
            bool authorized = json::intField(body, "epoch") == epoch && relay && sameGroupKeys(*relay, sender) &&
                              authorEntry && authorEntry->identity && signature;
            if (authorized) {
                try {
                    // Verified with the author's key from our member list, so a relay cannot alter
                    // what it carries. An error during verification counts as unauthorized.
                    authorized = MeshIdentity::verifyNow(groupPacketBodyText(packet).toUtf8(), *signature,
                                                         *authorEntry->identity);
                } catch (const WendlError &) {
                    authorized = false;
                }
            }
            if (!authorized) {
                raise<FormatError>("Unauthorized group frame");
            }
            // A close passes without contact permission, so that a group can still be ended once
            // that is gone.
            if (kind != u"close" && kind != u"leave" && !inputs_.groupPermitted(*record)) {
                raise<StateError>("Group contact authorization required");
            }
            if (kind == u"close") {
                receiveClose(sender, packet, body, *record);
                markSeen(packetId);
                co_return;
            }
            if (!record->accepted) {
                raise<StateError>("Group has not been accepted");
            }
            // In epoch 5, packet "p" of group "g" is noted as "g:5:p". After a change of epoch the
            // same id makes a new key.
            const QString seenKey = groupId + u':' + QString::number(epoch) + u':' + packetId;
            if (seen_.contains(seenKey)) {
                // A repeat: the author may not have had our receipt yet.
                if (const auto receipt = receipts_.find(packetId); receipt != receipts_.end()) {
                    const Json stored = receipt->second->at("packet");
                    const PacketFacts &answer = packetFacts(stored);
                    // Every member had a receipt that is done, its target with it: only the
                    // target's own next copy says it lacks it still.
                    const std::optional<QString> answerId = json::textField(groupPacketBody(stored), "id");
                    if (answerId && doneReceipts_.contains(*answerId) && answer.target != sender.id) {
                        co_return;
                    }
                    // Our own receipt may push out a relayed packet when the queue is full;
                    // another member's has to fit the relay limits. No sender is passed for it, so
                    // no peer is marked as having it.
                    if (answer.author == inputs_.localProfile().id) {
                        enqueueOwnReceipt(stored, groupId);
                    } else {
                        enqueueRelayed(stored, groupId);
                    }
                }
                co_return;
            }
            // Cleared first, since an earlier packet or the repeat branch above may have left it
            // set, and this packet would then wrongly stay unseen.
            relayRefused_ = false;
            stored = receiveFrame(sender, packet, body, *record, bool(tunnelAdmission));
            // A packet a full queue could not take is not seen, so that the next copy is carried.
            if (!relayRefused_) {
                markSeen(seenKey);
            }
        },
        tunnelAdmission);

    if (tunnelAdmission && !tunnelAdmission()) {
        co_return;
    }
    if (stored && inputs_.onGroupMessage) {
        // Looked up again because other changes may have run since ours ended. The packet is
        // already accepted here, so an error in the listener is reported rather than thrown, and
        // the flush below still starts.
        const auto group = groups_.find(groupId);
        if (group != groups_.end()) {
            try {
                inputs_.onGroupMessage(*group->second, *stored);
            } catch (...) {
                if (inputs_.reportError) {
                    inputs_.reportError(std::current_exception());
                }
            }
        }
    }
    _kick();
}

} // namespace wendl
