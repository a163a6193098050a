/*
 * Tests the Bitchat private payload records and the channel that carries them over a completed
 * Noise session. The payload tests feed hand-written bytes to the decoders and compare the
 * encoders' output with exact bytes. The channel tests use Pair, which runs a handshake between
 * two sessions and binds a channel to both ends; what one side encrypts is handed to the other's
 * receive(), which gives an event, null or an error. Guards passed as callbacks are asked while an
 * operation runs, so several tests use them to step in halfway. One test replays a stored
 * transcript with fixed keys to compare the ciphertexts byte for byte.
 */
#include "bitchat/bitchat_peer_channel.h"

#include "core/json.h"
#include "crypto/crypto.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {
namespace {

using KeyPair = std::shared_ptr<const crypto::X25519KeyPair>;

KeyPair keyPair()
{
    return std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::generate());
}

// QByteArray::fromHex skips characters that are not hex digits, so the spaces in the literals
// merely separate fields.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Peer state keys must be 32 bytes long; the tests cut this one short to get a refusal.
const QByteArray kKey(32, '\x4b');

// The task is built before this function is entered, so it catches errors delivered through the
// task. An error raised by the call itself needs test::expectError around the whole call.
template<typename E, typename T>
void expectFails(QCoro::Task<T> task, const char *message)
{
    test::expectError<E>([&] { test::run(std::move(task)); }, QString::fromLatin1(message));
}

// A peer ID is the first 8 bytes of the SHA-256 of the static public key, which is what lets
// bind() check it against the key proved by Noise.
QByteArray peerIdOf(const QByteArray &staticKey)
{
    return crypto::sha256(staticKey).left(8);
}

// Two completed sessions and a channel on each.
struct Pair {
    // Members are initialised in declaration order, so the static pairs must stand above the
    // sessions that take them.
    KeyPair aliceStatic = keyPair();
    KeyPair bobStatic = keyPair();
    std::shared_ptr<BitchatNoiseSession> alice =
        std::make_shared<BitchatNoiseSession>(true, aliceStatic, keyPair(), [] { return true; });
    std::shared_ptr<BitchatNoiseSession> bob =
        std::make_shared<BitchatNoiseSession>(false, bobStatic, keyPair(), [] { return true; });
    // The channel guards read these flags through this, so clearing one retires that side's
    // channel at its next check. For the same reason a Pair must not be copied or moved once
    // bound.
    bool aliceOwns = true;
    bool bobOwns = true;
    std::shared_ptr<BitchatPeerChannel> a;
    std::shared_ptr<BitchatPeerChannel> b;

    // With bindBoth false the handshake is still completed, but a and b stay null and the sessions
    // unclaimed, so a test can bind with a guard of its own.
    explicit Pair(bool bindBoth = true)
    {
        // The three handshake messages alternate, starting with the initiator, Alice. They must
        // finish before bind(), which refuses an incomplete session.
        test::run(bob->readMessage(test::run(alice->writeMessage())));
        test::run(alice->readMessage(test::run(bob->writeMessage())));
        test::run(bob->readMessage(test::run(alice->writeMessage())));
        if (bindBoth) {
            // Each side names the ID it expects at the far end, not its own.
            a = BitchatPeerChannel::bind([this] { return aliceOwns; }, bobId(), alice);
            b = BitchatPeerChannel::bind([this] { return bobOwns; }, aliceId(), bob);
        }
    }
    QByteArray aliceId() const { return peerIdOf(aliceStatic->publicKey()); }
    QByteArray bobId() const { return peerIdOf(bobStatic->publicKey()); }

    // Alice's send cipher, bypassing her channel: any plaintext Bob's channel may receive.
    QByteArray raw(const QByteArray &plaintext) { return test::run(alice->sendCipher()->encrypt(plaintext)); }

    // Bob's receiving end with an ingress that stays current. Left out, privateFile is an empty
    // guard, and a file then yields null.
    BitchatChannelEventPtr receive(const QByteArray &ciphertext, BitchatGuard privateFile = {})
    {
        return test::run(b->receive(ciphertext, [] { return true; }, std::move(privateFile)));
    }
    // Tells Bob what Alice can do. A peer state gives no event: it is stored in the receiving
    // channel, and it governs files there; Alice's view of Bob is untouched.
    void announce(std::uint64_t capabilities)
    {
        EXPECT_EQ(receive(test::run(a->sendPeerState(capabilities, kKey))), nullptr);
    }
};

// Gives null both for a null event and for an event of another type, so one check on the result
// covers the two.
template<typename Event>
std::shared_ptr<const Event> as(const BitchatChannelEventPtr &event)
{
    return std::dynamic_pointer_cast<const Event>(event);
}

// A private message is a run of fields, each a type byte, a length byte and the value: 00 03
// 616263 is the ID "abc" and 01 00 an empty content.
TEST(BitchatPrivatePayloads, DecodeFromTheWireTables)
{
    // Messages: id "abc" and an empty content, a stray last byte ignored, unknown fields refused.
    for (const char *payload : {"000361626301 00", "0003616263010000", "00036162630100 41"}) {
        SCOPED_TRACE(payload);
        const auto message = BitchatPrivateMessage::tryDecode(hex(payload));
        ASSERT_TRUE(message);
        EXPECT_EQ(message->messageId(), "abc");
        EXPECT_EQ(message->content(), "");
        EXPECT_FALSE(message->isLocal());
    }
    // Refused in turn: unknown field 02 alone, unknown field 02 after a complete message, a lone
    // 01 with no length and so no content, no content at all, and a length of 4 with three bytes
    // left.
    for (const char *payload : {"0203616263", "0003616263010002 00", "000361626301", "0003616263", "0004616263"}) {
        SCOPED_TRACE(payload);
        EXPECT_FALSE(BitchatPrivateMessage::tryDecode(hex(payload)));
    }
    // A later field replaces an earlier one, also when it is malformed.
    EXPECT_EQ(BitchatPrivateMessage::tryDecode(hex("000161 0100 000162"))->messageId(), "b");
    EXPECT_FALSE(BitchatPrivateMessage::tryDecode(hex("000161 0100 0001FF")));

    // A receipt has no fields: the whole payload is the message ID, and the kind is supplied by
    // the caller. An empty payload is therefore a valid, empty ID.
    EXPECT_EQ(BitchatReceipt::tryDecode(BitchatReceiptKind::read, {})->messageId(), "");
    EXPECT_EQ(BitchatReceipt::tryDecode(BitchatReceiptKind::delivered, hex("61"))->messageId(), "a");
    // C0AF is an overlong UTF-8 form and is refused rather than repaired. The next case is one
    // byte over the 255-byte limit.
    EXPECT_FALSE(BitchatReceipt::tryDecode(BitchatReceiptKind::read, hex("C0AF")));
    EXPECT_FALSE(BitchatReceipt::tryDecode(BitchatReceiptKind::read, QByteArray(256, 'a')));

    const QByteArray key = kKey.toHex();
    // One payload with the capabilities it must give, or nullopt where decoding must fail. After a
    // leading 01 come fields of type, length and value; field 01 is a little-endian number, so 01
    // 02 0001 reads as 0x100, and field 02 is the key with length 0x20. Unknown field 05 is
    // skipped if it is whole.
    struct Case {
        QByteArray payload;
        std::optional<std::uint64_t> capabilities;
    } cases[] = {
        {"0101020001 0220" + key, 0x100},
        {"0101020000 0220" + key, std::nullopt},
        {"01010100 0220" + key, 0},
        {"0101020001 0501FF 0220" + key, 0x100},
        {"0101020001", std::nullopt},
        {"01010100 0101 01 0220" + key, std::nullopt},
        {"0101090102030405060708 09 0220" + key, std::nullopt},
        {"010100 0220" + key, std::nullopt},
        {"0201020001 0220" + key, std::nullopt},
        {"0101020001 021F" + key.left(62), std::nullopt},
        {"0101020001 0220" + key + "05", std::nullopt},
        {"0101020001 0220" + key + "0502AA", std::nullopt},
    };
    // The number must use its shortest form: one byte 00 is zero, but 0000 is refused, as are an
    // empty value and nine bytes. A repeated field 01, a missing or 31-byte key and a first byte
    // other than 01 fail too. Unlike in a private message, a stray last byte is an error here.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload.constData());
        const auto state = BitchatPeerState::tryDecode(hex(c.payload.constData()));
        ASSERT_EQ(state.has_value(), c.capabilities.has_value());
        if (state) {
            EXPECT_EQ(state->capabilities(), *c.capabilities);
            EXPECT_EQ(state->key(), kKey);
        }
    }
}

TEST(BitchatPrivatePayloads, LocalRecordsEncodeExactlyAndRefuseBadFields)
{
    // 0x300 is written low byte first as 00 03, without padding. Zero still takes one byte, and
    // the largest value takes eight.
    EXPECT_EQ(BitchatPeerState::local(0x300, kKey).encode(), hex("01010200030220") + kKey);
    EXPECT_EQ(BitchatPeerState::local(0, kKey).encode(), hex("010101000220") + kKey);
    EXPECT_EQ(BitchatPeerState::local(BitchatPeerState::maximumCapabilities, kKey).encode(),
              hex("010108FFFFFFFFFFFFFFFF0220") + kKey);
    EXPECT_EQ(BitchatPeerState::local(BitchatPeerState::maximumCapabilities, kKey).capabilities(),
              BitchatPeerState::maximumCapabilities);
    test::expectError<FormatError>([] { BitchatPeerState::local(0x300, kKey.left(31)); },
                                   "Invalid local Bitchat peer state");

    EXPECT_EQ(BitchatPrivateMessage::local("hi", "id").encode(), hex("0002 6964 0102 6869"));
    EXPECT_EQ(BitchatReceipt::local(BitchatReceiptKind::read, "id").encode(), "id");
    // These are the bytes that open a receipt's plaintext in the channel, as in the raw 02 and
    // 0361 sent further down.
    EXPECT_EQ(bitchatReceiptType(BitchatReceiptKind::read), 0x02);
    EXPECT_EQ(bitchatReceiptType(BitchatReceiptKind::delivered), 0x03);
    EXPECT_EQ(bitchatLocalField(QString(255, 'x')).size(), 255);
    // The limit counts UTF-8 bytes, not characters: 128 times U+00E9 is 256 bytes and fails, while
    // 255 times x passes. The lone surrogate has no UTF-8 form at all.
    for (const QString &bad : {QString(256, 'x'), QString(QChar(0xD800)), QString(128, QChar(0xE9))}) {
        test::expectError<FormatError>([&] { BitchatPrivateMessage::local("ok", bad); },
                                       "Invalid local Bitchat private field");
        test::expectError<FormatError>([&] { BitchatPrivateMessage::local(bad, "ok"); },
                                       "Invalid local Bitchat private field");
        test::expectError<FormatError>([&] { BitchatReceipt::local(BitchatReceiptKind::read, bad); },
                                       "Invalid local Bitchat private field");
    }

    // Decoded records are for reading: encode() works on those built with local() and raises on
    // received ones, even where the bytes were valid.
    test::expectError<StateError>([] { BitchatPrivateMessage::tryDecode(hex("00000100"))->encode(); },
                                  "A received Bitchat private message cannot encode");
    test::expectError<StateError>([] { BitchatReceipt::tryDecode(BitchatReceiptKind::read, "x")->encode(); },
                                  "A received Bitchat receipt cannot encode");
    test::expectError<StateError>([] { BitchatPeerState::tryDecode(hex("01010100 0220") + kKey)->encode(); },
                                  "A received Bitchat peer state cannot encode");
}

TEST(BitchatPeerChannel, BindChecksThePeerIdAndClaimsTheSessionOnce)
{
    Pair pair(false);
    const auto yes = [] { return true; };
    test::expectError<FormatError>([&] { BitchatPeerChannel::bind(yes, pair.bobId().left(7), pair.alice); },
                                   "Invalid Bitchat expected peer ID");
    QByteArray wrong = pair.bobId();
    // Flipping one bit of the last byte shows that the comparison reaches the end of the ID.
    wrong[7] = char(wrong[7] ^ 1);
    try {
        BitchatPeerChannel::bind(yes, wrong, pair.alice);
        ADD_FAILURE() << "bound to the wrong peer";
    } catch (const BitchatPeerIdentityMismatch &error) {
        EXPECT_EQ(error.message(), "Bitchat peer ID does not match Noise");
    }
    test::expectError<StateError>([&] { BitchatPeerChannel::bind([] { return false; }, pair.bobId(), pair.alice); },
                                  "Original Bitchat session unavailable");
    // While binding, a guard that throws counts as one that says no: its own "gone" is replaced by
    // the usual error. Once bound, a throwing guard behaves differently and its error gets out.
    test::expectError<StateError>(
        [&] { BitchatPeerChannel::bind([]() -> bool { throw StateError("gone"); }, pair.bobId(), pair.alice); },
        "Original Bitchat session unavailable");

    // Every failure above left the session free; a bound one stays claimed after its channel closed.
    auto channel = BitchatPeerChannel::bind(yes, pair.bobId(), pair.alice);
    EXPECT_TRUE(channel->current());
    EXPECT_EQ(channel->expectedPeerId(), pair.bobId());
    EXPECT_EQ(channel->remoteStatic(), pair.bobStatic->publicKey());
    EXPECT_EQ(channel->localStatic(), pair.aliceStatic->publicKey());
    test::run(toTask(channel->close()));
    EXPECT_FALSE(channel->current());
    // The remote key is given up on close, so callers must be ready for an empty value.
    EXPECT_FALSE(channel->remoteStatic());
    test::expectError<StateError>([&] { BitchatPeerChannel::bind(yes, pair.bobId(), pair.alice); },
                                  "Original Bitchat session already has a channel");

    // An incomplete session is no channel's.
    auto fresh = std::make_shared<BitchatNoiseSession>(true, keyPair(), keyPair(), yes);
    test::expectError<StateError>([&] { BitchatPeerChannel::bind(yes, pair.bobId(), fresh); },
                                  "Original Bitchat session unavailable");
}

TEST(BitchatPeerChannel, CarriesTextsReceiptsAndPeerStateBothWays)
{
    Pair pair;
    // Bob's event names the channel it arrived on, and here that is b, the receiver, not the
    // sender's a.
    const auto text = as<BitchatChannelMessage>(pair.receive(test::run(pair.a->sendMessage("héllo", "m-1"))));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->message().content(), "héllo");
    EXPECT_EQ(text->message().messageId(), "m-1");
    EXPECT_EQ(text->channel(), pair.b);
    EXPECT_TRUE(text->current());

    for (BitchatReceiptKind kind : {BitchatReceiptKind::delivered, BitchatReceiptKind::read}) {
        const auto receipt = as<BitchatChannelReceipt>(pair.receive(test::run(pair.a->sendReceipt(kind, "m-1"))));
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->receipt().kind(), kind);
        EXPECT_EQ(receipt->receipt().messageId(), "m-1");
    }
    // A type byte with nothing after it is a receipt for the empty ID, as in the payload test.
    EXPECT_EQ(as<BitchatChannelReceipt>(pair.receive(pair.raw(hex("02"))))->receipt().messageId(), "");
    EXPECT_EQ(as<BitchatChannelReceipt>(pair.receive(pair.raw(hex("0361"))))->receipt().messageId(), "a");

    EXPECT_EQ(pair.b->peerState(), nullptr);
    pair.announce(0x300);
    ASSERT_TRUE(pair.b->peerState());
    EXPECT_EQ(pair.b->peerState()->capabilities(), 0x300u);
    // A state that does not decode keeps the last one; unknown types and oversized plaintexts
    // give nothing.
    EXPECT_EQ(pair.receive(pair.raw(hex("21 0101020000 0220") + kKey)), nullptr);
    EXPECT_EQ(pair.b->peerState()->capabilities(), 0x300u);
    EXPECT_EQ(pair.receive(pair.raw(hex("7F00"))), nullptr);
    EXPECT_EQ(pair.receive(pair.raw(hex("01") + QByteArray(4'097, '\0'))), nullptr);
    // An ID of 4096 bytes is past the receipt limit and gives null, not an error; 255 bytes, the
    // longest allowed, still arrives.
    EXPECT_TRUE(pair.receive(pair.raw(hex("03") + QByteArray(4'096, 'a') )) == nullptr);
    EXPECT_TRUE(as<BitchatChannelReceipt>(pair.receive(pair.raw(hex("03") + QByteArray(255, 'a')))));

    // The other way round.
    const auto back = as<BitchatChannelMessage>(test::run(pair.a->receive(
        test::run(pair.b->sendMessage("", "")), [] { return true; })));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->message().messageId(), "");

    // Local field errors arrive as the send's failure; a bad peer state raises at the call.
    expectFails<FormatError>(pair.a->sendMessage(QString(256, 'x'), "id"), "Invalid local Bitchat private field");
    // The key length is checked before a task exists, so the call itself must sit inside the
    // expectation.
    test::expectError<FormatError>([&] { (void)pair.a->sendPeerState(1, kKey.left(5)); },
                                   "Invalid local Bitchat peer state");
    // The null results and refused sends above leave both channels usable.
    EXPECT_TRUE(as<BitchatChannelMessage>(pair.receive(test::run(pair.a->sendMessage("after", "m-2")))));
}

TEST(BitchatPeerChannel, ReceivesFilesOnlyWithAGuardAndTheCapability)
{
    Pair pair;
    const BitchatFilePacket packet = BitchatFilePacket::local("content", QStringLiteral("a.bin"),
                                                              QStringLiteral("application/octet-stream"));
    const auto yes = [] { return true; };
    // Without a file guard a file is nothing; with one and no 0x100 it is refused.
    EXPECT_EQ(pair.receive(pair.raw(hex("20") + packet.encode())), nullptr);
    expectFails<StateError>(pair.b->receive(pair.raw(hex("20") + packet.encode()), yes, yes),
                            "Original Bitchat private file unavailable");
    // 0x200 does not include the 0x100 bit, so a stored peer state alone is not enough.
    pair.announce(0x200);
    expectFails<StateError>(pair.b->receive(pair.raw(hex("20") + packet.encode()), yes, yes),
                            "Original Bitchat private file unavailable");
    pair.announce(0x100);
    // The capability is there now, so the file guard's no is the cause of this refusal.
    expectFails<StateError>(pair.b->receive(pair.raw(hex("20") + packet.encode()), yes, [] { return false; }),
                            "Original Bitchat private file unavailable");

    // The ciphertext is kept because the file's local ID is made from it: "local-" and the hex
    // SHA-256 of the encrypted bytes, not of the content.
    const QByteArray ciphertext = pair.raw(hex("20") + packet.encode());
    const auto file = as<BitchatChannelFile>(pair.receive(ciphertext, yes));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->packet().content(), "content");
    EXPECT_EQ(file->localId(), "local-" + QString::fromLatin1(crypto::sha256(ciphertext).toHex()));
    // With guard and capability both in place, a packet that does not decode gives null rather
    // than an error.
    EXPECT_EQ(pair.receive(pair.raw(hex("20FF"))), nullptr);

    // Sending needs the peer's bit too.
    expectFails<StateError>(pair.a->sendFile(packet, yes), "Original Bitchat private file unavailable");
    // The announcements so far went to Bob. Alice has to receive Bob's state before her channel
    // lets a file out, and her own guard must hold as well.
    EXPECT_EQ(test::run(pair.a->receive(test::run(pair.b->sendPeerState(0x100, kKey)), yes)), nullptr);
    const QByteArray sent = test::run(pair.a->sendFile(packet, yes));
    EXPECT_TRUE(as<BitchatChannelFile>(pair.receive(sent, yes)));
    expectFails<StateError>(pair.a->sendFile(packet, [] { return false; }), "Original Bitchat private file unavailable");
}

TEST(BitchatPeerChannel, SpeaksToTheFarSideOfTheWrittenTranscript)
{
    const Json v = json::parse(test::readVector(QStringLiteral("bitchat/private.json")));
    const auto hexOf = [](const Json &value) {
        return QByteArray::fromHex(QByteArray::fromStdString(value.get<std::string>()));
    };
    // Fixing the ephemeral pair along with the static one makes the handshake reply repeatable, so
    // it can be compared with the stored message.
    const auto fixed = [&](const char *name) {
        return std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(hexOf(v[name])));
    };
    // The session is the responder: it reads messages 0 and 2 and writes message 1, and must
    // finish before bind().
    auto session = std::make_shared<BitchatNoiseSession>(false, fixed("resp_static"), fixed("resp_ephemeral"),
                                                         [] { return true; });
    test::run(session->readMessage(hexOf(v["messages"][0])));
    EXPECT_EQ(test::run(session->writeMessage()), hexOf(v["messages"][1]));
    test::run(session->readMessage(hexOf(v["messages"][2])));
    auto channel = BitchatPeerChannel::bind([] { return true; }, hexOf(v["init_peer_id"]), session);
    const auto yes = [] { return true; };

    // The records are taken in stored order. The peer state comes first and its 0x300 contains
    // 0x100, without which the file in record 4 would be refused.
    const Json &received = v["received"];
    EXPECT_EQ(test::run(channel->receive(hexOf(received[0]["ciphertext"]), yes, yes)), nullptr);
    ASSERT_TRUE(channel->peerState());
    EXPECT_EQ(channel->peerState()->capabilities(), 0x300u);
    EXPECT_EQ(channel->peerState()->key(), hexOf(v["far_key"]));

    const auto text = as<BitchatChannelMessage>(test::run(channel->receive(hexOf(received[1]["ciphertext"]), yes, yes)));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->message().messageId(), "m-1");
    EXPECT_EQ(text->message().content(), QStringLiteral("hello \u00e9"));
    const auto read = as<BitchatChannelReceipt>(test::run(channel->receive(hexOf(received[2]["ciphertext"]), yes, yes)));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->receipt().kind(), BitchatReceiptKind::read);
    EXPECT_EQ(read->receipt().messageId(), "m-1");
    const auto delivered =
        as<BitchatChannelReceipt>(test::run(channel->receive(hexOf(received[3]["ciphertext"]), yes, yes)));
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->receipt().kind(), BitchatReceiptKind::delivered);
    EXPECT_EQ(delivered->receipt().messageId(), "m-0");
    const auto file = as<BitchatChannelFile>(test::run(channel->receive(hexOf(received[4]["ciphertext"]), yes, yes)));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->packet().fileName(), "notes.txt");
    EXPECT_EQ(file->packet().mimeType(), "text/plain");
    EXPECT_EQ(file->packet().content(), "private bytes");
    EXPECT_EQ(file->localId(), QString::fromStdString(received[4]["local_id"].get<std::string>()));

    // The order of these sends matters: the Noise send nonce moves on with each encryption, so
    // swapping two calls would change the ciphertexts.
    const Json &expected = v["expected"];
    EXPECT_EQ(test::run(channel->sendMessage("hi there", "r-1")), hexOf(expected["message"]["ciphertext"]));
    EXPECT_EQ(test::run(channel->sendReceipt(BitchatReceiptKind::read, "m-1")), hexOf(expected["read"]["ciphertext"]));
    EXPECT_EQ(test::run(channel->sendPeerState(BitchatPeerState::announced, hexOf(v["our_key"]))),
              hexOf(expected["peer_state"]["ciphertext"]));
}

TEST(BitchatPeerChannel, RefusesCiphertextSizesBeforeDecrypting)
{
    Pair pair;
    const auto yes = [] { return true; };
    // One size below and one above what is accepted without a file guard. The call with a file
    // guard is tried with a far larger size of its own.
    for (qsizetype size : {19, 65'540}) {
        SCOPED_TRACE(size);
        expectFails<FormatError>(pair.b->receive(QByteArray(size, '\0'), yes), "Invalid Bitchat ciphertext");
    }
    expectFails<FormatError>(pair.b->receive(QByteArray(1'179'729, '\0'), yes, yes), "Invalid Bitchat ciphertext");
    // A size refusal consumed nothing: the next message still arrives.
    EXPECT_TRUE(pair.receive(test::run(pair.a->sendMessage("x", "y"))));
}

TEST(BitchatPeerChannel, RunsOneReceiveAndOneSendAtATime)
{
    Pair pair;
    // Both messages are encrypted up front, so the second is ready to be offered while the first
    // is being received.
    const QByteArray first = test::run(pair.a->sendMessage("one", "1"));
    const QByteArray second = test::run(pair.a->sendMessage("two", "2"));
    std::optional<QString> nested;
    std::optional<QByteArray> sentMeanwhile;
    bool asked = false;
    // Runs inside receive(first). The asked flag is set before the nested calls because the
    // ingress is asked more than once, and they should happen a single time. The nested receive is
    // refused, yet a send goes through: the two directions do not block each other.
    const auto ingress = [&] {
        if (!asked) {
            asked = true;
            try {
                test::run(pair.b->receive(second, [] { return true; }));
            } catch (...) {
                nested = test::errorText(std::current_exception());
            }
            sentMeanwhile = test::run(pair.b->sendMessage("reply", "3"));
        }
        return true;
    };
    EXPECT_TRUE(as<BitchatChannelMessage>(test::run(pair.b->receive(first, ingress))));
    EXPECT_EQ(nested, "StateError: Bitchat peer receive unavailable");
    ASSERT_TRUE(sentMeanwhile);
    EXPECT_TRUE(test::run(pair.a->receive(*sentMeanwhile, [] { return true; })));
    // The refused receive consumed nothing.
    EXPECT_TRUE(pair.receive(second));

    // A second send while one runs: started from the channel guard, asked inside the first send.
    std::optional<QString> nestedSend;
    // Armed after bind(), which asks the guard too, and after other.a is set, which the guard
    // uses. The guard clears it before the nested send, or a further check could start another
    // one.
    bool sending = false;
    Pair other(false);
    auto channel = BitchatPeerChannel::bind(
        [&] {
            if (sending) {
                sending = false;
                try {
                    test::run(other.a->sendMessage("again", "x"));
                } catch (...) {
                    nestedSend = test::errorText(std::current_exception());
                }
            }
            return true;
        },
        other.bobId(), other.alice);
    other.a = channel;
    sending = true;
    // The refused inner send does not harm the outer one, which still returns its ciphertext.
    EXPECT_FALSE(test::run(channel->sendMessage("first", "f")).isEmpty());
    EXPECT_EQ(nestedSend, "StateError: Bitchat peer operation unavailable");
}

TEST(BitchatPeerChannel, AnIngressRetiredDuringDecryptionStoresNothing)
{
    Pair pair;
    pair.announce(0x300);
    const QByteArray state = test::run(pair.a->sendPeerState(0x100, kKey));
    // Counts the checks: the first two answer true and the third false, so the ingress retires in
    // the middle of the receive. The decrypted 0x100 must then be dropped and the earlier 0x300
    // kept.
    int asked = 0;
    // Current before decryption, not after.
    expectFails<StateError>(pair.b->receive(state, [&] { return ++asked < 3; }), "Bitchat original ingress retired");
    EXPECT_EQ(pair.b->peerState()->capabilities(), 0x300u);
    // A retired ingress fails that receive but leaves the channel open. An empty guard, tried
    // next, counts as retired.
    EXPECT_TRUE(pair.b->current());
    expectFails<StateError>(pair.b->receive(test::run(pair.a->sendMessage("x", "y")), {}),
                            "Bitchat original ingress retired");
}

TEST(BitchatPeerChannel, AFailingGuardClosesTheChannelForGood)
{
    Pair pair;
    const QByteArray message = test::run(pair.a->sendMessage("x", "y"));
    pair.bobOwns = false;
    // The check itself does the closing, and it takes the Noise session along. Setting the flag
    // back to true does not reopen anything.
    EXPECT_FALSE(pair.b->current());
    EXPECT_TRUE(pair.b->isClosed());
    EXPECT_TRUE(pair.bob->isClosed());
    pair.bobOwns = true;
    EXPECT_FALSE(pair.b->current());
    expectFails<StateError>(pair.b->receive(message, [] { return true; }), "Bitchat peer receive unavailable");
    expectFails<StateError>(pair.b->sendMessage("x", "y"), "Bitchat peer operation unavailable");

    // A guard that raises closes the channel too and lets its error through.
    bool holds = true;
    Pair raising(false);
    auto channel = BitchatPeerChannel::bind(
        [&] {
            if (holds) {
                return true;
            }
            throw ArgumentError("guard broke");
        },
        raising.bobId(), raising.alice);
    EXPECT_TRUE(channel->current());
    holds = false;
    expectFails<ArgumentError>(channel->sendMessage("x", "y"), "guard broke");
    EXPECT_TRUE(channel->isClosed());
}

TEST(BitchatPeerChannel, CloseWaitsForTheOperationsInFlightAndGivesOneResult)
{
    Pair pair;
    const QByteArray message = test::run(pair.a->sendMessage("x", "y"));
    // Holds the result of a close() started within the receive, and keeps later checks from
    // starting another. The future cannot be ready there, as it waits for this very receive;
    // running it inside the ingress would wait on itself.
    std::optional<Future<void>> closedInside;
    expectFails<StateError>(pair.b->receive(message, [&] {
                                if (!closedInside) {
                                    closedInside = pair.b->close();
                                    EXPECT_FALSE(closedInside->isReady());
                                }
                                return true;
                            }),
                            "Bitchat peer channel retired");
    ASSERT_TRUE(closedInside);
    // The receive has failed as retired by now, so the close can finish. Closing again gives a
    // future that is ready at once with the same success.
    test::run(toTask(*closedInside));
    const Future<void> again = pair.b->close();
    EXPECT_TRUE(again.isReady());
    EXPECT_FALSE(again.hasError());
    EXPECT_EQ(pair.b->peerState(), nullptr);
}

} // namespace
} // namespace wendl
