// Posting, post and receipt reception, read marking, arrival retries, replay windows, the author
// rate, SOS finalisation and the repairs that follow a manifest change.

#include "groups/private_group_engine.h"

#include "core/errors.h"
#include "core/labels.h"
#include "features/social/social_profile_control.h"
#include "groups/group_errors.h"
#include "sealing/sealed_payload.h"

#include <QRegularExpression>

#include <algorithm>

namespace wendl {

namespace {

// Counted in UTF-8 bytes, not characters, both when posting and when receiving: 1024 two-byte
// letters just fit, 1025 do not.
constexpr qsizetype kMaxTextBytes = 2048;
// Counts distinct messages of one author within rateWindowMs, over all groups together, because
// _claimAuthorRate keys its times by author alone.
constexpr int kAuthorRateLimit = 30;
constexpr int kMaxAuthorClaims = 2048;
// ReplayMask stores these bits in 64-bit words and writes them as 4-bit digits, so the value must
// stay a multiple of 64. The window covers the highest sequence seen and the 1023 below it.
constexpr int kWindowBits = 1024;
constexpr qsizetype kMaxReceiptField = 256;

// An absent value fails just like a malformed one, so where a token is optional the caller has to
// test for presence first. The alphabet has no colon, which keeps a token from adding separators
// to the ids built from it.
bool isToken(const std::optional<QString> &value)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{24}$"));
    return value && pattern.match(*value).hasMatch();
}

QString textOr(const Json &map, const char *key)
{
    return json::textField(map, key).value_or(QString());
}

// One id for each pair of message and recipient: group G, message A:t1 and target B give G:A:t1:B.
// Receivers rebuild it to check posts and receipts instead of splitting it, so a change of format
// here must reach every peer.
QString parcelId(const QString &groupId, const QString &messageId, const QString &target)
{
    return groupId + u':' + messageId + u':' + target;
}

// sealedPost and receiveFrame must arrive at the same string, each from its own record's epoch.
// That is why _refreshParcels seals waiting parcels again instead of sending the queued ones on.
QString sealContext(const QString &groupId, std::int64_t epoch, const QString &packetId)
{
    return groupId + u':' + QString::number(epoch) + u':' + packetId;
}

// The content sealed for one member, from a stored message.
Json sealedContent(const Json &message)
{
    Json content = Json::object();
    content["message"] = message.at("id");
    content["text"] = message.at("text");
    if (const Json *express = json::field(message, "express"); express && json::integer(*express)) {
        content["express"] = *express;
    }
    content["contentType"] = json::fromString(json::textField(message, "contentType").value_or(QStringLiteral("text")));
    // Copied only when present and without any check, as the receiver parses them itself. Local
    // bookkeeping such as status, read and expires is left out of the sealed content.
    for (const char *key : {"attachment", "safety", "sos", "sosUpdate", "arrival", "location"}) {
        if (const Json *value = json::field(message, key)) {
            content[key] = *value;
        }
    }
    return content;
}

// Turns a missing field into JSON null, so that two messages which both lack a field compare as
// equal in the repeat check of post.
Json textJson(const Json *value)
{
    return value ? *value : Json();
}

// 1024 bits as 256 lowercase hexadecimal digits, most significant first, without leading zeros.
struct ReplayMask {
    // Bit 0 of words[0] stands for the highest sequence seen and bit n for the sequence n below
    // it.
    std::array<std::uint64_t, kWindowBits / 64> words{};

    static ReplayMask read(const QString &hex)
    {
        ReplayMask mask;
        const qsizetype length = hex.size();
        // Reads from the last digit backwards, because leading zeros were cut off when writing.
        // Digit i fills four bits of word i / 16: for "1f", f sets bits 0 to 3 and 1 sets bit 4.
        // An empty string gives an empty mask, and digits past the 256th are ignored.
        for (qsizetype i = 0; i < length && i < kWindowBits / 4; ++i) {
            const int digit = QChar(hex.at(length - 1 - i)).digitValue();
            const int value = digit >= 0 ? digit : (hex.at(length - 1 - i).toLower().unicode() - u'a' + 10);
            // A character that is no hexadecimal digit leaves its four bits clear instead of
            // failing the whole mask.
            if (value >= 0 && value < 16) {
                mask.words[std::size_t(i / 16)] |= std::uint64_t(value) << ((i % 16) * 4);
            }
        }
        return mask;
    }
    bool test(int bit) const { return (words[std::size_t(bit / 64)] >> (bit % 64)) & 1u; }
    void set(int bit) { words[std::size_t(bit / 64)] |= std::uint64_t(1) << (bit % 64); }
    // Moves each bit towards older sequences, dropping those that pass the end; by must not be
    // negative. It works in place from the highest word down, since each word is built from lower
    // ones that must still hold their old value. With by = 70, word 2 becomes words[1] << 6 joined
    // with words[0] >> 58.
    void shift(int by)
    {
        const int wordShift = by / 64;
        const int bitShift = by % 64;
        for (int i = int(words.size()) - 1; i >= 0; --i) {
            std::uint64_t value = 0;
            if (i - wordShift >= 0) {
                value = words[std::size_t(i - wordShift)] << bitShift;
                // With bitShift 0 the carry would shift a 64-bit value by 64, which is undefined
                // in C++, so whole-word moves skip it.
                if (bitShift && i - wordShift - 1 >= 0) {
                    value |= words[std::size_t(i - wordShift - 1)] >> (64 - bitShift);
                }
            }
            words[std::size_t(i)] = value;
        }
    }
    QString hex() const
    {
        QString text;
        for (int i = int(words.size()) - 1; i >= 0; --i) {
            text += QStringLiteral("%1").arg(words[std::size_t(i)], 16, 16, QChar(u'0'));
        }
        // Keeps at least one digit, so an empty mask is written as "0", which read turns back into
        // an empty mask.
        while (text.size() > 1 && text.front() == u'0') {
            text.remove(0, 1);
        }
        return text;
    }
};

} // namespace

QString PrivateGroupEngine::localPublicId() const
{
    return inputs_.identity->id();
}

// Looks the message up through an index kept per group id and created empty on first use. The
// result is null when the group does not hold the message, so callers test it before use.
GroupMessage PrivateGroupEngine::findMessage(const PrivateGroup &group, const QString &messageId) const
{
    const QString groupId = group.id();
    auto index = messageIndexes_.find(groupId);
    if (index == messageIndexes_.end()) {
        // Indexes can be rebuilt from the message list, so a full cache is simply emptied. This
        // keeps ids of groups that no longer exist from piling up.
        if (messageIndexes_.size() >= maxLiveGroups + maxFinishedGroups) {
            messageIndexes_.clear();
        }
        index = messageIndexes_.insert(groupId, GroupMessageIndex());
    }
    return index->find(group.messages, messageId);
}

// Builds the signed packet for one recipient and changes neither the group nor the message. The
// parcel id serves both as packet id and as part of the seal context, so it has to be known before
// sealing. post, retryArrival and _refreshParcels all send through here.
Json PrivateGroupEngine::sealedPost(const PrivateGroup &group, const Json &message, const PeerProfile &recipient,
                                    std::int64_t sequence, std::int64_t remainingMs) const
{
    const QString groupId = group.id();
    const QString messageId = textOr(message, "id");
    const QString parcel = parcelId(groupId, messageId, recipient.id);
    const QByteArray content = json::write(sealedContent(message));
    const Json sealed = SealedPayload::sealNow(recipient.identity.value_or(Json()), content,
                                               sealContext(groupId, group.epoch(), parcel).toUtf8(),
                                               labels::groupSealed, SealedPayload::groupLimit);
    Json body = Json::object();
    body["id"] = json::fromString(parcel);
    body["kind"] = "post";
    body["group"] = json::fromString(groupId);
    body["epoch"] = group.epoch();
    body["author"] = json::fromString(inputs_.localProfile().id);
    body["target"] = json::fromString(recipient.id);
    // Every recipient of a post gets the same number, as replay windows are kept per author and
    // not per parcel.
    body["sequence"] = sequence;
    body["message"] = json::fromString(messageId);
    body["sealed"] = sealed;
    // _signed takes the lifetime in a unit a thousand times finer than milliseconds, hence the
    // factor.
    return _signed(std::move(body), remainingMs * 1000);
}

void PrivateGroupEngine::dropOldestMessages(PrivateGroup &group)
{
    while (group.messages.size() > std::size_t(PrivateGroup::maxMessages)) {
        group.messages.erase(group.messages.begin());
    }
}

// Checks the request and builds the message first, then does all that depends on the group inside
// _change, where membership, epoch and queue are read together with the edit. The arguments are
// taken by value so that they live in the coroutine frame while the lambda refers to them. Returns
// the message id, also for a repeated request.
QCoro::Task<QString> PrivateGroupEngine::post(QString groupId, QString text, GroupPostRequest request)
{
    const std::int64_t now = nowMs();
    const GroupPostRequest &r = request;
    // Safety and arrival tokens are left out on purpose of this test: an action time is refused
    // with them.
    const bool anyToken = r.actionToken || r.sosToken || r.sosUpdateToken;
    if (r.attachment && (r.express || r.meetingPoint || r.safetyStatus || r.sos || r.sosUpdate || r.location ||
                         r.arrival)) {
        raise<ArgumentError>("Attachment requires an ordinary group post");
    }
    // The time may not lie in the future and must be younger than lifetimeMs, which keeps the
    // remaining lifetime computed below at one millisecond or more.
    if (r.actionTime && (!anyToken || r.actionTime->millis() > now || now - r.actionTime->millis() >= lifetimeMs)) {
        raise<ArgumentError>("Expired action time");
    }
    if (r.actionToken && (!isToken(r.actionToken) || r.safetyToken || r.arrivalToken || r.sosToken ||
                          r.sosUpdateToken || r.sosUpdate || r.meetingPoint || r.safetyStatus || r.sos ||
                          r.arrival || r.location)) {
        raise<ArgumentError>("Invalid ordinary action token");
    }
    // An SOS may carry a location but no other special content, and its token is refused without
    // the SOS itself.
    if ((r.sos && (r.meetingPoint || r.safetyStatus || r.arrival)) || (r.sosToken && (!r.sos || !isToken(r.sosToken)))) {
        raise<ArgumentError>("Invalid SOS");
    }
    if ((r.sosUpdate && (r.sos || r.meetingPoint || r.safetyStatus || r.location || r.arrival || r.express ||
                         r.sosToken || r.safetyToken || r.arrivalToken)) ||
        (r.sosUpdateToken && (!r.sosUpdate || !isToken(r.sosUpdateToken)))) {
        raise<ArgumentError>("Invalid SOS update");
    }
    if ((r.safetyStatus && (r.meetingPoint || r.location)) ||
        (r.safetyToken && (!r.safetyStatus || !isToken(r.safetyToken)))) {
        raise<ArgumentError>("Invalid safety status");
    }
    if ((r.arrival && (r.meetingPoint || r.location || r.safetyStatus)) ||
        (r.arrivalToken && (!r.arrival || !isToken(r.arrivalToken)))) {
        raise<ArgumentError>("Invalid arrival check-in");
    }
    if (r.location && !r.meetingPoint && !r.sos) {
        raise<ArgumentError>("Location requires an explicit meeting point or SOS");
    }
    const QString trimmed = text.trimmed();
    // The limit applies to the text as given, although the trimmed text is stored: 2040 bytes
    // followed by ten spaces are refused.
    if (trimmed.isEmpty() || text.toUtf8().size() > kMaxTextBytes) {
        raise<ArgumentError>("Invalid group text");
    }
    // Time already spent since the action is taken off, so a post sent ten minutes late lives ten
    // minutes less.
    const std::int64_t lifetime = r.actionTime ? lifetimeMs - (now - r.actionTime->millis()) : lifetimeMs;

    // The message as it is stored, before its recipients are known.
    const bool plain = !r.sos && !r.sosUpdate && !r.safetyStatus && !r.arrival && !r.meetingPoint;
    // The checks above let at most one of these tokens through, so the order of this chain decides
    // nothing.
    const std::optional<QString> requestToken =
        r.actionToken ? r.actionToken
                      : (r.safetyToken ? r.safetyToken
                                       : (r.arrivalToken ? r.arrivalToken : (r.sosToken ? r.sosToken : r.sosUpdateToken)));
    // A caller that repeats its token gets the same id again, which is what lets a retry be
    // recognised below. The public id in front is required by receivers, who refuse a message id
    // that does not begin with its author's.
    const QString messageId = localPublicId() + u':' + requestToken.value_or(SocialProfileControl::newToken());
    const PeerProfile local = inputs_.localProfile();
    Json message = Json::object();
    message["id"] = json::fromString(messageId);
    message["author"] = json::fromString(local.id);
    message["authorName"] = json::fromString(local.name);
    message["groupName"] = "";
    message["text"] = json::fromString(trimmed);
    // An express value beside a meeting point, SOS, safety status or arrival is dropped here
    // without an error; receiveFrame applies the same rule to incoming posts.
    if (r.express && plain) {
        message["express"] = *r.express;
    }
    message["contentType"] = r.meetingPoint ? "meeting" : "text";
    if (r.attachment) {
        message["attachment"] = r.attachment->toJson();
    }
    if (r.safetyStatus) {
        message["safety"] = true;
    }
    if (r.sos) {
        message["sos"] = true;
    }
    if (r.sosUpdate) {
        message["sosUpdate"] = r.sosUpdate->toJson();
    }
    if (r.arrival) {
        message["arrival"] = r.arrival->toJson();
    }
    if (r.location) {
        message["location"] = r.location->toJson();
    }

    QString result;
    bool repeated = false;
    co_await _change(
        [&]() -> QCoro::Task<> {
            // Runs before the record is fetched, so that no pointer into the groups is held across
            // the purge.
            _purge();
            PrivateGroup *record = _editGroup(groupId);
            const bool joined = record && record->joined.contains(local.id) && record->member(local.id);
            if (!record || !inputs_.groupPermitted(*record) || !record->accepted || !joined) {
                raise<StateError>("Group not accepted");
            }
            if (requestToken) {
                // A repeated request with equal content succeeds without a new sequence or new
                // parcels; with different content it fails. This comes before the commit guard and
                // the epoch check, so a retry of a post already made still gets its id after the
                // membership has changed.
                if (const GroupMessage held = findMessage(*record, messageId)) {
                    auto same = [&](const char *key) {
                        return json::writeString(textJson(json::field(*held, key))) ==
                               json::writeString(textJson(json::field(message, key)));
                    };
                    const bool equal = textOr(*held, "author") == local.id &&
                                       json::isTrue(*held, "safety") == json::isTrue(message, "safety") &&
                                       json::isTrue(*held, "sos") == json::isTrue(message, "sos") && same("sosUpdate") &&
                                       same("location") && same("arrival") && same("attachment") && same("express") &&
                                       textOr(*held, "text") == trimmed;
                    if (!equal) {
                        raise<StateError>("Request already has different content");
                    }
                    result = messageId;
                    repeated = true;
                    co_return;
                }
            }
            if (r.commitGuard && !r.commitGuard()) {
                throw GroupAdmissionCancelled();
            }
            // The caller chose its recipients under a certain epoch; if the group has moved on,
            // the post fails rather than reach a different set of members.
            if (r.expectedEpoch && *r.expectedEpoch != record->epoch()) {
                raise<StateError>("Meeting recipients changed");
            }
            // Only the author's own SOS can be updated, and only while it has no final status or
            // merely "info".
            if (r.sosUpdate) {
                const GroupMessage sos = findMessage(*record, r.sosUpdate->ref);
                const QString final = sos ? textOr(*sos, "sosFinalStatus") : QString();
                if (!sos || !json::isTrue(*sos, "sos") || textOr(*sos, "author") != local.id ||
                    !(final.isEmpty() || final == u"info")) {
                    raise<StateError>("Original group SOS unavailable");
                }
            }
            // nextSequence holds the last number used, so it is raised before use. Starting from 0
            // the first post gets 1, the lowest number _recordSequence accepts.
            const std::int64_t sequence = ++record->nextSequence;
            QList<PeerProfile> recipients;
            for (const PeerProfile &member : record->members()) {
                if (member.id != local.id && record->joined.contains(member.id) && !inputs_.blocked(member.id)) {
                    recipients.append(member);
                }
            }
            if (recipients.isEmpty()) {
                raise<StateError>("No joined members");
            }
            // Room is checked for all recipients at once, before the first parcel is queued: five
            // recipients with four free places fail as a whole instead of reaching four of them.
            if (queue_.size() + std::size_t(recipients.size()) > std::size_t(maxQueue)) {
                raise<StateError>("Group queue full");
            }
            message["groupName"] = json::fromString(record->name());
            Json payload = Json::object();
            payload["payload"] = message;
            const TransmissionPriority priority = applicationTransmissionPriority(payload);
            Json status = Json::object();
            for (const PeerProfile &recipient : recipients) {
                _enqueue(sealedPost(*record, message, recipient, sequence, lifetime), groupId, priority);
                status[recipient.id.toStdString()] = "pending";
            }
            message["time"] = r.actionTime ? r.actionTime->millis() : now;
            // With an action time this equals the action time plus lifetimeMs, since the post's
            // age was already taken off lifetime.
            message["expires"] = now + lifetime;
            message["sequence"] = sequence;
            message["status"] = status;
            // Starts as a copy and then goes its own way: receipts move status, while
            // _retireAttachmentRecipients moves attachmentStatus.
            if (r.attachment) {
                message["attachmentStatus"] = status;
            }
            record->messages.push_back(std::make_shared<Json>(message));
            // Has to follow push_back, because _applySosUpdates searches group.messages, and to
            // precede the trimming, so that an entry about to be dropped can still take part.
            if (r.sos) {
                _applySosUpdates(*record, messageId);
            } else if (r.sosUpdate) {
                _applySosUpdates(*record, r.sosUpdate->ref);
            }
            dropOldestMessages(*record);
            result = messageId;
            co_return;
        },
        r.commitGuard);
    // A repeated request queued nothing, so there is nothing to set going.
    if (!repeated) {
        _kick();
    }
    co_return result;
}

// Copies the outcome of an SOS from the first stored update that ends it, refers to it and has the
// same author. It is called both when an SOS and when an update is added, so the two may come in
// either order. Once a final status other than "info" is set, later updates change nothing.
void PrivateGroupEngine::_applySosUpdates(PrivateGroup &group, const QString &sosId)
{
    const GroupMessage sos = findMessage(group, sosId);
    if (!sos || !json::isTrue(*sos, "sos")) {
        return;
    }
    const QString final = textOr(*sos, "sosFinalStatus");
    if (!final.isEmpty() && final != u"info") {
        return;
    }
    const QString author = textOr(*sos, "author");
    for (const GroupMessage &message : group.messages) {
        const Json *value = json::field(*message, "sosUpdate");
        const std::optional<AuthorUpdate> update = value ? AuthorUpdate::tryParse(*value) : std::nullopt;
        if (update && update->ends() && update->ref == sosId && textOr(*message, "author") == author) {
            // The loop must end after this edit, because _editMessage may replace an entry of the
            // list being walked.
            Json &edited = _editMessage(group, sos);
            edited["sosFinalStatus"] = json::fromString(name(update->status));
            edited["sosFinalAt"] = json::intField(*message, "time").value_or(0);
            return;
        }
    }
}

// Returns true when the number is new and marks it as seen. With maximum 10, sequence 13 shifts
// the mask by 3, so 10 now sits at bit 3 and 13 at bit 0. Sequence 11 then tests bit 2, is
// accepted once and refused the second time. An author without a window starts from maximum 0.
bool PrivateGroupEngine::_recordSequence(PrivateGroup &group, const QString &author, std::int64_t sequence)
{
    if (sequence < 1 || sequence > PrivateGroup::maxSequence) {
        raise<FormatError>("Invalid group sequence");
    }
    const std::string key = author.toStdString();
    const Json *window = json::field(group.replayWindows, key.c_str());
    std::int64_t maximum = window ? json::intField(*window, "maximum").value_or(0) : 0;
    ReplayMask mask = ReplayMask::read(window ? textOr(*window, "bits") : QString());
    const std::int64_t d = sequence - maximum;
    if (d <= 0) {
        // A number too old for the window is refused like a repeat, since it can no longer be told
        // from one. The range test has to come first, as it keeps test within the array.
        if (-d >= kWindowBits || mask.test(int(-d))) {
            return false;
        }
        mask.set(int(-d));
    } else {
        if (d < kWindowBits) {
            mask.shift(int(d));
        } else {
            // After a jump of 1024 or more no earlier number is left in the window: going from 5
            // to 1029 would put 5 at bit 1024, one past the end.
            mask = ReplayMask();
        }
        mask.set(0);
        maximum = sequence;
    }
    Json stored = Json::object();
    stored["maximum"] = maximum;
    stored["bits"] = json::fromString(mask.hex());
    group.replayWindows[key] = std::move(stored);
    return true;
}

// Charges an author once for each message, however many of its parcels come by: a post relayed to
// twenty members costs one claim, not twenty. Raises when the author has used up the limit.
void PrivateGroupEngine::_claimAuthorRate(const QString &author, const QString &groupId, const QString &messageId)
{
    const std::int64_t now = nowMs();
    while (!authorClaims_.empty() && now - authorClaims_.begin()->second >= rateWindowMs) {
        authorClaims_.erase(authorClaims_.begin());
    }
    const QString claim = groupId + u':' + author + u':' + messageId;
    if (authorClaims_.contains(claim)) {
        return;
    }
    std::vector<std::int64_t> &times = receiveRates_[QStringLiteral("author:") + author];
    std::erase_if(times, [now](std::int64_t time) { return now - time >= rateWindowMs; });
    // Tested before the new time is added, so thirty messages pass within the window and the
    // thirty-first raises.
    if (times.size() >= std::size_t(kAuthorRateLimit)) {
        raise<StateError>("Group author rate exceeded");
    }
    times.push_back(now);
    authorClaims_.insert({claim, now});
    // Bounds the memory used. A message whose claim is dropped here is charged again if another of
    // its parcels arrives.
    while (authorClaims_.size() > std::size_t(kMaxAuthorClaims)) {
        authorClaims_.erase(authorClaims_.begin());
    }
}

// Signs a receipt under a fresh packet id, keeps it under the parcel it answers and queues it
// towards the post's author. The parcel must be the one addressed to the local user, because
// receiveReceipt accepts a receipt only if its author is the parcel's target.
void PrivateGroupEngine::_receipt(PrivateGroup &group, const QString &parcel, const QString &messageId,
                                  const QString &postAuthor, const QString &status)
{
    Json body = Json::object();
    body["id"] = json::fromString(SocialProfileControl::newToken());
    body["kind"] = "receipt";
    body["group"] = json::fromString(group.id());
    body["epoch"] = group.epoch();
    body["author"] = json::fromString(inputs_.localProfile().id);
    body["target"] = json::fromString(postAuthor);
    body["parcel"] = json::fromString(parcel);
    body["message"] = json::fromString(messageId);
    body["status"] = json::fromString(status);
    const Json packet = _signed(std::move(body));
    keepReceipt(parcel, packet);
    enqueueOwnReceipt(packet, group.id());
}

// Returns the message only when it was newly stored; receipts, parcels for others and repeats give
// null. The body's author must already be known as a member of record, as its entry is used
// without a further test.
GroupMessage PrivateGroupEngine::receiveFrame(const PeerProfile &sender, const Json &packet, const Json &body,
                                              PrivateGroup &record, bool tunnelled)
{
    const QString kind = textOr(body, "kind");
    if (kind == u"receipt") {
        receiveReceipt(packet, body, record, sender.id);
        return nullptr;
    }
    if (kind != u"post") {
        raise<FormatError>("Unknown group frame");
    }
    const QString groupId = record.id();
    const QString author = textOr(body, "author");
    const QString target = textOr(body, "target");
    const QString messageId = textOr(body, "message");
    const QString packetId = textOr(body, "id");
    const std::optional<PeerProfile> authorEntry = record.member(author);
    // The prefix is derived from the member's identity, so members can post only under message ids
    // that begin with their own public id.
    const QString authorPrefix = MeshIdentity::publicId(authorEntry->identity.value_or(Json())) + u':';
    if (!messageId.startsWith(authorPrefix) || packetId != parcelId(groupId, messageId, target)) {
        raise<FormatError>("Unbound group message");
    }
    // Claimed before the split between own and relayed parcels, so traffic merely passing through
    // counts towards the author's limit too.
    _claimAuthorRate(author, groupId, messageId);
    if (!record.joined.contains(author) || !record.member(target)) {
        raise<FormatError>("Member has not joined");
    }
    const QString localId = inputs_.localProfile().id;
    // Parcels for others are passed on without touching the replay window. If B relays C's parcel
    // of a post with sequence 7 and recorded that 7, B's own parcel of the same post would look
    // like a repeat.
    if (target != localId) {
        // A parcel whose receipt passed here already has reached its target.
        if (!receipts_.contains(packetId)) {
            enqueueRelayed(packet, groupId, sender.id);
        }
        return nullptr;
    }
    const std::optional<std::int64_t> sequence = json::intField(body, "sequence");
    // A missing sequence becomes 0, which _recordSequence refuses by raising, so the value is
    // present further down. For a repeat the receipt is sent again, as the author may have missed
    // the first; if the message is no longer held, nothing is answered.
    if (!_recordSequence(record, author, sequence.value_or(0))) {
        if (const GroupMessage held = findMessage(record, messageId)) {
            _receipt(record, packetId, messageId, author,
                     json::isTrue(*held, "read") ? QStringLiteral("read") : QStringLiteral("delivered"));
        }
        return nullptr;
    }
    const Json *sealed = json::field(body, "sealed");
    const QByteArray opened =
        SealedPayload::openNow(*inputs_.identity, sealed ? *sealed : Json(),
                               sealContext(groupId, record.epoch(), packetId).toUtf8(), labels::groupSealed,
                               SealedPayload::groupLimit);
    const Json content = json::parse(opened, QStringLiteral("Invalid group content"));
    const std::optional<QString> contentMessage = json::textField(content, "message");
    const std::optional<QString> contentText = json::textField(content, "text");
    if (!content.is_object() || !contentMessage || !contentText) {
        raise<FormatError>("Invalid group content");
    }
    const QString type = json::textField(content, "contentType").value_or(QStringLiteral("text"));
    const Json *attachment = json::field(content, "attachment");
    if (tunnelled && attachment) {
        raise<FormatError>("Group attachment requires its own route");
    }
    // Version 1 attachments may only come with an ordinary text post, the same rule post applies.
    // Other versions pass by this block and are stored as received.
    if (attachment && attachment->is_object() && json::intField(*attachment, "version") == 1) {
        GroupAttachment::fromJson(*attachment);
        const Json *location = json::field(content, "location");
        if (type != u"text" || json::isTrue(content, "sos") || json::isTrue(content, "safety") ||
            json::field(content, "sosUpdate") || json::field(content, "arrival") || json::field(content, "express") ||
            (location && !location->is_null())) {
            raise<FormatError>("Conflicting group attachment");
        }
    }
    // SOS and safety marks count only on text posts; on a meeting they are ignored rather than
    // refused.
    const bool sos = json::isTrue(content, "sos") && type == u"text";
    const bool safety = json::isTrue(content, "safety") && type == u"text";
    const Json *locationValue = json::field(content, "location");
    std::optional<SharedLocation> location;
    // A location outside a meeting or SOS, or one that does not parse, is left out while the rest
    // of the message is still accepted.
    if (locationValue && (type == u"meeting" || sos)) {
        location = SharedLocation::tryParse(*locationValue);
    }
    std::optional<ArrivalCheckIn> arrival;
    if (const Json *value = json::field(content, "arrival"); value && type == u"text") {
        arrival = ArrivalCheckIn::tryParse(*value);
    }
    std::optional<AuthorUpdate> sosUpdate;
    // An update counts only when no SOS, arrival, safety mark or location comes with it. Otherwise
    // the post is kept as text without the update.
    if (const Json *value = json::field(content, "sosUpdate");
        value && type == u"text" && !sos && !arrival && !(locationValue && !locationValue->is_null()) && !safety) {
        sosUpdate = AuthorUpdate::tryParse(*value);
    }
    // Ties the sealed content to the readable header: a parcel labelled A:t1 whose content names
    // A:t2 is refused.
    const bool valid = packetId == parcelId(groupId, *contentMessage, localId) && *contentMessage == messageId &&
                       contentMessage->startsWith(authorPrefix) && !contentText->trimmed().isEmpty() &&
                       (type == u"text" || type == u"meeting") && contentText->toUtf8().size() <= kMaxTextBytes;
    if (!valid) {
        raise<FormatError>("Invalid group content");
    }
    GroupMessage stored;
    GroupMessage held = findMessage(record, messageId);
    // A message already held under this id keeps its first content even if the parcel came with a
    // new sequence. It is only acknowledged, and the result stays null.
    if (!held) {
        Json message = Json::object();
        message["id"] = json::fromString(messageId);
        message["author"] = json::fromString(author);
        message["authorName"] = json::fromString(authorEntry->name);
        message["groupName"] = json::fromString(record.name());
        message["text"] = json::fromString(*contentText);
        const Json *express = json::field(content, "express");
        if (express && json::integer(*express) && type == u"text" && !sos && !sosUpdate && !safety && !arrival) {
            message["express"] = *express;
        }
        message["contentType"] = json::fromString(type);
        if (attachment) {
            message["attachment"] = *attachment;
        }
        if (location) {
            message["location"] = location->toJson();
        }
        if (sos) {
            message["sos"] = true;
        }
        if (sosUpdate) {
            message["sosUpdate"] = sosUpdate->toJson();
        }
        if (safety) {
            message["safety"] = true;
        }
        if (arrival) {
            message["arrival"] = arrival->toJson();
        }
        const std::int64_t now = nowMs();
        // The time of arrival here, not the author's time; the author's clock enters only the
        // expiry below.
        message["time"] = now;
        // As a relayed packet: never beyond the lifetime its author gave it.
        std::int64_t expires = now + lifetimeMs;
        const std::optional<QString> createdText = json::textField(body, "createdAt");
        const std::optional<Timestamp> created = createdText ? Timestamp::parseIso(*createdText) : std::nullopt;
        if (created) {
            // A post created 40 minutes ago with a lifetime of 60 expires in 20 minutes plus the
            // clock allowance, unless lifetimeMs ends sooner. Without a readable creation time the
            // full lifetimeMs applies.
            expires = std::min(expires, created->millis() + json::intField(body, "lifetimeMs").value_or(lifetimeMs) +
                                            clockAllowanceMs);
        }
        message["expires"] = expires;
        message["sequence"] = *sequence;
        message["status"] = Json::object();
        message["read"] = false;
        held = std::make_shared<Json>(std::move(message));
        record.messages.push_back(held);
        // An update can arrive before the SOS it refers to, so a new SOS also looks for updates
        // already stored.
        if (sos) {
            _applySosUpdates(record, messageId);
        } else if (sosUpdate) {
            _applySosUpdates(record, sosUpdate->ref);
        }
        dropOldestMessages(record);
        // Still the last one unless an SOS update replaced it.
        stored = !record.messages.empty() && record.messages.back() == held ? held : findMessage(record, messageId);
    }
    _receipt(record, packetId, messageId, author,
             json::isTrue(*held, "read") ? QStringLiteral("read") : QStringLiteral("delivered"));
    return stored;
}

// Handles receipts for the local user's posts as well as those passing through. Both end the
// delivery of the parcel here; only the first kind changes a message's status.
void PrivateGroupEngine::receiveReceipt(const Json &packet, const Json &body, PrivateGroup &record,
                                        const QString &from)
{
    const QString groupId = record.id();
    const QString author = textOr(body, "author");
    const std::optional<QString> messageId = json::textField(body, "message");
    const std::optional<QString> parcel = json::textField(body, "parcel");
    const QString status = textOr(body, "status");
    // The parcel must be the one addressed to the receipt's own author, so a member can confirm
    // only its own delivery. The presence tests stand before each use of an optional value and
    // must stay there.
    const bool valid = record.joined.contains(author) && messageId && !messageId->isEmpty() &&
                       messageId->size() <= kMaxReceiptField && !messageId->contains(u'|') && parcel &&
                       parcel->size() <= kMaxReceiptField && !parcel->contains(u'|') &&
                       *parcel == parcelId(groupId, *messageId, author) && (status == u"delivered" || status == u"read");
    if (!valid) {
        raise<FormatError>("Invalid group receipt");
    }
    // The parcel has arrived, so a copy waiting here need not be sent, whoever wrote it. The kept
    // receipt then makes receiveFrame drop later copies instead of relaying them.
    queue_.erase(*parcel);
    keepReceipt(*parcel, packet);
    const QString localId = inputs_.localProfile().id;
    if (const GroupMessage message = findMessage(record, *messageId); message && textOr(*message, "author") == localId) {
        const Json *statuses = json::field(*message, "status");
        const std::string member = author.toStdString();
        const Json *current = statuses ? json::field(*statuses, member.c_str()) : nullptr;
        // "read" is final, so a "delivered" that arrives late cannot undo it. A member without an
        // entry was no recipient of this post and gets none now, while "failed" can still turn
        // into "delivered" or "read".
        if (current && *current != "read" && *current != json::fromString(status)) {
            _editMessage(record, message)["status"][member] = json::fromString(status);
        }
    }
    // A receipt for the local user has arrived; only others' go on.
    if (json::textField(body, "target") != localId) {
        enqueueRelayed(packet, groupId, from);
    }
}

// Without messageIds all messages from others are marked; an empty set marks none.
QCoro::Task<> PrivateGroupEngine::markRead(QString groupId, std::optional<QSet<QString>> messageIds)
{
    co_await _change([&]() -> QCoro::Task<> {
        PrivateGroup *record = _editGroup(groupId);
        if (!record || !inputs_.groupPermitted(*record)) {
            co_return;
        }
        const QString localId = inputs_.localProfile().id;
        // Walks a copy of the list, because _editMessage may replace entries in the original
        // during the loop.
        for (const GroupMessage &message : std::vector<GroupMessage>(record->messages)) {
            const QString id = textOr(*message, "id");
            const QString author = textOr(*message, "author");
            if (author == localId || json::isTrue(*message, "read") || (messageIds && !messageIds->contains(id))) {
                continue;
            }
            // In a group not yet accepted, or for a blocked author, the message is marked read
            // locally but the author is not told.
            if (record->accepted && !inputs_.blocked(author)) {
                _receipt(*record, parcelId(groupId, id, localId), id, author, QStringLiteral("read"));
            }
            _editMessage(*record, message)["read"] = true;
        }
        co_return;
    });
    _kick();
}

// Sends an arrival message again to those recipients whose status is "failed", under its original
// id and sequence. The caller passes the epoch it knows, and any change of the group since then
// makes the retry fail.
QCoro::Task<> PrivateGroupEngine::retryArrival(QString groupId, QString messageId, std::int64_t epoch)
{
    co_await _change([&]() -> QCoro::Task<> {
        _purge();
        const PeerProfile local = inputs_.localProfile();
        PrivateGroup *record = _editGroup(groupId);
        if (!record || !inputs_.groupPermitted(*record) || !record->accepted || record->declined ||
            record->epoch() != epoch || !record->joined.contains(local.id)) {
            raise<StateError>("Arrival recipients changed");
        }
        const GroupMessage message = findMessage(*record, messageId);
        const Json *arrival = message ? json::field(*message, "arrival") : nullptr;
        if (!message || textOr(*message, "author") != local.id || !arrival || !ArrivalCheckIn::tryParse(*arrival)) {
            raise<StateError>("Original arrival unavailable");
        }
        QList<PeerProfile> retried;
        if (const Json *statuses = json::field(*message, "status"); statuses && statuses->is_object()) {
            for (const auto &[member, status] : statuses->items()) {
                if (status != "failed") {
                    continue;
                }
                const QString id = QString::fromStdString(member);
                // One failed recipient who has left, has not joined or is blocked stops the whole
                // retry. Nothing has been queued at this point, so no part of it goes out.
                const std::optional<PeerProfile> profile = record->member(id);
                if (!profile || !record->joined.contains(id) || inputs_.blocked(id)) {
                    raise<StateError>("Arrival recipients changed");
                }
                retried.append(*profile);
            }
        }
        if (queue_.size() + std::size_t(retried.size()) > std::size_t(maxQueue)) {
            raise<StateError>("Group queue full");
        }
        // No failed recipient means nothing to do, which counts as success.
        if (retried.isEmpty()) {
            co_return;
        }
        Json content = Json::object();
        content["id"] = message->at("id");
        content["text"] = message->at("text");
        content["contentType"] = "text";
        content["arrival"] = *arrival;
        Json payload = Json::object();
        payload["payload"] = *message;
        const TransmissionPriority priority = applicationTransmissionPriority(payload);
        // A recipient who did get the first parcel finds this number in its window and answers
        // with its receipt again instead of storing the message twice.
        const std::int64_t sequence = json::intField(*message, "sequence").value_or(0);
        Json &edited = _editMessage(*record, message);
        for (const PeerProfile &member : retried) {
            _enqueue(sealedPost(*record, content, member, sequence, lifetimeMs), groupId, priority);
            edited["status"][member.id.toStdString()] = "pending";
        }
        // The new lifetime belongs to the message as a whole; without it _refreshParcels would go
        // by the old expiry and mark the retried recipients as failed.
        edited["expires"] = nowMs() + lifetimeMs;
        co_return;
    });
    _kick();
}

// Replaces the group's queued parcels by ones sealed for the current epoch and members. What to
// send is worked out from the "pending" entries of the local user's own messages, not from the old
// queue.
void PrivateGroupEngine::_refreshParcels(PrivateGroup &group)
{
    // Comes before the permission test, so attachment recipients are retired even in a group that
    // is no longer permitted.
    _retireAttachmentRecipients(group);
    if (!inputs_.groupPermitted(group)) {
        return;
    }
    const QString groupId = group.id();
    // Only invites stay. Receipts and parcels relayed for others go too, and the loop below
    // rebuilds just the local user's own posts.
    removeQueuedPackets(groupId, [](const Json &body) { return json::textField(body, "kind") != u"invite"; });
    const QString localId = inputs_.localProfile().id;
    const std::int64_t now = nowMs();
    for (const GroupMessage &message : std::vector<GroupMessage>(group.messages)) {
        const Json *statuses = json::field(*message, "status");
        if (textOr(*message, "author") != localId || !statuses || !statuses->is_object()) {
            continue;
        }
        const std::int64_t expires = json::intField(*message, "expires").value_or(0);
        // Changes are gathered in a copy, because statuses points into the stored message; it is
        // written back only if an entry changed.
        Json next = *statuses;
        bool changed = false;
        Json payload = Json::object();
        payload["payload"] = *message;
        const TransmissionPriority priority = applicationTransmissionPriority(payload);
        for (auto &[member, status] : next.items()) {
            if (status != "pending") {
                continue;
            }
            const std::optional<PeerProfile> profile = group.member(QString::fromStdString(member));
            // A member who is gone or a message that has run out ends as "failed". This also
            // leaves a positive remaining time for the call below, which gives a post with five
            // minutes left just those five minutes.
            if (!profile || expires <= now) {
                status = "failed";
                changed = true;
                continue;
            }
            _enqueue(sealedPost(group, *message, *profile, json::intField(*message, "sequence").value_or(0),
                                expires - now),
                     groupId, priority);
        }
        if (changed) {
            _editMessage(group, message)["status"] = std::move(next);
        }
    }
}

// Marks attachment deliveries as "failed" where the recipient has left, has not joined or is
// blocked, or for every pending recipient when all is set. The status of the message text is not
// touched.
void PrivateGroupEngine::_retireAttachmentRecipients(PrivateGroup &group, bool all)
{
    const QString localId = inputs_.localProfile().id;
    for (const GroupMessage &message : std::vector<GroupMessage>(group.messages)) {
        const Json *statuses = json::field(*message, "attachmentStatus");
        if (textOr(*message, "author") != localId || !statuses || !statuses->is_object()) {
            continue;
        }
        Json next = *statuses;
        bool changed = false;
        for (auto &[member, status] : next.items()) {
            const QString id = QString::fromStdString(member);
            // Only "pending" entries change, so an outcome already recorded stays as it is even
            // when the member leaves later.
            if (status == "pending" &&
                (all || !group.member(id) || !group.joined.contains(id) || inputs_.blocked(id))) {
                status = "failed";
                changed = true;
            }
        }
        if (changed) {
            _editMessage(group, message)["attachmentStatus"] = std::move(next);
        }
    }
}

} // namespace wendl
