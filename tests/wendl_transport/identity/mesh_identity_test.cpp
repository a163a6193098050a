/*
 * Checks that an identity can be created, exported as a JSON secret and rebuilt from it, and that
 * its signatures verify against its public keys. Asynchronous calls go through test::run, which
 * hands back the finished result, so the tests read as straight-line code. Where a test needs
 * chosen keys, it builds the secret by hand and restores from it instead of creating an identity.
 * Broken secrets must end in the error "Invalid identity", while a signature that doesn't verify
 * is a plain false.
 */
#include "core/bytes.h"
#include "core/json.h"
#include "identity/mesh_identity.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

using namespace wendl;

namespace {

std::unique_ptr<MeshIdentity> newIdentity()
{
    return test::run(MeshIdentity::create());
}

// Takes byte strings of any length, so the rejection cases can build secrets of the wrong size. It
// writes no "metadata" member, which lets a restore show what it does when that is absent.
QString secretWith(const QByteArray &seed, const QByteArray &privateKey)
{
    Json secret = Json::object();
    secret["signing"] = json::fromString(base64Encode(seed));
    secret["recipient"] = json::fromString(base64Encode(privateKey));
    return json::writeString(secret);
}

} // namespace

TEST(MeshIdentity, RestoreOfExportedSecretKeepsIdKeysAndMetadata)
{
    auto identity = newIdentity();
    identity->metadata()["discovery"] = Json::parse(R"({"generation":3,"pins":["a"]})");
    identity->metadata()["browserOriginContact"] = "c0ffee";

    const QString secret = test::run(identity->exportSecret());
    const Json parsed = json::parse(secret);
    // Collects the keys in iteration order and compares them as a list, so the member order of the
    // secret is checked too, not just which members it has.
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"signing", "recipient", "metadata"}));

    const auto restored = test::run(MeshIdentity::restore(secret));
    EXPECT_EQ(restored->id(), identity->id());
    EXPECT_EQ(restored->publicKeys(), identity->publicKeys());
    EXPECT_EQ(restored->metadata(), identity->metadata());
    // Compares the text itself: exporting a restored identity must reproduce the secret character
    // for character.
    EXPECT_EQ(test::run(restored->exportSecret()), secret);
}

TEST(MeshIdentity, IdIsLowerHexSha256OfSigningKeyAndMatchesPublicId)
{
    const auto identity = newIdentity();
    EXPECT_TRUE(isLowerHex(identity->id(), 64));
    // SHA-256 gives 32 bytes, hence the 64 hex digits. The id depends on the signing key alone;
    // the recipient key has no part in it.
    EXPECT_EQ(identity->id(), hexEncode(crypto::sha256(identity->signingPublicKey())));
    EXPECT_EQ(MeshIdentity::publicId(identity->publicKeys()), identity->id());

    const Json keys = identity->publicKeys();
    EXPECT_EQ(keys.size(), 2u);
    // Padded base64 turns 32 bytes into 11 groups of 4 characters, which makes 44.
    EXPECT_EQ(keys["signing"].get<std::string>().size(), 44u);
    EXPECT_EQ(keys["recipient"].get<std::string>().size(), 44u);
    EXPECT_NE(newIdentity()->id(), identity->id());
}

TEST(MeshIdentity, RestoreRebuildsKnownKeysFromSeed)
{
    // RFC 8032 §7.1 test 1 and RFC 7748 §6.1 (Alice).
    const QByteArray seed = QByteArray::fromHex(
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const QByteArray signingPublic = QByteArray::fromHex(
        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const QByteArray privateKey = QByteArray::fromHex(
        "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const QByteArray recipientPublic = QByteArray::fromHex(
        "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

    // Both public keys are derived from the private halves in the secret, so fixed vectors show
    // that the seed and the private key are each read from the right member.
    const auto identity = test::run(MeshIdentity::restore(secretWith(seed, privateKey)));
    EXPECT_EQ(identity->signingPublicKey(), signingPublic);
    EXPECT_EQ(identity->recipientPublicKey(), recipientPublic);
    EXPECT_EQ(identity->id(), hexEncode(crypto::sha256(signingPublic)));
    EXPECT_TRUE(identity->metadata().is_object() && identity->metadata().empty());
    // The empty message's signature from the same RFC vector.
    EXPECT_EQ(base64Decode(test::run(identity->signBytes({}))),
              QByteArray::fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                  "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
}

TEST(MeshIdentity, RestoreRejectsMalformedSecrets)
{
    // The length rows pair this full 32-byte key with one that is a byte too short or too long, so
    // the refusal can come only from the wrong length.
    const QByteArray key(32, '\x07');
    const struct {
        const char *name;
        QString secret;
    } cases[] = {
        {"31-byte seed", secretWith(QByteArray(31, '\x07'), key)},
        {"33-byte seed", secretWith(QByteArray(33, '\x07'), key)},
        {"31-byte recipient key", secretWith(key, QByteArray(31, '\x07'))},
        {"seed not base64", R"({"signing":"***","recipient":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="})"},
        {"missing recipient", R"({"signing":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="})"},
        {"numeric seed", R"({"signing":7,"recipient":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="})"},
        {"not an object", "[1,2]"},
        {"not JSON", "{\"signing\":"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Broken JSON, wrong types and wrong lengths all surface as the same message; a parser
        // error must not reach the caller under its own text.
        test::expectError([&] { test::run(MeshIdentity::restore(c.secret)); },
                          QStringLiteral("Invalid identity"));
    }
}

TEST(MeshIdentity, MetadataThatIsNotAMapIsIgnored)
{
    Json secret = json::parse(test::run(newIdentity()->exportSecret()));
    // Metadata of the wrong type is replaced by an empty object and the keys are still accepted,
    // unlike a bad key, which refuses the whole secret.
    secret["metadata"] = Json::array({1, 2});
    const auto restored = test::run(MeshIdentity::restore(json::writeString(secret)));
    EXPECT_TRUE(restored->metadata().is_object() && restored->metadata().empty());
}

TEST(MeshIdentity, SignaturesVerifyOnlyUnderTheSignersKey)
{
    const auto identity = newIdentity();
    const Json keys = identity->publicKeys();
    const QString signature = test::run(identity->sign(QStringLiteral("wendl/test héllo")));
    // A 64-byte signature takes 22 base64 groups of 4 characters, which makes 88.
    EXPECT_EQ(signature.size(), 88);
    EXPECT_TRUE(test::run(MeshIdentity::verify(QStringLiteral("wendl/test héllo"), signature, keys)));
    // Text is signed as its UTF-8 bytes. The é takes two bytes there, so signing in another
    // encoding would show up here.
    EXPECT_TRUE(test::run(MeshIdentity::verifyBytes(QStringLiteral("wendl/test héllo").toUtf8(),
                                                    signature, keys)));

    Json shortKey = keys;
    shortKey["signing"] = json::fromString(base64Encode(identity->signingPublicKey().first(31)));
    Json numericKey = keys;
    numericKey["signing"] = 5;
    QByteArray flipped = *base64Decode(signature);
    // Flips one bit after decoding, so the altered signature is still well-formed base64 of 64
    // bytes and fails in the signature check itself, not in an earlier format check.
    flipped[3] = char(flipped[3] ^ 1);

    const struct {
        const char *name;
        QString text;
        QString signature;
        Json keys;
    } cases[] = {
        {"other text", QStringLiteral("wendl/test hello"), signature, keys},
        {"foreign key", QStringLiteral("wendl/test héllo"), signature, newIdentity()->publicKeys()},
        {"31-byte key", QStringLiteral("wendl/test héllo"), signature, shortKey},
        {"non-text key", QStringLiteral("wendl/test héllo"), signature, numericKey},
        {"missing key", QStringLiteral("wendl/test héllo"), signature, Json::object()},
        {"key map not a map", QStringLiteral("wendl/test héllo"), signature, Json("x")},
        {"signature not base64", QStringLiteral("wendl/test héllo"), QStringLiteral("!!"), keys},
        {"63-byte signature", QStringLiteral("wendl/test héllo"),
         base64Encode(base64Decode(signature)->first(63)), keys},
        {"altered signature", QStringLiteral("wendl/test héllo"), base64Encode(flipped), keys},
    };
    // Malformed keys and signatures must give false just like a wrong signature; an exception
    // would fail the test.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(test::run(MeshIdentity::verify(c.text, c.signature, c.keys)));
    }
}

TEST(MeshIdentity, PublicIdOfMapWithoutSigningKeyFails)
{
    // Without a signing key there is nothing to hash, so this throws, whereas verify answers false
    // for the same empty map.
    test::expectError([] { MeshIdentity::publicId(Json::object()); },
                      QStringLiteral("Invalid identity"));
}
