/*
 * Builds group file descriptors and the blocks a file is cut into, at and just past their limits,
 * and checks which are accepted. Descriptors come from make or from JSON, blocks from make or from
 * canonical CBOR bytes, and a refusal is matched by its error text. The two types meet in
 * checkBlock, which compares a block with the descriptor of its file. The tests share only a
 * constant hash, so they can run in any order.
 */
#include "support/expect_error.h"

#include "codec/canonical_cbor.h"
#include "groups/group_attachment.h"

#include <QCborArray>
#include <QCborValue>

#include <gtest/gtest.h>

#include <optional>

using namespace wendl;
using namespace wendl::test;

namespace {

// 64 lowercase hex digits, the text form of a 32-byte hash. The same hash with uppercase letters
// or one digit fewer is refused below.
const QString kHash = QString(64, u'a');

// Returns an optional so that table rows can hold either a type or std::nullopt in the same
// column.
std::optional<QString> mime(const char *text)
{
    return QString::fromUtf8(text);
}

} // namespace

// An invalid row breaks one rule and keeps the other values acceptable, so a failure points at
// that rule.
TEST(GroupAttachment, DescriptorRulesHoldAtTheirBounds)
{
    struct Case {
        const char *what;
        QString name;
        std::int64_t size;
        QString hash;
        std::optional<QString> mimeType;
        bool ptt;
        bool valid;
    };
    // Limits come in pairs: 33554432 is 32 * 1024 * 1024 and passes, one more fails; a voice clip
    // stops at 262144, which is 256 * 1024. Zero bytes are fine for a file but not for a voice
    // clip. The name limit counts UTF-8 bytes, not characters: U+00E9 takes two bytes, so 1024 of
    // them make 2048, and the added x makes 2049.
    const std::vector<Case> cases = {
        {"empty file", QStringLiteral("a.txt"), 0, kHash, std::nullopt, false, true},
        {"32 MiB", QStringLiteral("a"), 33554432, kHash, std::nullopt, false, true},
        {"32 MiB and one", QStringLiteral("a"), 33554433, kHash, std::nullopt, false, false},
        {"voice clip at its bound", QStringLiteral("v.m4a"), 262144, kHash, mime("audio/mp4"), true, true},
        {"voice clip too long", QStringLiteral("v.m4a"), 262145, kHash, mime("audio/mp4"), true, false},
        {"empty voice clip", QStringLiteral("v.m4a"), 0, kHash, mime("audio/mp4"), true, false},
        {"voice clip of another type", QStringLiteral("v"), 10, kHash, mime("audio/ogg"), true, false},
        {"blank name", QStringLiteral(" "), 1, kHash, std::nullopt, false, false},
        {"dot", QStringLiteral("."), 1, kHash, std::nullopt, false, false},
        {"dot dot", QStringLiteral(".."), 1, kHash, std::nullopt, false, false},
        {"slash", QStringLiteral("a/b"), 1, kHash, std::nullopt, false, false},
        {"backslash", QStringLiteral("a\\b"), 1, kHash, std::nullopt, false, false},
        {"override character", QStringLiteral("a\u202eb"), 1, kHash, std::nullopt, false, false},
        {"control character", QStringLiteral("a\x7f"), 1, kHash, std::nullopt, false, false},
        {"2048 UTF-8 bytes", QString(1024, QChar(0x00e9)), 1, kHash, std::nullopt, false, true},
        {"2049 UTF-8 bytes", QString(1024, QChar(0x00e9)) + u'x', 1, kHash, std::nullopt, false, false},
        {"uppercase hash", QStringLiteral("a"), 1, QString(64, u'A'), std::nullopt, false, false},
        {"short hash", QStringLiteral("a"), 1, QString(63, u'a'), std::nullopt, false, false},
        {"bad MIME type", QStringLiteral("a"), 1, kHash, mime("text"), false, false},
        {"MIME type with symbols", QStringLiteral("a"), 1, kHash, mime("application/vnd.a+b-c"), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.valid) {
            EXPECT_NO_THROW(GroupAttachment::make(c.name, c.size, c.hash, c.mimeType, c.ptt));
        } else {
            // The broken rules share one message, so the trace above is what tells the failing
            // row.
            expectError([&] { GroupAttachment::make(c.name, c.size, c.hash, c.mimeType, c.ptt); },
                        QStringLiteral("Invalid group attachment"));
        }
    }
    // Only the emptiness test trims.
    EXPECT_EQ(GroupAttachment::make(QStringLiteral("  a"), 1, kHash, std::nullopt, false).fileName(), u"  a");
}

TEST(GroupAttachment, JsonFormKeepsOnlyWhatIsSetAndRefusesWrongTypes)
{
    const GroupAttachment plain = GroupAttachment::make(QStringLiteral("a"), 5, kHash, std::nullopt, false);
    // The unset MIME type and the false ptt flag are left out, so four keys remain.
    EXPECT_EQ(plain.toJson().size(), 4u);
    EXPECT_EQ(GroupAttachment::fromJson(plain.toJson()), plain);
    const GroupAttachment clip = GroupAttachment::make(QStringLiteral("v"), 5, kHash, mime("audio/mp4"), true);
    EXPECT_EQ(GroupAttachment::fromJson(clip.toJson()), clip);

    Json map = plain.toJson();
    // A missing, false or null flag reads as not set, while a string is refused even if it spells
    // true.
    map["ptt"] = false;
    EXPECT_FALSE(GroupAttachment::fromJson(map).ptt());
    map["ptt"] = nullptr;
    EXPECT_FALSE(GroupAttachment::fromJson(map).ptt());
    map["ptt"] = "true";
    expectError([&] { GroupAttachment::fromJson(map); }, QStringLiteral("Invalid group attachment descriptor"));
    // Starts again from a good map; otherwise the bad flag left from the step before could cause
    // the error.
    map = plain.toJson();
    map["version"] = 2;
    expectError([&] { GroupAttachment::fromJson(map); }, QStringLiteral("Invalid group attachment descriptor"));
    map = plain.toJson();
    map["fileSize"] = "5";
    expectError([&] { GroupAttachment::fromJson(map); }, QStringLiteral("Invalid group attachment descriptor"));
    map = plain.toJson();
    // The type is right but the name breaks a rule of make, so the error is make's own, without
    // the word descriptor.
    map["fileName"] = "..";
    expectError([&] { GroupAttachment::fromJson(map); }, QStringLiteral("Invalid group attachment"));
}

TEST(GroupAttachmentBlock, AFileSplitsIntoFullBlocksAndAShortLastOne)
{
    // 6145 is one full block of 6144 bytes plus one byte, so the second block starts at offset
    // 6144 and holds a single byte.
    const std::int64_t size = 6145;
    const GroupAttachmentBlock first =
        GroupAttachmentBlock::make(QByteArray(6144, 'x'), kHash, 0, QStringLiteral("m1"), size);
    const GroupAttachmentBlock last = GroupAttachmentBlock::make(QByteArray(1, 'y'), kHash, 6144, QStringLiteral("m1"), size);
    EXPECT_EQ(GroupAttachmentBlock::decode(first.encode()), first);
    EXPECT_EQ(GroupAttachmentBlock::decode(last.encode()), last);
    // Leaves 308 bytes for the encoding around the 6144 data bytes.
    EXPECT_LE(first.encode().size(), 6452);

    const char *invalid = "Invalid group attachment block";
    // Offset 6145 equals the file size, so nothing is left to carry there. In the next case two
    // bytes at 6144 would end at 6146, one past the file.
    expectError([&] { GroupAttachmentBlock::make(QByteArray(1, 'y'), kHash, 6145, QStringLiteral("m1"), size); },
                QString::fromLatin1(invalid));
    expectError([&] { GroupAttachmentBlock::make(QByteArray(2, 'y'), kHash, 6144, QStringLiteral("m1"), size); },
                QString::fromLatin1(invalid));
    expectError([&] { GroupAttachmentBlock::make(QByteArray(1, 'y'), kHash, 0, QStringLiteral("a|b"), 1); },
                QString::fromLatin1(invalid));
    // An empty file has a valid descriptor but no valid block.
    expectError([&] { GroupAttachmentBlock::make(QByteArray(), kHash, 0, QStringLiteral("m"), 0); },
                QString::fromLatin1(invalid));

    const GroupAttachment descriptor = GroupAttachment::make(QStringLiteral("f"), size, kHash, std::nullopt, false);
    EXPECT_NO_THROW(descriptor.checkBlock(first));
    // This block is valid by itself; only its hash differs from the descriptor's.
    const GroupAttachmentBlock other =
        GroupAttachmentBlock::make(QByteArray(1, 'y'), QString(64, u'b'), 6144, QStringLiteral("m1"), size);
    expectError([&] { descriptor.checkBlock(other); }, QStringLiteral("Group attachment descriptor changed"));
}

TEST(GroupAttachmentBlock, DecoderRefusesOtherShapesAndOversizedInput)
{
    // These bytes are no valid block either, so the size message shows that the length is checked
    // before decoding.
    expectError([] { GroupAttachmentBlock::decode(QByteArray(8165, '\0')); },
                QStringLiteral("Group attachment block too large"));
    auto encoded = [](QCborArray array) { return CanonicalCbor::encode(QCborValue(array)); };
    const QByteArray hash(32, '\xaa');
    // The offset 0 and the three data bytes fill the stated size of 3. The hash travels as 32 raw
    // bytes and is read back as 64 hex digits.
    const QCborArray good{1, QStringLiteral("m"), 3, hash, 0, QByteArray("abc")};
    EXPECT_EQ(GroupAttachmentBlock::decode(encoded(good)).fileHash(), QString(64, u'a'));
    QCborArray seven = good;
    seven.append(0);
    QCborArray shortHash = good;
    shortHash[3] = QByteArray(31, '\xaa');
    QCborArray version2 = good;
    version2[0] = 2;
    // Each array is a copy of the good one with a single change: an extra element, a hash one byte
    // short, or another version.
    for (const QCborArray &bad : {seven, shortHash, version2}) {
        expectError([&] { GroupAttachmentBlock::decode(encoded(bad)); }, QStringLiteral("Invalid group attachment block"));
    }
    // A lone 0xff is no CBOR item, and the decoding failure comes out as the ordinary block error.
    expectError([] { GroupAttachmentBlock::decode(QByteArray("\xff")); }, QStringLiteral("Invalid group attachment block"));
}
