/*
 * Checks how a file packet is encoded, decoded and bounded, and how the image, voice and
 * media-budget code builds on it. Most packets are put together byte by byte from type, length and
 * value entries, so that input can be made which the local builder would not produce. Other bytes
 * and IDs come from a shared vector file, which ties the results to fixed wire data. A packet
 * passes through decoding first, and the clip inspectors then apply stricter checks that decoding
 * leaves out.
 */
#include "bitchat/bitchat_file_packet.h"
#include "bitchat/bitchat_media_budget.h"

#include "bitchat_wire_vectors.h"
#include "support/expect_error.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::expectError;
using test::wireBytes;

// Writes the type byte, then the length with its high byte first, then the value. With two length
// bytes "abc" under type 0x04 gives 04 00 03 61 62 63; with four, the length is 00 00 00 03.
// Higher length bits are dropped without notice, so a value over 65,535 bytes needs the longer
// form.
QByteArray entry(char type, const QByteArray &value, int lengthBytes = 2)
{
    QByteArray out(1, type);
    for (int i = lengthBytes - 1; i >= 0; --i) {
        out.append(char((value.size() >> (8 * i)) & 0xFF));
    }
    return out + value;
}

// Padding to eight digits keeps fromHex at four bytes: 9 becomes 00000009, not a single byte.
QByteArray u32(std::uint32_t value)
{
    return QByteArray::fromHex(QByteArray::number(value, 16).rightJustified(8, '0'));
}

// A packet of `total` bytes: 1000 content bytes and skipped entries.
QByteArray packetOf(qsizetype total)
{
    // The content entry takes 1 + 4 + 1000 = 1005 bytes, and the closing entry needs 3 more for
    // its header, so total must be at least 1008.
    QByteArray out = entry(0x04, QByteArray(1000, 'c'), 4);
    while (total - out.size() > 65'538 + 3) {
        // For 1,179,760 bytes this adds 17 entries of 65,538 bytes and leaves 64,609, which the
        // last entry fills with a 64,606-byte value.
        out += entry(0x7F, QByteArray(65'535, 'p'));
    }
    return out + entry(0x7F, QByteArray(total - out.size() - 3, 'p'));
}

// A 2 x 1 GIF87a header: enough for the size reader.
QByteArray gif()
{
    // The length is given because the header holds zero bytes, at which a plain C string would
    // end. Width and height are stored low byte first.
    return QByteArray("GIF87a\x02\x00\x01\x00\x80\x00\x00", 13) + QByteArray(16, '\0');
}

TEST(BitchatFilePacket, LocalPacketEncodesItsEntriesInOrder)
{
    const QByteArray content = wireBytes({"filePacket", "content"});
    const auto packet = BitchatFilePacket::local(content, QStringLiteral("a.jpg"), QStringLiteral("image/jpeg"));
    // 1033 is 8 for the name entry, 7 for the size, 13 for the MIME type and 5 + 1000 for the
    // content.
    EXPECT_EQ(packet.encode().size(), 1033);
    EXPECT_EQ(packet.encode(), wireBytes({"filePacket", "packet"}));
    EXPECT_EQ(packet.size(), 1000);

    const auto received = BitchatFilePacket::tryDecode(packet.encode());
    ASSERT_TRUE(received);
    EXPECT_FALSE(received->local());
    EXPECT_EQ(received->fileName(), QStringLiteral("a.jpg"));
    EXPECT_EQ(received->mimeType(), QStringLiteral("image/jpeg"));
    EXPECT_EQ(received->content().toByteArray(), content);
    expectError<StateError>([&] { received->encode(); }, "A received Bitchat file cannot encode");

    expectError([] { BitchatFilePacket::local({}, std::nullopt, "image/gif"); }, "Invalid local Bitchat file size");
    expectError([] { BitchatFilePacket::local(QByteArray(1'048'577, 'x'), std::nullopt, "image/gif"); },
                "Invalid local Bitchat file size");
    expectError([] { BitchatFilePacket::local("x", QString(QChar(0xD800)), "image/gif"); },
                "Invalid local Bitchat file field");
    expectError([] { BitchatFilePacket::local("x", std::nullopt, QString(65'536, u'm')); },
                "Invalid local Bitchat file field");
    // The longest value a two-byte length can hold still encodes: 7 bytes of size entry, 3 +
    // 65,535 of MIME type and 5 + 1 of content.
    EXPECT_EQ(BitchatFilePacket::local("x", std::nullopt, QString(65'535, u'm')).encode().size(), 7 + 65'538 + 6);
}

TEST(BitchatFilePacket, DecodingJoinsContentAndRefusesWhatBreaksTheBounds)
{
    const QByteArray name = entry(0x01, "n.gif");
    const QByteArray mime = entry(0x03, "image/gif");
    const auto decode = [](const QByteArray &bytes) { return BitchatFilePacket::tryDecode(bytes); };

    // A content entry too short for a 4-byte length is read with a 2-byte one.
    const auto shortContent = decode(name + entry(0x04, "abc"));
    ASSERT_TRUE(shortContent);
    // Read with four bytes, the length would be 00 03 61 62, or 221,538, far past the end; two
    // bytes give 3.
    EXPECT_EQ(shortContent->content().toByteArray(), "abc");
    EXPECT_EQ(shortContent->size(), 3);

    const auto joined = decode(entry(0x04, "ab", 4) + mime + entry(0x04, "cd", 4) + entry(0x7F, "skipped"));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->content().toByteArray(), "abcd");
    EXPECT_FALSE(joined->fileName());

    // The size entry wins over the four content bytes, and the three-byte size entry after it is
    // ignored instead of failing the packet.
    const auto sizes = decode(entry(0x02, u32(9)) + entry(0x02, "\x01\x02\x03") + entry(0x04, "abcd", 4));
    ASSERT_TRUE(sizes);
    EXPECT_EQ(sizes->size(), 9);
    // C3 must be followed by a UTF-8 continuation byte, which 28 is not; this costs the name but
    // not the packet.
    const auto badName = decode(entry(0x01, "\xC3\x28") + entry(0x04, "x", 4));
    ASSERT_TRUE(badName);
    EXPECT_FALSE(badName->fileName());

    // Each half fits the limit alone; only the sum, 524,289 + 524,288 = 1,048,577, goes one byte
    // over.
    const QByteArray half(524'289, 'h');
    const struct {
        const char *name;
        QByteArray bytes;
    } refused[] = {
        {"content of 1048577 bytes", entry(0x04, half, 4) + entry(0x04, QByteArray(524'288, 'h'), 4)},
        {"size over 1048576", entry(0x02, u32(1'048'577)) + entry(0x04, "x", 4)},
        {"no content", name + mime},
        {"empty content", name + entry(0x04, {}, 4)},
        {"1179761 bytes", packetOf(1'179'761)},
        {"an entry past the end", entry(0x04, "x", 4) + QByteArray::fromHex("0100ff61")},
        {"a lone type byte", entry(0x04, "x", 4) + QByteArray(1, '\x01')},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decode(c.bytes));
    }
    EXPECT_TRUE(decode(packetOf(1'179'760)));
}

TEST(BitchatFilePacket, DecodingInPlaceTakesTheBufferOnlyWhenThePacketDecodes)
{
    const QByteArray packet = entry(0x01, "n.gif") + entry(0x03, "image/gif") + entry(0x04, "abcd", 4);
    QByteArray buffer = "\x11" + packet;
    // The buffer must own its storage before the address is noted, since a later detach would move
    // the bytes and spoil the comparison.
    buffer.detach();
    const char *start = buffer.constData();
    const auto taken = BitchatFilePacket::tryDecode(buffer, 1);
    ASSERT_TRUE(taken);
    // Success moves the bytes into the packet, so the caller cannot read them from the buffer
    // afterwards.
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(taken->bytes().toByteArray(), packet);
    EXPECT_EQ(taken->content().toByteArray(), "abcd");
    EXPECT_EQ(taken->content().data(), start + 1 + packet.size() - 4); // the same bytes, not a copy
    EXPECT_EQ(taken->fileName(), QStringLiteral("n.gif"));
    EXPECT_EQ(taken->mimeType(), QStringLiteral("image/gif"));
    EXPECT_EQ(taken->size(), 4);

    // Five header bytes part "ab" from "cd", so here the content is not one run of the received
    // buffer.
    QByteArray joined = "\x11" + entry(0x04, "ab", 4) + entry(0x04, "cd", 4);
    const auto two = BitchatFilePacket::tryDecode(joined, 1);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->content().toByteArray(), "abcd");

    // The limit counts from the start offset, so the lead byte does not use any of it.
    QByteArray largest = "\x11" + packetOf(1'179'760);
    EXPECT_TRUE(BitchatFilePacket::tryDecode(largest, 1));
    const struct {
        const char *name;
        QByteArray bytes;
        qsizetype from;
    } refused[] = {
        {"1179761 bytes after the lead", "\x11" + packetOf(1'179'761), 1},
        {"no content", "\x11" + entry(0x01, "n.gif"), 1},
        {"a start past the end", packet, packet.size() + 1},
        {"a negative start", packet, -1},
        {"nothing after the start", packet, packet.size()},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        // A refused call must leave the caller's buffer as it was, since the caller may still need
        // its bytes.
        QByteArray kept = c.bytes;
        EXPECT_FALSE(BitchatFilePacket::tryDecode(kept, c.from));
        EXPECT_EQ(kept, c.bytes);
    }
}

TEST(BitchatImageClip, SniffsTheTypeAndChecksThePacket)
{
    const auto clip = BitchatImageClip::inspectFile(BitchatFilePacket::local(gif(), QStringLiteral("p.gif"), "IMAGE/GIF"));
    EXPECT_EQ(clip.mimeType(), QStringLiteral("image/gif"));
    EXPECT_EQ(clip.width(), 2u);
    EXPECT_EQ(clip.height(), 1u);

    expectError([&] { BitchatImageClip::inspectFile(BitchatFilePacket::local(gif(), std::nullopt, "image/png")); },
                "Bitchat image MIME and content differ");
    // Decoding accepts a size of 5 beside 29 content bytes; the mismatch is found only here, at
    // inspection.
    const auto sizedWrong = BitchatFilePacket::tryDecode(entry(0x02, u32(5)) + entry(0x03, "image/gif") + entry(0x04, gif(), 4));
    expectError([&] { BitchatImageClip::inspectFile(*sizedWrong); }, "Inconsistent Bitchat image size");
    const auto noMime = BitchatFilePacket::tryDecode(entry(0x04, gif(), 4));
    expectError([&] { BitchatImageClip::inspectFile(*noMime); }, "Bitchat image MIME and content differ");
    expectError([] { BitchatImageClip::inspect(QByteArray(1'048'577, 'G')); }, "Bitchat image size exceeds budget");
    expectError([] { BitchatImageClip::inspect({}); }, "Bitchat image size exceeds budget");
    expectError([] { BitchatImageClip::inspect("RIFF1234WEBX...."); }, "Unsupported Bitchat image format");
    // The signature is recognised but the input ends before the width and height, so it counts as
    // truncated and not as unsupported.
    expectError([] { BitchatImageClip::inspect("GIF87a"); }, "Truncated image header");
}

TEST(BitchatVoiceClip, TakesM4aClipsUnderTheBitchatVoiceBudget)
{
    const QByteArray m4a = test::readVector(QStringLiteral("aac/mono_16000.m4a"));
    const auto clip = BitchatVoiceClip::inspectFile(BitchatFilePacket::local(m4a, QStringLiteral("v.m4a"), "AUDIO/M4A"));
    EXPECT_EQ(clip.sampleRate(), 16000);
    EXPECT_GT(clip.sampleCount(), 0);
    EXPECT_EQ(clip.content(), m4a);
    expectError([&] { BitchatVoiceClip::inspectFile(BitchatFilePacket::local(m4a, std::nullopt, "audio/mpeg")); },
                "Unsupported Bitchat voice file");
    // 120 seconds of samples plus 3136, which stays the same at both rates: 1,923,136 samples at
    // 16,000 Hz.
    EXPECT_EQ(BitchatVoiceClip::maximumRawSamples(16000), 120 * 16000 + 3136);
    EXPECT_EQ(BitchatVoiceClip::maximumRawSamples(44100), 120 * 44100 + 3136);
}

TEST(BitchatPrivateMediaIdentity, NamesPhotosAndVoiceClipsAlikeOnBothSides)
{
    const QJsonObject ids = test::bitchatWire().value("mediaIds").toObject();
    const QByteArray senderKey = wireBytes({"mediaIds", "senderKey"});
    const QByteArray recipientKey = wireBytes({"mediaIds", "recipientKey"});
    const QByteArray senderId = wireBytes({"mediaIds", "senderId"});
    const QByteArray recipientId = wireBytes({"mediaIds", "recipientId"});
    for (const QString &name : ids.value("ids").toObject().keys()) {
        SCOPED_TRACE(name.toStdString());
        const QString expected = ids.value("ids").toObject().value(name).toString();
        // Keys and short IDs of the same two parties must lead to one result, so callers may hold
        // either.
        EXPECT_EQ(BitchatPrivateMediaIdentity::stableId(name, recipientKey, senderKey), expected);
        EXPECT_EQ(BitchatPrivateMediaIdentity::stableId(name, recipientId, senderId), expected);
    }
    const QByteArray id(8, 'i');
    // The names fail on different points, such as the UUID, the extension, a path in front or 15
    // hex digits instead of 16.
    for (const char *name : {"img_x_not-a-uuid.jpg", "voice_0123456789abcdef.mp3", "a/voice_0123456789abcdef.m4a",
                             "img_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.png", "pic_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.jpg",
                             "voice_0123456789abcde.m4a", "voice_0123456789abcdef", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(BitchatPrivateMediaIdentity::stableId(QString::fromUtf8(name), id, id));
    }
    // Letter case in the UUID and the extension does not matter.
    EXPECT_TRUE(BitchatPrivateMediaIdentity::stableId("voice_x_0F1E2D3C-4B5A-6978-8796-a5b4c3d2e1f0.M4A", id, id));
    EXPECT_FALSE(BitchatPrivateMediaIdentity::stableId("voice_0123456789abcdef.m4a", id.left(7), id));
    EXPECT_FALSE(BitchatPrivateMediaIdentity::stableId("voice_0123456789abcdef.m4a", id, QByteArray(31, 'k')));
}

TEST(BitchatMediaBudget, FitsOneFileFrameInto256Fragments)
{
    const auto budget = [](qsizetype writeLength, bool recipient) {
        return BitchatMediaBudget::forLink(QStringLiteral("x.jpg"), recipient, writeLength, "image/jpeg",
                                           BitchatMediaKind::image)
            .maximumFileBytes;
    };
    // 33 is what the packet adds around its content: 8 for the name entry, 7 for the size, 13 for
    // the MIME type and 5 for the content header. 120,064 - 33 - 24 - 64 leaves 119,943.
    EXPECT_EQ(budget(512, false), 256 * 469 - 33 - 24 - 64);
    EXPECT_EQ(budget(512, false), 119'943);
    EXPECT_EQ(budget(512, true), 256 * 469 - 33 - 24 - 29);
    EXPECT_EQ(budget(40, false), 0);
    EXPECT_EQ(BitchatMediaBudget::forLink(std::nullopt, false, 512, "image/jpeg", BitchatMediaKind::image).writeLength, 512);
    // "audio/mp4" is one byte shorter than "image/jpeg".
    EXPECT_EQ(BitchatVoiceBudget::forLink(QStringLiteral("x.m4a"), false, 512).media.maximumFileBytes,
              256 * 469 - 32 - 24 - 64);
}

} // namespace
} // namespace wendl
