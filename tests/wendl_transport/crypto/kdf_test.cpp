/*
 * Checks HMAC-SHA256 and HKDF-SHA256 against published vectors and against each other. The vector
 * tests are tables walked by a loop, with inputs built from repeated bytes or range() and expected
 * outputs decoded from hex. The other tests cover the edges: empty key, empty input key material,
 * and the shortest, longest and refused output lengths. The tests share no state, so they can run
 * in any order.
 */
#include "crypto/crypto.h"
#include "crypto_test_helpers.h"

using namespace wendl;
using namespace wendl::crypto;
using wendl::test::hex;

namespace {

// Both ends are included: range(0x01, 0x19) gives 25 bytes and range(0x00, 0x4f) gives 80. The
// counter is an int so that a last value of 0xff ends the loop; a counter one byte wide would wrap
// to 0 and run on.
QByteArray range(int first, int last)
{
    QByteArray out;
    for (int b = first; b <= last; ++b) {
        out.append(static_cast<char>(b));
    }
    return out;
}

} // namespace

TEST(HmacSha256, Rfc4231TestCases)
{
    // RFC 4231 §4.2-§4.8 (HMAC-SHA-256 rows); case 5 is truncated to 128 bits.
    const QByteArray key131(131, '\xaa');
    struct Case {
        int number;
        QByteArray key;
        QByteArray data;
        QByteArray mac;
    };
    const Case cases[] = {
        {1, QByteArray(20, '\x0b'), "Hi There",
         hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7")},
        {2, "Jefe", "what do ya want for nothing?",
         hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")},
        {3, QByteArray(20, '\xaa'), QByteArray(50, '\xdd'),
         hex("773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe")},
        {4, range(0x01, 0x19), QByteArray(50, '\xcd'),
         hex("82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b")},
        {5, QByteArray(20, '\x0c'), "Test With Truncation", hex("a3b6167473100ee06e0c796c2955552b")},
        {6, key131, "Test Using Larger Than Block-Size Key - Hash Key First",
         hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54")},
        {7, key131,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         hex("9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        // The MAC is cut to the length of the expected value, which is 16 bytes in case 5 and the
        // full 32 in the others.
        EXPECT_EQ(hmacSha256(c.key, c.data).first(c.mac.size()), c.mac);
    }
}

TEST(HmacSha256, EmptyKeyAndData)
{
    // An empty key is zero padding, so it equals an all-zero key of any length up to the block.
    EXPECT_EQ(hmacSha256(QByteArray(), QByteArray()), hmacSha256(QByteArray(32, '\0'), QByteArray()));
    EXPECT_EQ(hmacSha256(QByteArray(), "x").size(), kSha256Length);
}

TEST(HkdfSha256, Rfc5869TestCases)
{
    // RFC 5869 Appendix A.1-A.3; A.3 has an empty salt and an empty info.
    struct Case {
        const char *name;
        // Same order as the parameters of hkdfSha256, since the rows below are filled by position.
        QByteArray ikm, salt, info;
        QByteArray okm;
    };
    const Case cases[] = {
        {"A.1", QByteArray(22, '\x0b'), range(0x00, 0x0c), range(0xf0, 0xf9),
         hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")},
        {"A.2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
         hex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
             "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
             "cc30c58179ec3e87c14c01d5c1f3434f1d87")},
        {"A.3", QByteArray(22, '\x0b'), QByteArray(), QByteArray(),
         hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The expected value sets the requested length. A.2 asks for 82 bytes, so it needs three
        // 32-byte blocks with the last cut to 18; A.1 and A.3 ask for 42, which takes two.
        EXPECT_EQ(hkdfSha256(c.ikm, c.salt, c.info, c.okm.size()).toByteArray(), c.okm);
    }
}

TEST(HkdfSha256, OutputLengthLimits)
{
    const QByteArray ikm(32, '\x01');
    // HKDF numbers its blocks with one byte starting at 1, so 255 blocks of 32 bytes, 8160 in all,
    // is the most it can produce.
    const SecretBytes longest = hkdfSha256(ikm, "salt", "info", 255 * kSha256Length);
    EXPECT_EQ(longest.size(), std::size_t(255 * kSha256Length));
    // A shorter output is a prefix of a longer one (RFC 5869 §2.3).
    EXPECT_EQ(hkdfSha256(ikm, "salt", "info", 1).toByteArray(), longest.view().first(1).toByteArray());
    // The values just outside 1 to 8160. A length of zero is an error too, not a request for an
    // empty result.
    for (qsizetype length : {qsizetype(-1), qsizetype(0), 255 * kSha256Length + 1}) {
        SCOPED_TRACE(length);
        test::expectArgumentError([&] { hkdfSha256(ikm, "salt", "info", length); },
                                  QStringLiteral("Invalid HKDF output length"));
    }
}

TEST(HkdfSha256, EmptyInputKeyMaterialFollowsTheDefinition)
{
    // RFC 5869 §2.2-2.3 spelled out with HMAC: PRK = HMAC(salt, IKM), T(1) = HMAC(PRK, info || 0x01).
    const QByteArray prk = hmacSha256("salt", QByteArray());
    // The QByteArray around "info" matters: adding a char to the bare literal would move a pointer
    // instead of appending the byte.
    const QByteArray t1 = hmacSha256(prk, QByteArray("info") + '\x01');
    // One hash length is exactly one block, so the output is T(1) uncut.
    EXPECT_EQ(hkdfSha256(QByteArray(), "salt", "info", kSha256Length).toByteArray(), t1);
}
