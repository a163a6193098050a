// The public photo control frame: the photo control wrapped for strangers over a direct route.
#include "codec/binary_codec.h"
#include "features/social/public_profile_photo_control.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::expectError;

// Exercises the outer frame that carries a photo control inside a public packet. The outer list
// holds a version, the kind 2, an id and the inner control's payload, and both ids must agree.
// Other kinds travel under the same packet type, so a list that does not fit reads as none and
// leaves room for another reader; an oversized frame raises an error instead.
const QString token = QStringLiteral("AZaz09-_AZaz09-_AZaz09-_");
const QString otherToken = QStringLiteral("BZaz09-_AZaz09-_AZaz09-_");

// Frames an arbitrary payload under a chosen packet type, so the tests can send lists that the
// control class itself would not produce.
QByteArray frameOf(const Json &payload, const char *type = "profilePublic")
{
    Json map = Json::object();
    map["type"] = type;
    map["payload"] = payload;
    return BinaryCodec::frame(BinaryFrameType::application, BinaryCodec::encodeMap(map));
}

TEST(PublicProfilePhotoControlTest, RoundTripKeepsTheInnerControl)
{
    const PublicProfilePhotoControl control(ProfilePhotoControl::query(token));
    const Json payload = control.toPayload();
    ASSERT_EQ(payload.size(), 4u);
    EXPECT_EQ(payload[0], 1);
    EXPECT_EQ(payload[1], 2);
    EXPECT_EQ(payload[2], token.toStdString());
    EXPECT_EQ(payload[3], ProfilePhotoControl::query(token).toPayload());

    const auto received = PublicProfilePhotoControl::decode(control.encode());
    ASSERT_TRUE(received);
    EXPECT_EQ(received->id(), token);
    EXPECT_EQ(received->inner().method(), ProfilePhotoMethod::query);
    const auto absent = PublicProfilePhotoControl::decode(PublicProfilePhotoControl(ProfilePhotoControl::absent(token)).encode());
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->inner().method(), ProfilePhotoMethod::absent);
}

TEST(PublicProfilePhotoControlTest, OtherListsReadAsNone)
{
    const Json inner = ProfilePhotoControl::query(token).toPayload();
    const Json id = json::fromString(token);
    const std::vector<std::pair<const char *, Json>> cases = {
        {"public profile query (0)", Json::array({1, 0, id, inner})},
        {"public profile reply (1)", Json::array({1, 1, id, inner})},
        {"version 2", Json::array({2, 2, id, inner})},
        {"inner id unlike the outer", Json::array({1, 2, json::fromString(otherToken), inner})},
        {"no inventory id", Json::array({1, 2, "short", Json::array({1, 0, "short", nullptr})})},
        {"three items", Json::array({1, 2, id})},
        {"inner not a list", Json::array({1, 2, id, "x"})},
        {"not a list", Json::object()},
    };
    for (const auto &[name, value] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(PublicProfilePhotoControl::readPayload(value));
        EXPECT_FALSE(PublicProfilePhotoControl::decode(frameOf(value)));
    }
    // The same list is tried under two packet types: the first is refused for its name alone, as
    // the second shows by accepting it.
    EXPECT_FALSE(PublicProfilePhotoControl::decode(frameOf(Json::array({1, 2, id, inner}), "profilePhoto")));
    EXPECT_TRUE(PublicProfilePhotoControl::decode(frameOf(Json::array({1, 2, id, inner}))));
}

TEST(PublicProfilePhotoControlTest, OversizedFramesAreRefused)
{
    // The largest packet the codec still makes, whose frame header takes it past the limit.
    const Json inner = ProfilePhotoControl::query(token).toPayload();
    QByteArray largest;
    // Grows a fifth item byte by byte until the codec refuses to build the frame, so largest keeps
    // the last one that worked.
    for (qsizetype size = 65'300; size < 65'536; ++size) {
        const Json payload = Json::array({1, 2, json::fromString(token), inner, json::fromBytes(QByteArray(size, 'x'))});
        try {
            largest = frameOf(payload);
        } catch (const FormatError &) {
            break;
        }
    }
    // Without this check, a codec limit at or below the control's limit would leave the refusal
    // below testing nothing.
    ASSERT_GT(largest.size(), PublicProfilePhotoControl::maxFrameBytes);
    expectError<FormatError>([&] { PublicProfilePhotoControl::decode(largest); },
                             "Oversized public profile photo control");
}

} // namespace
} // namespace wendl
