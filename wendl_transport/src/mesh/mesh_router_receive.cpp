// The receive pipeline: admission of one frame, the kind table, relaying, local delivery of data
// and the delivery tokens.

#include "mesh/mesh_router.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/labels.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_delivery_tokens.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

#include <algorithm>

namespace wendl {
namespace {

// Takes one raw frame from a link or tunnel and turns it into a local hand-over, a relay to other
// links or a drop. _receive checks shape and limits and marks the packet id as in flight, then
// awaits _admitted, which verifies the signature, fixes the deadline and picks a handler by kind.
// Data for this node goes through _deliverData and _afterDataHandOver; other data goes to _relay
// or, as a duplicate, to _answerDuplicateData. The steps share state_: deadlines, seen ids, fewest
// hops and delivered keys. Tokens attached to delivered data ask the router later whether they
// still hold.
constexpr qsizetype minSealedData = 28; // nonce and tag
// Compared with the hop count after this node has added its own: a frame arriving with hops 5 goes
// on as 6, one arriving with 6 would become 7 and is not sent on.
constexpr std::int64_t exhaustedHops = 7;
constexpr int unknownKindClaims = 8;
constexpr int controlClaims = 8;
// Unless the caller passes its own maximum, _claimRate grants 3 alerts per 600 seconds and 4 posts
// per 60 seconds for one key.
constexpr Micros alertWindow = std::chrono::seconds(600);
constexpr Micros postWindow = std::chrono::seconds(60);
constexpr int alertLimit = 3;
constexpr int postLimit = 4;

// Kinds handled by their own rows of the kind table; every other kind is relayed unread.
bool knownKind(const QString &kind)
{
    // A kind listed here but given no row in _admitted is dropped there instead of being flooded
    // on as unknown, so a new kind needs both changes together.
    static const QSet<QString> kinds{"talkieFloor", "transientData", "areaVoiceData", "leave", "presence",
                                     "areaInventory", "areaRequest", "selfTest", "custodyReceipt", "public",
                                     "areaFlag", "data", "receipt"};
    return kinds.contains(kind);
}

// The sender is part of the key, so the same packet id used by two senders counts as two
// deliveries.
QString deliveredKey(const QString &senderId, const QString &packetId)
{
    return senderId + QLatin1Char(':') + packetId;
}

// Binds the ciphertext to its packet id, sender and recipient: sealed data moved under another id
// or to another recipient fails authentication. Both ends must build these bytes identically, so
// order and separators are part of the wire format.
QByteArray dataAssociated(const QString &packetId, const QString &senderId, const QString &recipientId)
{
    return QByteArray(labels::meshData.data(), qsizetype(labels::meshData.size())) + ':' + packetId.toUtf8() +
           ':' + senderId.toUtf8() + ':' + recipientId.toUtf8();
}

// What a signature check of the envelope depends on: its canonical body, body text and
// signature; empty when one of them is missing (the check then fails on its own).
QByteArray signedCopyDigest(const Json &envelope)
{
    crypto::Sha256 digest;
    for (const char *field : {"_canonicalBody", "body", "signature"}) {
        const std::string *text = json::rawTextField(envelope, field);
        if (!text) {
            return {};
        }
        digest.update(QByteArrayView(text->data(), qsizetype(text->size())));
        // The separator keeps field boundaries in the digest: without it "ab" then "c" would hash
        // like "a" then "bc". The length is given explicitly because the byte is a NUL.
        digest.update(QByteArrayView("\0", 1));
    }
    return digest.finish();
}

// An already finished task, which lets the plain functions below return "no more work" in the
// place of a handler's task.
QCoro::Task<> nothing()
{
    co_return;
}

} // namespace

// ---- admission ---------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::_receive(QString linkId, QByteArray bytes, MeshCurrent tunnelCurrent,
                                   std::optional<Timestamp> tunnelDeadline)
{
    RouterState &s = state_;
    if (s._disposed) {
        co_return;
    }
    // A tunnel frame is judged by its own callback and needs no writer; a frame from a link counts
    // only while that link is registered.
    if (tunnelCurrent ? !tunnelCurrent() : !s._writers.contains(linkId)) {
        co_return;
    }
    // Checked before decoding, so an oversized frame costs no parsing.
    if (bytes.size() > maxFrameBytes) {
        co_return;
    }
    // Remembered now and compared again in _admitted, so a frame from a link that was replaced
    // under the same id is dropped. With no generation at both moments the two are equal and the
    // frame passes.
    std::optional<MeshLinkGeneration> generation;
    if (const auto it = s._linkGenerations.find(linkId); it != s._linkGenerations.end()) {
        generation = it->second;
    }
    std::pair<Json, Json> decoded = MeshWire::decodeWithBody(bytes);
    Json envelope = std::move(decoded.first);
    Json body = std::move(decoded.second);
    // Malformed structure raises an error to the caller, while frames that merely break a limit or
    // a policy are dropped without one.
    if (!body.is_object()) {
        raise<FormatError>("Invalid mesh body");
    }
    const bool tunnelKind = _publicTunnelKind(body);
    if (tunnelCurrent && !tunnelKind) {
        co_return;
    }
    MeshRouterDeps::PublicTunnelEgress egress;
    // Captured on arrival, before any handler runs, and only for tunnel kinds heard on an ordinary
    // link. A frame that came in through the tunnel keeps the default egress.
    if (!tunnelCurrent && tunnelKind) {
        egress = _capturePublicTunnelEgress();
    }
    const std::optional<std::int64_t> hops = json::intField(envelope, "hops");
    // A missing hopLimit means the default, but one that is present and not an integer stays empty
    // and gets the frame dropped below.
    const std::optional<std::int64_t> hopLimit =
        json::field(envelope, "hopLimit") ? json::intField(envelope, "hopLimit") : defaultHopLimit;
    // The hop count must stay below the limit: with a permitted hopLimit of 3, hops 2 is admitted
    // and hops 3 is dropped. The limit itself may not exceed the default, so a frame cannot ask
    // for a longer way.
    if (json::intField(body, "version") != 4 || !hops || *hops < 0 || !hopLimit || *hopLimit < 1 ||
        *hopLimit > defaultHopLimit || *hops >= *hopLimit) {
        co_return;
    }
    const std::int64_t lifetimeMs = _lifetime(body);
    // A link whose bandwidth is not recorded counts as too slow for large packets.
    if (json::isTrue(body, "large")) {
        const auto bandwidth = s._bandwidth.find(linkId);
        if (bandwidth == s._bandwidth.end() || bandwidth->second != LinkBandwidth::high) {
            co_return;
        }
    }
    // The remaining time is bounded by the lifetime taken from the body, so an envelope cannot
    // claim more time than its packet ever had.
    const std::optional<std::int64_t> remainingMs = json::intField(envelope, "remainingMs");
    if (!remainingMs || *remainingMs <= 0 || *remainingMs > lifetimeMs) {
        co_return;
    }
    const Json *idField = json::field(body, "id");
    if (!idField || !idField->is_string()) {
        raise<FormatError>("Invalid mesh packet id");
    }
    const QString packetId = json::toQString(*idField);
    // A missing kind becomes the empty string and is later treated like any other unknown kind.
    const QString kind = json::textField(body, "kind").value_or(QString());
    if (kind == u"public" && !_publicLinkAllowed(envelope, body, linkId, true)) {
        co_return;
    }
    if (packetId.size() > maxPacketIdLength) {
        co_return;
    }
    const bool presence = kind == u"presence";
    // While one copy is being handled, further copies with the same id are dropped, so two
    // handlers never work on one packet id at once. Presence is exempt and may overlap. From here
    // on every way out must pass the cleanup below.
    if (!presence && !s._ingressInFlight.insert(packetId).second) {
        co_return;
    }

    // The router may be destroyed while the handler is awaited; s refers to its member, so it may
    // be touched afterwards only when self is still set.
    QPointer<MeshRouter> self(this);
    std::exception_ptr failure;
    try {
        co_await _admitted(linkId, std::move(envelope), std::move(body), packetId, kind, generation,
                           std::move(tunnelCurrent), tunnelDeadline, lifetimeMs, std::move(egress),
                           presence ? std::move(bytes) : QByteArray());
    } catch (...) {
        // Held back until the cleanup has run. If the exception left directly, the id would stay
        // in flight and each later copy of the packet would be dropped.
        failure = std::current_exception();
    }
    if (self) {
        if (!presence) {
            s._ingressInFlight.erase(packetId);
        }
        // _admitted records a deadline for whatever packet id it sees; for a custody receipt that
        // entry is not kept once the handling ends.
        if (kind == u"custodyReceipt") {
            s._deadlines.erase(packetId);
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Not a coroutine: everything before the hand-over runs at once, and each kind's handler is the
// task handed back. As a coroutine its frame, which held every kind's locals and calls, took over
// 3 KiB from the heap for every received frame.
QCoro::Task<> MeshRouter::_admitted(QString linkId, Json envelope, Json body, QString packetId, QString kind,
                                    std::optional<MeshLinkGeneration> generation, MeshCurrent tunnelCurrent,
                                    std::optional<Timestamp> tunnelDeadline, std::int64_t lifetimeMs,
                                    MeshRouterDeps::PublicTunnelEgress egress, QByteArray frame)
{
    RouterState &s = state_;
    const Json *profileField = json::field(body, "profile");
    const PeerProfile sender = PeerProfile::fromJson(profileField ? *profileField : Json());
    if (!sender.identity) {
        return nothing();
    }
    // Checked in place: the asynchronous form would copy the whole envelope. The sender's keys
    // come from the body, so the digest covers them too.
    const QByteArray copy = signedCopyDigest(envelope);
    const bool known = !copy.isEmpty() && s._verifiedCopies.contains(copy);
    const bool verified = known || MeshWire::verifyNow(envelope, *sender.identity);
    // Only copies that passed are remembered, so a failing copy is checked anew each time. A copy
    // without a digest is never stored, as all such copies would share one empty key.
    if (verified && !known && !copy.isEmpty()) {
        s._verifiedCopies.put(copy, true);
    }
    if (!verified || s._disposed) {
        return nothing();
    }
    // Asked a second time because the answer may have changed since _receive.
    if (tunnelCurrent && !tunnelCurrent()) {
        return nothing();
    }
    const auto currentGeneration = s._linkGenerations.find(linkId);
    const std::optional<MeshLinkGeneration> generationNow =
        currentGeneration == s._linkGenerations.end() ? std::nullopt
                                                      : std::optional<MeshLinkGeneration>(currentGeneration->second);
    if (generationNow != generation) {
        return nothing();
    }
    const QString senderId = MeshIdentity::publicId(*sender.identity);
    // The id a sender states must be the one derived from its identity keys; otherwise a validly
    // signed packet could carry somebody else's id.
    if (sender.id != senderId) {
        return nothing();
    }
    const std::int64_t hops = json::intField(envelope, "hops").value_or(0);
    const std::optional<QString> to = json::textField(body, "to");
    const bool forNode = to && _recipientIdentity(*to) != nullptr;
    std::optional<Timestamp> directHeard;
    // A direct-only packet is accepted only as data, unrelayed, addressed to an identity of this
    // node and heard on a link that is direct to its sender. Since it must be for this node, it
    // never reaches the relay branch below.
    if (json::isTrue(body, "directOnly")) {
        if (kind != u"data" || hops != 0 || !forNode || !hasDirectLink(senderId, linkId)) {
            return nothing();
        }
        // hasDirectLink has just confirmed the pair, so both lookups find their entry.
        directHeard = s._directLinks.at(senderId).at(linkId);
    }
    // The first copy fixes the deadline and later copies reuse it, so a copy with a larger
    // remainingMs cannot prolong the packet. For example, remainingMs 5000 gives now plus
    // 5,000,000 microseconds.
    auto deadline = s._deadlines.find(packetId);
    if (deadline == s._deadlines.end()) {
        const Timestamp first =
            tunnelDeadline ? *tunnelDeadline
                           : now().plusMicros(json::intField(envelope, "remainingMs").value_or(0) * 1000);
        deadline = s._deadlines.insert_or_assign(packetId, first).first;
    }
    if (deadline->second <= now()) {
        return nothing();
    }
    // A packet of this node's own that came back over the mesh ends here.
    if (isOwnIdentity(senderId)) {
        return nothing();
    }
    const std::int64_t nextHops = hops + 1;
    const bool exhausted = nextHops >= exhaustedHops;

    // Captures locals by reference, so it may only be called before _admitted returns. The
    // detached flood gets its own copy of the envelope and does not depend on them.
    auto floodCopy = [&](bool afterPending) {
        if (exhausted) {
            return;
        }
        Json copy = envelope;
        copy["hops"] = nextHops;
        MeshFloodOptions options;
        options.except = linkId;
        options.afterPending = afterPending;
        runDetached(_flood(std::move(copy), std::move(options)), QStringLiteral("mesh flood"));
    };
    // True for a duplicate; otherwise the id is entered now.
    auto seenBefore = [&]() { return !s._seen.try_emplace(packetId, now()).second; };

    if (kind == u"talkieFloor") {
        return _receiveTalkieFloor(linkId, std::move(envelope), std::move(body), packetId, sender, senderId, nextHops,
                                   lifetimeMs);
    }
    if (kind == u"transientData" || kind == u"areaVoiceData") {
        return _receiveTransient(linkId, std::move(envelope), std::move(body), packetId, kind, sender, senderId,
                                 generation, nextHops, lifetimeMs);
    }
    if (kind == u"leave") {
        return _receiveLeave(linkId, std::move(envelope), packetId, senderId, nextHops);
    }
    if (kind == u"presence") {
        return _receivePresence(linkId, std::move(envelope), std::move(body), packetId, senderId, hops, lifetimeMs,
                                std::move(frame));
    }
    if (kind == u"selfTest") {
        // Read into a local first: argument evaluation has no fixed order, so reading it inside
        // the call could see an envelope already moved from.
        const std::int64_t hopLimit = json::intField(envelope, "hopLimit").value_or(defaultHopLimit);
        return _receiveSelfTest(linkId, std::move(envelope), std::move(body), senderId, hops, hopLimit);
    }
    if (kind == u"custodyReceipt") {
        // Custody is a matter between neighbours, so a receipt that has been passed on is ignored.
        if (hops == 0) {
            return _receiveCustody(linkId, std::move(body), senderId);
        }
        return nothing();
    }
    if (kind == u"data") {
        // Data for this node does not enter the seen ids and is not relayed; _deliverData
        // recognises repeats by the delivered key instead.
        if (forNode) {
            return _deliverData(linkId, std::move(body), sender, senderId, packetId, generation, directHeard,
                                lifetimeMs);
        }
        if (seenBefore()) {
            // A copy that came a shorter way than the first goes on with its fewer hops: the first
            // may have come the long way round with its hops all but used up.
            std::optional<std::int64_t> lowered;
            auto fewest = s._relayHops.find(packetId);
            if (!exhausted && fewest != s._relayHops.end() && nextHops < fewest->second) {
                // Tells whether the earlier copy was ever passed on. If it arrived exhausted, say
                // with 7, _relay did nothing, so a copy with 3 gets the full relay. If it went out
                // with 5, the copy with 3 is flooded again and the queued one is lowered to 3.
                const bool relayedBefore = fewest->second < exhaustedHops;
                fewest.value() = nextHops;
                if (!relayedBefore) {
                    return _relay(linkId, std::move(envelope), std::move(body), packetId, generation, nextHops);
                }
                floodCopy(true);
                lowered = nextHops;
            }
            return _answerDuplicateData(linkId, packetId, std::move(envelope), senderId, to.value_or(QString()),
                                        lowered);
        }
        // Stored even when the hops are exhausted, since the duplicate branch above compares later
        // copies with this value.
        s._relayHops.insert_or_assign(packetId, nextHops);
        return _relay(linkId, std::move(envelope), std::move(body), packetId, generation, nextHops);
    }
    if (kind == u"areaInventory" || kind == u"areaRequest") {
        // The claim is counted per link, so one busy neighbour does not use up the allowance of
        // the others.
        if (_claimPublicRate(QStringLiteral("control:") + linkId, false, controlClaims)) {
            return _receivePublicControl(linkId, std::move(body), hops);
        }
        return nothing();
    }
    if (kind == u"public") {
        return _receivePublic(linkId, std::move(envelope), std::move(body), packetId, senderId, nextHops,
                              std::move(tunnelCurrent), std::move(egress));
    }
    if (kind == u"areaFlag") {
        return _receiveAreaFlag(linkId, std::move(envelope), std::move(body), packetId, sender, senderId, nextHops,
                                std::move(tunnelCurrent), std::move(egress));
    }
    if (kind == u"receipt") {
        return _receiveReceipt(linkId, std::move(envelope), std::move(body), packetId, senderId, nextHops);
    }
    if (knownKind(kind)) {
        return nothing(); // handled by the steps of their own kinds
    }
    // The id is entered before the rate claim, so a packet refused for its rate is not flooded
    // when another copy arrives either.
    if (seenBefore()) {
        return nothing();
    }
    if (_claimRate(s._publicRates, QStringLiteral("future:") + linkId, false, unknownKindClaims)) {
        floodCopy(false);
    }
    return nothing();
}

// A duplicate data copy for another node: its hops lowered in the queue when it came a shorter
// way, then the custody answer and the replay of a receipt already forwarded.
QCoro::Task<> MeshRouter::_answerDuplicateData(QString linkId, QString packetId, Json envelope, QString senderId,
                                               QString to, std::optional<std::int64_t> loweredHops)
{
    // All parameters come by value because _admitted has returned, and its locals are gone, by the
    // time this coroutine resumes. The router can go away at each wait, hence the repeated checks.
    QPointer<MeshRouter> self(this);
    if (loweredHops) {
        co_await _lowerQueuedHops(packetId, *loweredHops);
        if (!self) {
            co_return;
        }
    }
    co_await _sendCustody(linkId, packetId, std::move(envelope));
    if (self) {
        co_await _replayForwardedReceipt(linkId, packetId, senderId, to);
    }
}

QCoro::Task<> MeshRouter::_relay(QString linkId, Json envelope, Json body, QString packetId,
                                 std::optional<MeshLinkGeneration> generation, std::int64_t nextHops)
{
    QPointer<MeshRouter> self(this);
    // Nothing is retained and no custody is sent for a packet that this node cannot pass on.
    if (nextHops >= exhaustedHops) {
        co_return;
    }
    // The body is parsed once here and shared by the queueing and every link's write.
    const bool bulk = json::isTrue(body, "bulk");
    // Moves the body away, so the bulk flag had to be read before this line.
    const auto parsed = std::make_shared<const Json>(std::move(body));
    // Two versions are kept: the copy with the raised hop count is queued and flooded, while the
    // envelope as it arrived serves the custody answer.
    Json copy = envelope;
    copy["hops"] = nextHops;
    MeshRetainOptions retain;
    retain.custodyIncoming = envelope;
    retain.ingressLink = linkId;
    retain.ingressGeneration = generation;
    retain.body = parsed;
    try {
        co_await _retain(packetId, copy, bulk, std::move(retain));
    } catch (...) {
        // The packet was not retained, so its id is taken back out of the seen ids; otherwise the
        // next copy would count as a duplicate and the packet would not be queued here.
        if (self) {
            state_._seen.erase(packetId);
            state_._seenErased = true;
        }
        throw;
    }
    if (!self) {
        co_return;
    }
    // The flood below is the first write: later writes follow the retry schedule from here.
    _scheduleRetry(packetId);
    MeshFloodOptions options;
    // The link that brought the packet is left out of the flood.
    options.except = linkId;
    options.body = parsed;
    runDetached(_flood(std::move(copy), std::move(options)), QStringLiteral("mesh relay flood"));
    // Sent only after _retain has succeeded: if that throws, the neighbour gets no custody answer
    // for a packet this node does not hold.
    co_await _sendCustody(linkId, packetId, std::move(envelope));
}

// ---- rate claims -------------------------------------------------------------------------------

bool MeshRouter::_claimRate(TextMap<std::vector<Timestamp>> &table, const QString &key, bool alert,
                            std::optional<int> maximum)
{
    // Alerts and posts are counted apart even under the same key.
    const QString entryKey = key + (alert ? QStringLiteral(":alert") : QStringLiteral(":post"));
    const Timestamp time = now();
    const Micros window = alert ? alertWindow : postWindow;
    std::vector<Timestamp> claims;
    // The entry is taken out whole and inserted again below, which makes it the newest in the
    // table's order and keeps it out of reach of the eviction loop.
    if (auto it = table.find(entryKey); it != table.end()) {
        claims = std::move(it.value());
        table.erase(it);
    }
    // A sliding window: a post claimed at second 0 stops counting at exactly second 60.
    std::erase_if(claims, [&](Timestamp at) { return time.micros() - at.micros() >= window.count(); });
    const int limit = maximum.value_or(alert ? alertLimit : postLimit);
    // Refused attempts are not recorded, so they do not push back the moment at which the next
    // claim is granted. With a maximum of 8, the ninth claim within the window is refused.
    const bool granted = int(claims.size()) < limit;
    if (granted) {
        claims.push_back(time);
    }
    // The claimed key goes in as the newest, after the oldest others made room for it.
    while (table.size() >= maxRateKeys) {
        table.erase(table.begin());
    }
    table.insert_or_assign(entryKey, std::move(claims));
    return granted;
}

// ---- local delivery ----------------------------------------------------------------------------

const MeshIdentity *MeshRouter::_recipientIdentity(const QString &id) const
{
    if (id == identity_->id()) {
        return identity_;
    }
    return deps_.ownRecipient ? deps_.ownRecipient(id) : nullptr;
}

QCoro::Task<std::optional<QByteArray>> MeshRouter::_openSealed(Json body, const MeshIdentity *recipient,
                                                                QString packetId, QString senderId)
{
    co_return _openSealedNow(body, recipient, packetId, senderId);
}

// Gives nothing when the data is not valid base64 or is too short, but raises an error when the
// authentication fails. The sealed bytes start with the nonce; the rest is ciphertext with its
// tag, so exactly 28 bytes open to an empty plaintext.
std::optional<QByteArray> MeshRouter::_openSealedNow(const Json &body, const MeshIdentity *recipient,
                                                     const QString &packetId, const QString &senderId)
{
    const std::string *dataText = json::rawTextField(body, "data");
    const std::optional<QByteArray> data = base64DecodeUtf8(dataText ? *dataText : std::string());
    if (!data || data->size() < minSealedData) {
        return std::nullopt;
    }
    const std::string *keyText = json::rawTextField(body, "key");
    const QByteArray otherKey = base64DecodeUtf8(keyText ? *keyText : std::string()).value_or(QByteArray());
    const crypto::SecretBytes secret = _recipientSecretNow(&recipient->recipientKeyPair(), otherKey, packetId);
    const QByteArrayView sealed(*data);
    std::optional<QByteArray> plaintext =
        crypto::chachaPolyOpen(secret.view(), sealed.first(crypto::kChaChaNonceLength),
                               sealed.sliced(crypto::kChaChaNonceLength),
                               dataAssociated(packetId, senderId, recipient->id()));
    if (!plaintext) {
        raise<FormatError>("Invalid mesh data authentication");
    }
    return plaintext;
}

// Ties the peer to this router, the recipient and the deadline. The binding is shared, so copies
// of the peer see the same revoked and expired marks.
void MeshRouter::_bindReceived(MeshPeer &peer, const MeshIdentity &recipient, PeerProfile sender,
                               const QString &senderId, Timestamp deadline, std::int64_t lifetimeMs)
{
    auto binding = std::make_shared<MeshReceivedRecipient>();
    binding->router = this;
    binding->recipientId = recipient.id();
    binding->senderId = senderId;
    binding->deadline = deadline;
    binding->lastSample = now();
    peer.profile = std::move(sender);
    // Reckons back to when the lifetime began: with a lifetime of 60,000 ms and 45,000 ms left on
    // arrival, the deadline is 45 s ahead and seen lies 15 s before arrival.
    peer.seen = deadline.plusMicros(-lifetimeMs * 1000);
    peer.receivedRecipient = std::move(binding);
}

// Not a coroutine: the copy is opened at once, and only the hand-over and the receipt wait, in a
// frame of their own.
QCoro::Task<> MeshRouter::_deliverData(QString linkId, Json body, PeerProfile sender, QString senderId,
                                       QString packetId, std::optional<MeshLinkGeneration> generation,
                                       std::optional<Timestamp> directHeard, std::int64_t lifetimeMs)
{
    RouterState &s = state_;
    const QString to = json::textField(body, "to").value_or(QString());
    const MeshIdentity *recipient = _recipientIdentity(to);
    if (!recipient) {
        return nothing();
    }
    const bool directOnly = directHeard.has_value();
    QString key = deliveredKey(senderId, packetId);
    // A repeat is not handed over again but is answered with another receipt, in case the first
    // was lost on its way. Direct-only data gets no receipt in either case.
    if (s._delivered.contains(key)) {
        return directOnly ? nothing() : _sendReceipt(recipient, packetId, senderId);
    }
    std::optional<QByteArray> plaintext = _openSealedNow(body, recipient, packetId, senderId);
    if (!plaintext) {
        return nothing();
    }
    // _admitted stored this entry before calling here and nothing suspends in between, so the
    // lookup succeeds.
    const Timestamp deadline = s._deadlines.at(packetId);
    MeshPeer peer;
    if (directOnly) {
        QPointer<MeshRouter> self(this);
        const Timestamp heard = *directHeard;
        // The check travels with the peer and may outlive the router, so it holds a guarded
        // pointer and copies of its values. It demands the same link generation, a sender heard
        // recently enough, an unexpired packet and a link that is still direct.
        MeshCurrent current = latchedCurrent([self, senderId, linkId, generation, heard, deadline]() {
            if (!self || self->state_._disposed) {
                return false;
            }
            const auto registered = self->state_._linkGenerations.find(linkId);
            const Timestamp time = self->now();
            return registered != self->state_._linkGenerations.end() && generation &&
                   registered->second == *generation &&
                   time.micros() < heard.micros() + directIngressLifetime.count() && deadline > time &&
                   self->hasDirectLink(senderId, linkId);
        });
        // Asked once before the hand-over, so data whose direct link is already out of date is not
        // delivered.
        if (!current()) {
            return nothing();
        }
        const auto medium = s._media.find(linkId);
        peer.directLinkId = linkId;
        peer.directIngress = std::make_shared<MeshRouterDirectIngress>(
            this, senderId, linkId, medium == s._media.end() ? MeshLinkMedium::unspecified : medium->second,
            std::move(current));
    }
    _bindReceived(peer, *recipient, std::move(sender), senderId, deadline, lifetimeMs);
    // Without a data callback the finished task stands in, and the steps after the hand-over run
    // all the same.
    QCoro::Task<> handed = deps_.onData ? deps_.onData(std::move(peer), std::move(*plaintext)) : nothing();
    return _afterDataHandOver(std::move(handed), recipient, std::move(key), std::move(packetId), std::move(senderId),
                              directOnly);
}

QCoro::Task<> MeshRouter::_afterDataHandOver(QCoro::Task<> handed, const MeshIdentity *recipient, QString key,
                                             QString packetId, QString senderId, bool directOnly)
{
    QPointer<MeshRouter> self(this);
    co_await std::move(handed);
    if (!self) {
        co_return;
    }
    // Marked only after the hand-over has completed. If the callback throws, the key stays
    // unmarked and no receipt goes out, so a later copy is delivered again.
    state_._delivered.add(key, packetId);
    if (!directOnly) {
        co_await _sendReceipt(recipient, packetId, senderId);
    }
}

// ---- delivery tokens ---------------------------------------------------------------------------

bool MeshRouter::ownsDirectIngress(const MeshDirectIngress &ingress) const
{
    // Any other implementation of the interface gives null here and is refused, as is a token
    // issued by another router.
    const auto *own = dynamic_cast<const MeshRouterDirectIngress *>(&ingress);
    return own && own->router == this && own->current();
}

std::function<bool(const std::shared_ptr<const MeshDirectIngress> &ingress)> MeshRouter::directIngressOwnership() const
{
    // The returned function can be kept longer than the router and answers false once the router
    // is gone.
    QPointer<const MeshRouter> self(this);
    return [self](const std::shared_ptr<const MeshDirectIngress> &ingress) {
        return self && ingress && self->ownsDirectIngress(*ingress);
    };
}

bool MeshRouter::_ownsReceivedProofAt(const MeshReceivedRecipient &binding, Timestamp time) const
{
    // The recipient is looked up anew each time, so the proof ends when that identity is no longer
    // one of this node's, even before the deadline.
    return !state_._disposed && binding.deadline > time && _recipientIdentity(binding.recipientId) != nullptr;
}

// Gives the time left on received data, or nothing once the binding has ended. The marks it sets
// are permanent: after one refusal, later calls for the same binding are refused too.
std::optional<Micros> MeshRouter::_remainingReceived(const MeshPeer &peer)
{
    const std::shared_ptr<MeshReceivedRecipient> &binding = peer.receivedRecipient;
    // The sender id is derived again from the profile's keys, so a peer whose profile was
    // exchanged after delivery no longer matches its binding.
    if (!binding || binding->router != this || binding->revoked || !peer.profile.identity ||
        MeshIdentity::publicId(*peer.profile.identity) != binding->senderId) {
        return std::nullopt;
    }
    if (binding->expired) {
        return std::nullopt;
    }
    const Timestamp time = now();
    // A clock that went backwards would make the remaining time grow, so the binding is ended for
    // good instead.
    if (time < binding->lastSample) {
        binding->expired = true;
        return std::nullopt;
    }
    bool owned = false;
    // An exception from the lookup counts as not owned.
    try {
        owned = _ownsReceivedProofAt(*binding, time);
    } catch (...) {
        owned = false;
    }
    if (!owned) {
        binding->revoked = true;
        return std::nullopt;
    }
    binding->lastSample = time;
    const Micros left(binding->deadline.micros() - time.micros());
    if (left <= Micros(0)) {
        binding->expired = true;
        return std::nullopt;
    }
    return left;
}

std::shared_ptr<MeshReceivedLifetime> MeshRouter::receivedLifetime(const MeshPeer &peer)
{
    // No lifetime object is made for data that has already ended, so callers must expect null.
    if (!_remainingReceived(peer)) {
        return nullptr;
    }
    return std::make_shared<MeshRouterReceivedLifetime>(this, peer);
}

// Shares the marks with _remainingReceived: losing ownership here also ends the remaining time
// reported there. The method is const, yet it can set the revoked mark through the shared binding.
bool MeshRouter::ownsReceivedRecipient(const MeshPeer &peer) const
{
    const std::shared_ptr<MeshReceivedRecipient> &binding = peer.receivedRecipient;
    try {
        if (!binding || binding->router != this || binding->revoked || !peer.profile.identity ||
            MeshIdentity::publicId(*peer.profile.identity) != binding->senderId) {
            return false;
        }
        if (!_ownsReceivedProofAt(*binding, now())) {
            binding->revoked = true;
            return false;
        }
        return true;
    } catch (...) {
        // A check that could not be completed revokes the binding, so it does not come back to
        // life on the next call.
        if (binding) {
            binding->revoked = true;
        }
        return false;
    }
}

bool MeshRouter::receivedForCurrentIdentity(const MeshPeer &peer) const
{
    if (!ownsReceivedRecipient(peer) || peer.receivedRecipient->notCurrentIdentity) {
        return false;
    }
    // Ownership also covers the further recipients from _recipientIdentity; this asks for the main
    // identity alone. A mismatch is remembered, so switching back to the earlier identity does not
    // make the answer true again.
    if (peer.receivedRecipient->recipientId != identity_->id()) {
        peer.receivedRecipient->notCurrentIdentity = true;
        return false;
    }
    return true;
}

MeshRouterReceivedLifetime::MeshRouterReceivedLifetime(MeshRouter *router, MeshPeer peer)
    : router_(router), peer_(std::move(peer))
{
}

// Ends at the first failed sample, whether the router is gone or the binding has run out, and
// returns nothing from then on without asking the router again.
std::optional<std::pair<Timestamp, Micros>> MeshRouterReceivedLifetime::sample()
{
    if (ended_) {
        return std::nullopt;
    }
    if (!router_) {
        ended_ = true;
        return std::nullopt;
    }
    const std::optional<Micros> left = router_->_remainingReceived(peer_);
    if (!left) {
        ended_ = true;
        return std::nullopt;
    }
    return std::pair<Timestamp, Micros>(router_->now(), *left);
}

} // namespace wendl
