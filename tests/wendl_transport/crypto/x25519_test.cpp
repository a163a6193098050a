/*
 * Checks X25519 against the RFC 7748 vectors, then its refusals, moves and destruction; the
 * destruction tests cover Ed25519 pairs as well. Unusable peer keys give an empty optional, wrong
 * private key lengths raise an argument error, and use of a destroyed key raises a state error.
 * The last test sets a counter that makes coming key destructions fail and spends it before it
 * ends.
 */
#include "crypto/crypto.h"
#include "crypto_test_helpers.h"

using namespace wendl;
using namespace wendl::crypto;
using wendl::test::hex;

namespace {

// Turns the key pair interface into the plain function of the RFC. A refused point becomes an
// empty array, which can't be mistaken for a result, since a result has 32 bytes.
QByteArray x25519(const QByteArray &scalar, const QByteArray &u)
{
    const std::optional<SecretBytes> out = X25519KeyPair::fromPrivateKey(scalar).sharedSecret(u);
    return out ? out->toByteArray() : QByteArray();
}

} // namespace

TEST(X25519, Rfc7748ScalarMultiplicationVectors)
{
    // RFC 7748 §5.2, the two single scalar multiplications. The second input u has its top bit
    // set, which X25519 must ignore.
    struct Case {
        const char *scalar;
        const char *u;
        const char *out;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scalar);
        EXPECT_EQ(x25519(hex(c.scalar), hex(c.u)), hex(c.out));
    }
}

TEST(X25519, Rfc7748IteratedVector)
{
    // RFC 7748 §5.2: k = u = 9; each round sets (k, u) = (X25519(k, u), k).
    QByteArray k = hex("0900000000000000000000000000000000000000000000000000000000000000");
    // Numbers are little-endian here, so the value 9 sits in the first byte.
    QByteArray u = k;
    for (int round = 1; round <= 1000; ++round) {
        QByteArray next = x25519(k, u);
        // An assertion, because an empty result would become the private key of the next round and
        // raise an unrelated error there.
        ASSERT_EQ(next.size(), kX25519KeyLength);
        // u must take the old k before k is overwritten; swapped, both would hold the new value.
        u = k;
        k = next;
        if (round == 1) {
            EXPECT_EQ(k, hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
        }
    }
    EXPECT_EQ(k, hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519, Rfc7748DiffieHellman)
{
    // RFC 7748 §6.1.
    const X25519KeyPair alice =
        X25519KeyPair::fromPrivateKey(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    const X25519KeyPair bob =
        X25519KeyPair::fromPrivateKey(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    // The public keys are checked first, because the agreement below uses these computed keys as
    // its input.
    EXPECT_EQ(alice.publicKey(), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bob.publicKey(), hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));

    const QByteArray shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    const std::optional<SecretBytes> aliceShared = alice.sharedSecret(bob.publicKey());
    const std::optional<SecretBytes> bobShared = bob.sharedSecret(alice.publicKey());
    ASSERT_TRUE(aliceShared && bobShared);
    EXPECT_EQ(aliceShared->toByteArray(), shared);
    EXPECT_EQ(bobShared->toByteArray(), shared);
}

TEST(X25519, RefusesLowOrderPoints)
{
    // Points of small order give the all-zero secret for every clamped scalar (RFC 7748 §6.1):
    // 0 and 1, the two points of order 8, p - 1, and the non-canonical p and p + 1.
    const char *points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    // A random pair is enough, since the outcome for these points does not depend on the scalar.
    const X25519KeyPair pair = X25519KeyPair::generate();
    for (const char *point : points) {
        SCOPED_TRACE(point);
        // The all-zero secret must not be handed out as a result; the caller sees an empty
        // optional instead.
        EXPECT_FALSE(pair.sharedSecret(hex(point)).has_value());
    }
}

TEST(X25519, WrongLengths)
{
    const X25519KeyPair pair = X25519KeyPair::generate();
    // Peer keys of 31, 33 and 0 bytes are an ordinary refusal. The same lengths for a private key
    // throw, as the loop below checks.
    EXPECT_FALSE(pair.sharedSecret(pair.publicKey().first(31)).has_value());
    EXPECT_FALSE(pair.sharedSecret(pair.publicKey() + '\0').has_value());
    EXPECT_FALSE(pair.sharedSecret(QByteArray()).has_value());
    for (qsizetype length : {0, 31, 33}) {
        SCOPED_TRACE(length);
        test::expectArgumentError([&] { X25519KeyPair::fromPrivateKey(QByteArray(length, '\x01')); },
                                  QStringLiteral("Invalid X25519 private key length"));
    }
}

TEST(X25519, GeneratedPairsAgreeAndSurviveAMove)
{
    X25519KeyPair a = X25519KeyPair::generate();
    const X25519KeyPair b = X25519KeyPair::generate();
    EXPECT_NE(a.privateKey().toByteArray(), b.privateKey().toByteArray());
    // This has to come before the move, because a gives up its contents there.
    EXPECT_EQ(X25519KeyPair::fromPrivateKey(a.privateKey().view()).publicKey(), a.publicKey());
    const X25519KeyPair moved = std::move(a);
    const std::optional<SecretBytes> ab = moved.sharedSecret(b.publicKey());
    const std::optional<SecretBytes> ba = b.sharedSecret(moved.publicKey());
    ASSERT_TRUE(ab && ba);
    EXPECT_TRUE(*ab == *ba);
}

TEST(KeyPairDestruction, DestroyCleansTheSecretKeepsThePublicKeyAndRefusesFurtherUse)
{
    X25519KeyPair x = X25519KeyPair::generate();
    Ed25519KeyPair ed = Ed25519KeyPair::generate();
    // Copies taken before destruction, to compare with what the pairs still report afterwards.
    const QByteArray xPublic = x.publicKey();
    const QByteArray edPublic = ed.publicKey();
    const X25519KeyPair peer = X25519KeyPair::generate();
    ASSERT_TRUE(x.holdsSecret() && ed.holdsSecret());

    x.destroy();
    ed.destroy();
    EXPECT_FALSE(x.holdsSecret());
    EXPECT_FALSE(ed.holdsSecret());
    EXPECT_TRUE(x.privateKey().empty());
    EXPECT_TRUE(ed.seed().empty());
    EXPECT_EQ(x.publicKey(), xPublic);
    EXPECT_EQ(ed.publicKey(), edPublic);
    // The peer key is valid, so the error can only come from the destroyed secret. It is an
    // exception and not the empty optional that a bad peer key gives.
    EXPECT_THROW(x.sharedSecret(peer.publicKey()), StateError);
    EXPECT_THROW(ed.sign("m"), StateError);
    // Destroying twice is allowed and changes nothing.
    x.destroy();
    EXPECT_FALSE(x.holdsSecret());
}

TEST(KeyPairDestruction, TheSeamRefusesExactlyTheNextDestructions)
{
    X25519KeyPair x = X25519KeyPair::generate();
    Ed25519KeyPair ed = Ed25519KeyPair::generate();
    // The count is not bound to one pair or one key type. The call on x uses it up, so the one on
    // ed succeeds.
    failKeyDestructionsForTesting(1);
    x.destroy();
    // A refused destruction does not throw. holdsSecret() is how a caller notices that the secret
    // is still there.
    EXPECT_TRUE(x.holdsSecret());
    ed.destroy();
    EXPECT_FALSE(ed.holdsSecret());
    // The secret stays destroyable after a refusal, so trying again is enough.
    x.destroy();
    EXPECT_FALSE(x.holdsSecret());
}
