#pragma once

// Domain labels: every signature, hash commitment and key derivation of the protocol mixes in one
// fixed text naming its use and version, so bytes made for one use never verify or decrypt as
// another. Each text is distinct and is shared by all devices; change one only together with the
// protocol version it names. Used as UTF-8.

#include <string_view>

namespace wendl::labels {

// Prefix of the bytes an author signs for a mesh envelope (mesh protocol 4).
inline constexpr std::string_view meshEnvelope = "wendl/mesh-envelope/v4";
// HKDF info of mesh data sealing, and (followed by a colon) the prefix of its additional
// authenticated data (mesh protocol 4).
inline constexpr std::string_view meshData = "wendl/mesh-data/v4";

// HKDF info of private sealing, and the sealing context of private packets (version 4).
inline constexpr std::string_view privateSealed = "wendl/private-sealed/v4";
// Prefix of the bytes a sender signs inside a private packet (version 4).
inline constexpr std::string_view privateSigned = "wendl/private-signed/v4";
// Placed between a private label and the route binding of the Bitchat private tunnel.
inline constexpr std::string_view privateTunnelMarker = "/tunnel/";

// HKDF info of private-group post sealing (version 1).
inline constexpr std::string_view groupSealed = "wendl/group-sealed/v1";
// First element of the JSON array a private-group roster commitment hashes (version 1).
inline constexpr std::string_view groupRoster = "wendl/group-roster/v1";
// HKDF info of private-group media sealing (version 1).
inline constexpr std::string_view groupMedia = "wendl/group-media/v1";
// First element of the CBOR array a private-group media parcel's sender signs (version 1).
inline constexpr std::string_view groupMediaFrame = "wendl/group-media-frame/v1";
// Prefix of the sealing context of private-group talk floor signals (version 1); it ends with
// a colon of its own.
inline constexpr std::string_view groupTalkieFloor = "wendl/group-talkie-floor/v1:";

// HMAC prefix of the recognition tags a discovery profile carries for contacts (version 3).
inline constexpr std::string_view discoveryRecognition = "wendl/discovery-recognition/v3";
// HMAC prefix of the code that admits a contact's LAN connection (version 1).
inline constexpr std::string_view lanAdmission = "wendl/lan-admission/v1";
// HMAC prefix of the short recognition tag carried in Bitchat announcements (version 1).
inline constexpr std::string_view bitchatDiscovery = "wendl/bitchat-discovery/v1";

// Prefix of the text an area flag's proof of work hashes (version 1).
inline constexpr std::string_view areaFlag = "wendl/area-flag/v1";

// Hash prefix of the message ids of SOS position updates (version 1).
inline constexpr std::string_view sosPointUpdate = "wendl/sos-point-update/v1";

// Hash prefix of the message ids of replies sent from a notification (version 1).
inline constexpr std::string_view notificationReply = "wendl/notification-reply/v1";
// Hash prefix of the keys of journey reminders (version 1).
inline constexpr std::string_view journeyReminder = "wendl/journey-reminder/v1";

// Protocol name of the session handshake; it seeds the handshake hash, so both ends must agree.
inline constexpr std::string_view noiseProtocol = "Noise_XX_25519_ChaChaPoly_SHA256";

// Secure sessions (hello version 4). The session label precedes the transcript hash in the Noise
// prologue and the purpose word in the key derivation info of the values drawn at the end of Noise.
inline constexpr std::string_view noiseSession = "wendl/noise-session/v4";
inline constexpr std::string_view noiseRecognitionPurpose = "recognition";
inline constexpr std::string_view noiseVerificationPurpose = "verification";
// Prefix of the identity statement both identity signatures of a session cover.
inline constexpr std::string_view sessionIdentity = "wendl/session-identity/v4";

} // namespace wendl::labels
