/*
 * Tests how a short AAC voice clip is described, cut into blocks and exchanged between mesh peers.
 * The first group turns fixture clips into descriptors, which hold the file size, a SHA-256 of the
 * whole file and one digest per block, then checks their JSON form and uses them to prove single
 * blocks. The second group builds query, offer, request and block controls, passes them through
 * the binary frame codec and back, and feeds the decoder maps made by hand. The decoder has two
 * ways to say no, and the cases keep them apart: a frame that is not an area voice control gives
 * an empty result, while a broken control throws with a fixed message.
 */
#include "codec/binary_codec.h"
#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "crypto/crypto.h"
#include "mesh/area/area_voice.h"
#include "mesh/area/area_voice_control.h"
#include "support/aac_clips.h"
#include "support/expect_error.h"
#include "support/pattern_bytes.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <string>

using namespace wendl;

namespace {

// A block is 6144 bytes. The largest clip, 262144 bytes, therefore has 42 full blocks (258048
// bytes) and a last one of 4096, 43 in all. Literals in the cases below, such as 258048, 6143 and
// 6145, rest on this value and do not follow the constant if it changes.
constexpr qint64 kBlock = AreaVoiceDescriptor::blockSize;

// A checked fixture clip, padded to `total` bytes when given.
QByteArray clipBytes(const char *name, qsizetype total = 0)
{
    // The clip object is gone when this function returns, so the caller gets a QByteArray of its
    // own.
    return test::aacVectorClip(QString::fromLatin1(name), total)->content().toByteArray();
}

AreaVoiceDescriptor describe(const QByteArray &clip)
{
    // The result of inspect is dereferenced unchecked, so the bytes passed in must form a clip
    // that it accepts.
    return AreaVoiceDescriptor::fromClip(*LocalAacClip::inspect(clip));
}

QString token(int n)
{
    // Pads n to 22 digits, which makes the id 24 characters long: token(1) is "id", then 21 zeros
    // and a 1. Ids have to be of a form that InventoryIds can pack; a text like "nonce" is refused
    // further down.
    return QStringLiteral("id%1").arg(n, 22, 10, QLatin1Char('0'));
}

FileChunkInventory inventoryOf(qint64 fileSize, std::vector<qint64> offsets)
{
    // The hash merely has the right form, 64 lowercase hex digits. It belongs to no clip, so these
    // inventories suit tests of marks and sizes but not of content.
    return FileChunkInventory::fromOffsets(QString(64, u'a'), offsets, fileSize);
}

std::vector<qint64> firstBlocks(int count)
{
    std::vector<qint64> offsets;
    for (int i = 0; i < count; ++i) {
        // Block i starts at i * kBlock, so firstBlocks(9) runs from 0 to 49152.
        offsets.push_back(i * kBlock);
    }
    return offsets;
}

QByteArray framed(const Json &map)
{
    // Wraps a map the way a control travels, which lets a test send the decoder fields that the
    // AreaVoiceControl constructor would refuse.
    return BinaryCodec::frame(BinaryFrameType::application, BinaryCodec::encodeMap(map));
}

Json controlMap(const char *kind)
{
    Json map = Json::object();
    // These are the parts that the control kinds share. The two packed ids are the nonce and the
    // post id, in that order; the caller adds what its kind needs, such as offset and data for a
    // block.
    map["version"] = 1;
    map["kind"] = kind;
    map["packedIds"] = json::fromString(InventoryIds::pack({token(1), token(2)}));
    return map;
}

} // namespace

TEST(AreaVoiceDescriptorTest, BlocksCoverTheClipInOrder)
{
    struct Case {
        QByteArray clip;
        qint64 blocks;
        qint64 lastBlock;
        qsizetype voiceBlocksLength;
    };
    const QByteArray fixture = clipBytes("mono_16000.m4a");
    ASSERT_GT(fixture.size(), kBlock);
    // The first case expects two blocks, which holds only while the fixture is longer than one
    // block and no longer than two. A replaced fixture fails here and not in a puzzling count
    // later.
    ASSERT_LE(fixture.size(), 2 * kBlock);
    // The last column is the base64 length of the joined 32-byte digests: 2 blocks give 64 bytes
    // and 88 characters, 3 give 96 and 128, 43 give 1376 and 1836. The sizes sit on both sides of
    // a block boundary: exactly 2 * kBlock leaves a full last block, and one byte more opens a
    // third block of length 1.
    for (const Case &c : {Case{fixture, 2, fixture.size() - kBlock, 88},
                          Case{clipBytes("mono_16000.m4a", 2 * kBlock), 2, kBlock, 88},
                          Case{clipBytes("mono_16000.m4a", 2 * kBlock + 1), 3, 1, 128},
                          Case{clipBytes("recorder_10s.m4a", 262144), 43, 4096, 1836}}) {
        const QByteArray &clip = c.clip;
        SCOPED_TRACE(clip.size());
        const AreaVoiceDescriptor descriptor = describe(clip);
        EXPECT_EQ(descriptor.fileSize(), clip.size());
        EXPECT_EQ(descriptor.fileHash(), hexEncode(crypto::sha256(clip)));
        ASSERT_EQ(descriptor.blockCount(), c.blocks);
        EXPECT_EQ(descriptor.blockLength(c.blocks - 1), c.lastBlock);
        // An index just outside the clip, on either side, has length 0 and is not an error.
        EXPECT_EQ(descriptor.blockLength(c.blocks), 0);
        EXPECT_EQ(descriptor.blockLength(-1), 0);
        // The last digest covers just the bytes that remain, with no padding up to a full block.
        EXPECT_EQ(descriptor.blockHashes().back(),
                  hexEncode(crypto::sha256(clip.sliced((c.blocks - 1) * kBlock))));

        const Json written = descriptor.toJson();
        EXPECT_EQ(json::textField(written, "voiceBlocks")->size(), c.voiceBlocksLength);
        EXPECT_EQ(AreaVoiceDescriptor::tryParse(written), descriptor);
        EXPECT_TRUE(descriptor.matchesFile(clip));
        EXPECT_FALSE(descriptor.matchesFile(clip.chopped(1)));
    }
    // The keys are collected as they are iterated and compared as a list, so a changed order fails
    // as well as a missing or extra key.
    QStringList keys;
    const Json written = describe(fixture).toJson();
    for (const auto &[key, value] : written.items()) {
        keys.append(QString::fromStdString(key));
    }
    EXPECT_EQ(keys, (QStringList{"version", "fileSize", "fileHash", "voiceBlocks"}));
}

TEST(AreaVoiceDescriptorTest, OnlyTheCanonicalJsonFormIsRead)
{
    const QByteArray clip = clipBytes("mono_16000.m4a");
    const Json valid = describe(clip).toJson();
    const QString blocks = *json::textField(valid, "voiceBlocks");
    // Two digests of 32 bytes each, since this clip has two blocks.
    QByteArray digests = *base64Decode(blocks);

    Json unpadded = valid;
    unpadded["voiceBlocks"] = json::fromString(QString(blocks).remove(u'='));
    Json trailingBits = valid;
    // 64 digest bytes end in "XY==": Y carries 2 bits of the last byte and 4 unused ones.
    static const QString alphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    QString altered = blocks;
    // With two "=" at the end, the last character that carries data is the third from the end.
    const qsizetype last = altered.size() - 3;
    // Flipping the lowest bit of the character's base64 index touches an unused bit, so the text
    // changes while the digest bytes stay as they were.
    altered[last] = alphabet[alphabet.indexOf(altered[last]) ^ 1];
    // Shows that the plain decoder takes the altered text, so the refusal below has to come from
    // the check for the canonical form.
    ASSERT_EQ(base64Decode(altered)->size(), digests.size());
    trailingBits["voiceBlocks"] = json::fromString(altered);
    Json oneDigestShort = valid;
    // One digest is left for a file size that needs two.
    oneDigestShort["voiceBlocks"] = json::fromString(base64Encode(digests.chopped(32)));
    Json upperHash = valid;
    upperHash["fileHash"] = json::fromString(json::textField(valid, "fileHash")->toUpper());
    Json tooLarge = describe(clipBytes("recorder_10s.m4a", 262144)).toJson();
    // One byte over the largest clip still makes 43 blocks, so the digest count fits and the size
    // limit alone is left to refuse it.
    tooLarge["fileSize"] = 262145;
    Json empty = valid;
    empty["fileSize"] = 0;
    Json version2 = valid;
    version2["version"] = 2;
    Json sizeAsText = valid;
    // The right number in the wrong JSON type: a size given as text is not converted.
    sizeAsText["fileSize"] = std::to_string(clip.size());

    for (const Json &refused : {unpadded, trailingBits, oneDigestShort, upperHash, tooLarge, empty, version2,
                                sizeAsText, Json::array()}) {
        EXPECT_FALSE(AreaVoiceDescriptor::tryParse(refused)) << refused.dump().substr(0, 200);
    }
}

TEST(AreaVoiceDescriptorTest, BlockProofsNeedTheExactBlockAtItsOffset)
{
    const QByteArray clip = clipBytes("mono_44100.m4a");
    ASSERT_GT(clip.size(), 2 * kBlock);
    // Exactly three blocks with a short last one are needed: the padding below would have a
    // negative length if the clip were longer.
    ASSERT_LT(clip.size(), 3 * kBlock);
    const AreaVoiceDescriptor descriptor = describe(clip);
    const QByteArray first = clip.first(kBlock);
    const QByteArray last = clip.sliced(2 * kBlock);

    EXPECT_TRUE(descriptor.matchesBlock(0, first));
    EXPECT_TRUE(descriptor.matchesBlock(2 * kBlock, last));
    EXPECT_FALSE(descriptor.matchesBlock(kBlock, first)) << "right bytes at the wrong offset";
    // The bytes are the clip's own at that position and one block long, but the offset is not a
    // multiple of the block size.
    EXPECT_FALSE(descriptor.matchesBlock(kBlock - 1, clip.sliced(kBlock - 1, kBlock)));
    EXPECT_FALSE(descriptor.matchesBlock(-kBlock, first));
    // 3 * kBlock is where a fourth block would start, and there is none.
    EXPECT_FALSE(descriptor.matchesBlock(3 * kBlock, last));
    EXPECT_FALSE(descriptor.matchesBlock(2 * kBlock, last + QByteArray(kBlock - last.size(), '\0')))
        << "a padded last block";
}

TEST(AreaVoiceDescriptorTest, ABlockCheckedAgainIsComparedWithTheBytesThatWereProven)
{
    const QByteArray clip = clipBytes("mono_44100.m4a");
    const AreaVoiceDescriptor descriptor = describe(clip);
    const AreaVoiceDescriptor copy = descriptor;
    EXPECT_EQ(copy, descriptor);
    EXPECT_EQ(AreaVoiceDescriptor::tryParse(descriptor.toJson()), descriptor);

    // The same bytes pass again on a copy, and once more after that.
    QByteArray block = clip.first(kBlock);
    // The block gets memory of its own, so that the in-place change below alters these bytes and
    // leaves the clip alone.
    block.detach();
    ASSERT_TRUE(descriptor.matchesBlock(0, block));
    EXPECT_TRUE(copy.matchesBlock(0, block));
    EXPECT_TRUE(descriptor.matchesBlock(0, block));

    // Bytes changed in place after their proof, and proven bytes at another offset, fail.
    ASSERT_TRUE(descriptor.matchesBlock(0, block));
    // Writing through the raw pointer keeps address and length the same. A repeated check that
    // went by those alone, and not by the content, would wrongly pass the changed block.
    char *raw = block.data();
    raw[100] = char(raw[100] ^ 1);
    // The copy is asked although the original made the proof, so the change must be noticed across
    // copies too.
    EXPECT_FALSE(copy.matchesBlock(0, QByteArrayView(raw, block.size())));
    // Undoes the flip, so the next proof starts from good bytes and the failures after it are due
    // to offset and length alone.
    raw[100] = char(raw[100] ^ 1);
    ASSERT_TRUE(descriptor.matchesBlock(0, block));
    EXPECT_FALSE(copy.matchesBlock(kBlock, block));
    // A proven block cut by one byte is a different block, even though the bytes that are left all
    // match.
    QByteArray shorter = block.first(kBlock - 1);
    EXPECT_FALSE(copy.matchesBlock(0, shorter));
}

TEST(AreaVoiceControlTest, Base64FieldsMustBeInTheirOneCanonicalForm)
{
    struct Case {
        const char *text;
        // A null message marks a text that must be accepted; otherwise it is the exact error
        // expected.
        const char *message; // none: accepted
    };
    // "QUI=" is the two bytes "AB". In "QUJ=" the J has index 9, binary 001001, and its last two
    // bits belong to no byte, so they must be zero: that is noncanonical. "QR==" fails likewise in
    // its last four bits. The "Invalid" texts are not base64 at all: a character outside the
    // alphabet, a wrong length, or a lone character, whose 6 bits cannot fill a byte.
    const Case dataCases[] = {
        {"QUJD", nullptr},
        {"QUI=", nullptr},
        {"QQ==", nullptr},
        {"QUJ=", "Noncanonical public voice data"},
        {"QR==", "Noncanonical public voice data"},
        {"QU*D", "Invalid public voice data"},
        {"QUJ", "Invalid public voice data"},
        {"Q===", "Invalid public voice data"},
        {"\xc3\x84UJD", "Invalid public voice data"},
    };
    for (const Case &c : dataCases) {
        SCOPED_TRACE(c.text);
        Json map = controlMap("areaVoiceblock");
        map["offset"] = 0;
        map["data"] = std::string(c.text);
        if (!c.message) {
            const std::optional<AreaVoiceControl> control = AreaVoiceControl::decode(framed(map));
            ASSERT_TRUE(control);
            EXPECT_EQ(*control->data(), *base64Decode(QString::fromLatin1(c.text)));
            // This is what the canonical rule buys: if "QR==" were taken as the byte "A", it would
            // be encoded again as "QQ==" and the frame would differ from the one received.
            EXPECT_EQ(control->encode(), framed(map)) << "encoded again as it came";
        } else {
            test::expectError([&] { AreaVoiceControl::decode(framed(map)); }, QString::fromLatin1(c.message));
        }
    }
    // One block of a 6144-byte clip: a single byte, bit 7 set.
    const Case bitmapCases[] = {
        {"gA==", nullptr},
        {"gB==", "Noncanonical public voice bitmap"},
        {"gA=", "Invalid public voice bitmap"},
        {"g-==", "Invalid public voice bitmap"},
    };
    // "gA==" is the byte 0x80, so the first block is the highest bit. "gB==" sets one of the four
    // unused bits, "gA=" has a wrong length, and "-" is from the URL alphabet, which is not
    // accepted here.
    for (const Case &c : bitmapCases) {
        SCOPED_TRACE(c.text);
        Json map = controlMap("areaVoiceoffer");
        map["fileSize"] = 6144;
        map["fileHash"] = json::fromString(QString(64, u'a'));
        map["receivedChunks"] = std::string(c.text);
        if (!c.message) {
            const std::optional<AreaVoiceControl> control = AreaVoiceControl::decode(framed(map));
            ASSERT_TRUE(control);
            // The clip has a single block, so its one marked bit makes the inventory complete.
            EXPECT_TRUE(control->inventory()->complete());
        } else {
            test::expectError([&] { AreaVoiceControl::decode(framed(map)); }, QString::fromLatin1(c.message));
        }
    }
}

TEST(AreaVoiceControlTest, EveryActionRoundTripsWithoutItsLocalCallback)
{
    // 4096 bytes is the length of the last block of a 262144-byte clip, which is why the block
    // control below uses offset 42 * kBlock.
    const QByteArray data = test::patternBytes(4096);
    const std::vector<AreaVoiceControl> controls{
        AreaVoiceControl(AreaVoiceAction::query, token(1), token(2), {.current = [] { return true; }}),
        AreaVoiceControl::offer(token(1), token(2), inventoryOf(262144, firstBlocks(43))),
        AreaVoiceControl::request(token(1), token(2), inventoryOf(100000, {kBlock, 15 * kBlock})),
        AreaVoiceControl(AreaVoiceAction::block, token(1), token(2), {.data = data, .offset = 42 * kBlock}),
    };
    for (const AreaVoiceControl &control : controls) {
        SCOPED_TRACE(int(control.action()));
        const QByteArray frame = control.encode();
        // The frame is also decoded as a plain map, to look at what is on the wire without going
        // through AreaVoiceControl.
        const Json wire = BinaryCodec::decodeMap(BinaryCodec::parse(frame).payload);
        EXPECT_EQ(json::toQString(wire["kind"]), QString::fromLatin1(wireKind(control.action())));
        EXPECT_FALSE(wire.contains("current"));

        const std::optional<AreaVoiceControl> back = AreaVoiceControl::decode(frame);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->action(), control.action());
        EXPECT_EQ(back->nonce(), token(1));
        EXPECT_EQ(back->postId(), token(2));
        EXPECT_EQ(back->inventory(), control.inventory());
        EXPECT_EQ(back->offset(), control.offset());
        EXPECT_EQ(back->data(), control.data());
        // The callback works in the sending process alone: the query is built with one, yet the
        // decoded control has none.
        EXPECT_FALSE(back->current());
        EXPECT_EQ(back->encode(), frame);
    }
}

TEST(AreaVoiceControlTest, ConstructorHoldsTheWindowAndBlockBounds)
{
    using Options = AreaVoiceControl::Options;
    // Eight marked blocks is the most that one request may ask for; the table below has nine
    // refused.
    EXPECT_NO_THROW(AreaVoiceControl::request(token(1), token(2), inventoryOf(262144, firstBlocks(8))));
    // 258048 + 4096 is 262144, so this block ends exactly at the limit for a clip.
    EXPECT_NO_THROW(AreaVoiceControl(AreaVoiceAction::block, token(1), token(2),
                                     Options{.data = test::patternBytes(4096), .offset = 258048}));
    struct Case {
        const char *name;
        std::function<void()> make;
        const char *message;
    };
    // A request must mark from 1 to 8 blocks. An offer needs an inventory of at most 262144 bytes.
    // A block needs an offset on a block boundary inside the clip and between 1 and 6144 bytes of
    // data; leaving out the offset is an error and is not read as 0.
    const std::vector<Case> cases{
        {"request marking none",
         [] { AreaVoiceControl::request(token(1), token(2), inventoryOf(262144, {})); },
         "Public voice request window exceeded"},
        {"request marking nine",
         [] { AreaVoiceControl::request(token(1), token(2), inventoryOf(262144, firstBlocks(9))); },
         "Public voice request window exceeded"},
        {"offer without inventory",
         [] { AreaVoiceControl(AreaVoiceAction::offer, token(1), token(2)); },
         "Invalid public voice inventory"},
        {"inventory beyond a clip",
         [] { AreaVoiceControl::offer(token(1), token(2), inventoryOf(262145, {0})); },
         "Invalid public voice inventory"},
        {"block past the clip",
         [] { AreaVoiceControl(AreaVoiceAction::block, token(1), token(2), Options{.data = "x", .offset = 262144}); },
         "Invalid public voice block"},
        {"block off its boundary",
         [] { AreaVoiceControl(AreaVoiceAction::block, token(1), token(2), Options{.data = "x", .offset = 6143}); },
         "Invalid public voice block"},
        {"empty block",
         [] { AreaVoiceControl(AreaVoiceAction::block, token(1), token(2), Options{.data = "", .offset = 0}); },
         "Invalid public voice block"},
        {"block without offset",
         [] { AreaVoiceControl(AreaVoiceAction::block, token(1), token(2), Options{.data = "x"}); },
         "Invalid public voice block"},
        {"oversized block",
         [] {
             AreaVoiceControl(AreaVoiceAction::block, token(1), token(2),
                              Options{.data = QByteArray(6145, 'x'), .offset = 0});
         },
         "Invalid public voice block"},
        {"nonce that is no token",
         [] { AreaVoiceControl(AreaVoiceAction::query, QStringLiteral("nonce"), token(2)); },
         "Invalid inventory ID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError(c.make, QString::fromLatin1(c.message));
    }
}

TEST(AreaVoiceControlTest, DecoderTellsForeignPacketsFromMalformedControls)
{
    Json version2 = controlMap("areaVoicequery");
    // A version, a kind or a frame type that is not ours gives an empty result, because other
    // traffic uses the same frames and must not raise errors.
    version2["version"] = 2;
    Json otherKind = controlMap("areaVoice");
    EXPECT_FALSE(AreaVoiceControl::decode(framed(version2)));
    EXPECT_FALSE(AreaVoiceControl::decode(framed(otherKind)));
    EXPECT_FALSE(AreaVoiceControl::decode(BinaryCodec::frame(BinaryFrameType::meshEnvelope,
                                                             BinaryCodec::encodeMap(controlMap("areaVoicequery")))));

    Json threeIds = controlMap("areaVoicequery");
    threeIds["packedIds"] = json::fromString(InventoryIds::pack({token(1), token(2), token(3)}));
    // Three ids take 72 characters, 24 for each. The packing itself is valid, so what the decoder
    // refuses is the number of ids.
    ASSERT_EQ(json::textField(threeIds, "packedIds")->size(), 72);
    Json oneId = controlMap("areaVoicequery");
    oneId["packedIds"] = json::fromString(InventoryIds::pack({token(1)}));
    Json longData = controlMap("areaVoiceblock");
    longData["offset"] = 0;
    // Valid base64 of 6147 bytes: refused for its length before it is decoded.
    longData["data"] = json::fromString(base64Encode(QByteArray(6147, 'x')));
    // A full block of 6144 bytes takes 8192 characters. 6147 is the next multiple of three, so
    // this text is one group of four longer and needs no padding.
    ASSERT_EQ(json::textField(longData, "data")->size(), 8196);
    Json noOffset = controlMap("areaVoiceblock");
    noOffset["data"] = json::fromString(base64Encode("abc"));
    Json longBitmap = controlMap("areaVoiceoffer");
    longBitmap["fileSize"] = 6144;
    longBitmap["fileHash"] = json::fromString(QString(64, u'a'));
    // Seven bytes make 12 characters. Even the largest clip needs just 43 bits, which fit in 6
    // bytes and 8 characters.
    longBitmap["receivedChunks"] = json::fromString(base64Encode(QByteArray(7, '\xff')));
    Json bigFile = longBitmap;
    bigFile["fileSize"] = 262145;
    // The bitmap is cut to one plain byte, so its text is short and canonical and the file size is
    // what remains to be refused.
    bigFile["receivedChunks"] = json::fromString(base64Encode(QByteArray(1, '\x80')));
    Json overMarked = longBitmap;
    overMarked["kind"] = "areaVoicerequest";
    overMarked["fileSize"] = 262144;
    // The explicit length of 6 keeps the zero bytes, which would otherwise end the string. Six
    // bytes fit the 43 blocks, and the two 0xff bytes mark 16 of them, twice the window.
    overMarked["receivedChunks"] = json::fromString(base64Encode(QByteArray("\xff\xff\0\0\0\0", 6)));

    struct Case {
        const char *name;
        Json map;
        const char *message;
    };
    for (const Case &c : {Case{"three ids", threeIds, "Invalid public voice references"},
                          Case{"one id", oneId, "Invalid public voice references"},
                          Case{"8196 characters of data", longData, "Invalid public voice data"},
                          Case{"block without offset", noOffset, "Invalid public voice data"},
                          Case{"12-character bitmap", longBitmap, "Invalid public voice bitmap"},
                          Case{"file beyond a clip", bigFile, "Invalid public voice bitmap"},
                          Case{"sixteen blocks asked", overMarked, "Public voice request window exceeded"}}) {
        SCOPED_TRACE(c.name);
        test::expectError([&] { AreaVoiceControl::decode(framed(c.map)); }, QString::fromLatin1(c.message));
    }
}

TEST(AreaVoiceControlTest, DataBufferIsCopiedAtConstruction)
{
    QByteArray buffer = test::patternBytes(100);
    const QByteArray original = buffer;
    const AreaVoiceControl control(AreaVoiceAction::block, token(1), token(2),
                                   {.data = QByteArray::fromRawData(buffer.constData(), buffer.size()), .offset = 0});
    buffer[0] = char(buffer[0] ^ 0xff);
    EXPECT_EQ(control.data(), original);
}
