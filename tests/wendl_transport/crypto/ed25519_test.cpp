/*
 * Pins Ed25519 signing and verification to the RFC 8032 vectors and to how each side treats bad
 * input. Key pairs are rebuilt from 32-byte seeds, and their public keys and signatures are
 * compared byte for byte; verification then runs on the published values. Malformed or altered
 * input to verification simply gives false, whereas a seed of the wrong length raises
 * ArgumentError. Freshly generated pairs have no expected bytes, so they are checked through
 * relations between seed, public key and signature.
 */
#include "crypto/crypto.h"
#include "crypto_test_helpers.h"

using namespace wendl;
using namespace wendl::crypto;
using wendl::test::hex;

namespace {

// RFC 8032 §7.1, TEST 1024: a 1023-byte message.
const char *const kTest1024Message =
    "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23f"
    "b1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d658675fc6ea534e0810a4432826bf58c"
    "941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a82"
    "1a579116ec6dad2b3b310da903401aa62100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
    "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53"
    "f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
    "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759"
    "d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
    "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22"
    "f04d83d1255dc51addd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8"
    "fcffead94f3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb"
    "038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
    "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7984a74d371459867"
    "80fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488acba6b965610b5480109c8b17b80e1"
    "b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a4"
    "3dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
    "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fd"
    "e7cb68606937380db2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
    "c60c905c15fc910840b94c00a0b9d0";

// One signing case. Keys and signature stay as hex text and are decoded where used, while the
// message is already raw bytes. Later tests pick entries by position and rely on their contents,
// for example entry 2 having the message af82, so new entries belong at the end.
struct Ed25519Vector {
    const char *name;
    const char *seed;
    const char *publicKey;
    QByteArray message;
    const char *signature;
};

// RFC 8032 §7.1: TEST 1, 2, 3, 1024 and SHA(abc).
const Ed25519Vector kRfc8032Vectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", QByteArray(),
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", hex("72"),
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", hex("af82"),
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80"
         "e2a9ac94fa54ca49f"),
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17a"
     "d9bef1177331a704"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", hex(kTest1024Message),
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6"
     "ac00a9704a188a03"},
};


} // namespace

TEST(Ed25519, Rfc8032VectorsSignAndVerify)
{
    for (const Ed25519Vector &v : kRfc8032Vectors) {
        SCOPED_TRACE(v.name);
        const Ed25519KeyPair pair = Ed25519KeyPair::fromSeed(hex(v.seed));
        // The public key is derived from the seed alone, so it must match the published one.
        EXPECT_EQ(pair.publicKey(), hex(v.publicKey));
        EXPECT_EQ(pair.seed().toByteArray(), hex(v.seed));
        // Ed25519 signatures are deterministic: the same seed and message always give the same 64
        // bytes, which is why an exact comparison works.
        EXPECT_EQ(pair.sign(v.message), hex(v.signature));
        // Uses the published key and signature, not the ones just computed, so a fault in signing
        // cannot hide one in verification.
        EXPECT_TRUE(ed25519Verify(hex(v.publicKey), v.message, hex(v.signature)));
    }
}

TEST(Ed25519, RefusesTamperedSignatureMessageOrKey)
{
    // TEST 3, whose two-byte message af82 is altered below.
    const Ed25519Vector &v = kRfc8032Vectors[2];
    const QByteArray publicKey = hex(v.publicKey);
    const QByteArray signature = hex(v.signature);

    // A signature is R in bytes 0 to 31 and S in bytes 32 to 63. These indexes are the first and
    // last byte of each half.
    for (qsizetype i : {qsizetype(0), qsizetype(31), qsizetype(32), qsizetype(63)}) {
        SCOPED_TRACE(i);
        QByteArray tampered = signature;
        // At index 63 this turns 0x0a into 0x0b. S stays below the group order, whose top byte is
        // 0x10, so that case has to be refused by the signature equation and not by the range
        // check on S.
        tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
        EXPECT_FALSE(ed25519Verify(publicKey, v.message, tampered));
    }
    // Differs from the signed message in a single bit.
    EXPECT_FALSE(ed25519Verify(publicKey, hex("af83"), signature));
    // A well-formed key that belongs to another vector.
    EXPECT_FALSE(ed25519Verify(hex(kRfc8032Vectors[1].publicKey), v.message, signature));

    // S >= L is not canonical (RFC 8032 §5.1.7): add L to S and the equation would still hold.
    QByteArray nonCanonical = signature;
    // The group order L as 32 little-endian bytes, the same byte order as S, so the two can be
    // added index by index.
    const QByteArray order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    int carry = 0;
    // Adds from the least significant byte up. At i = 0, 0x18 + 0xed = 0x105 stores 0x05 and
    // carries 1; at i = 1, 0xff + 0xd3 + 1 = 0x1d3 stores 0xd3 and carries 1. The top byte becomes
    // 0x0a + 0x10 = 0x1a with no carry left, so the sum fits in S's 32 bytes.
    for (int i = 0; i < 32; ++i) {
        // The casts matter where char is signed: 0xed would otherwise count as -19 and spoil both
        // sum and carry.
        const int sum = static_cast<unsigned char>(nonCanonical[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
        nonCanonical[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    EXPECT_FALSE(ed25519Verify(publicKey, v.message, nonCanonical));
}

TEST(Ed25519, WrongLengthsAreRefusedOrRejected)
{
    const Ed25519Vector &v = kRfc8032Vectors[0];
    const QByteArray publicKey = hex(v.publicKey);
    const QByteArray signature = hex(v.signature);
    // Peer input: a plain "does not verify".
    EXPECT_FALSE(ed25519Verify(publicKey.first(31), v.message, signature));
    // The first 32 bytes are the right key, so code that ignored the extra byte would accept this.
    // The 65-byte signature below tests the same thing.
    EXPECT_FALSE(ed25519Verify(publicKey + '\0', v.message, signature));
    EXPECT_FALSE(ed25519Verify(publicKey, v.message, signature.first(63)));
    EXPECT_FALSE(ed25519Verify(publicKey, v.message, signature + '\0'));
    // Empty arrays must be refused by their length, before any byte is read.
    EXPECT_FALSE(ed25519Verify(QByteArray(), v.message, QByteArray()));
    // Our own key material: misuse.
    for (qsizetype length : {0, 31, 33, 64}) {
        // One below and one above the valid 32, nothing at all, and twice the length.
        SCOPED_TRACE(length);
        test::expectArgumentError([&] { Ed25519KeyPair::fromSeed(QByteArray(length, '\x01')); },
                                  QStringLiteral("Invalid Ed25519 seed length"));
    }
}

TEST(Ed25519, GeneratedKeysSignAndSurviveAMove)
{
    Ed25519KeyPair first = Ed25519KeyPair::generate();
    const Ed25519KeyPair second = Ed25519KeyPair::generate();
    // Two generated pairs must not share a seed.
    EXPECT_NE(first.seed().toByteArray(), second.seed().toByteArray());
    // Rebuilding from the generated seed must lead to the same public key. This has to come before
    // the move below, while first still holds its key.
    EXPECT_EQ(Ed25519KeyPair::fromSeed(first.seed().view()).publicKey(), first.publicKey());

    // The 67 characters before the dots are already enough: verification hashes R, the public key
    // and the message, 32 + 32 + 67 = 131 bytes, more than one 128-byte SHA-512 block.
    const QByteArray message("a message long enough to span more than one block of the inner hash....................");
    // From here on only the new owner is used. It must sign and report its public key as the
    // source did.
    Ed25519KeyPair moved = std::move(first);
    const QByteArray signature = moved.sign(message);
    EXPECT_TRUE(ed25519Verify(moved.publicKey(), message, signature));
    // The signature is bound to its own key and does not verify under the other pair's.
    EXPECT_FALSE(ed25519Verify(second.publicKey(), message, signature));
}
