/*
 * Turns profile queries and replies into application frames and reads them back. Outgoing controls
 * come from query or reply, which share one constructor that checks surface and token, and then
 * pass through toPayload and encode. Incoming frames pass through decode, which takes only the
 * public type, and then readPayload, which can also be called directly with the surface a payload
 * belongs to. Content that does not fit gives none, while an announcement surface or an oversized
 * application frame raises an error.
 */
#include "features/social/social_profile_control.h"

#include "codec/binary_codec.h"
#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "crypto/random.h"

namespace wendl {
namespace {

// A multiple of three, so base64 comes out even: 18 * 8 / 6 = 24 characters with nothing to pad.
constexpr qsizetype tokenBytes = 18;
constexpr char privateType[] = "profile";
constexpr char publicType[] = "profilePublic";

// Since controls cannot hold the announcement surface, the choice between two type names in encode
// covers each remaining case.
void requireEncrypted(ProfileSurface surface)
{
    if (surface == ProfileSurface::publicAnnouncement) {
        raise<ArgumentError>("A profile pull requires an encrypted surface");
    }
}

} // namespace

QString SocialProfileControl::newToken()
{
    return base64UrlEncode(crypto::randomBytes(tokenBytes), true);
}

SocialProfileControl::SocialProfileControl(SocialProfileMethod method, QString token,
                                           ProfileSurface surface, std::optional<Json> profile)
    : method_(method), token_(std::move(token)), surface_(surface), profile_(std::move(profile))
{
    requireEncrypted(surface_);
    // Called only for its check of the token; the packed result is dropped.
    InventoryIds::pack({token_});
}

SocialProfileControl SocialProfileControl::query(QString token, ProfileSurface surface)
{
    return SocialProfileControl(SocialProfileMethod::query, std::move(token), surface, std::nullopt);
}

SocialProfileControl SocialProfileControl::reply(QString token,
                                                 const SocialProfileProjection &projection,
                                                 std::optional<std::chrono::microseconds> remaining)
{
    // The constructor repeats this check, but only after the encoding below, which has errors of
    // its own. Checking here reports the wrong surface first.
    requireEncrypted(projection.surface);
    auto profile = SocialProfileWire::encode(projection, remaining, projection.surface);
    return SocialProfileControl(SocialProfileMethod::reply, std::move(token), projection.surface,
                                std::move(profile));
}

Json SocialProfileControl::toPayload() const
{
    // A missing profile is written as null, not left out, because readPayload demands four items.
    // A query is [1, 0, token, null].
    return Json::array({version, int(method_), utf8::encodeStd(token_),
                        profile_ ? *profile_ : Json(nullptr)});
}

QByteArray SocialProfileControl::encode() const
{
    Json map = Json::object();
    map["type"] = surface_ == ProfileSurface::encryptedPublicProfile ? publicType : privateType;
    map["payload"] = toPayload();
    const QByteArray packet = BinaryCodec::encodeMap(map);
    // The limit covers header and packet together; a frame of exactly 6144 bytes passes.
    if (BinaryCodec::headerSize + packet.size() > maxFrameBytes) {
        raise<FormatError>("Oversized profile control");
    }
    return BinaryCodec::frame(BinaryFrameType::application, packet);
}

std::optional<ReceivedSocialProfileControl>
SocialProfileControl::readPayload(const Json &payload, ProfileSurface surface, bool publicPhotoHints)
{
    requireEncrypted(surface);
    // The array and size tests must come first, as the index reads rely on those items existing.
    // Items past the fourth are ignored, up to 256 in total.
    if (!payload.is_array() || payload.size() < minPayloadItems
        || payload.size() > maxPayloadItems || !payload[0].is_number_integer()
        || payload[0] != version || !payload[1].is_number_integer() || !payload[2].is_string()) {
        return std::nullopt;
    }
    SocialProfileMethod method;
    if (payload[1] == int(SocialProfileMethod::query)) {
        method = SocialProfileMethod::query;
    } else if (payload[1] == int(SocialProfileMethod::reply)) {
        method = SocialProfileMethod::reply;
    } else {
        return std::nullopt;
    }
    QString token = utf8::decode(payload[2].get_ref<const std::string &>());
    // A bad token gives none here, whereas building an outgoing control with one raises.
    if (!isToken(token)) {
        return std::nullopt;
    }
    std::optional<ReceivedSocialProfile> profile;
    switch (method) {
    case SocialProfileMethod::query:
        // A query carrying anything but null is refused whole, unlike a reply with a bad profile.
        if (!payload[3].is_null()) {
            return std::nullopt;
        }
        break;
    case SocialProfileMethod::reply:
        // A malformed profile still pairs with its query: the peer shares nothing.
        profile = SocialProfileWire::read(payload[3], surface, publicPhotoHints);
        break;
    }
    return ReceivedSocialProfileControl(method, std::move(token), surface, std::move(profile));
}

std::optional<ReceivedSocialProfileControl> SocialProfileControl::decode(QByteArrayView bytes,
                                                                         bool publicPhotoHints)
{
    const BinaryFrame frame = BinaryCodec::parse(bytes);
    if (frame.type != BinaryFrameType::application) {
        return std::nullopt;
    }
    // Checked before the map is decoded, so an oversized packet costs no decoding.
    if (BinaryCodec::headerSize + frame.payload.size() > maxFrameBytes) {
        raise<FormatError>("Oversized profile control");
    }
    const Json map = BinaryCodec::decodeMap(frame.payload);
    const auto type = map.find("type");
    const auto payload = map.find("payload");
    // A packet of type "profile" gives none here, although encode writes that type for
    // encryptedProfile. This is why the surface passed on below can be fixed.
    if (type == map.end() || *type != publicType || payload == map.end()) {
        return std::nullopt;
    }
    return readPayload(*payload, ProfileSurface::encryptedPublicProfile, publicPhotoHints);
}

} // namespace wendl
