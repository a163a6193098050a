/*
 * Builds, signs, parses and opens the parcels that carry group media, and encodes the
 * acknowledgement state. A parcel is the canonical CBOR array [body, signature]; the body is a map
 * of header fields and, for supported kinds, a sealed key and sealed data. seal encrypts, signs
 * and then runs its own result through parse, so outgoing and incoming parcels meet the same
 * rules. parse checks the form only: the signature is tested by authenticateNow, which open goes
 * through before it decrypts. The signing key that last verified a parcel is remembered under a
 * mutex to spare repeated checks.
 */
#include "groups/group_media_parcel.h"

#include "codec/canonical_cbor.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/labels.h"
#include "crypto/crypto.h"
#include "groups/group_attachment.h"
#include "identity/mesh_identity.h"
#include "sealing/sealed_payload.h"

#include <QCborArray>

namespace wendl {

namespace {

// Integer keys of the body map. They are part of the signed bytes and of saved records, so
// renumbering one would change how existing parcels read. The two sealed entries are added by
// seal, not by toMap.
enum Key : qint64 {
    kVersion = 0,
    kGroup = 1,
    kEpoch = 2,
    kSender = 3,
    kTarget = 4,
    kReference = 5,
    kKind = 6,
    kAcknowledged = 7,
    kSealedKey = 8,
    kSealedData = 9,
    kRoute = 10,
    kRouteRevision = 11,
};

constexpr qsizetype kIdBytes = 32;

[[noreturn]] void invalidContext()
{
    raise<FormatError>("Invalid group media context");
}

// Counts UTF-16 units, not bytes, unlike the limit on the reference. The '|' is refused because
// GroupMediaBudgets::probeKey joins these texts with it.
bool lengthWithin(const QString &text, qsizetype most)
{
    return !text.isEmpty() && text.size() <= most && !text.contains(u'|');
}

// A 32-byte CBOR byte string as lowercase hex; absent or null reads as nothing.
std::optional<QString> identifierAt(const QCborMap &map, qint64 key, const char *error)
{
    const QCborValue value = map.value(key);
    if (value.isUndefined() || value.isNull()) {
        return std::nullopt;
    }
    if (!value.isByteArray() || value.toByteArray().size() != kIdBytes) {
        raise<FormatError>(error);
    }
    return QString::fromLatin1(value.toByteArray().toHex());
}

// QByteArray::fromHex skips characters that are not hex digits instead of failing, so pass only
// text that isGroupFileHash has accepted.
QByteArray fromHex(const QString &hex)
{
    return QByteArray::fromHex(hex.toLatin1());
}

} // namespace

GroupMediaHeader::GroupMediaHeader(std::int64_t version, QString group, std::int64_t epoch, QString sender,
                                   QString target, QString reference, QString kind,
                                   std::optional<QString> acknowledged, std::optional<QString> route,
                                   std::int64_t routeRevision)
    : version_(version), group_(std::move(group)), epoch_(epoch), sender_(std::move(sender)),
      target_(std::move(target)), reference_(std::move(reference)), kind_(std::move(kind)),
      acknowledged_(std::move(acknowledged)), route_(std::move(route)), routeRevision_(routeRevision)
{
    // Any positive version passes, so that a header of a later version can still be read;
    // supported() tells the two cases apart.
    if (version_ <= 0 || epoch_ < 1 || epoch_ > maxInteger) {
        invalidContext();
    }
    if (!lengthWithin(group_, maxGroupLength) || group_.contains(u':') || !lengthWithin(sender_, maxMemberLength) ||
        !lengthWithin(target_, maxMemberLength) || sender_ == target_) {
        invalidContext();
    }
    if (reference_.isEmpty() || reference_.contains(u'|') || reference_.toUtf8().size() > maxReferenceBytes ||
        kind_.isEmpty()) {
        invalidContext();
    }
    // For supported headers an ack must name what it acknowledges and no other kind may. Others
    // are exempt, because fromMap doesn't read that field for them.
    if (supported() && acknowledged_.has_value() != (kind_ == u"ack")) {
        invalidContext();
    }
    if ((acknowledged_ && !isGroupFileHash(*acknowledged_)) || (route_ && !isGroupFileHash(*route_))) {
        invalidContext();
    }
    // A revision needs a route: toMap writes the revision only beside one, so a lone nonzero value
    // would be lost on the way.
    if (routeRevision_ < 0 || routeRevision_ > maxInteger || (!route_ && routeRevision_ != 0)) {
        invalidContext();
    }
}

bool GroupMediaHeader::knownKind(const QString &kind)
{
    return kind == u"block" || kind == u"query" || kind == u"inventory" || kind == u"complete" ||
           kind == u"stop" || kind == u"ack";
}

// A header with version 2 or an unknown kind is still valid, only not supported. parse then keeps
// it without key and data, and open answers with UpdateRequiredError.
bool GroupMediaHeader::supported() const
{
    return version_ == 1 && knownKind(kind_);
}

QCborMap GroupMediaHeader::toMap() const
{
    QCborMap map;
    map.insert(kVersion, qint64(version_));
    map.insert(kGroup, group_);
    map.insert(kEpoch, qint64(epoch_));
    map.insert(kSender, sender_);
    map.insert(kTarget, target_);
    map.insert(kReference, reference_);
    map.insert(kKind, kind_);
    if (acknowledged_) {
        map.insert(kAcknowledged, fromHex(*acknowledged_));
    }
    if (route_) {
        map.insert(kRoute, fromHex(*route_));
        map.insert(kRouteRevision, qint64(routeRevision_));
    }
    return map;
}

GroupMediaHeader GroupMediaHeader::fromMap(const QCborMap &map)
{
    auto invalid = [] { raise<FormatError>("Invalid group media header"); };
    const QCborValue version = map.value(kVersion);
    const QCborValue epoch = map.value(kEpoch);
    if (!version.isInteger() || !epoch.isInteger()) {
        invalid();
    }
    // A missing key reads as an undefined value, which is not a string, so this loop catches
    // absent fields as well as wrong types.
    for (qint64 key : {kGroup, kSender, kTarget, kReference, kKind}) {
        if (!map.value(key).isString()) {
            invalid();
        }
    }
    const QString kind = map.value(kKind).toString();
    std::optional<QString> acknowledged;
    // Read only for a supported header; under another version or kind, key 7 may hold anything
    // without making the parcel invalid.
    if (version.toInteger() == 1 && knownKind(kind)) {
        acknowledged = identifierAt(map, kAcknowledged, "Invalid group media header");
    }
    const std::optional<QString> route = identifierAt(map, kRoute, "Invalid group media header");
    std::int64_t revision = 0;
    const QCborValue revisionValue = map.value(kRouteRevision);
    if (!revisionValue.isUndefined() && !revisionValue.isNull()) {
        if (!revisionValue.isInteger()) {
            invalid();
        }
        revision = revisionValue.toInteger();
    }
    // Wrong types were reported above as an invalid header; values that break a rule are reported
    // by the constructor as an invalid context.
    return GroupMediaHeader(version.toInteger(), map.value(kGroup).toString(), epoch.toInteger(),
                            map.value(kSender).toString(), map.value(kTarget).toString(),
                            map.value(kReference).toString(), kind, std::move(acknowledged), route, revision);
}

// The text that ties a ciphertext to its header: seal and open both pass it along, so the order
// and form of the fields must agree on both ends. The route and its revision are left out and are
// covered by the signature alone.
QString GroupMediaHeader::context() const
{
    QCborArray array;
    array.append(qint64(version_));
    array.append(group_);
    array.append(qint64(epoch_));
    array.append(sender_);
    array.append(target_);
    array.append(reference_);
    array.append(kind_);
    // An explicit null keeps the array at eight elements. The hash goes in as hex text here,
    // whereas toMap writes it as raw bytes.
    array.append(acknowledged_ ? QCborValue(*acknowledged_) : QCborValue(nullptr));
    return base64Encode(CanonicalCbor::encode(QCborValue(array)));
}

// The leading label keeps a signature made for a parcel from matching other signed content, and
// the array marks where the label ends and the body begins.
QByteArray GroupMediaParcel::signatureInput(QByteArrayView body)
{
    QCborArray array;
    array.append(QString::fromLatin1(labels::groupMediaFrame.data(), qsizetype(labels::groupMediaFrame.size())));
    array.append(QByteArray(body.data(), body.size()));
    return CanonicalCbor::encode(QCborValue(array));
}

GroupMediaParcel GroupMediaParcel::parse(QByteArrayView input)
{
    if (input.size() > maxBytes) {
        raise<FormatError>("Group media parcel too large");
    }
    // The view may point into a buffer of the caller's, so the parcel takes its own copy.
    const QByteArray bytes(input.data(), input.size());
    const QCborValue outer = CanonicalCbor::decode(bytes);
    // toArray gives an empty array for any other type, which is why the isArray test can follow
    // it.
    const QCborArray array = outer.toArray();
    if (!outer.isArray() || array.size() != 2 || !array.at(0).isByteArray() || !array.at(1).isByteArray() ||
        array.at(1).toByteArray().size() != signatureLength) {
        raise<FormatError>("Invalid signed group media parcel");
    }
    // Kept exactly as received, since both the signature and the id are computed over these bytes
    // and not over a fresh encoding.
    const QByteArray body = array.at(0).toByteArray();
    QCborValue bodyValue;
    try {
        bodyValue = CanonicalCbor::decode(body);
    } catch (const FormatError &) {
        raise<FormatError>("Invalid group media body");
    }
    if (!bodyValue.isMap()) {
        raise<FormatError>("Invalid group media body");
    }
    const QCborMap map = bodyValue.toMap();
    Data data{bytes, body, array.at(1).toByteArray(), GroupMediaHeader::fromMap(map), {}, {}, {}};
    // An unsupported parcel skips the ciphertext checks, and its key and data stay empty.
    if (data.header.supported()) {
        const QCborValue key = map.value(kSealedKey);
        const QCborValue sealed = map.value(kSealedData);
        if (!key.isByteArray() || key.toByteArray().size() != kIdBytes || !sealed.isByteArray() ||
            sealed.toByteArray().size() < minSealedData || sealed.toByteArray().size() > maxSealedData) {
            raise<FormatError>("Invalid group media ciphertext");
        }
        data.key = base64Encode(key.toByteArray());
        data.data = base64Encode(sealed.toByteArray());
    }
    // The id covers the body and not the signature, so the same body signed twice has one id.
    data.id = QString::fromLatin1(crypto::sha256(body).toHex());
    return GroupMediaParcel(std::make_shared<const Data>(std::move(data)));
}

QCoro::Task<GroupMediaParcel> GroupMediaParcel::seal(std::optional<QString> acknowledged, PeerProfile senderProfile,
                                                     std::int64_t epoch, QString group,
                                                     std::shared_ptr<const MeshIdentity> identity, QString kind,
                                                     QByteArray plaintext, QString reference,
                                                     std::optional<QString> route, std::int64_t routeRevision,
                                                     PeerProfile targetProfile)
{
    const Json own = identity->publicKeys();
    // The sender profile must carry this identity's own keys, because receivers check the
    // signature against the profile of the sender named in the header.
    const bool boundSender = senderProfile.identity && senderProfile.identity->is_object() &&
                             json::textField(*senderProfile.identity, "signing") == json::textField(own, "signing") &&
                             json::textField(*senderProfile.identity, "recipient") ==
                                 json::textField(own, "recipient");
    const bool targetKeys = targetProfile.identity && targetProfile.identity->is_object() &&
                            json::rawTextField(*targetProfile.identity, "signing") &&
                            json::rawTextField(*targetProfile.identity, "recipient");
    if (!boundSender || !targetKeys) {
        raise<FormatError>("Unbound group media identity");
    }
    // Built before the first wait, so a broken header rule is raised before anything is encrypted
    // or signed.
    const GroupMediaHeader header(1, std::move(group), epoch, senderProfile.id, targetProfile.id,
                                  std::move(reference), std::move(kind), std::move(acknowledged), std::move(route),
                                  routeRevision);
    // The constructor lets unknown kinds through for the sake of parsing; a parcel made here must
    // have a known one.
    if (!GroupMediaHeader::knownKind(header.kind())) {
        raise<UnsupportedError>("Unknown group media kind");
    }
    const Json sealed = co_await SealedPayload::sealGroupMedia(*targetProfile.identity, plaintext, header.context());
    QCborMap map = header.toMap();
    // Sealing yields base64 text while the body carries raw bytes. A key that can't be decoded
    // becomes empty, and parse refuses it below because it is not 32 bytes long.
    map.insert(kSealedKey, base64DecodeUtf8(*json::rawTextField(sealed, "key")).value_or(QByteArray()));
    map.insert(kSealedData, base64DecodeUtf8(*json::rawTextField(sealed, "data")).value_or(QByteArray()));
    const QByteArray body = CanonicalCbor::encode(QCborValue(map));
    const QString signature = co_await identity->signBytes(signatureInput(body));
    QCborArray outer;
    outer.append(body);
    outer.append(base64Decode(signature).value_or(QByteArray()));
    // Parsing the finished bytes applies the size, signature and ciphertext limits to outgoing
    // parcels too, and derives the id in the same way as for received ones.
    GroupMediaParcel parcel = parse(CanonicalCbor::encode(QCborValue(outer)));
    // Just signed by the identity whose key the sender profile carries.
    parcel.verified_->signing = json::textField(own, "signing");
    co_return parcel;
}

bool GroupMediaParcel::authenticateNow(const PeerProfile &profile) const
{
    // A valid signature by anyone but the sender named in the header doesn't count.
    if (profile.id != d_->header.sender() || !profile.identity || !profile.identity->is_object()) {
        return false;
    }
    const std::optional<QString> signing = json::textField(*profile.identity, "signing");
    {
        // The lock covers only the comparison, so the slow verification below runs without it; two
        // threads may then verify the same parcel at once. A profile with another signing key than
        // the remembered one goes through the full check.
        const std::lock_guard<std::mutex> held(verified_->lock);
        if (signing && verified_->signing == signing) {
            return true;
        }
    }
    try {
        if (!MeshIdentity::verifyNow(signatureInput(d_->body), base64Encode(d_->signature), *profile.identity)) {
            return false;
        }
    } catch (const WendlError &) {
        // An error raised while verifying counts as a failed check, so callers see false and not
        // an exception.
        return false;
    }
    // Only success is remembered; after a failure the next call verifies again.
    if (signing) {
        const std::lock_guard<std::mutex> held(verified_->lock);
        verified_->signing = signing;
    }
    return true;
}

// Does all its work without suspending, so the verification runs on the calling thread.
QCoro::Task<bool> GroupMediaParcel::authenticate(PeerProfile profile) const
{
    co_return authenticateNow(profile);
}

QCoro::Task<QByteArray> GroupMediaParcel::open(PeerProfile senderProfile, std::function<bool()> current,
                                               std::shared_ptr<const MeshIdentity> identity,
                                               PeerProfile localProfile) const
{
    // The parcel's state is shared and immutable: a copy keeps it alive across the waits.
    const GroupMediaParcel self = *this;
    // Run before the first step and again after each wait, because the authorization may end while
    // the coroutine is suspended. An empty `current` counts as a refusal.
    auto check = [&] {
        const Json own = identity->publicKeys();
        const bool bound = localProfile.id == self.header().target() && localProfile.identity &&
                           localProfile.identity->is_object() &&
                           json::textField(*localProfile.identity, "signing") == json::textField(own, "signing") &&
                           json::textField(*localProfile.identity, "recipient") == json::textField(own, "recipient");
        if (!bound || !current || !current()) {
            raise<StateError>("Group media authorization changed");
        }
    };
    check();
    if (!co_await self.authenticate(senderProfile)) {
        raise<FormatError>("Invalid group media signature");
    }
    check();
    // Comes after the signature check, so the request to update is raised only for a parcel its
    // sender really signed.
    if (!self.supported()) {
        raise<UpdateRequiredError>("Group media update required");
    }
    Json sealed = Json::object();
    sealed["key"] = json::fromString(*self.key());
    sealed["data"] = json::fromString(*self.data());
    QByteArray plaintext = co_await SealedPayload::openGroupMedia(*identity, std::move(sealed), self.header().context());
    // If the authorization ended during decryption, the plaintext is dropped here instead of being
    // returned.
    check();
    co_return plaintext;
}

// Saves the complete signed bytes, so restore can put them through parse again. The remembered
// signing key is not saved.
Json GroupMediaParcel::toRecord() const
{
    Json record = Json::object();
    record["format"] = "groupMedia";
    record["packet"] = base64EncodeUtf8(d_->bytes);
    return record;
}

GroupMediaParcel GroupMediaParcel::restore(const Json &record)
{
    auto invalid = [] { raise<FormatError>("Invalid saved group media parcel"); };
    if (!record.is_object() || json::textField(record, "format") != u"groupMedia") {
        invalid();
    }
    // The length is tested on the text, before any memory is spent on decoding it.
    const std::string *packet = json::rawTextField(record, "packet");
    // Base64 is ASCII: its byte length is its character count.
    if (!packet || qsizetype(packet->size()) > maxRecordText) {
        invalid();
    }
    const std::optional<QByteArray> bytes = base64DecodeUtf8(*packet);
    if (!bytes) {
        invalid();
    }
    return parse(*bytes);
}

// These numbers are the encoded form, which encode writes and decode compares against, so they
// must stay as they are even if the enumerators are reordered.
std::int64_t GroupMediaAck::code(GroupMediaAckState state)
{
    switch (state) {
    case GroupMediaAckState::stored:
        return 0;
    case GroupMediaAckState::delivered:
        return 1;
    case GroupMediaAckState::read:
        return 2;
    }
    return 0;
}

QByteArray GroupMediaAck::encode() const
{
    QCborArray array;
    array.append(1);
    array.append(qint64(code(state_)));
    return CanonicalCbor::encode(QCborValue(array));
}

GroupMediaAck GroupMediaAck::decode(QByteArrayView bytes)
{
    if (bytes.size() > maxBytes) {
        raise<FormatError>("Group media acknowledgement too large");
    }
    auto invalid = [] { raise<FormatError>("Invalid group media acknowledgement"); };
    QCborValue value;
    try {
        value = CanonicalCbor::decode(bytes);
    } catch (const FormatError &) {
        invalid();
    }
    const QCborArray array = value.toArray();
    // Two elements are the minimum, not the exact count: further ones are accepted and ignored, so
    // [1, 2, 7] reads as state 2.
    if (!value.isArray() || array.size() < 2 || !array.at(0).isInteger()) {
        invalid();
    }
    // Tested before the state, so an acknowledgement of another version asks for an update
    // whatever its second element holds.
    if (array.at(0).toInteger() != 1) {
        raise<UpdateRequiredError>("Group media acknowledgement update required");
    }
    if (!array.at(1).isInteger() || array.at(1).toInteger() < 0) {
        raise<FormatError>("Invalid group media acknowledgement state");
    }
    // 2 gives read, -1 was refused above as invalid, and 3 matches nothing and falls through to
    // the update error, since it may be a state this code doesn't know yet.
    for (GroupMediaAckState state :
         {GroupMediaAckState::stored, GroupMediaAckState::delivered, GroupMediaAckState::read}) {
        if (code(state) == array.at(1).toInteger()) {
            return GroupMediaAck(state);
        }
    }
    raise<UpdateRequiredError>("Group media acknowledgement state update required");
}

} // namespace wendl
