/*
 * Runs the Noise XX handshake between two in-memory sides and checks the transport ciphers that
 * come out of it. Messages pass by hand from one side's write to the other side's read, in the
 * fixed order initiator, responder, initiator; after the third, both sides hold the same hash and
 * matching send and receive ciphers. A published vector pins the exact bytes, while the other
 * tests use fresh keys and look at sizes, limits and failures. Failures on the receiving side
 * generally leave the state destroyed, so tests take a new pair or cipher for an independent case.
 */
#include "core/json.h"
#include "session/noise_xx.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

using namespace wendl;

namespace {

// Throws if the field is missing or not a string. Note that fromHex skips characters that are not
// hex digits instead of failing.
QByteArray hex(const Json &value)
{
    return QByteArray::fromHex(QByteArray::fromStdString(value.get<std::string>()));
}

// Generates a new pair on each call, so the two sides of a handshake never share a static key.
std::shared_ptr<const crypto::X25519KeyPair> staticKey()
{
    return std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::generate());
}

struct Pair {
    std::unique_ptr<NoiseXX> initiator;
    std::unique_ptr<NoiseXX> responder;
};

// Both ephemeral keys are left to the engine. The prologue is never sent, only mixed into each
// side's hash, so a handshake succeeds only if the two prologues are equal.
Pair freshPair(QByteArray initiatorPrologue = "wendl", QByteArray responderPrologue = "wendl")
{
    return {test::run(NoiseXX::create(std::nullopt, true, initiatorPrologue, staticKey())),
            test::run(NoiseXX::create(std::nullopt, false, responderPrologue, staticKey()))};
}

// The order is fixed: each write needs what the read before it brought in. The payloads are empty,
// so the read results are ignored.
void handshake(Pair &pair)
{
    pair.responder->readMessageNow(test::run(pair.initiator->writeMessage()));
    pair.initiator->readMessageNow(test::run(pair.responder->writeMessage()));
    pair.responder->readMessageNow(test::run(pair.initiator->writeMessage()));
}

// The public cacophony vector, payloads included, driven through the same engine.
TEST(NoiseXXTest, ReproducesTheCacophonyVector)
{
    const Json file = json::parse(test::readVector(QStringLiteral("noise-xx-25519-chachapoly-sha256.json")));
    const Json &v = file["vectors"][0];
    ASSERT_EQ(v["protocol_name"].get<std::string>(), "Noise_XX_25519_ChaChaPoly_SHA256");
    // The vector supplies private keys; the public halves are derived from them. Fixing the
    // ephemeral keys as well makes the output reproducible byte for byte.
    const auto key = [&v](const char *name) { return crypto::X25519KeyPair::fromPrivateKey(hex(v[name])); };
    auto initiator = NoiseXX::createNow(key("init_ephemeral"), true, hex(v["init_prologue"]),
                                        std::make_shared<const crypto::X25519KeyPair>(key("init_static")));
    auto responder = NoiseXX::createNow(key("resp_ephemeral"), false, hex(v["resp_prologue"]),
                                        std::make_shared<const crypto::X25519KeyPair>(key("resp_static")));

    const Json &messages = v["messages"];
    ASSERT_EQ(messages.size(), 6u);
    // The first three messages are the handshake, with the initiator writing numbers 0 and 2. They
    // must run in order on the same two objects, as each one changes the state that the next
    // depends on.
    for (std::size_t i = 0; i < 3; ++i) {
        NoiseXX &writer = i % 2 == 0 ? *initiator : *responder;
        NoiseXX &reader = i % 2 == 0 ? *responder : *initiator;
        const QByteArray message = writer.writeMessageNow(hex(messages[i]["payload"]));
        EXPECT_EQ(message.toHex(), hex(messages[i]["ciphertext"]).toHex()) << "message " << i;
        EXPECT_EQ(reader.readMessageNow(message).toHex(), hex(messages[i]["payload"]).toHex());
    }
    ASSERT_TRUE(initiator->isComplete());
    ASSERT_TRUE(responder->isComplete());
    EXPECT_EQ(initiator->handshakeHash().toHex(), hex(v["handshake_hash"]).toHex());
    EXPECT_EQ(responder->handshakeHash(), initiator->handshakeHash());
    // Neither side was given the other's static key; each learned it from the handshake.
    EXPECT_EQ(*initiator->remoteStatic(), key("resp_static").publicKey());
    EXPECT_EQ(*responder->remoteStatic(), key("init_static").publicKey());

    // The turns keep alternating after the split: the responder sends the fourth message.
    for (std::size_t i = 3; i < messages.size(); ++i) {
        NoiseXX &writer = i % 2 == 0 ? *initiator : *responder;
        NoiseXX &reader = i % 2 == 0 ? *responder : *initiator;
        const QByteArray ciphertext = test::run(writer.sendCipher()->encrypt(hex(messages[i]["payload"])));
        EXPECT_EQ(ciphertext.toHex(), hex(messages[i]["ciphertext"]).toHex()) << "message " << i;
        // Each message is decrypted before the next is made, so both nonces of a direction advance
        // together. The responder's messages 3 and 5 use nonces 0 and 1 of its sending cipher.
        EXPECT_EQ(test::run(reader.receiveCipher()->decrypt(ciphertext)), hex(messages[i]["payload"]));
    }
}

// With empty payloads the sizes follow from the pattern. The first message is a bare 32-byte
// ephemeral key. The second has an ephemeral key, an encrypted static key of 32 + 16 bytes and a
// 16-byte tag for the payload, 96 in all. The third has the encrypted static key and a tag, 64 in
// all.
TEST(NoiseXXTest, FreshSidesAgreeAndTheirCiphersMatch)
{
    Pair pair = freshPair();
    const QByteArray first = test::run(pair.initiator->writeMessage());
    EXPECT_EQ(first.size(), 32);
    EXPECT_TRUE(test::run(pair.responder->readMessage(first)).isEmpty());
    const QByteArray second = test::run(pair.responder->writeMessage());
    EXPECT_EQ(second.size(), 96);
    pair.initiator->readMessageNow(second);
    const QByteArray third = test::run(pair.initiator->writeMessage());
    EXPECT_EQ(third.size(), 64);
    pair.responder->readMessageNow(third);

    EXPECT_EQ(pair.initiator->handshakeHash(), pair.responder->handshakeHash());
    EXPECT_EQ(pair.initiator->handshakeHash().size(), 32);
    // The associated data is authenticated but not sent, so the receiver has to pass the same
    // bytes. The two directions use separate ciphers.
    const QByteArray up = pair.initiator->sendCipher()->encryptNow("hello", "aad");
    EXPECT_EQ(pair.responder->receiveCipher()->decryptNow(up, "aad"), "hello");
    const QByteArray down = pair.responder->sendCipher()->encryptNow("back");
    EXPECT_EQ(pair.initiator->receiveCipher()->decryptNow(down), "back");

    // Complete: no further step, the hash stays, also after destroy.
    const QByteArray hash = pair.initiator->handshakeHash();
    test::expectError<StateError>([&] { pair.initiator->writeMessageNow(); }, "Noise state unavailable");
    // Destroying the handshake also destroys the two transport ciphers, so its owner must keep it
    // alive as long as they are in use. A second call does nothing more.
    pair.initiator->destroy();
    pair.initiator->destroy();
    EXPECT_EQ(pair.initiator->handshakeHash(), hash);
    EXPECT_TRUE(pair.initiator->sendCipher()->isDestroyed());
    EXPECT_TRUE(pair.initiator->receiveCipher()->isDestroyed());
    EXPECT_FALSE(pair.initiator->remoteEphemeral().has_value());
}

// The first message carries no tag, so the responder accepts it despite the different prologue.
// The second is the first with encrypted parts, and there the initiator notices that the hashes
// differ.
TEST(NoiseXXTest, DifferentProloguesFailToAuthenticateAndDestroyTheInitiator)
{
    Pair pair = freshPair("one", "two");
    pair.responder->readMessageNow(pair.initiator->writeMessageNow());
    const QByteArray second = pair.responder->writeMessageNow();
    test::expectError<FormatError>([&] { pair.initiator->readMessageNow(second); },
                                   "Invalid Noise ciphertext");
    EXPECT_TRUE(pair.initiator->isDestroyed());
}

TEST(NoiseXXTest, OutOfTurnStepsDestroyTheState)
{
    Pair pair = freshPair();
    // The responder has to read first. The early write costs it the whole state, so the next call
    // reports an unavailable state and no longer a wrong turn.
    test::expectError<StateError>([&] { pair.responder->writeMessageNow(); }, "Unexpected Noise write");
    EXPECT_TRUE(pair.responder->isDestroyed());
    test::expectError<StateError>([&] { pair.responder->writeMessageNow(); }, "Noise state unavailable");

    // 96 bytes is the length of a genuine second message, so it is the turn that is refused here
    // and not the size.
    test::expectError<StateError>([&] { pair.initiator->readMessageNow(QByteArray(96, 'x')); },
                                  "Unexpected Noise read");
    EXPECT_TRUE(pair.initiator->isDestroyed());
}

TEST(NoiseXXTest, FirstMessageLengths)
{
    Pair pair = freshPair();
    const QByteArray first = pair.initiator->writeMessageNow();
    // One byte less than the ephemeral key needs. Even a mere length error destroys the responder,
    // hence the new pairs below.
    test::expectError<FormatError>([&] { pair.responder->readMessageNow(first.first(31)); },
                                   "Invalid Noise message length");
    EXPECT_TRUE(pair.responder->isDestroyed());

    // Before any key is mixed the payload travels in the clear.
    Pair other = freshPair();
    EXPECT_EQ(other.responder->readMessageNow(other.initiator->writeMessageNow() + "12345678"), "12345678");

    Pair large = freshPair();
    // Noise limits a message to 65535 bytes, and this is one more.
    test::expectError<FormatError>(
        [&] { large.responder->readMessageNow(QByteArray(65536, 'a')); }, "Invalid Noise message length");
}

// X25519 with an all-zero public key yields an all-zero shared secret, which the peer could not
// have influenced with any key of its own, so the engine refuses it.
TEST(NoiseXXTest, AllZeroEphemeralIsRefused)
{
    Pair pair = freshPair();
    pair.responder->readMessageNow(pair.initiator->writeMessageNow());
    QByteArray second = pair.responder->writeMessageNow();
    // The first 32 bytes of the second message are the responder's ephemeral key. The initiator
    // does its first key agreement with them before it decrypts anything, so the DH error comes
    // before any tag error.
    second.replace(0, 32, QByteArray(32, '\0'));
    test::expectError<FormatError>([&] { pair.initiator->readMessageNow(second); }, "Invalid Noise DH");
    EXPECT_TRUE(pair.initiator->isDestroyed());

    Pair zero = freshPair();
    // Reading the first message involves no key agreement, so the zero key is accepted here and
    // fails only when the responder uses it to write its answer.
    zero.responder->readMessageNow(QByteArray(32, '\0'));
    test::expectError<FormatError>([&] { zero.responder->writeMessageNow(); }, "Invalid Noise DH");
}

TEST(NoiseXXTest, OtherProtocolNamesHashTheirName)
{
    // A name above 32 bytes is hashed; both ends of one name agree, different names do not.
    const QByteArray longName = "Noise_XX_25519_ChaChaPoly_SHA256_with_a_longer_name";
    auto a = NoiseXX::createNow(std::nullopt, true, "p", staticKey(), longName);
    auto b = NoiseXX::createNow(std::nullopt, false, "p", staticKey(), longName);
    // The same three steps as handshake, written out because these sides are not held in a Pair.
    b->readMessageNow(a->writeMessageNow());
    a->readMessageNow(b->writeMessageNow());
    b->readMessageNow(a->writeMessageNow());
    EXPECT_EQ(a->handshakeHash(), b->handshakeHash());

    Pair own = freshPair("p", "p");
    handshake(own);
    EXPECT_NE(own.initiator->handshakeHash(), a->handshakeHash());
}

// ---- Cipher state --------------------------------------------------------------------------

const QByteArray key32(32, '\x42');

TEST(NoiseCipherTest, SizeLimits)
{
    NoiseCipher cipher(key32);
    // 65519 bytes plus the 16-byte tag make exactly the largest packet, 65535.
    EXPECT_EQ(cipher.encryptNow(QByteArray(65519, 'a')).size(), 65535);
    // An oversized local write is refused without breaking the cipher.
    test::expectError<ArgumentError>([&] { cipher.encryptNow(QByteArray(65520, 'a')); },
                                     "Noise packet too large");
    EXPECT_FALSE(cipher.isDestroyed());
    // Only the successful call used a nonce; the refused one left it at 1.
    EXPECT_EQ(cipher.nonce(), 1u);

    NoiseCipher receiver(key32);
    // Shorter than the tag alone. Unlike the oversized write above, bad input from the peer
    // destroys the cipher.
    test::expectError<FormatError>([&] { receiver.decryptNow(QByteArray(15, 'a')); },
                                   "Invalid Noise ciphertext length");
    EXPECT_TRUE(receiver.isDestroyed());
    NoiseCipher large(key32);
    test::expectError<FormatError>([&] { large.decryptNow(QByteArray(65536, 'a')); },
                                   "Invalid Noise ciphertext length");
}

TEST(NoiseCipherTest, TamperedTagDestroysTheCipher)
{
    NoiseCipher sender(key32);
    NoiseCipher receiver(key32);
    QByteArray first = sender.encryptNow("first");
    const QByteArray second = sender.encryptNow("second");
    // Flips one bit in the last byte, which belongs to the tag.
    first[first.size() - 1] = char(first[first.size() - 1] ^ 1);
    test::expectError<FormatError>([&] { receiver.decryptNow(first); }, "Invalid Noise ciphertext");
    // The second packet is intact and 1 is its proper nonce, so it would decrypt on a working
    // cipher. It fails because the first error was final.
    test::expectError<StateError>([&] { receiver.decryptNow(second, {}, 1); }, "Noise cipher unavailable");
    test::expectError<StateError>([&] { test::run(receiver.encrypt("x")); }, "Noise cipher unavailable");
}

// Datagrams may be lost or reordered, so the receiver can name the nonce of a packet instead of
// relying on its counter. After decrypting with 5, the counter continues at 6.
TEST(NoiseCipherTest, ExplicitNonceForDatagrams)
{
    NoiseCipher sender(key32);
    sender.setNonce(5);
    const QByteArray sealed = sender.encryptNow("datagram", "ad");
    NoiseCipher receiver(key32);
    EXPECT_EQ(test::run(receiver.decrypt(sealed, "ad", 5)), "datagram");
    EXPECT_EQ(receiver.nonce(), 6u);

    NoiseCipher negative(key32);
    test::expectError<FormatError>([&] { negative.decryptNow(sealed, "ad", -1); }, "Invalid Noise nonce");
    EXPECT_TRUE(negative.isDestroyed());
}

TEST(NoiseCipherTest, ReservedNonceIsExhausted)
{
    NoiseCipher cipher(key32);
    // The last nonce that may encrypt. Using it moves the counter onto the reserved value, and the
    // next call destroys the cipher instead of wrapping round to a nonce already used.
    cipher.setNonce(NoiseCipher::reservedNonce - 1);
    EXPECT_EQ(cipher.encryptNow("last").size(), 4 + 16);
    EXPECT_EQ(cipher.nonce(), NoiseCipher::reservedNonce);
    test::expectError<StateError>([&] { cipher.encryptNow("more"); }, "Noise nonce exhausted");
    EXPECT_TRUE(cipher.isDestroyed());

    NoiseCipher receiver(key32);
    receiver.setNonce(NoiseCipher::reservedNonce);
    // 16 bytes pass the length check, so the exhausted nonce is what gets reported.
    test::expectError<StateError>([&] { receiver.decryptNow(QByteArray(16, 'a')); }, "Noise nonce exhausted");
}

TEST(NoiseCipherTest, DestroyIsIdempotent)
{
    NoiseCipher cipher(key32);
    cipher.destroy();
    cipher.destroy();
    test::expectError<StateError>([&] { cipher.encryptNow("x"); }, "Noise cipher unavailable");
}

} // namespace
