// The per-device encryption against public vectors (tests/vectors/p256-ecdh-aes256gcm.json): the
// service's own pair is pinned through its key-pair hook, and its random source gives fixed bytes.
#include "service/messaging/web_crypto_encryption_service.h"

#include "core/bytes.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "support/async_test_support.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

#include <memory>

using namespace wendloper;
using wendl::test::run;

namespace {

using wendl::crypto::P256KeyPair;

// Parsed once and kept until the program ends, so callers may hold references into it.
const wendl::Json &vectors()
{
    static const QByteArray text = wendl::test::readVector(QStringLiteral("p256-ecdh-aes256gcm.json"));
    static const wendl::Json parsed = wendl::json::parse(text);
    return parsed;
}

// QByteArray::fromHex skips characters that are not hex digits, so a mistyped vector shows up as
// wrong bytes in a later comparison, not as an error here.
QByteArray hexOf(const wendl::Json &value)
{
    return QByteArray::fromHex(QByteArray::fromStdString(value.get<std::string>()));
}

// Tests compare this text directly with what the service publishes, so the members and the way
// they are written must match the service's own. Without padding a 32-byte coordinate takes 43
// characters; with it, 44, the last being "=".
QString jwk(QByteArrayView x, QByteArrayView y, bool padded = false)
{
    wendl::Json key = wendl::Json::object();
    key["kty"] = "EC";
    key["crv"] = "P-256";
    key["x"] = wendl::json::fromString(wendl::base64UrlEncode(x, !padded));
    key["y"] = wendl::json::fromString(wendl::base64UrlEncode(y, !padded));
    key["ext"] = true;
    return wendl::json::writeString(key);
}

// In this block i and r are the two private keys, gix with giy and grx with gry are their public
// points, and girx is the X coordinate both sides derive.
const wendl::Json &rfc5903() { return vectors()["rfc5903_8_1"]; }

// A service whose pair is `privateKey` and whose random bytes are 0x01, 0x02, ….
struct Pinned {
    // Counts calls of the key-pair hook, which shows whether a repeated initialisation makes a
    // second pair.
    int keyPairs = 0;
    std::unique_ptr<WebCryptoEncryptionService> service;

    // Passing false leaves the service uninitialised, for tests of calls that come too early.
    explicit Pinned(QByteArray privateKey, bool initialize = true)
    {
        // The hook captures this, so a Pinned must stay where it was constructed for as long as
        // its service may call the hook.
        service = std::make_unique<WebCryptoEncryptionService>(counting, [this, privateKey] {
            ++keyPairs;
            return P256KeyPair::fromPrivateKey(privateKey);
        });
        if (initialize) {
            run(wendl::toTask(service->initialize()));
        }
    }

    // Each call starts again at 1, so a 12-byte nonce is 01 to 0c every time and a test can
    // compute the expected ciphertext itself. The buffer may start uninitialised because the loop
    // writes each byte.
    static QByteArray counting(qsizetype count)
    {
        QByteArray bytes(count, Qt::Uninitialized);
        for (qsizetype i = 0; i < count; ++i) {
            bytes[i] = static_cast<char>(i + 1);
        }
        return bytes;
    }

    // The arrow reaches the service, while the dot reaches Pinned's own counter.
    WebCryptoEncryptionService *operator->() const { return service.get(); }
};

QString initiatorKeyText()
{
    return jwk(hexOf(rfc5903()["gix"]), hexOf(rfc5903()["giy"]));
}

QString responderKeyText()
{
    return jwk(hexOf(rfc5903()["grx"]), hexOf(rfc5903()["gry"]));
}

// The message of the WebCryptoEncryptionException `call` raises (the test fails on anything else).
template<typename Call>
QString refusal(Call call)
{
    // An exception of another type passes through and is reported by the test framework.
    try {
        call();
    } catch (const WebCryptoEncryptionException &e) {
        return e.message();
    }
    // ADD_FAILURE does not stop the test. The empty text returned next simply fails the caller's
    // comparison too.
    ADD_FAILURE() << "no WebCryptoEncryptionException";
    return QString();
}

} // namespace

TEST(WebCryptoEncryptionService, Rfc5903PairGivesItsSharedXAsTheKey)
{
    Pinned initiator(hexOf(rfc5903()["i"]));
    EXPECT_EQ(run(initiator->getPublicKeyJwk()), initiatorKeyText());

    run(initiator->deriveSharedKey(QStringLiteral("r"), responderKeyText()));
    ASSERT_TRUE(initiator->hasSharedKey(QStringLiteral("r")));

    // The stored key is the raw X coordinate: AES-256-GCM under girx with the drawn nonce.
    const QString text = QStringLiteral("hello \u00e9");
    const QByteArray nonce = Pinned::counting(12);
    // The sealed result is the ciphertext followed by a 16-byte tag. The text has 7 characters but
    // 8 bytes in UTF-8, so this is 24 bytes, and 36 once the nonce is put in front.
    const QByteArray sealed = wendl::crypto::aes256GcmSeal(hexOf(rfc5903()["girx"]), nonce, text.toUtf8());
    EXPECT_EQ(run(initiator->encryptMessage(text, QStringLiteral("r"))), wendl::base64Encode(nonce + sealed));

    // The responder derives the same key from the initiator's text.
    Pinned responder(hexOf(rfc5903()["r"]));
    // Uses the text the initiator publishes, not the vector, so the service's output is also
    // proved to be valid input for a peer.
    run(responder->deriveSharedKey(QStringLiteral("i"), run(initiator->getPublicKeyJwk())));
    EXPECT_EQ(run(responder->decryptMessage(wendl::base64Encode(nonce + sealed), QStringLiteral("i"))), text);
}

TEST(WebCryptoEncryptionService, GcmSpecCasesDecryptUnderTheSharedKey)
{
    Pinned initiator(hexOf(rfc5903()["i"]));
    const wendl::Json &peer = vectors()["zero_shared_x_peer"];
    // The cases bring their own key, and the service takes a key only through derivation. This
    // peer's point is the one that makes the derived key equal to theirs.
    run(initiator->deriveSharedKey(QStringLiteral("zero"), jwk(hexOf(peer["x"]), hexOf(peer["y"]))));
    const wendl::Json &gcm = vectors()["gcm_aes256"];
    for (const wendl::Json &c : gcm["cases"]) {
        SCOPED_TRACE(c["number"].get<int>());
        // Rebuilds the layout the service expects: nonce, ciphertext, tag.
        const QByteArray wire = hexOf(c["iv"]) + hexOf(c["ciphertext"]) + hexOf(c["tag"]);
        const QString opened = run(initiator->decryptMessage(wendl::base64Encode(wire), QStringLiteral("zero")));
        // The plaintext comes back as a QString, so a case fits here only if its plaintext is
        // valid UTF-8.
        EXPECT_EQ(opened.toUtf8(), hexOf(c["plaintext"]));
    }
}

TEST(WebCryptoEncryptionService, Rfc7517KeyIsAcceptedWithAndWithoutPadding)
{
    // The vector stores the key as a string that itself holds JSON, so it is parsed a second time
    // to get at the coordinates.
    const QString published = QString::fromStdString(vectors()["rfc7517_a_1"]["jwk"].get<std::string>());
    const wendl::Json key = wendl::json::parse(published);
    const QByteArray x = *wendl::base64UrlDecode(wendl::json::toQString(key["x"]));
    const QByteArray y = *wendl::base64UrlDecode(wendl::json::toQString(key["y"]));
    for (const QString &text : {published, jwk(x, y, true)}) {
        SCOPED_TRACE(text.toStdString());
        // A new service for each text, since a key already held for "peer" would hide whether the
        // second text was accepted.
        Pinned service(hexOf(rfc5903()["i"]));
        run(service->deriveSharedKey(QStringLiteral("peer"), text));
        EXPECT_TRUE(service->hasSharedKey(QStringLiteral("peer")));
    }
}

TEST(WebCryptoEncryptionService, RefusedKeysNameTheirFaultAndStoreNothing)
{
    const QByteArray x = hexOf(rfc5903()["grx"]);
    const QByteArray y = hexOf(rfc5903()["gry"]);
    QByteArray offCurve = y;
    // For a given x just two y values lie on the curve, y and p - y, and as p is odd one is even
    // and the other odd. Flipping bit 0x02 keeps the parity, so the changed y cannot land on the
    // other valid one.
    offCurve[31] = static_cast<char>(offCurve[31] ^ 0x02);
    // Each variant starts from a good key and changes one member, so the refusal can be put down
    // to that member.
    wendl::Json rsa = wendl::json::parse(responderKeyText());
    rsa["kty"] = "RSA";
    wendl::Json p384 = wendl::json::parse(responderKeyText());
    p384["crv"] = "P-384";
    wendl::Json numberX = wendl::json::parse(responderKeyText());
    numberX["x"] = 5;
    struct Case {
        const char *name;
        QString text;
        const char *cause;
    };
    // The length cases sit one byte either side of the required 32. The base64url case swaps each
    // 0 in the text for a character outside that alphabet. The last key is a valid point, refused
    // because it is the service's own.
    const Case cases[] = {
        {"y of 31 bytes", jwk(x, y.first(31)), "Invalid point"},
        {"y of 33 bytes", jwk(x, y + '\x01'), "Invalid point"},
        {"x not text", wendl::json::writeString(numberX), "Invalid point"},
        {"x not base64url", QString(responderKeyText()).replace(QLatin1Char('0'), QLatin1Char('!')), "Invalid point"},
        {"kty RSA", wendl::json::writeString(rsa), "Unsupported public key"},
        {"crv P-384", wendl::json::writeString(p384), "Unsupported public key"},
        {"a JSON array", QStringLiteral("[1]"), "Unsupported public key"},
        {"not JSON", QStringLiteral("{"), "Invalid JSON"},
        {"off the curve", jwk(x, offCurve), "Public key is not on P-256"},
        {"the own key", initiatorKeyText(), "Invalid peer public key"},
    };
    // One service takes the whole list, so a refused key must leave nothing behind that affects
    // the next one.
    Pinned service(hexOf(rfc5903()["i"]));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal([&] { run(service->deriveSharedKey(QStringLiteral("peer"), c.text)); }),
                  QStringLiteral("Invalid key exchange: ") + QLatin1String(c.cause));
        EXPECT_FALSE(service->hasSharedKey(QStringLiteral("peer")));
    }
}

TEST(WebCryptoEncryptionService, ADeviceKeepsItsFirstKey)
{
    Pinned service(hexOf(rfc5903()["i"]));
    run(service->deriveSharedKey(QStringLiteral("peer"), responderKeyText()));
    // This ciphertext is the witness for which key is held: it opens as long as the first key is
    // in place.
    const QString sealed = run(service->encryptMessage(QStringLiteral("first"), QStringLiteral("peer")));
    // The same key again changes nothing.
    run(service->deriveSharedKey(QStringLiteral("peer"), responderKeyText()));
    // A valid point on the curve, so the refusal below is about the key already held and not about
    // the new one's form.
    const QString other = jwk(*wendl::base64UrlDecode(QStringLiteral("MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4")),
                              *wendl::base64UrlDecode(QStringLiteral("4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM")));
    EXPECT_EQ(refusal([&] { run(service->deriveSharedKey(QStringLiteral("peer"), other)); }),
              QStringLiteral("Invalid key exchange: Another shared key is held for the device"));
    // The refused key did not displace the first.
    EXPECT_EQ(run(service->decryptMessage(sealed, QStringLiteral("peer"))), QStringLiteral("first"));
    // Once the device is forgotten a new key may take its place.
    service->removeSharedKey(QStringLiteral("peer"));
    run(service->deriveSharedKey(QStringLiteral("peer"), other));
    // The new key is now in use, so the old ciphertext fails its tag check.
    EXPECT_EQ(refusal([&] { run(service->decryptMessage(sealed, QStringLiteral("peer"))); }),
              QStringLiteral("Message authentication failed"));
}

TEST(WebCryptoEncryptionService, EncryptedTextsOpenOnlyWhole)
{
    Pinned service(hexOf(rfc5903()["i"]));
    run(service->deriveSharedKey(QStringLiteral("r"), responderKeyText()));
    const QByteArray key = hexOf(rfc5903()["girx"]);
    const QByteArray nonce(12, '\x07');
    // An empty text gives the shortest valid message: 12 bytes of nonce, no ciphertext and 16 of
    // tag, 28 in total. The 27-byte case below is one short of that.
    const QByteArray empty = nonce + wendl::crypto::aes256GcmSeal(key, nonce, QByteArray());
    ASSERT_EQ(empty.size(), 28);
    EXPECT_EQ(run(service->decryptMessage(wendl::base64Encode(empty), QStringLiteral("r"))), QString());

    const QByteArray whole = nonce + wendl::crypto::aes256GcmSeal(key, nonce, "text");
    QByteArray tag = whole;
    // A single flipped bit in the last byte of the tag is enough for refusal.
    tag[tag.size() - 1] = static_cast<char>(tag.back() ^ 0x01);
    QByteArray changedNonce = whole;
    changedNonce[0] = static_cast<char>(changedNonce[0] ^ 0x01);
    // The bytes ff and fe cannot occur in UTF-8. They are sealed correctly, so the tag check
    // passes and the refusal comes from decoding the plaintext.
    const QByteArray notUtf8 = nonce + wendl::crypto::aes256GcmSeal(key, nonce, QByteArray("\xff\xfe", 2));
    struct Case {
        const char *name;
        QString text;
    };
    // The base64url case carries the same 32 bytes as the good message, but in 43 characters
    // without padding instead of 44. Whichever check fails, be it length, encoding, tag or UTF-8,
    // the caller gets the same text.
    const Case cases[] = {
        {"27 bytes", wendl::base64Encode(empty.first(27))},
        {"a changed tag", wendl::base64Encode(tag)},
        {"a changed nonce", wendl::base64Encode(changedNonce)},
        {"not base64", QStringLiteral("not base64!")},
        {"base64url", wendl::base64UrlEncode(whole, true)},
        {"a plaintext that is not UTF-8", wendl::base64Encode(notUtf8)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal([&] { run(service->decryptMessage(c.text, QStringLiteral("r"))); }),
                  QStringLiteral("Message authentication failed"));
    }
    // The refusals leave the key usable: the untouched message still opens.
    EXPECT_EQ(run(service->decryptMessage(wendl::base64Encode(whole), QStringLiteral("r"))), QStringLiteral("text"));
}

TEST(WebCryptoEncryptionService, MisuseIsRefusedWithItsOwnText)
{
    Pinned early(hexOf(rfc5903()["i"]), false);
    EXPECT_EQ(refusal([&] { run(early->getPublicKeyJwk()); }), QStringLiteral("Encryption service not initialized"));
    EXPECT_EQ(refusal([&] { run(early->deriveSharedKey(QStringLiteral("r"), responderKeyText())); }),
              QStringLiteral("Encryption service not initialized"));
    // Encrypting and decrypting report the missing key even before initialisation, unlike the two
    // calls above.
    EXPECT_EQ(refusal([&] { run(early->encryptMessage(QStringLiteral("x"), QStringLiteral("nobody"))); }),
              QStringLiteral("No shared key found for device: nobody"));
    // "AAAA" decodes to 3 bytes, too few for a message, yet the missing key is what gets reported.
    EXPECT_EQ(refusal([&] { run(early->decryptMessage(QStringLiteral("AAAA"), QStringLiteral("nobody"))); }),
              QStringLiteral("No shared key found for device: nobody"));

    // Every caller shares the first initialisation.
    const wendl::Future<void> first = early->initialize();
    const wendl::Future<void> second = early->initialize();
    run(wendl::toTask(first));
    run(wendl::toTask(second));
    EXPECT_EQ(early.keyPairs, 1);

    const WebCryptoEncryptionException error(QStringLiteral("Message authentication failed"));
    EXPECT_EQ(error.printed(), QStringLiteral("WebCryptoEncryptionException: Message authentication failed"));
    // printedError receives a bare exception pointer and has to recover the type. This class
    // prints with its name in front, while FormatError prints its message alone.
    EXPECT_EQ(printedError(std::make_exception_ptr(error)), error.printed());
    EXPECT_EQ(printedError(std::make_exception_ptr(wendl::FormatError(QStringLiteral("Invalid point")))),
              QStringLiteral("Invalid point"));
}

TEST(WebCryptoEncryptionService, TheKeyPairGrowsFromThirtyTwoRandomBytes)
{
    std::vector<qsizetype> asked;
    // Built without the key-pair hook, so the service makes its pair from the random source, and
    // the recorder notes the size of each request.
    WebCryptoEncryptionService service([&asked](qsizetype count) {
        asked.push_back(count);
        return Pinned::counting(count);
    });
    run(wendl::toTask(service.initialize()));
    // One request of exactly 32 bytes; a second draw or another size would change the list.
    EXPECT_EQ(asked, (std::vector<qsizetype>{32}));
    const QByteArray point = P256KeyPair::fromSeed(Pinned::counting(32)).publicKey();
    // The public key is an uncompressed point of 65 bytes: one format byte, then X at 1 to 32 and
    // Y at 33 to 64.
    EXPECT_EQ(run(service.getPublicKeyJwk()), jwk(point.sliced(1, 32), point.sliced(33)));
}

TEST(WebCryptoEncryptionService, MessageHashIsTheHexSha256OfTheUtf8Text)
{
    // FIPS 180-2 appendix B.1 and the hash of no bytes.
    EXPECT_EQ(WebCryptoEncryptionService::generateMessageHash(QStringLiteral("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // A null QString counts as empty text. As above, the result is 64 lowercase hex digits.
    EXPECT_EQ(WebCryptoEncryptionService::generateMessageHash(QString()),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}
