#include "bitchat/bitchat_recognition.h"

#include "crypto/crypto.h"
#include "support/discovery_fixture.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::DiscoveryFixture;

const BitchatRecognition::ContactFilter everyone = [](const QString &) { return true; };

TEST(BitchatRecognition, TagsCycleThroughEligibleContactsAndRecogniseTheirOwner)
{
    DiscoveryFixture device;
    const auto first = device.addContact(QStringLiteral("first"));
    const auto second = device.addContact(QStringLiteral("second"));
    const BitchatRecognition bitchat(*device.discovery);
    const QByteArray key = crypto::randomBytes(32);

    const auto tag = bitchat.bitchatRecognitionTag(key, std::nullopt, everyone);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->contactId, first.profile.id);
    EXPECT_EQ(tag->tag, bitchatRecognitionCode(first.secret, key));
    EXPECT_EQ(tag->tag.size(), BitchatRecognition::bitchatTagLength);
    EXPECT_EQ(bitchat.bitchatRecognitionTag(key, first.profile.id, everyone)->contactId,
              second.profile.id);
    EXPECT_EQ(bitchat.bitchatRecognitionTag(key, second.profile.id, everyone)->contactId,
              first.profile.id);

    const auto seen = bitchat.recognizeBitchat(key, bitchatRecognitionCode(second.secret, key), everyone);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->id, second.profile.id);
}

TEST(BitchatRecognition, RefusesMalformedInputsFilteredAndAmbiguousContacts)
{
    DiscoveryFixture device;
    const QByteArray shared = crypto::randomBytes(32);
    const auto contact = device.addContact(QStringLiteral("one"), true, shared);
    const BitchatRecognition bitchat(*device.discovery);
    const QByteArray key = crypto::randomBytes(32);
    const QByteArray tag = bitchatRecognitionCode(shared, key);
    const auto nobody = [](const QString &) { return false; };

    EXPECT_FALSE(bitchat.bitchatRecognitionTag(key.first(31), std::nullopt, everyone));
    EXPECT_FALSE(bitchat.bitchatRecognitionTag(key, std::nullopt, nobody));
    EXPECT_FALSE(bitchat.recognizeBitchat(key.first(31), tag, everyone));
    EXPECT_FALSE(bitchat.recognizeBitchat(key, tag.first(7), everyone));
    EXPECT_FALSE(bitchat.recognizeBitchat(key, tag, nobody));
    EXPECT_FALSE(bitchat.recognizeBitchat(key, bitchatRecognitionCode(crypto::randomBytes(32), key), everyone));

    // A second contact with the same secret makes the tag ambiguous.
    device.addContact(QStringLiteral("two"), true, shared);
    EXPECT_FALSE(bitchat.recognizeBitchat(key, tag, everyone));
    test::run(device.discovery->setRecognition(contact.profile.id, false));
    EXPECT_TRUE(bitchat.recognizeBitchat(key, tag, everyone));
}

} // namespace
} // namespace wendl
