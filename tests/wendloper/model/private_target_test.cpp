/*
 * Checks which JSON texts are readable as a PrivateTarget and what key and JSON a readable one
 * gives back. Inputs are written as raw text and go through the real JSON parser first, so
 * differences such as 3 against 3.0 reach the code under test. The epoch decides between group and
 * contact, and with it the key prefix and whether the epoch is written.
 */
#include "model/private_target.h"

#include "support/printers.h"

#include <gtest/gtest.h>

using namespace wendloper;

namespace wendloper {
// Must stay in the namespace of PrivateTarget: GoogleTest finds it by argument-dependent lookup,
// and would otherwise print a failed comparison as raw bytes.
void PrintTo(const PrivateTarget &t, std::ostream *os)
{
    *os << wendl::json::write(t.toJson()).toStdString();
}
} // namespace wendloper

namespace {

std::optional<PrivateTarget> parse(const std::string &text)
{
    return PrivateTarget::parse(wendl::json::parse(QByteArrayView(text.data(), qsizetype(text.size()))));
}

// The length leaves out the two quotation marks, so quoted(128) is a JSON string holding 128
// units.
std::string quoted(qsizetype length, char c = 'x')
{
    return '"' + std::string(std::size_t(length), c) + '"';
}

} // namespace

TEST(PrivateTarget, ParseChecksLengthsInUtf16UnitsAndTheEpoch)
{
    const struct {
        const char *name;
        std::string json;
        bool readable;
    } cases[] = {
        {"128-unit id", R"({"id":)" + quoted(128) + R"(,"name":"n"})", true},
        {"129-unit id", R"({"id":)" + quoted(129) + R"(,"name":"n"})", false},
        {"empty id", R"({"id":"","name":"n"})", false},
        {"empty name", R"({"id":"p","name":""})", true},
        {"256-unit name", R"({"id":"p","name":)" + quoted(256) + "}", true},
        {"257-unit name", R"({"id":"p","name":)" + quoted(257) + "}", false},
        // 64 emoji are 128 UTF-16 units (256 bytes of UTF-8).
        {"id of 64 astral characters", R"({"id":")" + std::string() + [] {
             std::string s;
             for (int i = 0; i < 64; ++i) {
                 // Four bytes here become two UTF-16 units, which puts the id exactly on the 128
                 // limit. A check that counted bytes would see 256 and refuse it.
                 s += "\xf0\x9f\x98\x80";
             }
             return s;
         }() + R"(","name":"n"})",
         true},
        {"epoch 0", R"({"id":"g","name":"n","epoch":0})", true},
        {"epoch null", R"({"id":"p","name":"n","epoch":null})", true},
        {"epoch -1", R"({"id":"g","name":"n","epoch":-1})", false},
        {"epoch as text", R"({"id":"g","name":"n","epoch":"3"})", false},
        {"epoch 3.0", R"({"id":"g","name":"n","epoch":3.0})", false},
        {"missing name", R"({"id":"p"})", false},
        {"numeric id", R"({"id":7,"name":"n"})", false},
        {"not a map", R"(["p","n"])", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.json).has_value(), c.readable);
    }
}

TEST(PrivateTarget, KeyAndJsonFollowWhetherAnEpochIsSet)
{
    // Epoch 0 is a set epoch, so this is a group and the 0 is written out. Testing the value for
    // truth instead of presence would turn it into a contact.
    const std::optional<PrivateTarget> group = parse(R"({"id":"g1","name":"Family","epoch":0})");
    // Ends the test here if parsing failed, since the lines below dereference the optional.
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->isGroup());
    EXPECT_EQ(group->key(), QStringLiteral("group:g1"));
    EXPECT_EQ(wendl::json::write(group->toJson()), QByteArray(R"({"id":"g1","name":"Family","epoch":0})"));

    // The name comes first and the epoch is null, yet the output has the id first and no epoch:
    // the text is rebuilt from the fields, not kept from the input.
    const std::optional<PrivateTarget> contact = parse(R"({"name":"Ana","id":"p1","epoch":null})");
    ASSERT_TRUE(contact);
    EXPECT_FALSE(contact->isGroup());
    EXPECT_EQ(contact->key(), QStringLiteral("contact:p1"));
    EXPECT_EQ(wendl::json::write(contact->toJson()), QByteArray(R"({"id":"p1","name":"Ana"})"));
    EXPECT_EQ(PrivateTarget::parse(contact->toJson()), contact);
}
