/*
 * Runs two in-process peers through a three-message Noise handshake and then through the pair of
 * transport ciphers it yields. Bytes are compared with stored vectors, while refusals are compared
 * with their exact error type and text. A session hands out its send and receive ciphers once its
 * last handshake message is done, and an owner guard passed to sessions and ciphers can retire
 * them at any moment. The cipher tests build ciphers directly from a fixed key, which lets them
 * pick nonces, replay messages and start or close work while another operation runs.
 */
#include "bitchat/bitchat_noise_session.h"

#include "core/json.h"
#include "session/noise_xx.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace wendl {
namespace {

using KeyPair = std::shared_ptr<const crypto::X25519KeyPair>;

// QByteArray::fromHex skips characters that are not hex digits, so a damaged vector string shows
// up later as a byte mismatch, while a value that is not a string throws here.
QByteArray hexOf(const Json &value)
{
    return QByteArray::fromHex(QByteArray::fromStdString(value.get<std::string>()));
}

// An empty argument asks for a fresh random pair. A vector field that decoded to nothing would
// therefore yield a random key and fail as a transcript mismatch, not as a missing key.
KeyPair keyPair(const QByteArray &privateKey = {})
{
    return std::make_shared<const crypto::X25519KeyPair>(
        privateKey.isEmpty() ? crypto::X25519KeyPair::generate() : crypto::X25519KeyPair::fromPrivateKey(privateKey));
}

// The task is moved into the run, so it can be consumed once. A test that needs a message refused
// twice calls the method again for a second task.
template<typename E, typename T>
void expectFails(QCoro::Task<T> task, const char *message)
{
    test::expectError<E>([&] { test::run(std::move(task)); }, QString::fromLatin1(message));
}

// The guards capture this and read the owner flags on each call, so a Sides has to stay where it
// was built and a test can flip a flag later. The keys and flags are declared ahead of the
// sessions because the session initialisers use them.
struct Sides {
    KeyPair initiatorStatic = keyPair();
    KeyPair responderStatic = keyPair();
    bool initiatorOwner = true;
    bool responderOwner = true;
    std::unique_ptr<BitchatNoiseSession> initiator = std::make_unique<BitchatNoiseSession>(
        true, initiatorStatic, keyPair(), [this] { return initiatorOwner; });
    std::unique_ptr<BitchatNoiseSession> responder = std::make_unique<BitchatNoiseSession>(
        false, responderStatic, keyPair(), [this] { return responderOwner; });

    // The inner write finishes before the outer read starts, which gives the strict order
    // initiator, responder, initiator. It needs sessions that have not exchanged anything yet.
    void handshake()
    {
        test::run(responder->readMessage(test::run(initiator->writeMessage())));
        test::run(initiator->readMessage(test::run(responder->writeMessage())));
        test::run(responder->readMessage(test::run(initiator->writeMessage())));
    }
};

// The stored vector carries prologues and handshake payloads, which the plain constructor has no
// argument for, so this test goes through the testing factory and sets a payload before each
// write.
TEST(BitchatNoiseSession, ReproducesThePublishedXxTranscriptThroughThePrologueAndPayloadSeam)
{
    const Json file = json::parse(test::readVector(QStringLiteral("noise-xx-25519-chachapoly-sha256.json")));
    const Json &v = file["vectors"][0];
    const Json &messages = v["messages"];
    auto initiator = BitchatNoiseSession::withPrologueForTesting(
        true, keyPair(hexOf(v["init_static"])), keyPair(hexOf(v["init_ephemeral"])), [] { return true; },
        hexOf(v["init_prologue"]));
    auto responder = BitchatNoiseSession::withPrologueForTesting(
        false, keyPair(hexOf(v["resp_static"])), keyPair(hexOf(v["resp_ephemeral"])), [] { return true; },
        hexOf(v["resp_prologue"]));
    // Index i gives the direction of message i: the initiator writes 0 and 2, the responder writes
    // 1, and the readers are the mirror image.
    BitchatNoiseSession *writers[3] = {initiator.get(), responder.get(), initiator.get()};
    BitchatNoiseSession *readers[3] = {responder.get(), initiator.get(), responder.get()};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        writers[i]->setNextPayloadForTesting(hexOf(messages[i]["payload"]));
        const QByteArray message = test::run(writers[i]->writeMessage());
        EXPECT_EQ(message, hexOf(messages[i]["ciphertext"]));
        EXPECT_EQ(test::run(readers[i]->readMessage(message)), hexOf(messages[i]["payload"]));
    }
    EXPECT_EQ(initiator->handshakeHashForTesting(), hexOf(v["handshake_hash"]));
    // This has to stop the test on failure, because sendCipher() is null until the handshake is
    // complete and the pointers are used right below.
    ASSERT_TRUE(initiator->complete() && responder->complete());

    // Transport messages 4-6 (responder, initiator, responder): the published ciphertext behind
    // our nonce prefix.
    const QByteArray prefixes[3] = {QByteArray::fromHex("00000000"), QByteArray::fromHex("00000000"),
                                    QByteArray::fromHex("00000001")};
    // Each direction counts its own nonces. The responder sends the first and third of these
    // messages and so uses 0 and then 1, while the initiator's single message in between uses its
    // own 0.
    BitchatNoiseCipher *senders[3] = {responder->sendCipher(), initiator->sendCipher(), responder->sendCipher()};
    BitchatNoiseCipher *receivers[3] = {initiator->receiveCipher(), responder->receiveCipher(),
                                        initiator->receiveCipher()};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(3 + i);
        const QByteArray payload = hexOf(messages[3 + i]["payload"]);
        const QByteArray framed = test::run(senders[i]->encrypt(payload));
        EXPECT_EQ(framed, prefixes[i] + hexOf(messages[3 + i]["ciphertext"]));
        EXPECT_EQ(test::run(receivers[i]->decrypt(framed)), payload);
    }
}

TEST(BitchatNoiseSession, MatchesTheTranscriptWrittenWithBitchatsParameters)
{
    const Json v = json::parse(test::readVector(QStringLiteral("bitchat/noise.json")));
    BitchatNoiseSession initiator(true, keyPair(hexOf(v["init_static"])), keyPair(hexOf(v["init_ephemeral"])),
                                  [] { return true; });
    BitchatNoiseSession responder(false, keyPair(hexOf(v["resp_static"])), keyPair(hexOf(v["resp_ephemeral"])),
                                  [] { return true; });
    BitchatNoiseSession *writers[3] = {&initiator, &responder, &initiator};
    BitchatNoiseSession *readers[3] = {&responder, &initiator, &responder};
    // 32 is the bare ephemeral key. 96 is an ephemeral key (32), an encrypted static key (32 + 16
    // tag) and the 16-byte tag of an empty payload. 64 is an encrypted static key (48) plus such a
    // tag (16).
    const int sizes[3] = {32, 96, 64};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QByteArray message = test::run(writers[i]->writeMessage());
        EXPECT_EQ(message.size(), sizes[i]);
        EXPECT_EQ(message, hexOf(v["messages"][i]));
        EXPECT_TRUE(test::run(readers[i]->readMessage(message)).isEmpty());
        // Writer and reader must agree on the hash after each message, not only at the end, so a
        // divergence is pinned to the step that caused it.
        EXPECT_EQ(writers[i]->handshakeHashForTesting(), hexOf(v["hashes"][i]));
        EXPECT_EQ(readers[i]->handshakeHashForTesting(), hexOf(v["hashes"][i]));
    }
    // Initiator send = k1 = responder receive, at the first nonces and the last one.
    for (const char *n : {"0", "1", "4294967294"}) {
        SCOPED_TRACE(n);
        const QByteArray expected = hexOf(v["framed_k1"][n]);
        // A fresh cipher on the stored key is moved to the wanted nonce, which leaves the
        // initiator's real send cipher untouched for the check after the loop.
        BitchatNoiseCipher k1(crypto::SecretBytes(QByteArrayView(hexOf(v["k1"]))), [] { return true; });
        k1.setNonceForTesting(QByteArray(n).toULongLong());
        EXPECT_EQ(test::run(k1.encrypt(hexOf(v["transport_plaintext"]))), expected);
        EXPECT_EQ(test::run(responder.receiveCipher()->decrypt(expected)), hexOf(v["transport_plaintext"]));
    }
    // This is the first use of the initiator's own send cipher, so it must produce the stored
    // frame for nonce 0.
    EXPECT_EQ(test::run(initiator.sendCipher()->encrypt(hexOf(v["transport_plaintext"]))),
              hexOf(v["framed_k1"]["0"]));

    // The shared engine, given the same keys and the same name, writes the same messages.
    auto engine = [&](bool side, const char *s, const char *e) {
        // The engine takes the ephemeral key first and the static key after the side, the reverse
        // of the session constructor's order.
        return NoiseXX::createNow(crypto::X25519KeyPair::fromPrivateKey(hexOf(v[e])), side, {},
                                  keyPair(hexOf(v[s])), "Noise_XX_25519_ChaChaPoly_SHA256");
    };
    auto a = engine(true, "init_static", "init_ephemeral");
    auto b = engine(false, "resp_static", "resp_ephemeral");
    const QByteArray m1 = a->writeMessageNow();
    b->readMessageNow(m1);
    const QByteArray m2 = b->writeMessageNow();
    a->readMessageNow(m2);
    const QByteArray m3 = a->writeMessageNow();
    // Only the bytes written are compared, so b never needs to read m3. It must read m1 before
    // writing m2, and a must read m2 before writing m3.
    EXPECT_EQ(m1 + m2 + m3, hexOf(v["messages"][0]) + hexOf(v["messages"][1]) + hexOf(v["messages"][2]));
}

// With random keys there are no stored bytes to compare, so the test checks what holds for any
// keys: message sizes, the turn order, the learned static keys and that each send cipher pairs
// with the other side's receive cipher.
TEST(BitchatNoiseSession, AHandshakeGivesFixedSizesMatchingCiphersAndEachOthersStaticKey)
{
    Sides sides;
    EXPECT_TRUE(sides.initiator->expectsWrite());
    EXPECT_FALSE(sides.responder->expectsWrite());
    const QByteArray first = test::run(sides.initiator->writeMessage());
    test::run(sides.responder->readMessage(first));
    const QByteArray second = test::run(sides.responder->writeMessage());
    test::run(sides.initiator->readMessage(second));
    const QByteArray third = test::run(sides.initiator->writeMessage());
    // The responder has sent its only message by now, but it cannot be complete until it has read
    // the initiator's encrypted static key in the third one.
    EXPECT_FALSE(sides.responder->complete());
    test::run(sides.responder->readMessage(third));
    EXPECT_EQ(first.size(), 32);
    EXPECT_EQ(second.size(), 96);
    EXPECT_EQ(third.size(), 64);
    ASSERT_TRUE(sides.initiator->complete() && sides.responder->complete());
    EXPECT_EQ(sides.initiator->remoteStatic(), sides.responderStatic->publicKey());
    EXPECT_EQ(sides.responder->remoteStatic(), sides.initiatorStatic->publicKey());
    EXPECT_EQ(sides.initiator->localStatic(), sides.initiatorStatic->publicKey());

    const QByteArray there = test::run(sides.initiator->sendCipher()->encrypt("hello"));
    EXPECT_EQ(test::run(sides.responder->receiveCipher()->decrypt(there)), "hello");
    const QByteArray back = test::run(sides.responder->sendCipher()->encrypt("back"));
    EXPECT_EQ(test::run(sides.initiator->receiveCipher()->decrypt(back)), "back");
    test::run(sides.initiator->close());
}

// Each block builds new Sides, since a refusal may close the session it hits. The isClosed()
// checks are the point here: a message out of turn, of the wrong length or failing authentication
// ends the session, while an oversized message or an overlapping write leaves it usable.
TEST(BitchatNoiseSession, RefusalsAndFailuresCloseOnlyWhereTheyShould)
{
    {
        SCOPED_TRACE("message 2 handed to the responder whose turn is to write it");
        Sides sides;
        test::run(sides.responder->readMessage(test::run(sides.initiator->writeMessage())));
        Sides other;
        test::run(other.responder->readMessage(test::run(other.initiator->writeMessage())));
        // A separate handshake supplies a well-formed second message, so the responder under test
        // is still waiting to write its own when it is handed this one. Only the turn is wrong,
        // not the length.
        const QByteArray second = test::run(other.responder->writeMessage());
        expectFails<StateError>(sides.responder->readMessage(second), "Unexpected Bitchat Noise read");
        EXPECT_TRUE(sides.responder->isClosed());
        expectFails<StateError>(sides.responder->readMessage(second), "Bitchat handshake unavailable");
    }
    {
        SCOPED_TRACE("95 bytes at step 1");
        Sides sides;
        test::run(sides.initiator->writeMessage());
        // 95 is one byte short of the 96 that a second message has with an empty payload.
        expectFails<FormatError>(sides.initiator->readMessage(QByteArray(95, 'x')), "Invalid Bitchat handshake length");
        EXPECT_TRUE(sides.initiator->isClosed());
    }
    {
        SCOPED_TRACE("65,536 bytes");
        Sides sides;
        expectFails<FormatError>(sides.responder->readMessage(QByteArray(65536, 'x')), "Bitchat handshake too large");
        EXPECT_FALSE(sides.responder->isClosed());
        // The same sessions now finish a normal handshake, which shows that the oversized input
        // changed no handshake state.
        sides.handshake();
        EXPECT_TRUE(sides.responder->complete());
    }
    {
        SCOPED_TRACE("a second write in flight");
        Sides sides;
        QCoro::Task<QByteArray> first = sides.initiator->writeMessage();
        EXPECT_FALSE(sides.initiator->expectsWrite() && sides.initiator->complete());
        // The first write was started but not yet awaited, and it already holds the session. The
        // second is turned away without disturbing it, so the first still delivers its 32 bytes.
        expectFails<StateError>(sides.initiator->writeMessage(), "Bitchat handshake unavailable");
        EXPECT_EQ(test::run(std::move(first)).size(), 32);
        EXPECT_FALSE(sides.initiator->isClosed());
    }
    {
        SCOPED_TRACE("a flipped bit in message 2's static key");
        Sides sides;
        test::run(sides.responder->readMessage(test::run(sides.initiator->writeMessage())));
        QByteArray second = test::run(sides.responder->writeMessage());
        // Bytes 0 to 31 are the ephemeral key and bytes 32 to 79 the encrypted static key with its
        // tag, so byte 40 breaks authentication and leaves the key exchange before it intact.
        second[40] = char(second[40] ^ 0x01);
        expectFails<FormatError>(sides.initiator->readMessage(second), "Invalid Bitchat ciphertext");
        EXPECT_TRUE(sides.initiator->isClosed());
    }
}

TEST(BitchatNoiseSession, EveryLowOrderRemoteEphemeralIsRefusedAsAnInvalidDh)
{
    // RFC 7748 points of small order: 0, 1, the two of order 8, p - 1, p and p + 1.
    const char *points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const char *point : points) {
        SCOPED_TRACE(point);
        Sides sides;
        test::run(sides.initiator->writeMessage());
        // 32 + 64 bytes gives the required 96, so the length check passes and the point itself is
        // what gets refused. The zero tail would not authenticate either, so the expected text
        // also proves that the key exchange is checked before any decryption.
        const QByteArray second = QByteArray::fromHex(point) + QByteArray(64, '\0');
        expectFails<FormatError>(sides.initiator->readMessage(second), "Invalid Bitchat Noise DH");
        EXPECT_TRUE(sides.initiator->isClosed());
    }
}

// The third message is started and held, which exposes the state between starting the last write
// and finishing it. Until it finishes, the initiator must neither report completion nor hand out a
// cipher.
TEST(BitchatNoiseSession, CompleteIsFalseWhileTheLastMessageIsInFlight)
{
    Sides sides;
    test::run(sides.responder->readMessage(test::run(sides.initiator->writeMessage())));
    test::run(sides.initiator->readMessage(test::run(sides.responder->writeMessage())));
    QCoro::Task<QByteArray> third = sides.initiator->writeMessage();
    EXPECT_FALSE(sides.initiator->complete());
    EXPECT_EQ(sides.initiator->sendCipher(), nullptr);
    test::run(sides.responder->readMessage(test::run(std::move(third))));
    EXPECT_TRUE(sides.initiator->complete() && sides.responder->complete());
}

TEST(BitchatNoiseSession, AnOwnerThatStopsBeingCurrentRetiresTheSessionAndBothCiphers)
{
    Sides sides;
    sides.handshake();
    BitchatNoiseCipher *send = sides.initiator->sendCipher();
    BitchatNoiseCipher *receive = sides.initiator->receiveCipher();
    ASSERT_TRUE(send && receive);
    // The flag drops before either operation begins, and both must then report the retirement.
    sides.initiatorOwner = false;
    QCoro::Task<QByteArray> sending = send->encrypt("x");
    // 20 bytes is the smallest valid frame, a 4-byte nonce and a 16-byte tag, so the length cannot
    // be what is refused.
    QCoro::Task<QByteArray> receiving = receive->decrypt(QByteArray(20, '\0'));
    expectFails<StateError>(std::move(sending), "Bitchat cipher retired");
    expectFails<StateError>(std::move(receiving), "Bitchat cipher retired");
    // Nothing has called close() yet: the failing ciphers alone are enough to close the session.
    // Their destruction is only asserted after the close has been awaited, and the pointers are
    // still read then, so the session must keep both objects alive past its close.
    EXPECT_TRUE(sides.initiator->isClosed());
    test::run(sides.initiator->close());
    EXPECT_TRUE(send->isDestroyed() && receive->isDestroyed());
}

TEST(BitchatNoiseSession, CloseDuringAnOperationFailsItAtItsClosingCheckAndCompletesAfterIt)
{
    Sides sides;
    QCoro::Task<QByteArray> write = sides.initiator->writeMessage();
    // The write is still unfinished, so the close can only be pending. It completes once the write
    // has failed at its final check.
    const Future<void> closing = sides.initiator->close();
    EXPECT_FALSE(closing.isReady());
    expectFails<StateError>(std::move(write), "Bitchat Noise session retired");
    test::run(closing);
    test::run(sides.initiator->close());
    // Closing again is allowed, and once the session is closed the returned future is ready at
    // once.
    EXPECT_TRUE(sides.initiator->close().isReady());
}

// ---- Cipher ------------------------------------------------------------------------------------

struct CipherPair {
    // Both ciphers use this one key, so the receiver opens what the sender seals. The key and flag
    // come first because the cipher initialisers read the key and their guards capture this.
    QByteArray key = QByteArray(32, '\x42');
    bool owner = true;
    BitchatNoiseCipher sender{crypto::SecretBytes(QByteArrayView(key)), [this] { return owner; }};
    BitchatNoiseCipher receiver{crypto::SecretBytes(QByteArrayView(key)), [this] { return owner; }};

    // Seals with a throwaway cipher on the shared key, so a test can produce any nonce in any
    // order, even twice, without moving the sender's counter.
    QByteArray at(std::uint64_t nonce, const QByteArray &plaintext = "p")
    {
        BitchatNoiseCipher one(crypto::SecretBytes(QByteArrayView(key)), [] { return true; });
        one.setNonceForTesting(nonce);
        return test::run(one.encrypt(plaintext));
    }
    // False means refused as a replay. A FormatError with another text records a test failure, and
    // any other exception type escapes to the test.
    bool accepts(std::uint64_t nonce)
    {
        try {
            test::run(receiver.decrypt(at(nonce)));
            return true;
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Bitchat Noise replay"));
            return false;
        }
    }
};

TEST(BitchatNoiseCipher, FramedSizesAndLimits)
{
    CipherPair pair;
    const QByteArray empty = test::run(pair.sender.encrypt(QByteArray()));
    EXPECT_EQ(empty.size(), 20);
    EXPECT_EQ(empty.first(4), QByteArray::fromHex("00000000"));
    // 65,519 bytes of plaintext plus 4 of nonce and 16 of tag gives 65,539, the largest ordinary
    // frame. One more byte of plaintext is refused before sealing.
    EXPECT_EQ(test::run(pair.sender.encrypt(QByteArray(65519, 'a'))).size(), 65539);
    expectFails<ArgumentError>(pair.sender.encrypt(QByteArray(65520, 'a')), "Bitchat Noise plaintext too large");
    // Two messages were sealed and one refused, so the refused one must not have used up a nonce.
    EXPECT_EQ(pair.sender.nonce(), 2u);
    expectFails<FormatError>(pair.receiver.decrypt(QByteArray(65540, 'a')), "Invalid Bitchat ciphertext");
    expectFails<FormatError>(pair.receiver.decrypt(QByteArray(19, 'a')), "Invalid Bitchat ciphertext");
    // With a private-file check the same length reaches authentication.
    expectFails<FormatError>(pair.receiver.decryptWithPrivateFile(QByteArray(65540, 'a'), {}, [] {}),
                             "Invalid Bitchat ciphertext");
    // Three refusals in a row neither advance the receive counter nor close the cipher.
    EXPECT_EQ(pair.receiver.nonce(), 0u);
    EXPECT_FALSE(pair.receiver.isClosed());
    // The constructor itself throws here, so there is no task to run and expectFails does not
    // apply.
    test::expectError<FormatError>([] { BitchatNoiseCipher(crypto::SecretBytes(31), [] { return true; }); },
                                   QStringLiteral("Invalid Bitchat cipher key"));
}

TEST(BitchatNoiseCipher, TheLastSendNonceEncryptsOnceThenTheCipherIsExhaustedAndClosed)
{
    CipherPair pair;
    pair.sender.setNonceForTesting(BitchatNoiseCipher::maximumSendNonce);
    const QByteArray last = test::run(pair.sender.encrypt("last"));
    EXPECT_EQ(last.first(4), QByteArray::fromHex("fffffffe"));
    EXPECT_EQ(test::run(pair.receiver.decrypt(last)), "last");
    // The first attempt past the limit reports exhaustion and closes the cipher, which is why the
    // second attempt gets a different error. The receiver, by contrast, accepted the jump from 0
    // to the last nonce.
    expectFails<StateError>(pair.sender.encrypt("more"), "Bitchat Noise nonce exhausted");
    EXPECT_TRUE(pair.sender.isClosed());
    expectFails<StateError>(pair.sender.encrypt("more"), "Bitchat cipher unavailable");
}

TEST(BitchatNoiseCipher, TheReplayWindowTakesEachNonceOnceWithin1024OfTheHighest)
{
    // The nonces in accepted are fed in order and must all be taken. The pairs in then are tried
    // in order with their expected answer, and a nonce taken there counts as seen for the pairs
    // after it.
    struct Case {
        const char *name;
        std::vector<std::uint64_t> accepted;
        std::vector<std::pair<std::uint64_t, bool>> then;
    };
    // After 2000, nonce 976 is 1024 behind and refused, while 977 is 1023 behind and taken once.
    // After 5000, 4000 is 1000 behind and still fresh, but 3976 is 1024 behind. The last row
    // places nonces on both sides of 64 and 128.
    const Case cases[] = {
        {"twice", {5}, {{5, false}}},
        {"the window's edge", {2000}, {{976, false}, {977, true}, {977, false}}},
        {"out of order", {3, 1, 2}, {{3, false}, {0, true}}},
        {"a jump past the window", {0, 5000}, {{4000, true}, {4000, false}, {3976, false}, {0, false}}},
        {"a jump inside the window", {10, 700}, {{10, false}, {11, true}, {300, true}, {300, false}}},
        {"a shift across words", {0, 63, 65, 130}, {{63, false}, {65, false}, {64, true}, {129, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The window lives in the receiver, so each case needs a new pair or earlier nonces would
        // spill into it.
        CipherPair pair;
        for (std::uint64_t n : c.accepted) {
            EXPECT_TRUE(pair.accepts(n)) << n;
        }
        for (auto [n, fresh] : c.then) {
            EXPECT_EQ(pair.accepts(n), fresh) << n;
        }
    }
}

TEST(BitchatNoiseCipher, RefusedMessagesLeaveTheWindowAndCounterSoTheGenuineOneIsTaken)
{
    CipherPair pair;
    const QByteArray genuine = pair.at(7, "genuine");
    QByteArray broken = genuine;
    // This flips a bit in the last byte, which belongs to the tag, so the nonce prefix still reads
    // 7 and only authentication fails.
    broken[broken.size() - 1] = char(broken.back() ^ 0x80);
    expectFails<FormatError>(pair.receiver.decrypt(broken), "Invalid Bitchat ciphertext");
    // The ingress check throws its own exception type, and the caller sees a StateError with a
    // fixed text instead. The message was genuine, yet its nonce must not be marked as seen, since
    // the same bytes are accepted below.
    expectFails<StateError>(pair.receiver.decrypt(genuine, {}, [] { throw std::runtime_error("gone"); }),
                            "Bitchat original ingress retired");
    EXPECT_EQ(pair.receiver.nonce(), 0u);
    EXPECT_EQ(test::run(pair.receiver.decrypt(genuine)), "genuine");
    // The receive counter counts accepted messages and does not follow their nonces: it reads 1
    // after taking nonce 7.
    EXPECT_EQ(pair.receiver.nonce(), 1u);
}

// The owner and ingress checks run inside an operation: a second operation started from there is
// refused, and a close asked there waits for the running one and fails it at its closing check.
TEST(BitchatNoiseCipher, DuringAnOperationASecondIsRefusedAndACloseWaitsForIt)
{
    const QByteArray key(32, '\x42');
    std::function<void()> during;
    // The hook is emptied before it is called, because work it starts on this cipher may run this
    // guard again and would otherwise re-enter the hook without end.
    BitchatNoiseCipher cipher(crypto::SecretBytes(QByteArrayView(key)), [&during] {
        if (during) {
            std::exchange(during, {})();
        }
        return true;
    });
    // The overlapping call only stores its task here. Its refusal surfaces when the task is run,
    // after the first operation is over.
    std::optional<QCoro::Task<QByteArray>> second;
    during = [&] { second.emplace(cipher.encrypt("second")); };
    const QByteArray sealed = test::run(cipher.encrypt("first"));
    ASSERT_TRUE(second);
    expectFails<StateError>(std::move(*second), "Bitchat cipher unavailable");
    EXPECT_EQ(cipher.nonce(), 1u);

    BitchatNoiseCipher receiver(crypto::SecretBytes(QByteArrayView(key)), [] { return true; });
    std::optional<Future<void>> closing;
    // These checks run inside decrypt(), the only moment at which the close can be seen waiting
    // and the key still present.
    const BitchatIngressCheck closesMidway = [&] {
        closing = receiver.close();
        EXPECT_FALSE(closing->isReady());
        EXPECT_FALSE(receiver.isDestroyed());
    };
    // The frame is authentic and its nonce unused, so the close requested midway is the sole
    // reason for the failure.
    expectFails<StateError>(receiver.decrypt(sealed, {}, closesMidway), "Bitchat cipher retired");
    ASSERT_TRUE(closing);
    test::run(*closing);
    EXPECT_TRUE(receiver.isDestroyed());

    during = [&] { closing = cipher.close(); };
    expectFails<StateError>(cipher.encrypt("third"), "Bitchat cipher retired");
    test::run(*closing);
    EXPECT_TRUE(cipher.isDestroyed());

    // A cipher that closes itself mid-operation and is dropped at once leaves nothing behind that
    // still reaches it.
    auto exhausted = std::make_unique<BitchatNoiseCipher>(crypto::SecretBytes(QByteArrayView(key)), [] { return true; });
    exhausted->setNonceForTesting(BitchatNoiseCipher::maximumSendNonce + 1);
    // The future is taken out of the lambda so that it outlives the cipher, which is destroyed
    // before the future is awaited. It must therefore complete without touching the cipher again.
    const Future<void> exhaustedClosing = [&] {
        expectFails<StateError>(exhausted->encrypt("x"), "Bitchat Noise nonce exhausted");
        return exhausted->close();
    }();
    exhausted.reset();
    test::run(exhaustedClosing);
}

TEST(BitchatNoiseCipher, PrivateFilesNeedTheTransportFormAndAFileTypedPlaintext)
{
    CipherPair pair;
    // The final false makes a cipher that is not in transport form. It must refuse private files
    // in both directions, whatever the key or content.
    BitchatNoiseCipher handshake(crypto::SecretBytes(QByteArrayView(pair.key)), [] { return true; }, false);
    const BitchatFilePacket small = BitchatFilePacket::local(QByteArray(10, 'f'), QStringLiteral("a.bin"),
                                                             QStringLiteral("application/octet-stream"));
    expectFails<StateError>(handshake.encryptPrivateFile(small), "Private files require a transport cipher");
    expectFails<StateError>(handshake.decryptWithPrivateFile(QByteArray(40, 'a'), {}, [] {}),
                            "Private files require a transport cipher");

    // An authentic oversized message whose plaintext is not a file, sealed from the primitive
    // because encrypt() refuses its size.
    const QByteArray notFile =
        QByteArray::fromHex("00000005") +
        crypto::chachaPolySeal(pair.key, QByteArray::fromHex("000000000500000000000000"),
                               QByteArray(1, '\x01') + QByteArray(70000, 'x'));
    // The nonce prefix is big-endian while the cipher's own 12-byte nonce holds the same 5 in
    // little-endian after four zero bytes, so this frame authenticates. Its 70,001-byte plaintext
    // is refused only afterwards, because it does not start with the file type.
    expectFails<FormatError>(pair.receiver.decryptWithPrivateFile(notFile, {}, [] {}),
                             "Oversized Bitchat non-file payload");
    // The refusal comes after successful decryption, yet the message still does not count as
    // received.
    EXPECT_EQ(pair.receiver.nonce(), 0u);

    const QByteArray file = test::run(pair.sender.encryptPrivateFile(
        BitchatFilePacket::local(QByteArray(70000, 'f'), QStringLiteral("a.bin"), QStringLiteral("x/y"))));
    EXPECT_GT(file.size(), BitchatNoiseCipher::maxFramedCiphertext);
    bool fileChecked = false;
    const QByteArray plaintext =
        test::run(pair.receiver.decryptWithPrivateFile(file, {}, [&fileChecked] { fileChecked = true; }));
    EXPECT_TRUE(fileChecked);
    EXPECT_EQ(plaintext.at(0), '\x20');
    // Nonce 1 is used because the file above took 0. The file check also runs for a short
    // plaintext that starts with the file type, and an exception from it is turned into a
    // StateError.
    expectFails<StateError>(pair.receiver.decryptWithPrivateFile(
                                pair.at(1, QByteArray(1, '\x20') + "small"), {},
                                [] { throw std::runtime_error("no more files"); }),
                            "Bitchat original private file retired");
}

} // namespace
} // namespace wendl
