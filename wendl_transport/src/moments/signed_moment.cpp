/*
 * Builds, signs, parses and reads signed moments, where a packet is a CBOR list of content bytes
 * and signature, and the content is a map with small integer keys. Outgoing content runs from
 * publish or withdraw through contentMap to sign, which ends in parse, so own and received packets
 * pass the same size and shape limits. Parse proves nothing about the author; the signature is
 * checked in verify, which read calls before it decodes any content field. The author and current
 * callbacks are asked again after suspension points, because the profile or the operation may have
 * changed meanwhile.
 */
#include "moments/signed_moment.h"

#include "codec/canonical_cbor.h"
#include "codec/cbor_wire.h"
#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "core/utf8.h"
#include "crypto/crypto.h"
#include "features/social/grapheme_clusters.h"
#include "identity/mesh_identity.h"

#include <QCborArray>
#include <QCborMap>
#include <QHashFunctions>

#include <cmath>

namespace wendl {
namespace {

// The four bounds hold together, each in its own unit: UTF-16 units, UTF-8 bytes, grapheme
// clusters and lines.
constexpr qsizetype maxTextUnits = 2048;
constexpr qsizetype maxTextBytes = 2048;
constexpr qsizetype maxTextClusters = 700;
constexpr qsizetype maxTextLines = 13;
constexpr qsizetype withdrawnBytes = 32;

// These numbers are the map keys inside the signed content, so changing one changes how content
// already signed is read.
enum ContentKey : qint64 { versionKey = 0, operationKey = 1, referenceKey = 2, authorKey = 3,
                           audienceKey = 4, bodyKey = 5 };
constexpr qint64 contentVersion = 1;

// Stops the operation unless the callback says it is still current. An empty callback counts as
// not current, and whatever the callback throws is swallowed, so callers see one outcome,
// MomentOperationCancelled.
void check(const MomentCurrentCheck &current)
{
    bool going = false;
    try {
        going = current && current();
    } catch (...) {
        going = false;
    }
    if (!going) {
        throw MomentOperationCancelled();
    }
}

// The author's "signing" and "recipient" values, or none without an identity map.
std::optional<Json> keysOf(const PeerProfile &author)
{
    if (!author.identity || !author.identity->is_object()) {
        return std::nullopt;
    }
    // Returned as a copy, so verify can compare the keys it used with the profile as it stands
    // afterwards, even if that profile was changed in place.
    return *author.identity;
}


// Counts breaks plus one: empty text is one line and a trailing break adds another. A limit of 13
// lines therefore allows 12 breaks.
qsizetype lineCount(QStringView text)
{
    qsizetype lines = 1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        switch (text[i].unicode()) {
        case u'\r':
            // A carriage return followed by a line feed is one break, so "a\r\nb" gives 2 lines,
            // not 3.
            if (i + 1 < text.size() && text[i + 1] == u'\n') {
                ++i;
            }
            ++lines;
            break;
        case u'\n':
        case 0x0B:
        case 0x0C:
        case 0x85:
        case 0x2028:
        case 0x2029:
            ++lines;
            break;
        default:
            break;
        }
    }
    return lines;
}

// The body depends on the operation: the text itself for a publication, the SHA-256 of the
// publication's content for a withdrawal. Read applies the matching check to each.
QCborValue contentMap(MomentOperation operation, const QString &reference, const QString &author,
                      const MomentAudience &audience, QCborValue body)
{
    QCborMap map;
    map.insert(qint64(versionKey), contentVersion);
    map.insert(qint64(operationKey), qint64(operation));
    map.insert(qint64(referenceKey), reference);
    map.insert(qint64(authorKey), author);
    map.insert(qint64(audienceKey), audience.toWire());
    map.insert(qint64(bodyKey), std::move(body));
    return map;
}

// The one conversion of the JSON wire form to the CBOR value tree fromWire reads.
QCborValue cborOf(const Json &value)
{
    if (value.is_array()) {
        QCborArray list;
        for (const Json &item : value) {
            list.append(cborOf(item));
        }
        return list;
    }
    if (value.is_string()) {
        return json::toQString(value);
    }
    if (const auto number = json::integer(value)) {
        return qint64(*number);
    }
    if (value.is_number_float()) {
        return value.get<double>();
    }
    // Anything else is refused by fromWire as it stands.
    return QCborValue(QCborValue::Undefined);
}

} // namespace

// Both values must be present on both sides and equal; one missing from both still counts as a
// mismatch. Other fields of the identity are not compared.
bool momentKeysMatch(const PeerProfile &author, const Json &keys)
{
    if (!author.identity || !author.identity->is_object()) {
        return false;
    }
    const Json &live = *author.identity;
    for (const char *name : {"signing", "recipient"}) {
        const auto have = live.find(name);
        const auto want = keys.find(name);
        if (have == live.end() || want == keys.end() || *have != *want) {
            return false;
        }
    }
    return true;
}

// Trimming serves only to refuse blank text; the limits count the text with its outer spaces. For
// example, 700 euro signs fit the unit and cluster bounds but take 2100 bytes in UTF-8, so they
// are refused.
bool momentTextAllowed(QStringView text)
{
    return utf16Length(text) <= maxTextUnits && !text.trimmed().isEmpty() &&
           utf8Length(text) <= maxTextBytes && GraphemeClusters::count(text) <= maxTextClusters &&
           lineCount(text) <= maxTextLines;
}

// ---- MomentAudience ----

bool MomentAudience::isPeerId(QStringView id)
{
    return !id.isEmpty() && id.size() <= maxPeerIdLength && !id.contains(u'|');
}

// Accepts a whole number in either CBOR form, within 0 to maxWhole: 3 and 3.0 both give 3, while
// 2.5, -1, NaN and non-numbers give none.
std::optional<std::int64_t> MomentAudience::whole(const QCborValue &value)
{
    if (value.isInteger()) {
        const qint64 number = value.toInteger();
        if (number >= 0 && number <= maxWhole) {
            return number;
        }
        return std::nullopt;
    }
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (std::isfinite(number) && std::trunc(number) == number && number >= 0 &&
            number <= double(maxWhole)) {
            return std::int64_t(number);
        }
    }
    return std::nullopt;
}

MomentAudience MomentAudience::contact(QString peerId)
{
    if (!isPeerId(peerId)) {
        raise<FormatError>("Invalid moment contact");
    }
    return MomentAudience(Kind::contact, std::move(peerId), std::nullopt);
}

// Epochs start at 1, so a wire epoch of 0 passes whole() but is refused here.
MomentAudience MomentAudience::group(QString groupId, std::int64_t epoch)
{
    if (groupId.isEmpty() || groupId.size() > maxGroupIdLength || groupId.contains(u':') ||
        groupId.contains(u'|') || epoch < 1 || epoch > maxWhole) {
        raise<FormatError>("Invalid moment group");
    }
    return MomentAudience(Kind::group, std::move(groupId), epoch);
}

// The two accepted shapes are [0, id] for a contact and [1, id, epoch] for a group. The length
// must fit the kind exactly, so a contact with an epoch or a group without one is refused. The ids
// themselves are checked by contact() and group().
MomentAudience MomentAudience::fromWire(const QCborValue &value)
{
    const QCborArray list = value.toArray();
    if (!value.isArray() || list.size() < 2 || !list.at(1).isString()) {
        raise<FormatError>("Invalid moment audience");
    }
    const std::optional<std::int64_t> kind = whole(list.at(0));
    if (kind == 0 && list.size() == 2) {
        return contact(list.at(1).toString());
    }
    if (kind == 1 && list.size() == 3) {
        if (const std::optional<std::int64_t> epoch = whole(list.at(2))) {
            return group(list.at(1).toString(), *epoch);
        }
    }
    raise<FormatError>("Invalid moment audience");
}

MomentAudience MomentAudience::fromJson(const Json &value)
{
    return fromWire(cborOf(value));
}

QCborValue MomentAudience::toWire() const
{
    // The epoch is appended only when there is one, which gives the list lengths by which fromWire
    // tells the kinds apart.
    QCborArray list{qint64(kind_), id_};
    if (epoch_) {
        list.append(qint64(*epoch_));
    }
    return list;
}

Json MomentAudience::toJson() const
{
    Json list = Json::array({int(kind_), json::fromString(id_)});
    if (epoch_) {
        list.push_back(*epoch_);
    }
    return list;
}

std::size_t qHash(const MomentAudience &audience, std::size_t seed) noexcept
{
    // A missing epoch hashes as -1, a value no group can have, since group() requires at least 1.
    return qHashMulti(seed, int(audience.kind()), audience.id(), audience.epoch().value_or(-1));
}

// ---- SignedMoment ----

QByteArray SignedMoment::signedInput(QByteArrayView content)
{
    // The canonical CBOR list [label, content bytes], written directly.
    constexpr qsizetype labelBytes = sizeof(contentLabel) - 1;
    // The label is part of the signed bytes, so a signature made over the same content under
    // another label does not verify here. Its length leaves out the closing null of the literal,
    // and any change to these bytes invalidates existing signatures.
    cbor::Output out(CanonicalCbor::maxBytes, labelBytes + content.size() + 16);
    out.head(cbor::majorArray, 2);
    out.string(cbor::majorText, contentLabel, labelBytes);
    out.string(cbor::majorBytes, content.data(), content.size());
    return out.copy();
}

// Checks size before copying or decoding, then shape only. The digest covers the content and not
// the signature, so two packets with the same content and different signatures share one digest.
SignedMoment SignedMoment::parse(QByteArrayView packet)
{
    if (packet.size() > maxPacketBytes) {
        raise<FormatError>("Moment packet too large");
    }
    SignedMoment moment;
    moment.packet_ = packet.toByteArray();
    const QCborValue value = CanonicalCbor::decode(moment.packet_);
    const QCborArray list = value.toArray();
    if (!value.isArray() || list.size() != 2 || !list.at(0).isByteArray() || !list.at(1).isByteArray() ||
        list.at(1).toByteArray().size() != signatureBytes) {
        raise<FormatError>("Invalid signed moment");
    }
    moment.content_ = list.at(0).toByteArray();
    moment.signature_ = list.at(1).toByteArray();
    moment.digest_ = hexEncode(crypto::sha256(moment.content_));
    return moment;
}

MomentAuthor fixedMomentAuthor(PeerProfile profile)
{
    // The closure owns the profile and returns a reference into itself, so that reference is valid
    // only while the closure lives.
    return [profile = std::move(profile)]() -> const PeerProfile & { return profile; };
}

QCoro::Task<bool> SignedMoment::verify(QByteArray content, QByteArray signature, MomentAuthor author)
{
    const PeerProfile &before = author();
    if (!MomentAudience::isPeerId(before.id)) {
        co_return false;
    }
    const std::optional<Json> keys = keysOf(before);
    if (!keys) {
        co_return false;
    }
    const bool good = MeshIdentity::verifyNow(signedInput(content), base64Encode(signature), *keys);
    // The author is asked a second time: a good signature counts only if the live profile still
    // holds the keys it was checked against.
    co_return good && momentKeysMatch(author(), *keys);
}

// The current check runs before and after verification and once more before the result is
// returned. After the co_await the code uses only locals and parameters, never members, and later
// edits must keep to that.
QCoro::Task<MomentContent> SignedMoment::read(MomentAudience expected, MomentAuthor author,
                                              MomentCurrentCheck current) const
{
    // The packet is copied: the moment may go before the read ends.
    const QByteArray contentBytes = content_;
    const QString digest = digest_;
    check(current);
    if (!co_await verify(contentBytes, signature_, author)) {
        raise<FormatError>("Invalid moment signature");
    }
    check(current);
    const QString authorId = author().id;
    const QCborValue decoded = CanonicalCbor::decode(contentBytes);
    const QCborMap map = decoded.toMap();
    const QCborValue authorField = map.value(qint64(authorKey));
    const std::optional<std::int64_t> version = MomentAudience::whole(map.value(qint64(versionKey)));
    // A missing version or version 0 is malformed, while version 2 from the right author goes on
    // to ask for an update. No other field is judged before that, as a later version may lay them
    // out differently.
    if (!decoded.isMap() || !authorField.isString() || authorField.toString() != authorId || !version ||
        *version < 1) {
        raise<FormatError>("Invalid moment content");
    }
    if (*version != contentVersion) {
        raise<UpdateRequiredError>("Moment update required");
    }
    // The signed audience must equal the one the caller expects, so a validly signed moment cannot
    // be taken for one addressed elsewhere.
    if (MomentAudience::fromWire(map.value(qint64(audienceKey))) != expected) {
        raise<FormatError>("Moment audience changed");
    }
    const std::optional<std::int64_t> operation = MomentAudience::whole(map.value(qint64(operationKey)));
    if (!operation) {
        raise<FormatError>("Invalid moment operation");
    }
    // A whole but unknown operation number asks for an update, whereas a missing or non-whole one
    // was refused above as malformed.
    if (*operation != qint64(MomentOperation::publication) && *operation != qint64(MomentOperation::withdrawal)) {
        raise<UpdateRequiredError>("Moment update required");
    }
    const QCborValue reference = map.value(qint64(referenceKey));
    if (!reference.isString() || (expected.isContact() && expected.id() == authorId)) {
        raise<FormatError>("Invalid moment reference");
    }
    // The packed result is dropped; the call matters here only for what it may raise.
    InventoryIds::pack({reference.toString()});
    MomentContent result{MomentOperation(*operation), reference.toString(), authorId, expected,
                         std::nullopt, std::nullopt, digest};
    const QCborValue body = map.value(qint64(bodyKey));
    if (result.operation == MomentOperation::withdrawal) {
        if (!body.isByteArray() || body.toByteArray().size() != withdrawnBytes) {
            raise<FormatError>("Invalid moment withdrawal");
        }
        // This hex text has the same form as the digest parse gives a publication, so the two can
        // be compared directly to find what was withdrawn.
        result.withdrawn = hexEncode(body.toByteArray());
    } else {
        if (!body.isString() || !momentTextAllowed(body.toString())) {
            raise<FormatError>("Invalid moment text");
        }
        result.text = body.toString();
    }
    check(current);
    co_return result;
}

// The profile must hold the identity's public keys before signing and again afterwards, because
// signing may suspend and the profile may change in that time.
QCoro::Task<SignedMoment> SignedMoment::sign(QCborValue content, MomentAuthor author,
                                             MomentCurrentCheck current, const MeshIdentity &identity)
{
    check(current);
    const Json keys = identity.publicKeys();
    if (!momentKeysMatch(author(), keys)) {
        raise<FormatError>("Unbound moment signing identity");
    }
    const QByteArray contentBytes = CanonicalCbor::encode(content);
    const QString signature = co_await identity.signBytes(signedInput(contentBytes));
    check(current);
    if (!momentKeysMatch(author(), keys)) {
        raise<FormatError>("Moment author changed during signature");
    }
    const std::optional<QByteArray> signatureBytes = base64Decode(signature);
    if (!signatureBytes) {
        raise<FormatError>("Invalid signed moment");
    }
    co_return parse(CanonicalCbor::encode(QCborArray{QCborValue(contentBytes), QCborValue(*signatureBytes)}));
}

QCoro::Task<SignedMoment> SignedMoment::publish(MomentAudience audience, MomentAuthor author,
                                                MomentCurrentCheck current, const MeshIdentity &identity,
                                                QString text, QString reference)
{
    // The reference goes through the same call as in read, before anything is signed.
    InventoryIds::pack({reference});
    const QString authorId = author().id;
    if (!MomentAudience::isPeerId(authorId) || (audience.isContact() && audience.id() == authorId)) {
        raise<FormatError>("Invalid moment author");
    }
    QCborValue content = contentMap(MomentOperation::publication, reference, authorId, audience, text);
    co_return co_await sign(std::move(content), std::move(author), std::move(current), identity);
}

// The publication is read in full first, so the withdrawal takes its reference and author from
// verified content, and a withdrawal cannot itself be withdrawn. The identity is a reference used
// after a co_await, so the caller must keep it alive until the task ends.
QCoro::Task<SignedMoment> SignedMoment::withdraw(MomentAudience audience, MomentAuthor author,
                                                 MomentCurrentCheck current, const MeshIdentity &identity,
                                                 SignedMoment publication)
{
    check(current);
    // Author and current are passed as copies here because the final call to sign still needs
    // them.
    const MomentContent read = co_await publication.read(audience, author, current);
    if (read.operation != MomentOperation::publication) {
        raise<FormatError>("Only a publication can be withdrawn");
    }
    QCborValue content = contentMap(MomentOperation::withdrawal, read.reference, read.author, audience,
                                    QCborValue(crypto::sha256(publication.content())));
    co_return co_await sign(std::move(content), std::move(author), std::move(current), identity);
}

} // namespace wendl
