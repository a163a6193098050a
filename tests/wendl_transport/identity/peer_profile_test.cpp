/*
 * Checks how a peer profile is written to JSON and read back, with the defaults, limits and
 * refusals that apply on the way. Most tests start from the one complete profile built by the
 * helper, change a field in it or in its JSON, and look at the other form. Loosely typed optional
 * fields fall back to defaults, while a bad id, name, recognition list or identity is an error.
 * Hiding a profile drops its social part in both directions.
 */
#include "identity/peer_profile.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::expectError;

const std::string tag24 = "ABCDEFGHIJKLMNOPQRSTUVWX";
// Serves both as the input for the social profile and as the expected output, so the write test
// shows that the list comes back unchanged.
const Json socialList = Json::array({1, nullptr, nullptr, 1, Json::array({3}), nullptr, nullptr});

// Leaves hasAge and supportsSocialProfile at their defaults; tests that want those keys in the
// JSON have to set them.
PeerProfile profile()
{
    PeerProfile p;
    p.id = QString(64, QLatin1Char('a'));
    p.name = QStringLiteral("Mira");
    p.gender = QStringLiteral("female");
    p.identity = Json{{"signing", "c2lnbg=="}, {"recipient", "cmVj"}};
    p.recognition = {QString::fromStdString(tag24)};
    p.socialProfile = SocialProfileAnnouncement::read(socialList);
    return p;
}

std::vector<std::string> keys(const Json &map)
{
    std::vector<std::string> result;
    for (auto it = map.begin(); it != map.end(); ++it) {
        result.push_back(it.key());
    }
    return result;
}

// An age is written only if the profile is visible, hasAge is set and the age is at least 18: 18
// appears, 17 doesn't, and 30 is held back when either flag is missing.
TEST(PeerProfile, WritesKeysInOrderAndTheAgeOnlyWhenPublishable)
{
    struct Case {
        const char *name;
        bool visible;
        bool hasAge;
        int age;
        bool writesAge;
    };
    const Case cases[] = {
        {"adult", true, true, 18, true},
        {"minor", true, true, 17, false},
        {"age unknown", true, false, 30, false},
        {"hidden", false, true, 30, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PeerProfile p = profile();
        p.visible = c.visible;
        p.hasAge = c.hasAge;
        p.age = c.age;
        const Json json = p.toJson();
        EXPECT_EQ(json.contains("age"), c.writesAge);
        if (c.writesAge) {
            EXPECT_EQ(json["age"], c.age);
        }
    }

    PeerProfile p = profile();
    p.hasAge = true;
    p.age = 40;
    p.supportsSocialProfile = true;
    EXPECT_EQ(keys(p.toJson()),
              (std::vector<std::string>{"id", "name", "age", "gender", "identity", "recognition",
                                        "visible", "supportsSocialProfile", "socialProfile"}));
    EXPECT_EQ(p.toJson()["socialProfile"], socialList);

    // With just an id and a name, the optional keys are left out altogether, but gender, identity,
    // recognition and visible are still written with their defaults.
    PeerProfile bare;
    bare.id = QStringLiteral("x");
    bare.name = QStringLiteral("y");
    EXPECT_EQ(bare.toJson(), json::parse(R"({"id":"x","name":"y","gender":"unspecified",
        "identity":null,"recognition":[],"visible":true})"));
}

TEST(PeerProfile, ReadingNeverTakesTheAgeAsPublishable)
{
    Json json = profile().toJson();
    json["age"] = 30;
    const PeerProfile read = PeerProfile::fromJson(json);
    EXPECT_EQ(read.age, 30);
    // A received age is kept for reading, but hasAge stays false, so writing the profile out again
    // doesn't pass on an age that a peer stated.
    EXPECT_FALSE(read.hasAge);
    EXPECT_FALSE(read.toJson().contains("age"));
    json["age"] = 30.5;
    // A fractional number is not rounded; it counts as no age and gives 0.
    EXPECT_EQ(PeerProfile::fromJson(json).age, 0);
}

TEST(PeerProfile, RoundTripsItsJsonForm)
{
    const PeerProfile p = profile();
    EXPECT_EQ(PeerProfile::fromJson(p.toJson()), p);
    EXPECT_EQ(PeerProfile::fromJson(p.toJson()).toJson(), p.toJson());
}

// The rule is applied on reading as well as on writing, so a peer that sends a social profile
// along with visible false doesn't get it stored.
TEST(PeerProfile, HiddenProfilesCarryNoSocialProfile)
{
    Json json = profile().toJson();
    ASSERT_TRUE(json.contains("socialProfile"));
    json["visible"] = false;
    const PeerProfile read = PeerProfile::fromJson(json);
    EXPECT_FALSE(read.visible);
    EXPECT_FALSE(read.socialProfile);

    PeerProfile hidden = profile();
    hidden.visible = false;
    EXPECT_FALSE(hidden.toJson().contains("socialProfile"));
}

TEST(PeerProfile, FallsBackToDefaultsForLooseFields)
{
    const Json json = {{"id", "peer"},
                       {"name", "N"},
                       {"gender", 7},
                       {"visible", "false"},
                       {"supportsSocialProfile", "true"},
                       {"socialProfile", Json::array({2, nullptr, nullptr, nullptr, nullptr, nullptr})}};
    const PeerProfile read = PeerProfile::fromJson(json);
    EXPECT_EQ(read.gender, QStringLiteral("unspecified"));
    // The text "false" is not a boolean, so the default of true stands. In the same way the text
    // "true" doesn't switch supportsSocialProfile on.
    EXPECT_TRUE(read.visible);
    EXPECT_FALSE(read.supportsSocialProfile);
    // An unreadable social profile is dropped without refusing the rest of the peer's profile.
    EXPECT_FALSE(read.socialProfile);
    EXPECT_FALSE(read.identity);
    EXPECT_TRUE(read.recognition.isEmpty());

    EXPECT_EQ(PeerProfile::fromJson({{"id", "p"}, {"name", "n"}}).gender,
              QStringLiteral("unspecified"));
    EXPECT_TRUE(PeerProfile::fromJson({{"id", "p"}, {"name", "n"}, {"supportsSocialProfile", true}})
                    .supportsSocialProfile);
}

TEST(PeerProfile, KeepsAtMostTheFirst256RecognitionTagsOfTheRightLength)
{
    // These three entries have 23 characters, 25 characters and the wrong type. They are skipped
    // and don't use up the limit: the 256 tags kept are numbers 0 to 255, where counting the bad
    // ones would end at 252.
    Json tags = Json::array({tag24.substr(1), tag24 + "Y", 12345});
    for (int i = 0; i < 300; ++i) {
        // Pads the counter with zeros to 24 digits, which gives distinct tags of the valid length.
        tags.push_back(QStringLiteral("%1").arg(i, 24, 10, QLatin1Char('0')).toStdString());
    }
    const PeerProfile read = PeerProfile::fromJson({{"id", "p"}, {"name", "n"}, {"recognition", tags}});
    ASSERT_EQ(read.recognition.size(), 256);
    EXPECT_EQ(read.recognition.front(), QStringLiteral("%1").arg(0, 24, 10, QLatin1Char('0')));
    EXPECT_EQ(read.recognition.back(), QStringLiteral("%1").arg(255, 24, 10, QLatin1Char('0')));
}

TEST(PeerProfile, RefusesBadIdsNamesAndMalformedFields)
{
    struct Case {
        const char *name;
        Json json;
        const char *message;
    };
    // Recognition and identity have messages of their own; faults in the id, the name or the outer
    // shape share the general one.
    const Case cases[] = {
        {"id of 129 characters", {{"id", std::string(129, 'a')}, {"name", "n"}}, "Invalid peer profile"},
        {"empty id", {{"id", ""}, {"name", "n"}}, "Invalid peer profile"},
        {"numeric id", {{"id", 5}, {"name", "n"}}, "Invalid peer profile"},
        {"missing name", {{"id", "p"}}, "Invalid peer profile"},
        {"empty name", {{"id", "p"}, {"name", ""}}, "Invalid peer profile"},
        {"name of 81 characters", {{"id", "p"}, {"name", std::string(81, 'n')}}, "Invalid peer profile"},
        {"not a map", Json::array(), "Invalid peer profile"},
        {"recognition not a list", {{"id", "p"}, {"name", "n"}, {"recognition", "x"}},
         "Invalid peer profile recognition"},
        {"identity not a map", {{"id", "p"}, {"name", "n"}, {"identity", Json::array()}},
         "Invalid peer profile identity"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { PeerProfile::fromJson(c.json); }, QString::fromLatin1(c.message));
    }
    // Limits count UTF-16 code units: 80 two-unit characters are too long, 40 fit.
    QString emoji;
    // 41 emoji make 82 code units, over the limit of 80, although a count of characters would let
    // them through.
    for (int i = 0; i < 41; ++i) {
        emoji += QString::fromUtf8("\xF0\x9F\x98\x80");
    }
    expectError([&] { PeerProfile::fromJson({{"id", "p"}, {"name", emoji.toStdString()}}); },
                QStringLiteral("Invalid peer profile"));
    // Both limits are inclusive: 128 characters for the id and 80 for the name.
    EXPECT_NO_THROW(PeerProfile::fromJson({{"id", std::string(128, 'a')}, {"name", std::string(80, 'n')}}));
}

} // namespace
} // namespace wendl
