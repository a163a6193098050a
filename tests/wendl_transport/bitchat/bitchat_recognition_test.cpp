/*
 * Tests how a device picks a contact to make a recognition tag for, and how the other side finds
 * the contact behind a tag. Both sides need the same 32-byte key and a secret they share;
 * bitchatRecognitionTag() makes the tag and recognizeBitchat() looks for contacts it fits. A match
 * counts only if exactly one eligible contact has it.
 */
#include "bitchat/bitchat_recognition.h"

#include "crypto/crypto.h"
#include "support/discovery_fixture.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::ContactPair;
using test::DiscoveryFixture;

const BitchatRecognition::ContactFilter everyone = [](const QString &) { return true; };

TEST(BitchatRecognition, TagCyclesThroughEligibleContacts)
{
    DiscoveryFixture f;
    const auto a = f.addContact(QStringLiteral("a"));
    const auto b = f.addContact(QStringLiteral("b"));
    const auto c = f.addContact(QStringLiteral("c"));
    const QByteArray key = crypto::randomBytes(32);
    // Each call makes a new BitchatRecognition, so the place in the cycle comes from the previous
    // id passed in and not from state kept in the object.
    const auto after = [&](std::optional<QString> previous) {
        return BitchatRecognition(*f.discovery).bitchatRecognitionTag(key, previous, everyone)->contactId;
    };
    EXPECT_EQ(after(std::nullopt), a.profile.id);
    EXPECT_EQ(after(a.profile.id), b.profile.id);
    EXPECT_EQ(after(b.profile.id), c.profile.id);
    EXPECT_EQ(after(c.profile.id), a.profile.id);
    // An id that belongs to no contact starts the cycle at the first one again.
    EXPECT_EQ(after(QStringLiteral("unknown")), a.profile.id);

    const auto tag = BitchatRecognition(*f.discovery).bitchatRecognitionTag(key, a.profile.id, everyone);
    EXPECT_EQ(tag->tag.size(), 8);
    // A key of 31 bytes gives no tag, and neither does a filter that admits nobody.
    EXPECT_FALSE(BitchatRecognition(*f.discovery).bitchatRecognitionTag(key.first(31), std::nullopt, everyone));
    EXPECT_FALSE(BitchatRecognition(*f.discovery).bitchatRecognitionTag(
        key, std::nullopt, [](const QString &) { return false; }));
}

TEST(BitchatRecognition, RecognisesExactlyOneMatchingContact)
{
    ContactPair pair;
    const QByteArray key = crypto::randomBytes(32);
    const auto tag = BitchatRecognition(*pair.a.discovery).bitchatRecognitionTag(key, std::nullopt, everyone);
    ASSERT_TRUE(tag);
    // One side makes the tag and the other recognises it, so the contact found is the tag's maker.
    const auto found = BitchatRecognition(*pair.b.discovery).recognizeBitchat(key, tag->tag, everyone);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, pair.a.owner->id());
    EXPECT_FALSE(BitchatRecognition(*pair.b.discovery).recognizeBitchat(key, tag->tag.first(7), everyone));
    EXPECT_FALSE(BitchatRecognition(*pair.b.discovery).recognizeBitchat(crypto::randomBytes(32), tag->tag, everyone));

    // A second contact with the same secret makes the tag ambiguous.
    pair.b.addContact(QStringLiteral("twin"), true, pair.secret);
    EXPECT_FALSE(BitchatRecognition(*pair.b.discovery).recognizeBitchat(key, tag->tag, everyone));
}

TEST(BitchatRecognition, TagIsTheContactsCodeAndOnlyEligibleContactsAreRecognised)
{
    DiscoveryFixture device;
    const QByteArray shared = crypto::randomBytes(32);
    const auto first = device.addContact(QStringLiteral("first"), true, shared);
    const BitchatRecognition bitchat(*device.discovery);
    const QByteArray key = crypto::randomBytes(32);
    const QByteArray tag = bitchatRecognitionCode(shared, key);
    // The code computed directly from secret and key must equal the tag, which ties both sides to
    // one function.
    EXPECT_EQ(bitchat.bitchatRecognitionTag(key, std::nullopt, everyone)->tag, tag);
    EXPECT_FALSE(bitchat.recognizeBitchat(key.first(31), tag, everyone));
    EXPECT_FALSE(bitchat.recognizeBitchat(key, tag, [](const QString &) { return false; }));

    // Of two contacts with one secret, the one that may not be recognised does not count.
    device.addContact(QStringLiteral("second"), true, shared);
    // The same object is used throughout, so it has to see contacts and settings that change after
    // it was made.
    EXPECT_FALSE(bitchat.recognizeBitchat(key, tag, everyone));
    // Takes the first contact out through its own setting, while the filter still admits everyone.
    // One match is left and the tag is no longer ambiguous.
    test::run(device.discovery->setRecognition(first.profile.id, false));
    const auto seen = bitchat.recognizeBitchat(key, tag, everyone);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->name, QStringLiteral("second"));
}

} // namespace
} // namespace wendl
