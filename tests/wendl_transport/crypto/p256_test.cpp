/*
 * Exercises P-256 key pairs: building them from a private key, a seed or fresh randomness,
 * deriving the shared secret, and expanding compressed points. The RFC 5903 constants at the top
 * are shared, read-only inputs, and several tests cut or alter them to make malformed points. Bad
 * peer points and bad compressed points come back as an empty optional, while bad private keys and
 * seeds raise an argument error, and the tests keep these two kinds of failure apart.
 */
#include "crypto/crypto.h"
#include "crypto_test_helpers.h"

using namespace wendl;
using namespace wendl::crypto;
using wendl::test::hex;

namespace {

// RFC 5903 §8.1, the 256-bit random ECP group.
const QByteArray kI = hex("C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433");
// Uncompressed form, 65 bytes: the prefix 04 at index 0, X at 1 to 32 and Y at 33 to 64. The
// slices in the tests below rely on these offsets.
const QByteArray kGi = hex("04"
                           "DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C3772581180"
                           "5271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3");
const QByteArray kR = hex("C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53");
const QByteArray kGr = hex("04"
                           "D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63"
                           "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB");
// The shared secret is only the X coordinate of the common point, so it has 32 bytes and no
// prefix.
const QByteArray kGirX = hex("D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE");

} // namespace

TEST(P256, Rfc5903Ecdh)
{
    const P256KeyPair initiator = P256KeyPair::fromPrivateKey(kI);
    const P256KeyPair responder = P256KeyPair::fromPrivateKey(kR);
    EXPECT_EQ(initiator.publicKey(), kGi);
    EXPECT_EQ(responder.publicKey(), kGr);
    // Each side gets the published key of the other, not the computed one, so a fault in public
    // key derivation can't cancel out in the agreement.
    const std::optional<SecretBytes> a = initiator.sharedSecret(kGr);
    const std::optional<SecretBytes> b = responder.sharedSecret(kGi);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->toByteArray(), kGirX);
    EXPECT_EQ(b->toByteArray(), kGirX);
}

TEST(P256, RefusesPeerPointsOffTheCurveOrMisencoded)
{
    const P256KeyPair pair = P256KeyPair::fromPrivateKey(kI);
    QByteArray offCurve = kGr;
    // Index 64 is the last byte of Y, so 0xAB becomes 0xAA. X stays valid, but the new Y is
    // neither of the two roots that belong to it.
    offCurve[64] = static_cast<char>(offCurve[64] ^ 0x01);
    QByteArray compressedPrefix = kGr;
    // Prefix 02 announces a 33-byte compressed point, yet 65 bytes follow the old layout, so
    // prefix and length disagree.
    compressedPrefix[0] = '\x02';
    // This is a correct compressed form of kGr, and p256DecompressPoint accepts the same bytes
    // further down. sharedSecret must still refuse it, because it takes uncompressed points only.
    const QByteArray compressed = hex("03") + kGr.sliced(1, 32);
    // x = p is outside the field.
    const QByteArray xOutOfRange =
        hex("04ffffffff00000001000000000000000000000000ffffffffffffffffffffffff") + kGr.sliced(33);
    // Besides the altered points: 65 zero bytes, the one-byte encoding of the point at infinity,
    // one byte too few, one too many, and no bytes.
    const QByteArray cases[] = {
        offCurve, compressedPrefix, compressed, xOutOfRange, QByteArray(65, '\0'), hex("00"), kGr.first(64), kGr + '\0',
        QByteArray()};
    for (const QByteArray &peer : cases) {
        SCOPED_TRACE(peer.toHex().toStdString());
        EXPECT_FALSE(pair.sharedSecret(peer).has_value());
    }
}

TEST(P256, RefusesPrivateKeysOutsideTheGroupOrder)
{
    // Valid scalars run from 1 to the group order minus 1.
    const QByteArray order = hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    QByteArray orderMinusOne = order;
    // The order ends in 0x51, so 0x50 in the last byte gives the largest valid scalar.
    orderMinusOne[31] = '\x50';
    EXPECT_EQ(P256KeyPair::fromPrivateKey(orderMinusOne).publicKey().size(), kP256PublicKeyLength);
    // Zero, the order itself and the largest 256-bit number all have the right length, so only the
    // range check can refuse them.
    for (const QByteArray &key : {QByteArray(32, '\0'), order, QByteArray(32, '\xff')}) {
        SCOPED_TRACE(key.toHex().toStdString());
        test::expectArgumentError([&] { P256KeyPair::fromPrivateKey(key); }, QStringLiteral("Invalid P-256 private key"));
    }
    test::expectArgumentError([&] { P256KeyPair::fromPrivateKey(kI.first(31)); },
                              QStringLiteral("Invalid P-256 private key length"));
}

TEST(P256, GeneratedPairsAgree)
{
    const P256KeyPair a = P256KeyPair::generate();
    P256KeyPair b = P256KeyPair::generate();
    EXPECT_EQ(a.privateKey().size(), std::size_t(kP256PrivateKeyLength));
    EXPECT_EQ(P256KeyPair::fromPrivateKey(a.privateKey().view()).publicKey(), a.publicKey());
    // b is not read after this line; the agreement below must work with the moved pair alone.
    const P256KeyPair moved = std::move(b);
    const std::optional<SecretBytes> ab = a.sharedSecret(moved.publicKey());
    const std::optional<SecretBytes> ba = moved.sharedSecret(a.publicKey());
    ASSERT_TRUE(ab && ba);
    EXPECT_TRUE(*ab == *ba);
}

TEST(P256, SeedDeterminesThePair)
{
    // The buffer starts with undefined contents, so the loop has to write every byte: 0x01, 0x02
    // and so on.
    QByteArray seed(kP256SeedLength, Qt::Uninitialized);
    for (qsizetype i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<char>(i + 1);
    }
    // The scalar is HMAC-SHA256(seed, 0x00), checked against an independent implementation.
    const P256KeyPair pair = P256KeyPair::fromSeed(seed);
    EXPECT_EQ(pair.privateKey().toByteArray(),
              hex("ab7d908508b3f307456c8540bfcdb452542c02e053dc161290f15b5bf8716544"));
    EXPECT_EQ(pair.publicKey(), hex("04"
                                    "ede4642c445d5c802df001db0b32b9d21b50d62386b82b21c57b13c758189dce"
                                    "aaead1f268bed7b3b3d9c2ebea9a018af5aeaa7c6a1b6406c6e1fb63a9de225b"));
    EXPECT_EQ(P256KeyPair::fromSeed(seed).publicKey(), pair.publicKey());
    // One changed seed byte, 0x01 to 0x00, must lead to another key pair.
    seed[0] = '\0';
    EXPECT_NE(P256KeyPair::fromSeed(seed).publicKey(), pair.publicKey());
    test::expectArgumentError([&] { P256KeyPair::fromSeed(seed.first(31)); },
                              QStringLiteral("Invalid P-256 seed length"));
}

TEST(P256, DecompressesPointsOfTheCurveOnly)
{
    // Y of kGi is odd (…B3), of kGr odd too (…AB); the even twin of each is p - Y.
    EXPECT_EQ(p256DecompressPoint(hex("03") + kGi.sliced(1, 32)), std::optional<QByteArray>(kGi));
    EXPECT_EQ(p256DecompressPoint(hex("03") + kGr.sliced(1, 32)), std::optional<QByteArray>(kGr));
    // Prefix 02 selects the even root, so the same X now yields the other Y.
    const std::optional<QByteArray> twin = p256DecompressPoint(hex("02") + kGi.sliced(1, 32));
    ASSERT_TRUE(twin.has_value());
    EXPECT_EQ(twin->sliced(1, 32), kGi.sliced(1, 32));
    EXPECT_NE(twin->sliced(33), kGi.sliced(33));

    // x = 1 has no square root of x^3 - 3x + b on P-256; x = p is outside the field.
    const QByteArray noRoot = hex("02" "0000000000000000000000000000000000000000000000000000000000000001");
    const QByteArray outOfField = hex("02" "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    // The last four have the wrong shape: a 33-byte point with prefix 04, a full uncompressed
    // point, a bare X without its prefix, and nothing at all.
    const QByteArray cases[] = {noRoot, outOfField, hex("04") + kGi.sliced(1, 32), kGi, kGi.first(33).sliced(1),
                                QByteArray()};
    for (const QByteArray &bytes : cases) {
        SCOPED_TRACE(bytes.toHex().toStdString());
        EXPECT_FALSE(p256DecompressPoint(bytes).has_value());
    }
}
