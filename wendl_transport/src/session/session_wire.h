#pragma once

// The messages of a secure session, parsed once where they arrive. Each parse throws the exact
// error the session closes on; past it the engine only holds valid values.

#include "core/json.h"
#include "identity/peer_profile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wendl {

// "type" of a control map (frame type 1). Only append; never renumber.
enum class SessionControlKind : std::uint8_t {
    commit = 0,
    reveal = 1,
};

// "kind" of a sealed content map (frame type 3). Only append; never renumber.
enum class SessionContentKind : std::uint8_t {
    sessionPolicy = 0,
    approved = 1,
    declined = 2,
    identity = 3,
    data = 4,
    ping = 5,
    pong = 6,
    wave = 7,
    wavePhoto = 8,
};

template<typename Kind>
struct SessionWireName {
    Kind kind;
    std::string_view name;
};

// The one registry of each wire: kind and wire name.
inline constexpr std::array<SessionWireName<SessionControlKind>, 2> sessionControlKinds{{
    {SessionControlKind::commit, "commit"},
    {SessionControlKind::reveal, "reveal"},
}};
inline constexpr std::array<SessionWireName<SessionContentKind>, 9> sessionContentKinds{{
    {SessionContentKind::sessionPolicy, "sessionPolicy"},
    {SessionContentKind::approved, "approved"},
    {SessionContentKind::declined, "declined"},
    {SessionContentKind::identity, "identity"},
    {SessionContentKind::data, "data"},
    {SessionContentKind::ping, "ping"},
    {SessionContentKind::pong, "pong"},
    {SessionContentKind::wave, "wave"},
    {SessionContentKind::wavePhoto, "wavePhoto"},
}};

std::string_view wireName(SessionControlKind kind);
std::string_view wireName(SessionContentKind kind);
// The "type" of a control map; none for a type this version does not know.
std::optional<SessionControlKind> controlKindOf(const Json &map);

// Text of a JSON string value, through the exact UTF-8 conversion; none for any other value.
std::optional<QString> sessionText(const Json &map, const char *key);

// The profile carries identity keys whose id is the one derived from its signing key.
bool ownsItsKeys(const PeerProfile &profile);
// The decoded "recipient" key of a profile's identity keys; none when it has none.
std::optional<QByteArray> recipientKeyOf(const PeerProfile &profile);

// Control "commit": the hash of the sender's reveal bytes, and a LAN admission proof.
struct SessionCommit {
    static constexpr int version = 4;

    QByteArray hash;
    std::optional<Json> lanAdmission;

    // UpdateRequiredError "Update required: incompatible protocol" for another version;
    // FormatError "Invalid protocol commitment" for a hash that is not 32 bytes.
    static SessionCommit parse(const Json &map);
    // The whole control frame.
    QByteArray frame() const;
};

// Control "reveal": the signed hello bytes.
struct SessionReveal {
    QByteArray hello;

    // FormatError "Invalid protocol reveal" when "hello" is not a byte string.
    static SessionReveal parse(const Json &map);
    QByteArray frame() const;
};

// The reveal bytes: the hello body and its Ed25519 proof.
struct SignedHello {
    QByteArray body;
    std::optional<QString> proof;

    // The errors of the map decoder; FormatError "Invalid signed reveal" without a byte "body".
    static SignedHello parse(QByteArrayView hello);
    QByteArray encode() const;
};

// The hello body both sides commit to.
struct HelloBody {
    static constexpr int version = 4;

    bool initiator = false;
    bool verificationOnly = false;
    bool supportsSessionPolicy = false;
    bool supportsGroups = false;
    bool supportsGroupMedia = false;
    bool supportsSociable = false;
    bool requestedConversation = false;
    PeerProfile profile;
    // 32 bytes each, or none when missing or malformed (the engine refuses them in turn).
    std::optional<QByteArray> key;
    std::optional<QByteArray> nonce;

    // UpdateRequiredError "Update required: incompatible protocol" for another version or a peer
    // without Noise or binary frames; FormatError "Incompatible session roles" for roles that
    // are not booleans; the profile's own errors.
    static HelloBody parse(QByteArrayView bytes);
    // This side's body: every capability of this version, the key and nonce as base64.
    QByteArray encode() const;
};

// A sealed content map with its kind read.
struct SessionContent {
    // None: a kind this version does not know.
    std::optional<SessionContentKind> kind;
    Json map;
    // A data content read straight from its canonical bytes: its data, with only the kind in `map`.
    std::optional<QByteArray> data;

    // The errors of the map decoder.
    static SessionContent parse(QByteArrayView plaintext);
    // {"kind": name}, for the fields to follow.
    static Json make(SessionContentKind kind);
};

struct PolicyContent {
    bool requireCodeApproval = false;

    // FormatError "Invalid session policy" when "requireCodeApproval" is not a boolean.
    static PolicyContent parse(const Json &map);
    Json toJson() const;
};

struct ApprovedContent {
    bool automatic = false;
    bool verified = false;

    // Each flag counts only when exactly true.
    static ApprovedContent parse(const Json &map);
    Json toJson() const;
};

struct DataContent {
    static constexpr qsizetype maxSize = 32768;

    QByteArray data;

    // FormatError "Invalid binary application packet" / "Oversized packet".
    static DataContent parse(const Json &map);
    Json toJson() const;
    // The canonical CBOR of toJson(), built without the map form.
    QByteArray encode() const;
    // The data of `plaintext` when it is exactly encode() of a content within the bound; none for
    // anything else, which the map form reads (and refuses) as before.
    static std::optional<QByteArray> fromEncoded(QByteArrayView plaintext);
};

// The private identity a side reveals once both consented, bound to the handshake and to its
// current discovery identity.
struct IdentityContent {
    static constexpr std::int64_t maxGeneration = 2147483647;

    // The JSON texts exactly as they travel; the statement is rebuilt from them.
    QString profileText;
    QString discoveryText;
    std::int64_t generation = 0;
    QString proof;
    QString wireProof;
    PeerProfile privateProfile;
    PeerProfile discovery;

    // FormatError "Invalid private identity proof" / "Invalid current discovery identity".
    static IdentityContent parse(const Json &map);
    // The statement both signatures cover.
    static QByteArray statement(const QString &transcriptHash, const QString &profileText,
                                const QString &discoveryText, std::int64_t generation);
    // FormatError "Invalid private identity proof" unless both signatures cover the statement.
    void verify(const QString &transcriptHash) const;
    Json toJson() const;
};

// A datagram frame (type 8) whose fields are read; the binding is checked by the caller.
struct SessionDatagram {
    std::optional<QString> session;
    std::optional<QByteArray> sequence; // 8 bytes, little-endian
    std::optional<QByteArray> data;

    // FormatError "Invalid Noise datagram" for bytes that are not a type-8 frame with a map.
    static SessionDatagram parse(QByteArrayView frame);
    static QByteArray frame(const QString &session, QByteArrayView sequence, QByteArrayView data);
    // The associated data of the ciphertext: the session and the sequence.
    static QByteArray associatedData(const QString &session, QByteArrayView sequence);
    bool boundTo(const QString &sessionId) const;
};

} // namespace wendl
