/*
 * Checks how untrusted JSON and typed enum values map onto each other for preset messages and
 * need/offer entries. Reading goes through fromCode and tryParse, which answer with an empty
 * optional instead of throwing, so a caller can skip what it doesn't recognise. Writing goes
 * through code and toJson, and the closing loop feeds that output back into tryParse.
 */
#include "safety/express_message.h"
#include "safety/mutual_aid.h"

#include "support/printers.h"

#include <gtest/gtest.h>

using namespace wendl;

namespace {

Json parse(const char *text)
{
    return json::parse(text);
}

} // namespace

TEST(ExpressMessage, FromCodeKnowsOnlyTheTwelveJsonIntegerCodes)
{
    EXPECT_EQ(fromCode<ExpressMessage>(Json(12)), ExpressMessage::no);
    EXPECT_EQ(fromCode<ExpressMessage>(Json(1)), ExpressMessage::safe);
    EXPECT_EQ(fromCode<ExpressMessage>(parse("3")), ExpressMessage::water);
    // The type of the JSON number counts as well as its value: 2.0 is a float and "2" a string, so
    // neither reads as 2. The long numbers sit at or past the edges of 64-bit integers (2^64,
    // 2^63, -2^63) and must not wrap into 1 to 12 when narrowed.
    for (const char *unknown : {"0", "13", "-1", "2.0", "\"2\"", "null", "true", "[2]", "18446744073709551616",
                                "9223372036854775808", "-9223372036854775808"}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(fromCode<ExpressMessage>(parse(unknown)), std::nullopt);
    }
}

TEST(ExpressMessage, CodesFollowTheDeclarationOrderAndNamesTheValues)
{
    // The names stand in declaration order, so entry i checks index i and code i + 1: water is
    // index 2 and code 3. Reordering the enum would change the codes.
    const char *names[] = {"safe", "help", "water", "medical", "where", "stay",
                           "coming", "exit", "meeting", "battery", "yes", "no"};
    for (std::size_t i = 0; i < expressMessages.size(); ++i) {
        const ExpressMessage value = expressMessages[i];
        EXPECT_EQ(index(value), int(i));
        EXPECT_EQ(code(value), int(i) + 1);
        EXPECT_EQ(name(value), QString::fromLatin1(names[i]));
    }
    EXPECT_EQ(toString(ExpressMessage::meeting), QStringLiteral("ExpressMessage.meeting"));
}

TEST(MutualAid, TryParseNeedsAnExactTypeNameAndAKnownIntegerCategory)
{
    EXPECT_EQ(MutualAid::tryParse(parse(R"({"type":"need","category":9})")), (MutualAid{AidType::need, AidCategory::other}));
    // Key order and unknown keys don't matter when reading.
    EXPECT_EQ(MutualAid::tryParse(parse(R"({"category":1,"type":"offer","extra":[]})")),
              (MutualAid{AidType::offer, AidCategory::water}));
    // Categories run from 1 to 9, so 0 and 10 lie just outside. The last two entries are valid
    // JSON but not objects.
    for (const char *unreadable : {
             R"({"type":"Need","category":9})",
             R"({"type":"need","category":"9"})",
             R"({"type":"need","category":10})",
             R"({"type":"need","category":0})",
             R"({"type":"need","category":9.0})",
             R"({"type":"need"})",
             R"({"category":9})",
             R"({"type":1,"category":9})",
             R"({"type":null,"category":9})",
             R"(["need",9])",
             R"("need")",
         }) {
        SCOPED_TRACE(unreadable);
        EXPECT_EQ(MutualAid::tryParse(parse(unreadable)), std::nullopt);
    }
}

TEST(MutualAid, ToJsonWritesTypeNameThenCategoryCode)
{
    EXPECT_EQ(json::write(MutualAid{AidType::offer, AidCategory::charging}.toJson()),
              QByteArray(R"({"type":"offer","category":3})"));
    for (AidCategory category : aidCategories) {
        for (AidType type : {AidType::need, AidType::offer}) {
            const MutualAid aid{type, category};
            EXPECT_EQ(MutualAid::tryParse(aid.toJson()), aid);
        }
    }
}
