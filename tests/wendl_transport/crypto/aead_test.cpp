/*
 * Pins two AEAD ciphers, ChaCha20-Poly1305 and AES-256-GCM, to published vectors and to one
 * contract. Sealing yields ciphertext followed by a 16-byte tag, and opening returns the plaintext
 * only if that tag matches the key, nonce, associated data and ciphertext. Input that fails to
 * authenticate is an ordinary result, an empty optional or false, while a key or nonce of the
 * wrong size raises ArgumentError with a fixed message. The ChaCha tests compare three routes,
 * one-shot calls, opening in place and a reusable context, which must agree byte for byte whatever
 * ran before them.
 */
#include "crypto/crypto.h"
#include "crypto_test_helpers.h"

#include <thread>

using namespace wendl;
using namespace wendl::crypto;
using wendl::test::hex;

namespace {

// RFC 8439 §2.8.2.
struct ChaChaVector {
    QByteArray key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    // The hex helper drops the space, which leaves the 12 bytes the cipher takes.
    QByteArray nonce = hex("07000000 4041424344454647");
    QByteArray aad = hex("50515253c0c1c2c3c4c5c6c7");
    // 114 bytes: one full 64-byte ChaCha20 block and 50 bytes of a second, so a partial last block
    // is covered as well.
    QByteArray plaintext = QByteArray("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                                      "the future, sunscreen would be it.");
    // As long as the plaintext, 114 bytes. The tag is kept apart so that tests can aim at either
    // part; a sealed message is ciphertext + tag, in that order, 130 bytes here.
    QByteArray ciphertext = hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
                                "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
                                "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                                "3ff4def08e4b7a9de576d26586cec64b6116");
    QByteArray tag = hex("1ae10b594f09e26a7e902ecbd0600691");
};

} // namespace

// Seal and open are each compared with the published bytes rather than with each other, so an
// error that cancels out over a round trip still shows.
TEST(ChaChaPoly, Rfc8439AeadVector)
{
    const ChaChaVector v;
    EXPECT_EQ(chachaPolySeal(v.key, v.nonce, v.plaintext, v.aad), v.ciphertext + v.tag);
    EXPECT_EQ(chachaPolyOpen(v.key, v.nonce, v.ciphertext + v.tag, v.aad), std::optional<QByteArray>(v.plaintext));
}

TEST(ChaChaPoly, RefusesTamperingWrongAadKeyOrNonce)
{
    const ChaChaVector v;
    const QByteArray sealed = v.ciphertext + v.tag;
    // First and last byte of the ciphertext, then first and last byte of the tag: indexes 0, 113,
    // 114 and 129 of 130. A tag comparison that stopped early or skipped its first byte would be
    // caught here.
    for (qsizetype i : {qsizetype(0), v.ciphertext.size() - 1, v.ciphertext.size(), sealed.size() - 1}) {
        SCOPED_TRACE(i);
        QByteArray tampered = sealed;
        tampered[i] = static_cast<char>(tampered[i] ^ 0x80);
        EXPECT_FALSE(chachaPolyOpen(v.key, v.nonce, tampered, v.aad).has_value());
    }
    // Leaving out the associated data must fail just as altering it does, even though the
    // ciphertext and tag are intact.
    EXPECT_FALSE(chachaPolyOpen(v.key, v.nonce, sealed, QByteArray()).has_value());
    EXPECT_FALSE(chachaPolyOpen(v.key, v.nonce, sealed, v.aad + 'x').has_value());
    QByteArray otherKey = v.key;
    // This byte is 0x80 in the vector, so writing zero really changes the key.
    otherKey[0] = 0;
    EXPECT_FALSE(chachaPolyOpen(otherKey, v.nonce, sealed, v.aad).has_value());
    QByteArray otherNonce = v.nonce;
    // The last nonce byte is 0x47 in the vector, so this too is a real change.
    otherNonce[11] = 0;
    EXPECT_FALSE(chachaPolyOpen(v.key, otherNonce, sealed, v.aad).has_value());
    // Truncated: dropping bytes from either end, down to less than a tag.
    EXPECT_FALSE(chachaPolyOpen(v.key, v.nonce, sealed.first(sealed.size() - 1), v.aad).has_value());
    // The last 16 bytes are still the genuine tag, but the ciphertext before it has lost its first
    // byte.
    EXPECT_FALSE(chachaPolyOpen(v.key, v.nonce, sealed.sliced(1), v.aad).has_value());
    // One byte short of a tag. There is no room to split off 16 bytes, so the length has to be
    // checked before any such arithmetic; the empty input below is the extreme of the same case.
    EXPECT_FALSE(chachaPolyOpen(v.key, v.nonce, v.tag.first(15), v.aad).has_value());
    EXPECT_FALSE(chachaPolyOpen(v.key, v.nonce, QByteArray(), v.aad).has_value());
}

TEST(ChaChaPoly, InPlaceOpenGivesThePlaintextOrAnEmptyBufferAndLeavesSharedCopiesAlone)
{
    const ChaChaVector v;
    const QByteArray sealed = v.ciphertext + v.tag;
    QByteArray buffer = sealed; // shares its bytes with `sealed` until written
    // An assertion that stops the test, since the buffer holds no plaintext to compare if the open
    // was refused.
    ASSERT_TRUE(chachaPolyOpenInPlace(v.key, v.nonce, buffer, v.aad));
    EXPECT_EQ(buffer, v.plaintext);
    // QByteArray copies share storage until one is written. Decrypting over the buffer must detach
    // it first, or this const copy would turn into plaintext too.
    EXPECT_EQ(sealed, v.ciphertext + v.tag);

    QByteArray tampered = sealed;
    tampered[tampered.size() - 1] = char(tampered.back() ^ 1);
    QByteArray shortOne = v.tag.first(15);
    QByteArray wrongAad = sealed;
    // One input has a wrong tag and the other is too short to hold one. Both must come back
    // emptied, so a caller that ignores the result finds neither ciphertext nor unauthenticated
    // plaintext in the buffer.
    for (QByteArray *refused : {&tampered, &shortOne}) {
        EXPECT_FALSE(chachaPolyOpenInPlace(v.key, v.nonce, *refused, v.aad));
        EXPECT_TRUE(refused->isEmpty());
    }
    // Outside the loop because the message itself is intact; it is refused only for the associated
    // data passed here.
    EXPECT_FALSE(chachaPolyOpenInPlace(v.key, v.nonce, wrongAad, QByteArray()));
    EXPECT_TRUE(wrongAad.isEmpty());
}

TEST(ChaChaPoly, ReusedContextMatchesOneShotAcrossNoncesDirectionsAndFailures)
{
    const ChaChaVector v;
    ChaChaPolyContext context(v.key);
    EXPECT_EQ(context.seal(v.nonce, v.plaintext, v.aad), v.ciphertext + v.tag);
    // Each message re-keys nothing, so the nonce, direction, lengths and a failed open before it
    // must leave no trace in the next one.
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        QByteArray nonce = v.nonce;
        // The values 0 to 3 never equal the vector's own last byte, 0x47. The open under v.nonce
        // further down relies on that to be a wrong-nonce case.
        nonce[11] = char(n);
        // Lengths of 114, 221, 328 and 435 bytes for n = 0 to 3. For n = 2, three copies make 342
        // bytes and 14 are cut off. Each message is longer than the one before and ends at a
        // different place within a block.
        const QByteArray plaintext = v.plaintext.repeated(n + 1).first(v.plaintext.size() * (n + 1) - n * 7);
        // Alternates between having associated data and having none, so data left from the
        // previous message would alter the next tag.
        const QByteArray aad = n % 2 == 0 ? v.aad : QByteArray();
        const QByteArray sealed = context.seal(nonce, plaintext, aad);
        EXPECT_EQ(sealed, chachaPolySeal(v.key, nonce, plaintext, aad));
        // The prefix is put in front of the sealed message as it is, neither encrypted nor
        // authenticated: the rest equals a plain seal. For n = 0 the prefix is empty and the two
        // results are the same.
        EXPECT_EQ(context.sealAfter(QByteArray(n, 'h'), nonce, plaintext, aad), QByteArray(n, 'h') + sealed);
        QByteArray tampered = sealed;
        tampered[0] = char(tampered[0] ^ 1);
        // Two refused opens, one for a changed byte and one for a wrong nonce, come right before
        // the good open, which must succeed on the same context.
        EXPECT_FALSE(context.open(nonce, tampered, aad).has_value());
        EXPECT_FALSE(context.open(v.nonce, sealed, aad).has_value());
        EXPECT_EQ(context.open(nonce, sealed, aad), std::optional<QByteArray>(plaintext));
    }
    // Back to the first nonce after four others: the context still holds the key it was built
    // with.
    EXPECT_EQ(context.open(v.nonce, v.ciphertext + v.tag, v.aad), std::optional<QByteArray>(v.plaintext));
    EXPECT_FALSE(context.open(v.nonce, v.tag.first(15), v.aad).has_value());
    test::expectArgumentError([&] { ChaChaPolyContext{v.key.first(31)}; },
                              QStringLiteral("Invalid ChaCha20-Poly1305 key length"));
    // The nonce length is checked on each call, whereas the key length above is checked once, at
    // construction.
    test::expectArgumentError([&] { context.seal(v.nonce.first(11), v.plaintext); },
                              QStringLiteral("Invalid ChaCha20-Poly1305 nonce length"));
}

// The one-shot calls share one context per thread across keys: a message under one key, a failed
// open under another, or a call on another thread leaves nothing in the next message.
TEST(ChaChaPoly, OneShotCallsAcrossKeysFailuresAndThreads)
{
    const ChaChaVector v;
    // Only the first byte differs, 0x01 in place of 0x80. The replacement works on a copy because
    // the vector is const.
    const QByteArray otherKey = QByteArray(v.key).replace(0, 1, "\x01");
    ChaChaPolyContext other(otherKey);
    const QByteArray underOther = other.seal(v.nonce, v.plaintext);
    // The second round starts right after a call under otherKey, so its first seal has to switch
    // back to v.key.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(chachaPolySeal(v.key, v.nonce, v.plaintext, v.aad), v.ciphertext + v.tag);
        EXPECT_FALSE(chachaPolyOpen(otherKey, v.nonce, v.ciphertext + v.tag, v.aad).has_value());
        // Same key as the refused open just before it, so this shows that a failure does not spoil
        // the next seal even without a key change.
        EXPECT_EQ(chachaPolySeal(otherKey, v.nonce, v.plaintext), underOther);
        QByteArray inPlace = underOther;
        EXPECT_FALSE(chachaPolyOpenInPlace(v.key, v.nonce, inPlace));
        EXPECT_EQ(chachaPolyOpen(otherKey, v.nonce, underOther), std::optional<QByteArray>(v.plaintext));
    }
    QByteArray elsewhere;
    // Joined within the same statement, so the result is complete before the comparison reads it.
    std::thread([&] { elsewhere = chachaPolySeal(v.key, v.nonce, v.plaintext, v.aad); }).join();
    EXPECT_EQ(elsewhere, v.ciphertext + v.tag);
}

TEST(ChaChaPoly, EmptyPlaintextIsJustATag)
{
    const ChaChaVector v;
    const QByteArray sealed = chachaPolySeal(v.key, v.nonce, QByteArray());
    EXPECT_EQ(sealed.size(), kAeadTagLength);
    // The optional must hold an empty array. That differs from a refusal, which holds nothing.
    EXPECT_EQ(chachaPolyOpen(v.key, v.nonce, sealed), std::optional<QByteArray>(QByteArray()));
    // With no ciphertext at all, the tag still covers the associated data.
    EXPECT_FALSE(chachaPolyOpen(v.key, v.nonce, sealed, v.aad).has_value());
}

// Lengths just off 32 for the key, 31 and 33, and 8 and 13 for the nonce. The opens are given
// bytes that are no sealed message, yet they must throw and not return an empty optional: sizes
// are judged before authentication.
TEST(ChaChaPoly, WrongKeyOrNonceLengthThrows)
{
    const ChaChaVector v;
    test::expectArgumentError([&] { chachaPolySeal(v.key.first(31), v.nonce, v.plaintext); },
                              QStringLiteral("Invalid ChaCha20-Poly1305 key length"));
    test::expectArgumentError([&] { chachaPolyOpen(v.key + 'k', v.nonce, v.plaintext); },
                              QStringLiteral("Invalid ChaCha20-Poly1305 key length"));
    test::expectArgumentError([&] { chachaPolySeal(v.key, v.nonce.first(8), v.plaintext); },
                              QStringLiteral("Invalid ChaCha20-Poly1305 nonce length"));
    test::expectArgumentError([&] { chachaPolyOpen(v.key, v.nonce + 'n', v.plaintext); },
                              QStringLiteral("Invalid ChaCha20-Poly1305 nonce length"));
}

TEST(AesGcm, GcmSpecAes256TestCases13To18)
{
    // McGrew and Viega, "The Galois/Counter Mode of Operation (GCM)", Appendix B, test cases 13-18.
    const char *k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const char *p15 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
    // The previous plaintext without its last 4 bytes: 60 bytes, so the final 16-byte block is
    // only partly filled.
    const char *p16 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
    const char *a16 = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
    // All fields but the number are hex text, decoded in the loop; an empty string stands for an
    // absent plaintext, associated data or ciphertext.
    struct Case {
        int number;
        const char *key, *plaintext, *aad, *iv, *ciphertext, *tag;
    };
    const Case cases[] = {
        {13, "0000000000000000000000000000000000000000000000000000000000000000", "", "", "000000000000000000000000",
         "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {14, "0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
         "", "000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {15, k15, p15, "", "cafebabefacedbaddecaf888",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
        {16, k15, p16, a16, "cafebabefacedbaddecaf888",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
        // 64-bit IV.
        {17, k15, p16, a16, "cafebabefacedbad",
         "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0"
         "feb582d33934a4f0954cc2363bc73f7862ac430e64abe499f47c9b1f",
         "3a337dbf46a792c45e454913fe2ea8f2"},
        // 480-bit IV.
        {18, k15, p16, a16,
         "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728"
         "c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b",
         "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf4"
         "0fc0c3b780f244452da3ebf1c5d82cdea2418997200ef82e44ae7e3f",
         "a44a8266ee1c8eb0c8b5d4cf5ae9f19a"},
    };
    // The IVs are 12, 8 and 60 bytes long. GCM uses a 12-byte IV directly but hashes any other
    // length into its starting counter, so cases 17 and 18 take a different path from the first
    // four.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        const QByteArray key = hex(c.key), iv = hex(c.iv), aad = hex(c.aad), plaintext = hex(c.plaintext);
        const QByteArray sealed = hex(c.ciphertext) + hex(c.tag);
        EXPECT_EQ(aes256GcmSeal(key, iv, plaintext, aad), sealed);
        EXPECT_EQ(aes256GcmOpen(key, iv, sealed, aad), std::optional<QByteArray>(plaintext));

        QByteArray tampered = sealed;
        // The last byte belongs to the tag even in case 13, where the sealed message is nothing
        // but the tag.
        tampered[tampered.size() - 1] = static_cast<char>(tampered.back() ^ 0x01);
        EXPECT_FALSE(aes256GcmOpen(key, iv, tampered, aad).has_value());
        EXPECT_FALSE(aes256GcmOpen(key, iv, sealed, aad + 'x').has_value());
    }
}

TEST(AesGcm, RefusesShortInputAndThrowsOnWrongSizes)
{
    const QByteArray key(kAes256KeyLength, '\x42');
    const QByteArray iv(12, '\x07');
    // 15 bytes cannot hold a tag, so this is refused as unauthentic input and does not throw.
    EXPECT_FALSE(aes256GcmOpen(key, iv, QByteArray(15, '\0')).has_value());
    test::expectArgumentError([&] { aes256GcmSeal(key.first(16), iv, "x"); },
                              QStringLiteral("Invalid AES-256-GCM key length"));
    // The 16 bytes are long enough for a tag, so the short-input refusal cannot hide the IV check.
    // An empty IV is misuse and throws.
    test::expectArgumentError([&] { aes256GcmOpen(key, QByteArray(), QByteArray(16, '\0')); },
                              QStringLiteral("Invalid AES-256-GCM IV length"));
}
