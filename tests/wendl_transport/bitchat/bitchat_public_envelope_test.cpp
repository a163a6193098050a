/*
 * Checks the public envelope in both directions, against hand-packed frames and against its size
 * and TTL limits. Building goes from opaque bytes through v1() to a frame. Reading goes from raw
 * bytes through BitchatFrame::tryDecode and then BitchatPublicEnvelope::tryDecode, so a vector has
 * to be a well-formed frame before the envelope's own rules are tried on it.
 */
#include "bitchat/bitchat_public_envelope.h"

#include "support/expect_error.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace wendl;

namespace {

// The hand-packed frames of tests/vectors/bitchat/envelope.json (written by envelope.py there).
const QJsonObject &vectors()
{
    // Parsed once, on first use. Being const, it answers [] on a missing key with an undefined
    // value instead of inserting one.
    static const QJsonObject all =
        QJsonDocument::fromJson(test::readVector(QStringLiteral("bitchat/envelope.json"))).object();
    return all;
}

QByteArray hex(const QJsonValue &value)
{
    // A missing or non-string value becomes empty bytes here without an error, so a misspelt key
    // shows only in a later comparison.
    return QByteArray::fromHex(value.toString().toLatin1());
}

BitchatFrame received(const QByteArray &bytes)
{
    const std::optional<BitchatFrame> frame = BitchatFrame::tryDecode(bytes);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. After
    // a failure the first frame of "decodes" is returned, so that the caller can run on.
    EXPECT_TRUE(frame);
    return frame ? *frame : *BitchatFrame::tryDecode(hex(vectors()["decodes"][0]["frame"]));
}

TEST(BitchatPublicEnvelope, BuildsTheFrameOfTheByteTable)
{
    const QJsonObject built = vectors()["built"].toObject();
    const QByteArray opaque = hex(built["opaque"]);
    const BitchatPublicEnvelope envelope =
        BitchatPublicEnvelope::v1(built["maxPacket"].toInt(), opaque, built["ttl"].toInt(), hex(vectors()["sender"]),
                                  std::uint64_t(vectors()["time"].toDouble()));
    EXPECT_EQ(envelope.frame().byteArray().toHex(), hex(built["frame"]).toHex());
    EXPECT_EQ(envelope.opaqueBytes(), opaque);
    // What we build is what we read back.
    const std::optional<BitchatPublicEnvelope> back =
        BitchatPublicEnvelope::tryDecode(received(envelope.frame().byteArray()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->opaqueBytes(), opaque);
}

TEST(BitchatPublicEnvelope, DecodesOnlyUnaddressedUnsignedPlainFramesOfType160WithTheMagic)
{
    for (const QJsonValue &item : vectors()["decodes"].toArray()) {
        const QJsonObject one = item.toObject();
        SCOPED_TRACE(one["name"].toString().toStdString());
        const std::optional<BitchatPublicEnvelope> envelope =
            BitchatPublicEnvelope::tryDecode(received(hex(one["frame"])));
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->opaqueBytes().toByteArray().toHex(), hex(one["opaque"]).toHex());
        EXPECT_EQ(envelope->frame().ttl(), one["ttl"].toInt());
    }
    const QJsonObject refused = vectors()["refused"].toObject();
    // Pins the number of refusals: with an empty list the loop below would pass without testing
    // anything.
    EXPECT_EQ(refused.size(), 9);
    for (auto it = refused.begin(); it != refused.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        // Each is a well-formed Bitchat frame; only the envelope's own rules refuse it.
        EXPECT_FALSE(BitchatPublicEnvelope::tryDecode(received(hex(it.value()))));
    }
}

TEST(BitchatPublicEnvelope, TheBuilderKeepsToTheLinkPacketAndTheTtl)
{
    const QByteArray sender = QByteArray::fromHex("0102030405060708");
    // The frame adds 26 bytes to the opaque ones, and the limit is the smaller of the packet and
    // 512. So 74 + 26 = 100 just fits a packet of 100, and 486 + 26 = 512 is the most even for a
    // packet of 600. TTL runs from 0 to 7, and empty opaque bytes are refused.
    const struct {
        qsizetype packet;
        qsizetype opaque;
        int ttl;
        bool built;
    } cases[] = {
        {100, 74, 7, true},  {100, 75, 7, false}, {600, 486, 7, true}, {600, 487, 7, false},
        {512, 486, 0, true}, {185, 10, 8, false}, {185, 10, -1, false}, {185, 0, 7, false},
    };
    for (const auto &one : cases) {
        SCOPED_TRACE(testing::Message() << one.packet << " / " << one.opaque << " / TTL " << one.ttl);
        const QByteArray opaque(one.opaque, '\x5a');
        if (!one.built) {
            test::expectError([&] { BitchatPublicEnvelope::v1(one.packet, opaque, one.ttl, sender, 1); },
                              QStringLiteral("Invalid bounded Bitchat public envelope"));
            continue;
        }
        const BitchatPublicEnvelope envelope = BitchatPublicEnvelope::v1(one.packet, opaque, one.ttl, sender, 1);
        EXPECT_EQ(envelope.frame().bytes().size(), one.opaque + 26);
        EXPECT_LE(envelope.frame().bytes().size(), std::min<qsizetype>(one.packet, 512));
        EXPECT_EQ(envelope.frame().ttl(), one.ttl);
        EXPECT_EQ(envelope.opaqueBytes(), opaque);
    }
}

} // namespace
