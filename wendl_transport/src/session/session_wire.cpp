/*
 * Converts session messages between structs and bytes: plaintext control frames for the handshake,
 * the content sealed inside the encrypted stream, and datagram frames. Encoders build a JSON map
 * and hand it to BinaryCodec, while parsers check each field's type before using it. A broken
 * required field raises an error; some optional or later-checked fields are left empty for the
 * caller to judge. Application data has a shortcut that writes and reads the codec's bytes
 * directly, and it must agree with the map form byte for byte. Identity proofs are signed over
 * received text, so that text is kept unchanged next to its parsed form.
 */
#include "session/session_wire.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/labels.h"
#include "core/utf8.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"

namespace wendl {

namespace {

const QString incompatibleProtocol = QStringLiteral("Update required: incompatible protocol");

// The registry has to list every kind that is passed in: reaching the end is undefined behaviour
// in a release build, so a new enum value needs its entry at the same time.
template<typename Kind, std::size_t N>
std::string_view nameIn(const std::array<SessionWireName<Kind>, N> &registry, Kind kind)
{
    for (const SessionWireName<Kind> &entry : registry) {
        if (entry.kind == kind) {
            return entry.name;
        }
    }
    Q_UNREACHABLE();
    return {};
}

// An absent key, a value that is not text and an unknown name all give nullopt and not an error,
// which leaves the caller to decide how to treat a kind it does not know.
template<typename Kind, std::size_t N>
std::optional<Kind> kindIn(const std::array<SessionWireName<Kind>, N> &registry, const Json &map,
                           const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string()) {
        return std::nullopt;
    }
    const std::string &text = it->get_ref<const std::string &>();
    for (const SessionWireName<Kind> &entry : registry) {
        if (entry.name == text) {
            return entry.kind;
        }
    }
    return std::nullopt;
}

Json wireKind(std::string_view name)
{
    return Json(std::string(name));
}

// Anything but a real boolean true is false, including an absent key, the number 1 and the text
// "true". Feature flags are read this way, so a peer that never mentions a feature counts as
// lacking it.
bool exactlyTrue(const Json &map, const char *key)
{
    const auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

// Unlike exactlyTrue(), this keeps "absent or not a boolean" apart from false, for fields the
// sender must state.
std::optional<bool> boolField(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_boolean()) {
        return std::nullopt;
    }
    return it->get<bool>();
}

// Only an integer matches; the same value sent as a floating-point number is treated as a
// different version.
bool hasVersion(const Json &map, int version)
{
    const auto it = map.find("version");
    return it != map.end() && it->is_number_integer() && it->get<std::int64_t>() == version;
}

// A base64 text field of exactly `length` decoded bytes.
std::optional<QByteArray> base64Field(const Json &map, const char *key, qsizetype length)
{
    // Text that is not base64 and text of the wrong decoded length give the same nullopt as a
    // missing field.
    const std::optional<QString> text = sessionText(map, key);
    std::optional<QByteArray> bytes = text ? base64Decode(*text) : std::nullopt;
    if (!bytes || bytes->size() != length) {
        return std::nullopt;
    }
    return bytes;
}

QByteArray controlFrame(const Json &map)
{
    return BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(map));
}

// Accepts 0 up to maxGeneration, however the JSON library stored the integer.
std::optional<std::int64_t> generationField(const Json &map)
{
    const auto it = map.find("generation");
    if (it == map.end()) {
        return std::nullopt;
    }
    // Tested first because is_number_integer() is true for unsigned values as well. Read as
    // signed, 18446744073709551615 would turn into -1; compared as unsigned, it is simply too
    // large.
    if (it->is_number_unsigned()) {
        const std::uint64_t value = it->get<std::uint64_t>();
        if (value <= std::uint64_t(IdentityContent::maxGeneration)) {
            return std::int64_t(value);
        }
        return std::nullopt;
    }
    if (it->is_number_integer()) {
        const std::int64_t value = it->get<std::int64_t>();
        if (value >= 0 && value <= IdentityContent::maxGeneration) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace

std::string_view wireName(SessionControlKind kind)
{
    return nameIn(sessionControlKinds, kind);
}

std::string_view wireName(SessionContentKind kind)
{
    return nameIn(sessionContentKinds, kind);
}

std::optional<SessionControlKind> controlKindOf(const Json &map)
{
    return kindIn(sessionControlKinds, map, "type");
}

std::optional<QString> sessionText(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string()) {
        return std::nullopt;
    }
    return utf8::decode(it->get_ref<const std::string &>());
}

// Derives the id again from the profile's keys and compares it with the id the profile states, so
// a profile cannot go by an id that belongs to other keys.
bool ownsItsKeys(const PeerProfile &profile)
{
    if (!profile.identity || !profile.identity->is_object()) {
        return false;
    }
    try {
        return MeshIdentity::publicId(*profile.identity) == profile.id;
    } catch (const FormatError &) {
        return false; // a "signing" key that is not base64 derives no id
    }
}

std::optional<QByteArray> recipientKeyOf(const PeerProfile &profile)
{
    if (!profile.identity || !profile.identity->is_object()) {
        return std::nullopt;
    }
    const std::optional<QString> recipient = sessionText(*profile.identity, "recipient");
    return recipient ? base64Decode(*recipient) : std::nullopt;
}

// ---- control frames ----------------------------------------------------------------------------

SessionCommit SessionCommit::parse(const Json &map)
{
    // Checked before any other field, so a peer with a different protocol version is reported as
    // needing an update and not as malformed.
    if (!hasVersion(map, version)) {
        raise<UpdateRequiredError>(incompatibleProtocol);
    }
    std::optional<QByteArray> hash = json::bytesField(map, "hash");
    if (!hash || hash->size() != crypto::kSha256Length) {
        raise<FormatError>("Invalid protocol commitment");
    }
    SessionCommit commit;
    commit.hash = std::move(*hash);
    // Taken over as it stands, without a look at its type; frame() writes it back unchanged and
    // omits the key when there is none.
    if (const auto it = map.find("lanAdmission"); it != map.end()) {
        commit.lanAdmission = *it;
    }
    return commit;
}

QByteArray SessionCommit::frame() const
{
    Json map = Json::object();
    map["type"] = wireKind(wireName(SessionControlKind::commit));
    map["version"] = version;
    map["hash"] = json::fromBytes(hash);
    if (lanAdmission) {
        map["lanAdmission"] = *lanAdmission;
    }
    return controlFrame(map);
}

SessionReveal SessionReveal::parse(const Json &map)
{
    std::optional<QByteArray> hello = json::bytesField(map, "hello");
    if (!hello) {
        raise<FormatError>("Invalid protocol reveal");
    }
    return SessionReveal{std::move(*hello)};
}

QByteArray SessionReveal::frame() const
{
    Json map = Json::object();
    map["type"] = wireKind(wireName(SessionControlKind::reveal));
    map["hello"] = json::fromBytes(hello);
    return controlFrame(map);
}

// The body stays an undecoded byte string here and is read separately by HelloBody::parse(). A
// missing proof is no error at this stage; it is left empty for the caller.
SignedHello SignedHello::parse(QByteArrayView hello)
{
    const Json map = BinaryCodec::decodeMap(hello);
    std::optional<QByteArray> body = json::bytesField(map, "body");
    if (!body) {
        raise<FormatError>("Invalid signed reveal");
    }
    return SignedHello{std::move(*body), sessionText(map, "proof")};
}

QByteArray SignedHello::encode() const
{
    Json map = Json::object();
    map["body"] = json::fromBytes(body);
    // The key is written even without a proof, as empty text, so the map has the same shape in
    // both cases.
    map["proof"] = json::fromString(proof.value_or(QString()));
    return BinaryCodec::encodeMap(map);
}

HelloBody HelloBody::parse(QByteArrayView bytes)
{
    const Json map = BinaryCodec::decodeMap(bytes);
    // Compatibility comes before the roles: a peer lacking the version or one of the two required
    // features gets the update error, even if other fields are unreadable too.
    if (!hasVersion(map, version) || !exactlyTrue(map, "supportsNoiseXX") ||
        !exactlyTrue(map, "supportsBinary")) {
        raise<UpdateRequiredError>(incompatibleProtocol);
    }
    const std::optional<bool> initiator = boolField(map, "initiator");
    const std::optional<bool> verificationOnly = boolField(map, "verificationOnly");
    if (!initiator || !verificationOnly) {
        raise<FormatError>("Incompatible session roles");
    }
    HelloBody body;
    body.initiator = *initiator;
    body.verificationOnly = *verificationOnly;
    // Optional features: a peer that does not mention one is read as not supporting it, and the
    // hello stays valid.
    body.supportsSessionPolicy = exactlyTrue(map, "supportsSessionPolicy");
    body.supportsGroups = exactlyTrue(map, "supportsGroups");
    body.supportsGroupMedia = exactlyTrue(map, "supportsGroupMedia");
    body.supportsSociable = exactlyTrue(map, "supportsSociable");
    body.requestedConversation = exactlyTrue(map, "requestedConversation");
    const auto profile = map.find("profile");
    body.profile = PeerProfile::fromJson(profile == map.end() ? Json() : *profile);
    // A key or nonce that is absent, undecodable or of the wrong length leaves its field empty
    // instead of failing the parse, so whoever uses the body has to test both.
    body.key = base64Field(map, "key", crypto::kX25519KeyLength);
    body.nonce = base64Field(map, "nonce", 32);
    return body;
}

// The flags written as a literal true do not depend on the struct's fields. supportsSociable does,
// and its key is left out when false, which exactlyTrue() reads as false on the other side.
QByteArray HelloBody::encode() const
{
    Json map = Json::object();
    map["version"] = version;
    map["initiator"] = initiator;
    map["verificationOnly"] = verificationOnly;
    map["supportsSessionPolicy"] = true;
    map["supportsConsent"] = true;
    map["supportsGroups"] = true;
    map["supportsGroupMedia"] = true;
    if (supportsSociable) {
        map["supportsSociable"] = true;
    }
    map["supportsBinary"] = true;
    map["supportsNoiseXX"] = true;
    map["wireVersion"] = version;
    map["requestedConversation"] = requestedConversation;
    map["profile"] = profile.toJson();
    map["key"] = json::fromString(base64Encode(key.value_or(QByteArray())));
    map["nonce"] = json::fromString(base64Encode(nonce.value_or(QByteArray())));
    return BinaryCodec::encodeMap(map);
}

// ---- sealed content ----------------------------------------------------------------------------

SessionContent SessionContent::parse(QByteArrayView plaintext)
{
    SessionContent content;
    // Data is tried first because it needs no map decoding. On this path the map holds only the
    // kind and the payload is in `data`; data in any other encoding goes through the general
    // decoder below, and its payload stays in the map with `data` empty.
    if (std::optional<QByteArray> data = DataContent::fromEncoded(plaintext)) {
        content.kind = SessionContentKind::data;
        content.map = make(SessionContentKind::data);
        content.data = std::move(data);
        return content;
    }
    content.map = BinaryCodec::decodeMap(plaintext);
    // A map with an unknown kind still parses, with the kind left empty.
    content.kind = kindIn(sessionContentKinds, content.map, "kind");
    return content;
}

Json SessionContent::make(SessionContentKind kind)
{
    Json map = Json::object();
    map["kind"] = wireKind(wireName(kind));
    return map;
}

// The flag must be present and boolean. Reading a missing one as false would silently turn an
// unreadable policy into "no approval needed".
PolicyContent PolicyContent::parse(const Json &map)
{
    const std::optional<bool> required = boolField(map, "requireCodeApproval");
    if (!required) {
        raise<FormatError>("Invalid session policy");
    }
    return PolicyContent{*required};
}

Json PolicyContent::toJson() const
{
    Json map = SessionContent::make(SessionContentKind::sessionPolicy);
    map["requireCodeApproval"] = requireCodeApproval;
    return map;
}

// Cannot fail: a flag that is absent or not a boolean counts as false, so a peer is taken as
// verified only if it says so outright.
ApprovedContent ApprovedContent::parse(const Json &map)
{
    return ApprovedContent{exactlyTrue(map, "automatic"), exactlyTrue(map, "verified")};
}

Json ApprovedContent::toJson() const
{
    Json map = SessionContent::make(SessionContentKind::approved);
    map["automatic"] = automatic;
    map["verified"] = verified;
    return map;
}

// Reads the map form, for data that fromEncoded() did not take. A packet of exactly maxSize is
// accepted.
DataContent DataContent::parse(const Json &map)
{
    std::optional<QByteArray> data = json::bytesField(map, "data");
    if (!data) {
        raise<FormatError>("Invalid binary application packet");
    }
    if (data->size() > maxSize) {
        raise<FormatError>("Oversized packet");
    }
    return DataContent{std::move(*data)};
}

Json DataContent::toJson() const
{
    Json map = SessionContent::make(SessionContentKind::data);
    map["data"] = json::fromBytes(data);
    return map;
}

namespace {

// The canonical bytes of a data content are its map's head and kind, then the data as the last
// value: a fixed prefix, the byte string's head and the data. The prefix is taken from the map
// form's own encoding, and used only while that encoding has this layout.
struct DataLayout {
    QByteArray prefix;
    bool usable = false;
};

// The head of a CBOR byte string of `size` bytes, in its shortest form; at most three bytes, which
// every data content's size fits.
static_assert(DataContent::maxSize <= 0xFFFF);
// Sizes below 24 fit in the first byte; 24 and 25 in its low bits announce one or two size bytes,
// high byte first. So 5 gives 45, 200 gives 58 C8 and 300 gives 59 01 2C.
QByteArray bytesHead(qsizetype size)
{
    constexpr char majorBytes = char(0x40);
    if (size < 24) {
        return QByteArray(1, char(majorBytes | char(size)));
    }
    if (size < 256) {
        const char head[] = {char(majorBytes | 24), char(size)};
        return QByteArray(head, 2);
    }
    const char head[] = {char(majorBytes | 25), char(size >> 8), char(size & 0xff)};
    return QByteArray(head, 3);
}

// Worked out once, on first use, by encoding two samples with the real codec and checking that
// both have the expected layout. If the codec ever orders the map differently, `usable` becomes
// false and the shortcut switches itself off.
const DataLayout &dataLayout()
{
    static const DataLayout layout = [] {
        DataLayout found;
        const QByteArray empty = BinaryCodec::encodeMap(DataContent{}.toJson());
        // 300 bytes need the three-byte head, so the samples cover the shortest and the longest
        // form.
        const QByteArray longer = BinaryCodec::encodeMap(DataContent{QByteArray(300, 'd')}.toJson());
        // The empty sample ends in the single head byte 40, for zero bytes of data; cutting it off
        // leaves what comes before every head.
        found.prefix = empty.chopped(1);
        found.usable = empty.endsWith(bytesHead(0)) && longer == found.prefix + bytesHead(300) + QByteArray(300, 'd');
        return found;
    }();
    return layout;
}

} // namespace

QByteArray DataContent::encode() const
{
    const DataLayout &layout = dataLayout();
    // Oversized data takes the map route as well, because bytesHead() can express no more than two
    // size bytes. encode() does not reject it; the size limit is enforced by the callers and by
    // the parsers.
    if (!layout.usable || data.size() > maxSize) {
        return BinaryCodec::encodeMap(toJson());
    }
    const QByteArray head = bytesHead(data.size());
    QByteArray out;
    out.reserve(layout.prefix.size() + head.size() + data.size());
    out.append(layout.prefix).append(head).append(data);
    return out;
}

// The reverse of encode(), without building a map. A nullopt means only that these are not the
// canonical bytes of a data content, so SessionContent::parse() goes on to the general decoder.
std::optional<QByteArray> DataContent::fromEncoded(QByteArrayView plaintext)
{
    const DataLayout &layout = dataLayout();
    if (!layout.usable || !plaintext.startsWith(layout.prefix) || plaintext.size() <= layout.prefix.size()) {
        return std::nullopt;
    }
    const qsizetype at = layout.prefix.size();
    const auto first = std::uint8_t(plaintext[at]);
    // Stays -1 when the first byte is not a known byte string head or its size bytes are cut off,
    // and the check below then refuses it. The bytes 59 01 2C give size 300 and head 3, so exactly
    // 303 bytes must follow the prefix. The bytes 58 05 give size 5 with head 2, which is refused
    // because 5 fits a one-byte head.
    qsizetype size = -1;
    qsizetype head = 1;
    if (first >= 0x40 && first < 0x40 + 24) {
        size = first - 0x40;
    } else if (first == 0x40 + 24 && plaintext.size() > at + 1) {
        size = std::uint8_t(plaintext[at + 1]);
        head = 2;
    } else if (first == 0x40 + 25 && plaintext.size() > at + 2) {
        size = (qsizetype(std::uint8_t(plaintext[at + 1])) << 8) | std::uint8_t(plaintext[at + 2]);
        head = 3;
    }
    // Only the shortest head is canonical, and the data must end the bytes exactly.
    if (size < 0 || size > maxSize || bytesHead(size).size() != head || plaintext.size() != at + head + size) {
        return std::nullopt;
    }
    return plaintext.sliced(at + head).toByteArray();
}

IdentityContent IdentityContent::parse(const Json &map)
{
    const QString invalidProof = QStringLiteral("Invalid private identity proof");
    const QString invalidDiscovery = QStringLiteral("Invalid current discovery identity");
    std::optional<QString> profileText = sessionText(map, "profile");
    std::optional<QString> discoveryText = sessionText(map, "discovery");
    if (!profileText || !discoveryText) {
        raise<FormatError>(invalidProof);
    }
    IdentityContent identity;
    identity.privateProfile = PeerProfile::fromJson(json::parse(*profileText, invalidProof));
    identity.discovery = PeerProfile::fromJson(json::parse(*discoveryText, invalidDiscovery));
    const std::optional<std::int64_t> generation = generationField(map);
    // The discovery profile has to match its own keys here. For the private profile only the
    // presence of an identity object is checked below.
    if (!generation || !ownsItsKeys(identity.discovery)) {
        raise<FormatError>(invalidDiscovery);
    }
    std::optional<QString> proof = sessionText(map, "proof");
    std::optional<QString> wireProof = sessionText(map, "wireProof");
    // verify() dereferences the identities of both profiles without a test of its own, so neither
    // may be absent once parse() has returned.
    if (!identity.privateProfile.identity || !identity.privateProfile.identity->is_object() ||
        !proof || !wireProof) {
        raise<FormatError>(invalidProof);
    }
    // The received texts are kept as they came, because the signatures cover them and writing the
    // parsed profiles out again could give different bytes.
    identity.profileText = std::move(*profileText);
    identity.discoveryText = std::move(*discoveryText);
    identity.generation = *generation;
    identity.proof = std::move(*proof);
    identity.wireProof = std::move(*wireProof);
    return identity;
}

// Builds the bytes both sides sign and verify: a fixed label, then the transcript hash, both
// profile texts and the generation, joined by colons. For generation 7 the text after the label
// reads hash:profile:discovery:7. Any change to the order or the separators makes existing peers
// reject the proof.
QByteArray IdentityContent::statement(const QString &transcriptHash, const QString &profileText,
                                      const QString &discoveryText, std::int64_t generation)
{
    const QString text = utf8::decode(QByteArrayView(labels::sessionIdentity.data(), qsizetype(labels::sessionIdentity.size()))) + transcriptHash +
                         QLatin1Char(':') + profileText + QLatin1Char(':') + discoveryText +
                         QLatin1Char(':') + QString::number(generation);
    return utf8::encode(text);
}

// Meant for an object that parse() returned. The caller supplies its own transcript hash, so a
// proof made for another handshake does not verify here. Both signatures must hold; one alone
// would not show that the two identities belong together.
void IdentityContent::verify(const QString &transcriptHash) const
{
    const QByteArray signedBytes = statement(transcriptHash, profileText, discoveryText, generation);
    if (!MeshIdentity::verifyNow(signedBytes, proof, *privateProfile.identity) ||
        !MeshIdentity::verifyNow(signedBytes, wireProof, *discovery.identity)) {
        raise<FormatError>("Invalid private identity proof");
    }
}

Json IdentityContent::toJson() const
{
    Json map = SessionContent::make(SessionContentKind::identity);
    map["profile"] = json::fromString(profileText);
    map["proof"] = json::fromString(proof);
    map["discovery"] = json::fromString(discoveryText);
    map["generation"] = generation;
    map["wireProof"] = json::fromString(wireProof);
    return map;
}

// ---- datagrams ---------------------------------------------------------------------------------

SessionDatagram SessionDatagram::parse(QByteArrayView frame)
{
    Json map;
    try {
        const BinaryFrame parsed = BinaryCodec::parse(frame);
        if (parsed.type != BinaryFrameType::secureDatagram) {
            raise<FormatError>("Invalid Noise datagram");
        }
        map = BinaryCodec::decodeMap(parsed.payload);
    } catch (const WendlError &) {
        // Every codec fault of these bytes is the one datagram fault the caller is told.
        raise<FormatError>("Invalid Noise datagram");
    }
    SessionDatagram datagram;
    // Fields that are absent or of the wrong type are left empty and not reported; boundTo() is
    // the check that all of them are there.
    datagram.session = sessionText(map, "session");
    datagram.sequence = json::bytesField(map, "sequence");
    datagram.data = json::bytesField(map, "data");
    return datagram;
}

// The session and sequence travel readable next to the ciphertext, because the receiver needs them
// to rebuild the associated data before it can decrypt.
QByteArray SessionDatagram::frame(const QString &session, QByteArrayView sequence,
                                  QByteArrayView data)
{
    Json map = Json::object();
    map["session"] = json::fromString(session);
    map["sequence"] = json::fromBytes(sequence);
    map["data"] = json::fromBytes(data);
    return BinaryCodec::frame(BinaryFrameType::secureDatagram, BinaryCodec::encodeMap(map));
}

// Encodes the readable fields for authentication along with the ciphertext, so a datagram whose
// session or sequence was altered fails to decrypt. Both ends must produce identical bytes, which
// makes the keys and their types here part of the protocol.
QByteArray SessionDatagram::associatedData(const QString &session, QByteArrayView sequence)
{
    Json map = Json::object();
    map["session"] = json::fromString(session);
    map["sequence"] = json::fromBytes(sequence);
    return BinaryCodec::encodeMap(map);
}

// An absent session never equals the given id, so it fails like a wrong one. The length of 8
// matches what the sending side writes. Data only has to be present; whether it is genuine shows
// at decryption.
bool SessionDatagram::boundTo(const QString &sessionId) const
{
    return session == sessionId && sequence && sequence->size() == 8 && data;
}

} // namespace wendl
