/*
 * Tests the frame codec and what rests on it: signatures, relaying, compression and padding. Fixed
 * vectors supply finished wire bytes that the builders must reproduce exactly, while many
 * malformed frames are made by changing bytes at known offsets. A central rule is that the
 * signature covers a preimage without the fields a relay may change, so a signed frame still
 * verifies after it is passed on. Signing runs as a coroutine with an owner check, which the test
 * key pair can upset between the steps.
 */
#include "bitchat/bitchat_file_packet.h"
#include "bitchat/bitchat_frame.h"

#include "bitchat_wire_vectors.h"
#include "crypto/crypto.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::expectError;
using test::wireBytes;

const QByteArray sender = QByteArray::fromHex("0102030405060708");
const QByteArray recipient = QByteArray::fromHex("a1a2a3a4a5a6a7a8");
constexpr std::uint64_t wireTime = 0x0000018BCFE56800;

// The RFC 8032 §7.1 TEST 1 key, or another kind of key, answering after the purpose hook ran.
class TestKeyPair : public BitchatSigningKeyPair {
public:
    // type changes only what publicKey() reports; the pair stays an Ed25519 pair. That lets a test
    // offer a key of the wrong kind without making one.
    explicit TestKeyPair(BitchatKeyType type = BitchatKeyType::ed25519)
        : pair_(crypto::Ed25519KeyPair::fromSeed(
              QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"))),
          type_(type)
    {
    }
    QCoro::Task<BitchatPublicKey> publicKey() const override
    {
        // The hook runs before the key is handed back, so a change it makes is already in force
        // when the awaiting code goes on.
        if (afterPublicKey) {
            afterPublicKey();
        }
        co_return BitchatPublicKey{type_, pair_.publicKey()};
    }
    QCoro::Task<QByteArray> sign(QByteArray message) const override
    {
        if (afterSign) {
            afterSign();
        }
        co_return pair_.sign(message);
    }

    std::function<void()> afterPublicKey;
    std::function<void()> afterSign;

private:
    crypto::Ed25519KeyPair pair_;
    BitchatKeyType type_;
};

QByteArray publicKey()
{
    return wireBytes({"publicKey"});
}

BitchatFrame decoded(const QByteArray &bytes)
{
    auto frame = BitchatFrame::tryDecode(bytes);
    // A value must be returned even after a failure, so a minimal frame takes the place of the
    // missing one and the test goes on as failed.
    if (!frame) {
        ADD_FAILURE() << "does not decode: " << bytes.toHex().constData();
        return BitchatFrame::v1({}, sender, 0, 0, 2);
    }
    return *frame;
}

TEST(BitchatFrame, SignedVectorDecodesVerifiesAndSurvivesRelaying)
{
    const BitchatFrame frame = decoded(wireBytes({"hi", "frame"}));
    EXPECT_EQ(frame.version(), 1);
    EXPECT_EQ(frame.type(), 2);
    EXPECT_EQ(frame.ttl(), 7);
    EXPECT_EQ(frame.timestampMilliseconds(), wireTime);
    EXPECT_EQ(frame.sender(), QByteArrayView(sender));
    EXPECT_TRUE(frame.isBroadcast());
    EXPECT_FALSE(frame.local());
    EXPECT_EQ(frame.plainPayload()->toByteArray(), "hi");
    EXPECT_EQ(frame.signature()->toByteArray(), wireBytes({"hi", "signature"}));

    const QByteArray preimage = frame.signaturePreimage();
    EXPECT_EQ(preimage, wireBytes({"hi", "preimage"}));
    ASSERT_EQ(preimage.size(), 256);
    // The preimage has TTL 0 at byte 2 and flags 0 at byte 11, although the frame carries TTL 7
    // and a signature. The rest is version, type, time, payload length, sender and "hi".
    EXPECT_EQ(preimage.left(24).toHex(), "0102000000018bcfe568000000020102030405060708686" "9");
    // 24 bytes padded to 256 take 232 more, each with the value 232, or E8.
    EXPECT_EQ(preimage.mid(24), QByteArray(232, char(0xE8)));

    EXPECT_TRUE(test::run(BitchatSigning::verify(frame, publicKey())));
    // Only the TTL differs, and since the preimage has it as 0, the old signature still holds.
    const BitchatFrame relayed = decoded(frame.relayBytes(3));
    EXPECT_EQ(relayed.ttl(), 3);
    EXPECT_EQ(relayed.signaturePreimage(), preimage);
    EXPECT_TRUE(test::run(BitchatSigning::verify(relayed, publicKey())));

    // Byte 11 is the flags byte, after version, type, TTL and eight bytes of time. The RSR flag is
    // left out of the preimage as well.
    QByteArray rsr = frame.byteArray();
    rsr[11] = char(rsr[11] | BitchatFrame::isRsrFlag);
    EXPECT_EQ(decoded(rsr).signaturePreimage(), preimage);

    // Byte 23 is the second payload byte, after 22 header bytes; one changed bit must spoil the
    // signature.
    QByteArray flipped = frame.byteArray();
    flipped[23] = char(flipped[23] ^ 0x01);
    EXPECT_FALSE(test::run(BitchatSigning::verify(decoded(flipped), publicKey())));
    EXPECT_FALSE(BitchatSigning::verifyNow(frame, publicKey().left(31)));
    EXPECT_FALSE(BitchatSigning::verifyNow(BitchatFrame::v1("hi", sender, 1, 7, 2), publicKey()));
}

TEST(BitchatFrame, RouteBelongsToVersionTwoAndItsPreimage)
{
    const BitchatFrame routed = decoded(wireBytes({"routedV2", "frame"}));
    EXPECT_EQ(routed.version(), 2);
    EXPECT_EQ(routed.routeCount(), 2);
    EXPECT_EQ(routed.recipient()->toByteArray(), recipient);
    EXPECT_EQ(routed.route().size(), 17);
    EXPECT_EQ(routed.plainPayload()->toByteArray(), wireBytes({"routedV2", "payload"}));
    EXPECT_EQ(routed.signaturePreimage(), wireBytes({"routedV2", "preimage"}));
    EXPECT_TRUE(BitchatSigning::verifyNow(routed, publicKey()));

    // Version 1 has no route: the flag bit is ignored on decoding, the payload starts where it
    // would without it, and the preimage clears the bit.
    const BitchatFrame v1 = decoded(wireBytes({"v1RouteFlag", "frame"}));
    EXPECT_EQ(v1.routeCount(), 0);
    EXPECT_EQ(v1.plainPayload()->toByteArray(), wireBytes({"v1RouteFlag", "payload"}));
    EXPECT_EQ(std::uint8_t(v1.signaturePreimage()[11]), 0x00);

    // Version 2 with the route flag needs the count byte.
    const QByteArray bare = QByteArray::fromHex("020207" "0000018bcfe56800" "08" "00000000") + sender;
    // The flag promises a count byte that the input lacks. A count of 0 is valid and gives an
    // empty route.
    EXPECT_FALSE(BitchatFrame::tryDecode(bare));
    EXPECT_EQ(decoded(bare + QByteArray(1, '\0')).routeCount(), 0);
}

TEST(BitchatFrame, BuildersGiveTheVectorBytes)
{
    const BitchatFrame hi = BitchatFrame::v1("hi", sender, wireTime, 7, 2);
    EXPECT_TRUE(hi.local());
    EXPECT_EQ(hi.byteArray().size(), 24);
    EXPECT_EQ(hi.withSignature(wireBytes({"hi", "signature"})).byteArray(), wireBytes({"hi", "frame"}));

    const BitchatFrame file =
        BitchatFrame::encryptedPrivateFile(wireBytes({"privateFile", "payload"}), recipient, sender, wireTime);
    EXPECT_EQ(file.byteArray(), wireBytes({"privateFile", "frame"}));

    const auto packet = BitchatFilePacket::local(wireBytes({"filePacket", "content"}), QStringLiteral("a.jpg"),
                                                 QStringLiteral("image/jpeg"));
    EXPECT_EQ(BitchatFrame::fileTransfer(packet, sender, wireTime).byteArray(), wireBytes({"filePacket", "frame"}));

    // Frames carry their trailing bytes through relaying.
    QByteArray trailing = wireBytes({"hi", "frame"}) + "tail";
    const BitchatFrame withTail = decoded(trailing);
    EXPECT_EQ(withTail.relayBytes(7), trailing);
    EXPECT_EQ(withTail.relayBytes(0).mid(3), trailing.mid(3));
}

TEST(BitchatFrame, MalformedInputDoesNotDecode)
{
    const QByteArray hi = wireBytes({"hi", "frame"});
    QByteArray version3 = hi;
    version3[0] = 3;
    // The length sits in bytes 12 and 13; 3 claims one byte more than the 24-byte frame has.
    QByteArray lengthPast = BitchatFrame::v1("hi", sender, 1, 7, 2).byteArray();
    lengthPast[13] = 3;
    QByteArray shortSignature = hi.left(hi.size() - 1);
    // The length field and the data are raised together from 1280 to 1281, so they agree and only
    // the limit for type 32 can refuse the frame.
    QByteArray fragment = BitchatFrame::v1(QByteArray(1280, 'f'), sender, 1, 7, 32).byteArray();
    fragment[12] = char(1281 >> 8);
    fragment[13] = char(1281 & 0xFF);
    fragment.append('f');
    // The declared size follows the sender, at bytes 22 and 23 in version 1 and, as four bytes, at
    // 24 to 27 in version 2.
    QByteArray declaredZero = wireBytes({"compressed", "v1"});
    declaredZero[22] = 0;
    declaredZero[23] = 0;
    QByteArray declaredRatio = wireBytes({"compressed", "v2"});
    // 28 bytes come before the compressed data, and 1032 times the rest is the limit for the
    // declared size. One more must fail: 100 data bytes could not declare 103,201.
    const qsizetype over = 1032 * (declaredRatio.size() - 28) + 1;
    for (int i = 0; i < 4; ++i) {
        declaredRatio[24 + i] = char(over >> (24 - 8 * i));
    }
    // The payload of 4096 bytes is allowed for type 1, so the filler behind it makes the whole
    // frame 6493 bytes and the total is the only limit broken.
    QByteArray announcement = BitchatFrame::v1(QByteArray(4096, 'a'), sender, 1, 7, 1).byteArray();
    announcement.append(QByteArray(6493 - announcement.size(), 'p'));

    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"21 bytes", QByteArray(21, '\1')},
        {"version 3", version3},
        {"type 32 with 1281 payload bytes", fragment},
        {"6493 bytes of type 1", announcement},
        {"a length past the input", lengthPast},
        {"signature flag with 63 bytes left", shortSignature},
        {"declared size 0", declaredZero},
        {"declared size over 1032 times the data", declaredRatio},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(BitchatFrame::tryDecode(c.bytes));
        EXPECT_FALSE(BitchatFrame::tryDecodeShared(c.bytes));
    }
    EXPECT_TRUE(BitchatFrame::tryDecode(announcement.left(6492)));
    EXPECT_TRUE(BitchatFrame::tryDecodeShared(announcement.left(6492)));
    // An empty payload is valid, so 22 bytes is the shortest version 1 frame while 21 fails.
    EXPECT_TRUE(BitchatFrame::tryDecode(BitchatFrame::v1({}, sender, 1, 7, 2).byteArray()));
}

TEST(BitchatFrame, ASharedDecodeKeepsTheCallersBufferOnlyWhereThatIsSafe)
{
    const QByteArray sender = QByteArray::fromHex("0102030405060708");
    QByteArray received = BitchatFrame::v1(QByteArray(490, 'p'), sender, 1, 7, 2).byteArray();
    // Removes spare capacity, since a buffer far larger than its frame is copied and not shared.
    received.squeeze();
    const std::optional<BitchatFrame> copied = BitchatFrame::tryDecode(received);
    std::optional<BitchatFrame> shared = BitchatFrame::tryDecodeShared(received);
    ASSERT_TRUE(copied && shared);
    EXPECT_EQ(shared->byteArray(), copied->byteArray());
    EXPECT_EQ(shared->payloadSection(), copied->payloadSection());
    EXPECT_EQ(shared->bytes().constData(), received.constData()); // no copy of the bytes
    // QByteArray copies on write: this write detaches received, and the frame keeps the old bytes.
    received[20] = 'x';                                            // the caller's later change is its own
    EXPECT_EQ(shared->byteArray(), copied->byteArray());

    // A buffer the array does not own, or one far larger than the frame, is copied.
    QByteArray backing = copied->byteArray();
    std::optional<BitchatFrame> fromRaw =
        BitchatFrame::tryDecodeShared(QByteArray::fromRawData(backing.constData(), backing.size()));
    ASSERT_TRUE(fromRaw);
    // The array made by fromRawData() does not own its bytes, so a frame sharing them would depend
    // on backing staying alive and unchanged.
    EXPECT_NE(fromRaw->bytes().constData(), backing.constData());
    backing.fill('z');
    EXPECT_EQ(fromRaw->byteArray(), copied->byteArray());
    QByteArray roomy = copied->byteArray();
    roomy.reserve(64 * 1024);
    std::optional<BitchatFrame> fromRoomy = BitchatFrame::tryDecodeShared(roomy);
    ASSERT_TRUE(fromRoomy);
    // Sharing would keep 64 KiB alive for a frame of 512 bytes.
    EXPECT_NE(fromRoomy->bytes().constData(), roomy.constData());
    EXPECT_EQ(fromRoomy->byteArray(), copied->byteArray());
}

TEST(BitchatFrame, CompressedPayloadsInflateToExactlyTheirDeclaration)
{
    const QByteArray text = wireBytes({"compressed", "payload"});
    for (const char *name : {"v1", "v2"}) {
        SCOPED_TRACE(name);
        const BitchatFrame frame = decoded(wireBytes({"compressed", name}));
        EXPECT_TRUE(frame.isCompressed());
        EXPECT_EQ(frame.declaredSize(), text.size());
        // plainPayload() is empty for compressed data; BitchatPayload::tryDecode() inflates it and
        // needs the result to match the declared size exactly.
        EXPECT_FALSE(frame.plainPayload());
        EXPECT_EQ(BitchatPayload::tryDecode(frame), text);
        EXPECT_FALSE(frame.canAttachSignature());
    }
    for (const char *name : {"declaredPlusOne", "declaredMinusOne", "zlibWrapped", "distanceTooFar"}) {
        SCOPED_TRACE(name);
        const BitchatFrame frame = decoded(wireBytes({"compressed", name}));
        EXPECT_FALSE(BitchatPayload::tryDecode(frame));
    }
}

TEST(BitchatFrame, BuildersRefuseBadFields)
{
    const QByteArray payload("hi");
    expectError([&] { BitchatFrame::v1(payload, sender, 1, 256, 2); }, "Invalid Bitchat byte field");
    expectError([&] { BitchatFrame::v1(payload, sender, 1, 7, -1); }, "Invalid Bitchat byte field");
    expectError([&] { BitchatFrame::v1(payload, sender.left(7), 1, 7, 2); }, "Invalid Bitchat field");
    expectError([&] { BitchatFrame::v1(payload, sender, 1, 7, 2, {.recipient = QByteArray(9, 'r')}); },
                "Invalid Bitchat field");
    // Version 1 stores the length in two bytes, so 65,535 is the most it can state.
    expectError([&] { BitchatFrame::v1(QByteArray(65'536, 'x'), sender, 1, 7, 17); }, "Invalid Bitchat field");
    expectError([&] { BitchatFrame::v1(QByteArray(4097, 'x'), sender, 1, 7, 1); }, "Invalid Bitchat field");
    expectError([&] { BitchatFrame::encryptedPrivateFile(QByteArray(40, 'x'), recipient, sender.left(7), 1); },
                "Invalid Bitchat media field");
    expectError([&] { BitchatFrame::encryptedPrivateFile(QByteArray(1'179'760 - 31, 'x'), recipient, sender, 1); },
                "Invalid Bitchat media field");
    // Eight FF bytes have the right length but are refused as a recipient.
    expectError([&] { BitchatFrame::encryptedPrivateFile(QByteArray(40, 'x'), QByteArray(8, char(0xFF)), sender, 1); },
                "Invalid Bitchat private file frame");
    expectError([&] { BitchatFrame::encryptedPrivateFile(QByteArray(19, 'x'), recipient, sender, 1); },
                "Invalid Bitchat private file frame");
    const BitchatFrame hi = BitchatFrame::v1(payload, sender, 1, 7, 2);
    // A relay may lower the TTL or keep it, but not raise it over the frame's 7.
    expectError([&] { hi.relayBytes(8); }, "Invalid Bitchat relay TTL");
    expectError([&] { hi.relayBytes(-1); }, "Invalid Bitchat relay TTL");
    EXPECT_EQ(hi.relayBytes(7), hi.byteArray());
    expectError([&] { hi.withSignature(QByteArray(63, 's')); }, "Invalid Bitchat signature");
    // 150 equal bytes would be compressed, and such a frame cannot take a signature.
    expectError<StateError>([&] { BitchatFrame::v1(QByteArray(150, 'x'), sender, 1, 7, 2).withSignature(QByteArray(64, 's')); },
                            "Bitchat frame is not signable");
    expectError<StateError>([&] { decoded(wireBytes({"hi", "frame"})).withSignature(QByteArray(64, 's')); },
                            "Bitchat frame is not signable");
}

TEST(BitchatFrame, OnlyShortOrIncompressibleLocalFramesAreSignable)
{
    // 150 different bytes offer nothing to compress. In an ordinary frame they are still not
    // signable, but as file content they are, since there the content itself is tested.
    QByteArray distinct;
    for (int i = 0; i < 150; ++i) {
        distinct.append(char(i));
    }
    const auto media = [&](const QByteArray &bytes) {
        return BitchatFrame::fileTransfer(BitchatFilePacket::local(bytes, std::nullopt, "x"), sender, 1);
    };
    EXPECT_FALSE(BitchatFrame::v1(QByteArray(150, 'x'), sender, 1, 7, 2).canAttachSignature());
    EXPECT_FALSE(BitchatFrame::v1(distinct, sender, 1, 7, 2).canAttachSignature());
    // The packet's own entries join the payload; its 150 content bytes decide.
    EXPECT_TRUE(media(distinct).canAttachSignature());
    EXPECT_FALSE(media(QByteArray(150, 'x')).canAttachSignature());
    for (int type : {1, 2, 16, 32, 200}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(BitchatFrame::v1(QByteArray(99, 'x'), sender, 1, 7, type).canAttachSignature());
    }
    EXPECT_FALSE(BitchatCompressionPolicy::shouldCompress(QByteArray(99, 'x')));
    EXPECT_TRUE(BitchatCompressionPolicy::shouldCompress(QByteArray(150, 'x')));
    EXPECT_FALSE(BitchatCompressionPolicy::shouldCompress(distinct));
}

TEST(BitchatFrame, PaddingFillsBlocksWithItsLength)
{
    // Padding picks the smallest block of 256, 512, 1024 or 2048 that holds the length plus 16,
    // and is left out if it would exceed 255 bytes, since each padding byte states the count. 240
    // gets 16 bytes and 257 gets 255, but 241 would need 271 and stays as it is, as does 768,
    // which would need 256.
    const struct {
        qsizetype length;
        qsizetype padded;
    } cases[] = {{100, 256}, {240, 256}, {241, 241}, {256, 256}, {257, 512}, {496, 512}, {497, 497},
                 {768, 768}, {769, 1024}, {1008, 1024}, {1009, 1009}, {1792, 1792}, {1793, 2048},
                 {2032, 2048}, {2033, 2033}, {0, 0}, {1, 256}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const QByteArray padded = BitchatPadding::pad(QByteArray(c.length, 'b'));
        ASSERT_EQ(padded.size(), c.padded);
        const qsizetype n = c.padded - c.length;
        EXPECT_EQ(padded.mid(c.length), QByteArray(n, char(n)));
    }
    expectError<ArgumentError>([] { BitchatPadding::targetSize(-1); }, "length");

    // 22 + 78 = 100 bytes, so 156 bytes of padding, 9C each. A type 2 frame of the same size gets
    // none and stays at 100.
    const BitchatFrame handshake = BitchatFrame::v1(QByteArray(78, 'h'), sender, 1, 7, 16);
    EXPECT_EQ(handshake.byteArray().size(), 256);
    EXPECT_EQ(handshake.byteArray().mid(100), QByteArray(156, char(0x9C)));
    EXPECT_EQ(BitchatFrame::v1(QByteArray(219, 'h'), sender, 1, 7, 16).byteArray().size(), 241);
    EXPECT_EQ(BitchatFrame::v1(QByteArray(78, 'h'), sender, 1, 7, 2).byteArray().size(), 100);
    // Signing drops the old padding and pads the signed frame anew.
    const BitchatFrame signedHandshake = handshake.withSignature(QByteArray(64, 's'));
    EXPECT_EQ(signedHandshake.byteArray().size(), 256);
    EXPECT_EQ(signedHandshake.byteArray().mid(164), QByteArray(92, char(92)));
    EXPECT_EQ(signedHandshake.signature()->toByteArray(), QByteArray(64, 's'));
}

TEST(BitchatSigning, SignsOnlyForACurrentPurposeAndAnEd25519Key)
{
    const BitchatFrame hi = BitchatFrame::v1("hi", sender, wireTime, 7, 2);
    auto keys = std::make_shared<TestKeyPair>();
    const BitchatFrame signedFrame = test::run(BitchatSigning::sign(hi, [] { return true; }, keys));
    EXPECT_EQ(signedFrame.byteArray(), wireBytes({"hi", "frame"}));

    expectError<StateError>([&] { test::run(BitchatSigning::sign(hi, [] { return false; }, keys)); },
                            "Retired Bitchat signing purpose");
    expectError<StateError>([&] { test::run(BitchatSigning::sign(signedFrame, [] { return true; }, keys)); },
                            "Bitchat frame is not signable");
    // The purpose can end while signing waits for the key pair, so it must be checked again after
    // each wait. Here it ends during publicKey() in one round and during sign() in the other.
    for (auto step : {&TestKeyPair::afterPublicKey, &TestKeyPair::afterSign}) {
        bool current = true;
        auto retiring = std::make_shared<TestKeyPair>();
        (*retiring).*step = [&] { current = false; };
        expectError<StateError>([&] { test::run(BitchatSigning::sign(hi, [&] { return current; }, retiring)); },
                                "Retired Bitchat signing purpose");
    }
    // The key's reported type is checked, although the pair behind it could sign.
    expectError<ArgumentError>(
        [&] {
            test::run(BitchatSigning::sign(hi, [] { return true; }, std::make_shared<TestKeyPair>(BitchatKeyType::x25519)));
        },
        "Expected a Bitchat Ed25519 key");
}

} // namespace
} // namespace wendl
