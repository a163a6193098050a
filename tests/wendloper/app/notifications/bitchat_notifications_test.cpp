// The Bitchat notification's tap payload: built with its keys in order and within its length,
// and read back strictly, as outside input.
#include "app/notifications/bitchat_notifications.h"

#include "transport/bitchat/bitchat_discovery_runtime.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

// The three 64-digit fields use different letters, 'a' here, 'b' for the Bitchat owner and 'c' for
// the noise key, so a mix-up between them shows in the expected text.
const QString kOwner = QString(64, QLatin1Char('a'));

// Builds a new value on each call, so a test can change its copy freely. The nickname and body are
// filled in only to prove that they stay out of the payload.
BitchatPrivateNotice notice()
{
    BitchatPrivateNotice n;
    n.account = QStringLiteral("account-1");
    n.owner = QString(64, QLatin1Char('b'));
    n.persona = QStringLiteral("0123456789abcdef");
    n.noise = QString(64, QLatin1Char('c'));
    n.messageId = QStringLiteral("m-1");
    n.sequence = 42;
    n.nickname = QStringLiteral("Zed");
    n.body = QStringLiteral("hello private");
    return n;
}

TEST(BitchatNotificationPayload, CarriesTheKeysInOrderAndNoNameOrText)
{
    const std::optional<QString> text = bitchatNotificationPayload(kOwner, notice());
    ASSERT_TRUE(text);
    // Comparing the whole text pins the key order, the lack of spaces and the sequence written as
    // a bare number.
    EXPECT_EQ(*text, QStringLiteral("{\"action\":\"OPEN_BITCHAT_ACTIVITY\",\"owner\":\"%1\",\"account\":\"account-1\","
                                    "\"bitchatOwner\":\"%2\",\"persona\":\"0123456789abcdef\",\"noise\":\"%3\","
                                    "\"messageId\":\"m-1\",\"sequence\":42}")
                         .arg(kOwner, QString(64, QLatin1Char('b')), QString(64, QLatin1Char('c'))));
    EXPECT_FALSE(text->contains(QStringLiteral("Zed")));
    EXPECT_FALSE(text->contains(QStringLiteral("hello")));

    const std::optional<BitchatNotificationTarget> target = parseBitchatNotificationPayload(wendl::json::parse(*text));
    ASSERT_TRUE(target);
    // The page target takes the app's owner, the persona and the noise key; the Bitchat owner
    // ('b') is not part of it.
    EXPECT_EQ(target->pageTarget(),
              QStringLiteral("bitchat:%1:0123456789abcdef:%2").arg(kOwner, QString(64, QLatin1Char('c'))));
    EXPECT_EQ(target->sequence, 42);
    EXPECT_EQ(target->messageId, QStringLiteral("m-1"));
}

TEST(BitchatNotificationPayload, APayloadOverItsLengthIsNotBuilt)
{
    // The payload's length without the three characters of "m-1". The filler 'x' needs no JSON
    // escaping, so each one adds exactly one character and the id can fill the rest.
    const qsizetype base = bitchatNotificationPayload(kOwner, notice())->size() - notice().messageId.size();
    BitchatPrivateNotice fits = notice();
    fits.messageId = QString(BitchatNotifications::kMaxPayloadLength - base, QLatin1Char('x'));
    ASSERT_TRUE(bitchatNotificationPayload(kOwner, fits));
    EXPECT_EQ(bitchatNotificationPayload(kOwner, fits)->size(), 4096);
    // At 4097 characters the result is empty; the payload is not shortened to fit.
    fits.messageId.append(QLatin1Char('x'));
    EXPECT_FALSE(bitchatNotificationPayload(kOwner, fits));
}

TEST(BitchatNotificationPayload, ATappedPayloadIsReadStrictly)
{
    // The unchanged payload has to parse first, otherwise the refusals below could pass for an
    // unrelated reason.
    const wendl::Json good = wendl::json::parse(*bitchatNotificationPayload(kOwner, notice()));
    ASSERT_TRUE(parseBitchatNotificationPayload(good));
    // Each case breaks one rule: the exact key set, the fixed action, lowercase hex of the exact
    // length, or the JSON type. Neither the text "42" nor true is converted to a number.
    const struct {
        const char *name;
        std::function<void(wendl::Json &)> change;
    } cases[] = {
        {"another action", [](wendl::Json &p) { p["action"] = "OPEN_CHAT_ACTIVITY"; }},
        {"a key missing", [](wendl::Json &p) { p.erase("messageId"); }},
        {"a key more", [](wendl::Json &p) { p["nickname"] = "Zed"; }},
        {"persona of 15 digits", [](wendl::Json &p) { p["persona"] = "0123456789abcde"; }},
        {"persona in capitals", [](wendl::Json &p) { p["persona"] = "0123456789ABCDEF"; }},
        {"noise of 63 digits", [](wendl::Json &p) { p["noise"] = std::string(63, 'c'); }},
        {"noise not hex", [](wendl::Json &p) { p["noise"] = std::string(64, 'g'); }},
        {"empty message id", [](wendl::Json &p) { p["messageId"] = ""; }},
        {"sequence as text", [](wendl::Json &p) { p["sequence"] = "42"; }},
        {"sequence fractional", [](wendl::Json &p) { p["sequence"] = 42.5; }},
        {"sequence a boolean", [](wendl::Json &p) { p["sequence"] = true; }},
        {"account a number", [](wendl::Json &p) { p["account"] = 1; }},
        {"owner null", [](wendl::Json &p) { p["owner"] = nullptr; }},
        {"not an object", [](wendl::Json &p) { p = wendl::Json::array(); }},
    };
    for (const auto &c : cases) {
        // A fresh copy per case keeps one change from carrying over into the next.
        wendl::Json payload = good;
        c.change(payload);
        EXPECT_FALSE(parseBitchatNotificationPayload(payload)) << c.name;
    }
}

} // namespace
} // namespace wendloper
