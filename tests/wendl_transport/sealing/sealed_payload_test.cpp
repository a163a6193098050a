/*
 * Tests the encryption layer that seals bytes or text to a recipient's public key and binds them
 * to a context string and a label. A sealed value is a JSON map with key, the fresh public key
 * made for that seal, and data, which is base64 of nonce, ciphertext and tag. Private bytes and
 * group content have separate labels and size limits. Malformed maps are sorted into three errors
 * by how far opening gets, while a wrong context, recipient or label fails in authentication.
 */
#include "core/bytes.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"
#include "sealing/sealed_payload.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

using namespace wendl;

namespace {

// Sealing and opening in the fixture share this context; a test that wants a mismatch passes its
// own to openBytes.
const QString context = QStringLiteral("group:42:post");

class SealedPayloadTest : public ::testing::Test {
protected:
    // recipient refers to the object that owner holds, so owner has to be declared first and must
    // not be reset during a test.
    std::unique_ptr<MeshIdentity> owner = test::run(MeshIdentity::create());
    MeshIdentity &recipient = *owner;

    Json sealBytes(const QByteArray &plaintext)
    {
        return test::run(SealedPayload::sealBytes(recipient.publicKeys(), plaintext, context));
    }
    QByteArray openBytes(const Json &sealed, const QString &withContext = context)
    {
        return test::run(SealedPayload::openBytes(recipient, sealed, withContext));
    }
};

// Dereferences the decoded optional without a check, so it suits maps that sealing produced, not
// the malformed ones.
QByteArray dataOf(const Json &sealed)
{
    return *base64Decode(json::toQString(sealed["data"]));
}

} // namespace

TEST_F(SealedPayloadTest, PrivateLimitIsInclusive)
{
    // Random bytes fill the limit of 16384. Sealing adds 28, a 12-byte nonce and a 16-byte tag,
    // giving 16412 bytes; base64 turns these into 5471 groups of four, or 21884 characters.
    QByteArray largest(SealedPayload::privateLimit, '\0');
    crypto::fillRandom(reinterpret_cast<std::uint8_t *>(largest.data()), std::size_t(largest.size()));
    const Json sealed = sealBytes(largest);
    EXPECT_EQ(dataOf(sealed).size(), 16384 + 28);
    EXPECT_EQ(sealed["data"].get<std::string>().size(), 21884u);
    EXPECT_EQ(openBytes(sealed), largest);

    // One byte over the limit is refused while sealing, so no packet is made that the other side
    // would have to reject.
    test::expectError<ArgumentError>([&] { sealBytes(QByteArray(16385, 'x')); },
                                     QStringLiteral("Sealed packet too large"));
    test::expectError<ArgumentError>(
        [&] {
            // The group limit is 8164, so 8165 is the first size refused; the round trip further
            // down uses exactly 8164.
            test::run(SealedPayload::sealGroupMedia(recipient.publicKeys(), QByteArray(8165, 'x'),
                                                    context));
        },
        QStringLiteral("Sealed packet too large"));
    test::expectError<ArgumentError>(
        [&] {
            // Group text shares that limit. The letters are ASCII, so 8165 characters are also
            // 8165 bytes in UTF-8.
            test::run(SealedPayload::seal(recipient.publicKeys(), QString(8165, u'x'), context));
        },
        QStringLiteral("Sealed packet too large"));
}

TEST_F(SealedPayloadTest, EmptyPlaintextSealsToTwentyEightBytes)
{
    const Json sealed = sealBytes({});
    // Empty input is allowed and leaves just nonce and tag, which makes 28 the smallest valid data
    // length.
    EXPECT_EQ(dataOf(sealed).size(), 28);
    EXPECT_EQ(base64Decode(json::toQString(sealed["key"]))->size(), 32);
    EXPECT_TRUE(openBytes(sealed).isEmpty());
}

TEST_F(SealedPayloadTest, EachSealUsesFreshEphemeralKeyAndNonce)
{
    const Json a = sealBytes("same");
    const Json b = sealBytes("same");
    EXPECT_NE(a["key"], b["key"]);
    // The first 12 bytes of data are the nonce. Equal plaintexts must differ in both key and
    // nonce, so equal content can't be recognised from its sealed form.
    EXPECT_NE(dataOf(a).first(12), dataOf(b).first(12));
}

TEST_F(SealedPayloadTest, OpeningFailsUnderAnotherContextRecipientOrLabel)
{
    const Json sealed = sealBytes("private bytes");
    // The context differs in its last letter alone, and it isn't carried in the map, so the
    // mismatch shows up as an authentication failure.
    test::expectError([&] { openBytes(sealed, QStringLiteral("group:42:posu")); },
                      QStringLiteral("Invalid sealed packet authentication"));

    const auto stranger = test::run(MeshIdentity::create());
    test::expectError([&] { test::run(SealedPayload::openBytes(*stranger, sealed, context)); },
                      QStringLiteral("Invalid sealed packet authentication"));

    // The same key and context under the group-media label must not open.
    test::expectError([&] { test::run(SealedPayload::openGroupMedia(recipient, sealed, context)); },
                      QStringLiteral("Invalid sealed packet authentication"));

    Json altered = sealed;
    QByteArray data = dataOf(sealed);
    // Flips one bit after the 12-byte nonce. The data keeps its length and stays valid base64, so
    // the tag is what catches the change.
    data[20] = char(data[20] ^ 0x40);
    altered["data"] = json::fromString(base64Encode(data));
    test::expectError([&] { openBytes(altered); },
                      QStringLiteral("Invalid sealed packet authentication"));
}

TEST_F(SealedPayloadTest, TextAndGroupMediaVariantsRoundTrip)
{
    // Accents, a symbol and an emoji outside the 16-bit range make the text longer in UTF-8 than
    // in QString units, so a length mix-up would show.
    const QString text = QStringLiteral("héllo ✓ 👋");
    const Json sealedText = test::run(SealedPayload::seal(recipient.publicKeys(), text, context));
    EXPECT_EQ(test::run(SealedPayload::open(recipient, sealedText, context)), text);

    // 8164 + 28 is 8192 bytes, which base64 turns into 2731 groups of four, or 10924 characters.
    const QByteArray media(8164, '\x5a');
    const Json sealedMedia =
        test::run(SealedPayload::sealGroupMedia(recipient.publicKeys(), media, context));
    EXPECT_EQ(sealedMedia["data"].get<std::string>().size(), 10924u);
    EXPECT_EQ(test::run(SealedPayload::openGroupMedia(recipient, sealedMedia, context)), media);

    // Group-sealed bytes that are not UTF-8 open as an error, not as replacement characters.
    const Json notText = SealedPayload::sealNow(recipient.publicKeys(), QByteArray("\xc0\xaf"),
                                                context.toUtf8(), "wendl/group-sealed/v1",
                                                SealedPayload::groupLimit);
    test::expectError([&] { test::run(SealedPayload::open(recipient, notText, context)); },
                      QStringLiteral("Invalid sealed text"));
}

TEST_F(SealedPayloadTest, MalformedSealedMapsAreRejected)
{
    const Json good = sealBytes("x");
    // Copies the good map and replaces one field, so each case has a single defect.
    auto with = [&](const char *field, Json value) {
        Json map = good;
        map[field] = std::move(value);
        return map;
    };
    // The message marks the stage reached. 27 and 16413 bytes lie just outside 28 to 16412, and
    // 21888 characters is one base64 group above the longest valid text. The padding and alphabet
    // cases are long enough to hold 28 bytes, so their form is what fails. 31 bytes encode to 44
    // characters, as 32 do, so that key passes the text limit and is refused after decoding with
    // the recipient key error.
    const struct {
        const char *name;
        Json sealed;
        const char *message;
    } cases[] = {
        {"45-character key", with("key", std::string(44, 'A') + "="), "Invalid sealed packet"},
        {"27-byte data", with("data", base64Encode(QByteArray(27, 'd')).toStdString()),
         "Invalid sealed packet"},
        {"16413-byte data", with("data", base64Encode(QByteArray(16413, 'd')).toStdString()),
         "Invalid sealed packet"},
        {"data too long as text", with("data", std::string(21888, 'A')), "Invalid sealed packet"},
        {"numeric data", with("data", 7), "Invalid sealed packet"},
        {"numeric key", with("key", 7), "Invalid sealed packet"},
        {"data not base64", with("data", "*not base64*"), "Invalid sealed packet"},
        {"padding inside data", with("data", std::string(40, 'A') + "A=AA" + std::string(4, 'A')),
         "Invalid sealed packet"},
        {"padding closing the nonce's characters", with("data", std::string(15, 'A') + "=" + std::string(40, 'A')),
         "Invalid sealed packet"},
        {"three padding characters", with("data", std::string(40, 'A') + "A==="),
         "Invalid sealed packet"},
        {"URL-safe alphabet", with("data", std::string(40, 'A') + "-_AA"), "Invalid sealed packet"},
        {"space in data", with("data", std::string(40, 'A') + "AA A"), "Invalid sealed packet"},
        {"non-ASCII data", with("data", std::string(40, 'A') + "AA\xc3\xa9"), "Invalid sealed packet"},
        {"missing key", Json{{"data", good["data"]}}, "Invalid sealed packet"},
        {"not a map", Json::array(), "Invalid sealed packet"},
        {"31-byte key", with("key", base64Encode(QByteArray(31, 'k')).toStdString()),
         "Invalid recipient key"},
        {"key not base64", with("key", "!!!!"), "Invalid recipient key"},
        // RFC 7748 low-order point: the shared secret is all zero.
        {"low-order key", with("key", base64Encode(QByteArray(32, '\0')).toStdString()),
         "Invalid shared secret"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError([&] { openBytes(c.sealed); }, QString::fromLatin1(c.message));
    }
}

TEST_F(SealedPayloadTest, EveryPaddingLengthRoundTrips)
{
    // Sizes 0 to 7 give 28 to 35 sealed bytes, which runs through the base64 endings with two, one
    // and no padding characters more than once.
    for (qsizetype size = 0; size < 8; ++size) {
        SCOPED_TRACE(size);
        const QByteArray bytes(size, '\xfb');
        EXPECT_EQ(openBytes(sealBytes(bytes)), bytes);
    }
}

TEST_F(SealedPayloadTest, BadRecipientKeysAreRejectedWhenSealing)
{
    Json shortKey = recipient.publicKeys();
    // The signing key stays in place; sealing depends on the recipient entry, and one of 31 bytes
    // is refused just as a missing entry is below.
    shortKey["recipient"] = json::fromString(base64Encode(QByteArray(31, 'r')));
    test::expectError([&] { test::run(SealedPayload::sealBytes(shortKey, "x", context)); },
                      QStringLiteral("Invalid recipient key"));
    test::expectError([&] { test::run(SealedPayload::sealBytes(Json::object(), "x", context)); },
                      QStringLiteral("Invalid recipient key"));
    Json lowOrder = recipient.publicKeys();
    lowOrder["recipient"] = json::fromString(base64Encode(QByteArray(32, '\0')));
    test::expectError([&] { test::run(SealedPayload::sealBytes(lowOrder, "x", context)); },
                      QStringLiteral("Invalid shared secret"));
}
