// Profile queries and replies on the wire, and the token routine they pair with.
#include "codec/binary_codec.h"
#include "features/social/social_profile_control.h"

#include "social_profile_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <set>

namespace wendl {
namespace {

using namespace std::chrono_literals;
using test::expectError;
using test::profileList;

// Checks how profile queries and replies are built, framed and read back. A surface chooses the
// packet type, and the public announcement surface is refused at each entry point tried here.
// Builders raise errors for bad tokens, while the payload reader answers none for lists it does
// not recognise, and decode accepts public packets alone. A reply is tied to its query by the
// token, so it stays useful even when it carries no profile.
const QString token = QStringLiteral("AZaz09-_AZaz09-_AZaz09-_");

// Shares each field with everyone, so differences between the tests' results come from the surface
// and the approved flag and not from visibility settings.
SocialProfileProjection projectionFor(ProfileSurface surface, bool approved = false)
{
    const SocialProfile profile({.avatar = ComposedProfileAvatar(ProfileAvatarColor::teal, QStringLiteral("T")),
                                 .about = QStringLiteral("Hello"),
                                 .availability = ProfileAvailability::available,
                                 .aboutVisibility = ProfileVisibility::everyone,
                                 .availabilityVisibility = ProfileVisibility::everyone,
                                 .photoVisibility = ProfileVisibility::everyone,
                                 .ageVisibility = ProfileVisibility::everyone});
    return profile.project(20, ProfileAudience::consentedContact, true, true, false, false, surface,
                           approved);
}

// Builds the four-item list and appends filler numbers after it, which lets a case set the exact
// list length.
Json payload(Json method, Json tokenItem, Json profile, std::size_t extra = 0)
{
    Json list = Json::array({1, std::move(method), std::move(tokenItem), std::move(profile)});
    for (std::size_t i = 0; i < extra; ++i) {
        list.push_back(i);
    }
    return list;
}

// Frames an arbitrary map, so a test can leave out the payload or use a frame type that the
// control does not write.
QByteArray frameOf(const Json &map, BinaryFrameType type = BinaryFrameType::application)
{
    return BinaryCodec::frame(type, BinaryCodec::encodeMap(map));
}

TEST(SocialProfileControl, TokensAreFreshUrlSafeTextsOf24Characters)
{
    // 24 URL-safe base64 characters stand for exactly 18 bytes, so no padding sign is needed. The
    // token can then be checked by length and alphabet alone.
    const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{24}$"));
    std::set<QString> seen;
    for (int i = 0; i < 1000; ++i) {
        const QString made = SocialProfileControl::newToken();
        ASSERT_EQ(made.size(), 24);
        ASSERT_FALSE(made.contains(QLatin1Char('=')));
        ASSERT_TRUE(pattern.match(made).hasMatch()) << made.toStdString();
        seen.insert(made);
    }
    // A set drops duplicates, so a size of 1000 means that no token came up twice.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(SocialProfileControl, RefusesThePublicAnnouncementSurfaceAndBadTokens)
{
    const QString message = QStringLiteral("A profile pull requires an encrypted surface");
    expectError<ArgumentError>([] { SocialProfileControl::query(token, ProfileSurface::publicAnnouncement); },
                               message);
    expectError<ArgumentError>(
        [] { SocialProfileControl::reply(token, projectionFor(ProfileSurface::publicAnnouncement), std::nullopt); },
        message);
    expectError<ArgumentError>(
        [] { SocialProfileControl::readPayload(payload(0, token.toStdString(), nullptr),
                                               ProfileSurface::publicAnnouncement); },
        message);
    // One character too few, one too many, a plus from the ordinary base64 alphabet and a padding
    // sign at the end. The last two keep the length at 24, so the alphabet has to be checked
    // separately. replace changes its string in place, hence the copies of the constant token.
    for (const QString &bad : {token.left(23), token + QLatin1Char('A'), QString(token).replace(0, 1, QStringLiteral("+")),
                               QString(token).replace(23, 1, QStringLiteral("="))}) {
        SCOPED_TRACE(bad.toStdString());
        expectError<FormatError>([&] { SocialProfileControl::query(bad, ProfileSurface::encryptedProfile); },
                                 QStringLiteral("Invalid inventory ID"));
    }
}

TEST(SocialProfileControl, WritesTheTypedFrameOfItsSurface)
{
    const auto query = SocialProfileControl::query(token, ProfileSurface::encryptedProfile);
    EXPECT_EQ(query.toPayload(), payload(0, token.toStdString(), nullptr));
    const QByteArray bytes = query.encode();
    const BinaryFrame frame = BinaryCodec::parse(bytes);
    EXPECT_EQ(frame.type, BinaryFrameType::application);
    const Json map = BinaryCodec::decodeMap(frame.payload);
    // The map is compared whole, so an extra key in the packet would fail the test as well.
    EXPECT_EQ(map, (Json{{"type", "profile"}, {"payload", query.toPayload()}}));

    // The encrypted public surface takes the packet name profilePublic, where the query above used
    // profile. In the profile list, the 5 comes from the five seconds passed here and the 20 from
    // the call to project.
    const auto reply = SocialProfileControl::reply(token, projectionFor(ProfileSurface::encryptedPublicProfile), 5s);
    EXPECT_EQ(reply.method(), SocialProfileMethod::reply);
    EXPECT_EQ(reply.id(), token);
    EXPECT_EQ(reply.profile(), json::parse(R"([1,[2,"T"],"Hello",1,null,null,5,20])"));
    const QByteArray replyBytes = reply.encode();
    EXPECT_EQ(BinaryCodec::decodeMap(BinaryCodec::parse(replyBytes).payload)["type"], "profilePublic");

    // A reply that shares nothing carries none.
    const auto hidden = SocialProfileControl::reply(
        token, SocialProfile().project(20, ProfileAudience::stranger, true, false, true, false,
                                       ProfileSurface::encryptedProfile),
        std::nullopt);
    EXPECT_EQ(hidden.profile(), std::nullopt);
    EXPECT_EQ(hidden.toPayload()[3], nullptr);
}

TEST(SocialProfileControl, ReadsQueriesAndRepliesAndRejectsOtherPayloads)
{
    const std::string id = token.toStdString();
    const Json profile = profileList({{3, 2}});
    struct Case {
        const char *name;
        Json payload;
        bool accepted;
    };
    // The list may hold 256 items: 4 + 252 passes and 4 + 253 does not. Cutting the first
    // character of the id gives 23 characters, while putting a plus in its place keeps 24 and
    // tests the alphabet. A query must have null as its fourth item, so one carrying a valid
    // profile is refused.
    const Case cases[] = {
        {"query", payload(0, id, nullptr), true},
        {"reply", payload(1, id, profile), true},
        {"items past the fourth", payload(1, id, profile, 252), true},
        {"257 items", payload(1, id, profile, 253), false},
        {"3 items", Json::array({1, 0, id}), false},
        {"method 2", payload(2, id, nullptr), false},
        {"method as text", payload("0", id, nullptr), false},
        {"version 2", Json::array({2, 0, id, nullptr}), false},
        {"token of 23 characters", payload(0, id.substr(1), nullptr), false},
        {"token with a plus", payload(0, "+" + id.substr(1), nullptr), false},
        {"token not a text", payload(0, 5, nullptr), false},
        {"query with a profile", payload(0, id, profile), false},
        {"not a list", Json{{"method", 0}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SocialProfileControl::readPayload(c.payload, ProfileSurface::encryptedProfile).has_value(),
                  c.accepted);
    }

    // The profile list differs from the helper's default by a 2 at index 3, which is read back as
    // busy.
    const auto reply = SocialProfileControl::readPayload(payload(1, id, profile), ProfileSurface::encryptedProfile);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->method(), SocialProfileMethod::reply);
    EXPECT_EQ(reply->id(), token);
    EXPECT_EQ(reply->surface(), ProfileSurface::encryptedProfile);
    ASSERT_TRUE(reply->profile());
    EXPECT_EQ(reply->profile()->availability, ProfileAvailability::busy);

    // A reply whose profile is none or malformed still answers its query, with no profile.
    for (const Json &shared : {Json(nullptr), profileList({{0, 2}}), Json("x")}) {
        const auto empty = SocialProfileControl::readPayload(payload(1, id, shared), ProfileSurface::encryptedProfile);
        ASSERT_TRUE(empty) << shared;
        EXPECT_EQ(empty->profile(), std::nullopt);
    }
}

TEST(SocialProfileControl, DecodesPublicControlsOnly)
{
    // Built with the approved flag set, so the reply carries a photo hint that the reader can keep
    // or ignore.
    const auto reply = SocialProfileControl::reply(token, projectionFor(ProfileSurface::encryptedPublicProfile, true),
                                                   std::nullopt);
    const QByteArray bytes = reply.encode();
    for (const bool hints : {false, true}) {
        SCOPED_TRACE(hints);
        const auto decoded = SocialProfileControl::decode(bytes, hints);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->surface(), ProfileSurface::encryptedPublicProfile);
        ASSERT_TRUE(decoded->profile());
        // The second argument of decode decides whether the hint survives. The same bytes give a
        // hint with true and none with false, and the rest of the profile does not depend on it.
        EXPECT_EQ(decoded->profile()->photoHint, hints);
        EXPECT_EQ(decoded->profile()->about, QStringLiteral("Hello"));
    }

    const Json query = payload(0, token.toStdString(), nullptr);
    // A query for the other encrypted surface is valid but travels under the packet name profile,
    // which this reader leaves alone.
    EXPECT_EQ(SocialProfileControl::decode(SocialProfileControl::query(token, ProfileSurface::encryptedProfile).encode(), true),
              std::nullopt);
    // The right packet name inside the wrong frame type is not enough; both must match.
    EXPECT_EQ(SocialProfileControl::decode(frameOf({{"type", "profilePublic"}, {"payload", query}},
                                                   BinaryFrameType::meshSession), true),
              std::nullopt);
    EXPECT_EQ(SocialProfileControl::decode(frameOf({{"type", "profilePhoto"}, {"payload", query}}), true),
              std::nullopt);
    // A map without a payload key gives none and must not raise an error on lookup.
    EXPECT_EQ(SocialProfileControl::decode(frameOf({{"type", "profilePublic"}}), true), std::nullopt);
    // The public photo control shares the packet type with another payload shape.
    EXPECT_EQ(SocialProfileControl::decode(frameOf({{"type", "profilePublic"},
                                                    {"payload", Json::array({1, 3, token.toStdString(), true})}}),
                                           true),
              std::nullopt);
    // The length is passed explicitly because the bytes contain zeros, at which the text
    // constructor would stop. A broken frame header raises an error, unlike a sound frame that
    // holds something else.
    expectError([] { SocialProfileControl::decode(QByteArray("XX\x04\x06\0\0\0\0", 8), true); },
                QStringLiteral("Invalid binary header"));
}

TEST(SocialProfileControl, AnIncomingPublicFrameOver6144BytesIsRefused)
{
    // Puts the padding in a fifth item, which the reader tolerates, so the frame can grow without
    // ceasing to be a valid query.
    const auto sized = [](std::size_t padding) {
        return frameOf({{"type", "profilePublic"},
                        {"payload", Json::array({1, 0, token.toStdString(), nullptr, std::string(padding, 'p')})}});
    };
    std::size_t padding = 6000;
    // Searching for the padding avoids hard-coding the codec's overhead. The assertion after the
    // loop confirms that the size landed exactly on the limit and did not jump past it.
    while (sized(padding).size() < SocialProfileControl::maxFrameBytes) {
        ++padding;
    }
    ASSERT_EQ(sized(padding).size(), SocialProfileControl::maxFrameBytes);
    EXPECT_TRUE(SocialProfileControl::decode(sized(padding), false));
    // One more character is one byte over the limit, so the two calls pin the boundary from both
    // sides: a frame of the full size is read and the next larger one is refused.
    expectError([&] { SocialProfileControl::decode(sized(padding + 1), false); },
                QStringLiteral("Oversized profile control"));
    // Another frame type of any size is simply not a profile control.
    EXPECT_EQ(SocialProfileControl::decode(
                  frameOf({{"payload", std::string(7000, 'p')}}, BinaryFrameType::meshSession), false),
              std::nullopt);
}

} // namespace
} // namespace wendl
