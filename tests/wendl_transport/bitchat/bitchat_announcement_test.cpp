/*
 * Checks the announcement codec and the text splitter at their size limits. Announcements are
 * compared with a stored vector and with payloads assembled by hand from tlv and keys, so
 * malformed or oversized input can be built one entry at a time. The text tests compare whole
 * parts, suffix included, so a change in where text is cut shows up directly.
 */
#include "bitchat/bitchat_announcement.h"

#include "bitchat_wire_vectors.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::expectError;
using test::wireBytes;

// One tag byte, one length byte, then the value, so a value may have at most 255 bytes.
QByteArray tlv(std::uint8_t tag, const QByteArray &value)
{
    return QByteArray(1, char(tag)) + QByteArray(1, char(value.size())) + value;
}

const QByteArray noiseKey = QByteArray(32, 'n');
const QByteArray signingKey = QByteArray(32, 's');
const QByteArray tag = QByteArray(8, 't');

// The two key entries take 2 + 32 bytes each, 68 together; the sizes in the tests below build on
// this.
QByteArray keys()
{
    return tlv(0x02, noiseKey) + tlv(0x03, signingKey);
}

TEST(BitchatAnnouncement, LocalAnnouncementEncodesTheVector)
{
    const QByteArray noise = wireBytes({"announcement", "noiseKey"});
    const auto local = BitchatAnnouncement::local(QStringLiteral("ann"), noise, wireBytes({"announcement", "tag"}),
                                                  wireBytes({"announcement", "signingKey"}));
    // The nickname entry takes 5 bytes, the keys 68 and the tag entry 10, which makes 83.
    EXPECT_EQ(local.encode().size(), 83);
    EXPECT_EQ(local.encode(), wireBytes({"announcement", "payload"}));
    EXPECT_EQ(local.peerId(), wireBytes({"announcement", "peerId"}));

    const auto received = BitchatAnnouncement::tryDecode(local.encode());
    ASSERT_TRUE(received);
    EXPECT_FALSE(received->local());
    EXPECT_EQ(received->nickname(), QStringLiteral("ann"));
    EXPECT_EQ(received->noisePublicKey(), noise);
    EXPECT_EQ(received->signingPublicKey(), wireBytes({"announcement", "signingKey"}));
    EXPECT_EQ(received->recognitionTag(), wireBytes({"announcement", "tag"}));
    EXPECT_TRUE(received->matchesPeerId(wireBytes({"announcement", "peerId"})));
    // A shortened ID must not match, even though its bytes are a correct prefix.
    EXPECT_FALSE(received->matchesPeerId(wireBytes({"announcement", "peerId"}).left(7)));
    expectError<StateError>([&] { received->encode(); }, "A received Bitchat announcement cannot encode");
}

TEST(BitchatAnnouncement, LocalAnnouncementRefusesBadFields)
{
    // Each case breaks one field and leaves the others valid. The 20-byte nickname is fine alone,
    // but with a tag the payload would be 22 + 68 + 10 = 100 bytes, one more than the largest
    // accepted below. A lone surrogate has no UTF-8 form.
    const struct {
        const char *name;
        QString nickname;
        QByteArray noise;
        std::optional<QByteArray> tag;
    } cases[] = {
        {"empty nickname", QString(), noiseKey, std::nullopt},
        {"26-byte nickname", QString(26, u'n'), noiseKey, std::nullopt},
        {"20-byte nickname with a tag", QString(20, u'n'), noiseKey, tag},
        {"lone surrogate", QString(QChar(0xDC00)), noiseKey, std::nullopt},
        {"7-byte tag", QStringLiteral("n"), noiseKey, tag.left(7)},
        {"31-byte key", QStringLiteral("n"), noiseKey.left(31), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { BitchatAnnouncement::local(c.nickname, c.noise, c.tag, signingKey); },
                    "Invalid local Bitchat announcement");
    }
    // The largest accepted forms: 27 + 68 = 95 bytes for a 25-byte nickname without a tag, and 21
    // + 68 + 10 = 99 bytes for a 19-byte nickname with one.
    EXPECT_EQ(BitchatAnnouncement::local(QString(25, u'n'), noiseKey, std::nullopt, signingKey).encode().size(), 95);
    EXPECT_EQ(BitchatAnnouncement::local(QString(19, u'n'), noiseKey, tag, signingKey).encode().size(), 99);
}

TEST(BitchatAnnouncement, ReceivedTagsFollowTheSizeRules)
{
    const auto decode = [](const QByteArray &bytes) { return BitchatAnnouncement::tryDecode(bytes); };
    // Dereferences the result unchecked, so use it only for payloads that decode; a missing tag
    // then means that the tag alone was dropped.
    const auto tagOf = [&](const QByteArray &bytes) { return decode(bytes)->recognitionTag(); };

    // This payload is exactly 100 bytes, so it decodes but its tag is ignored.
    EXPECT_FALSE(tagOf(tlv(0x01, QByteArray(20, 'n')) + keys() + tlv(0xA1, tag)));
    const QByteArray small = tlv(0x01, "n") + keys() + tlv(0xA1, tag);
    EXPECT_EQ(tagOf(small), tag);
    // The small payload has 81 bytes. An unknown entry with a 16-byte value adds 18 and gives 99,
    // which keeps the tag; one byte more gives 100 and loses it.
    EXPECT_EQ(tagOf(small + tlv(0x7E, QByteArray(100 - small.size() - 3, 'u'))), tag);
    EXPECT_FALSE(tagOf(small + tlv(0x7E, QByteArray(100 - small.size() - 2, 'u'))));
    // A repeated tag entry drops the tag although the payload has only 91 bytes, unlike a repeated
    // nickname, where the last one counts.
    EXPECT_FALSE(tagOf(small + tlv(0xA1, tag)));
    EXPECT_FALSE(tagOf(tlv(0x01, "n") + keys() + tlv(0xA1, tag.left(7))));
    // A later entry replaces an earlier one; a trailing byte is ignored.
    const auto replaced = decode(tlv(0x01, "old") + keys() + tlv(0x01, "new") + QByteArray(1, '\x01'));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->nickname(), QStringLiteral("new"));
    // An empty nickname is accepted from a peer, though a local announcement refuses it.
    EXPECT_EQ(decode(tlv(0x01, {}) + keys())->nickname(), QString());

    // These payloads are refused whole. The first ends in an entry that claims 5 bytes and has 1.
    // The second is padded to exactly 4097 bytes: 81, then 15 entries of 257, then one of 161.
    const struct {
        const char *name;
        QByteArray bytes;
    } refused[] = {
        {"an entry past the end", small + QByteArray::fromHex("7e05aa")},
        {"4097 bytes", small + tlv(0x7E, QByteArray(255, 'u')).repeated(15) + tlv(0x7E, QByteArray(4097 - small.size() - 15 * 257 - 2, 'u'))},
        {"bad UTF-8 nickname", tlv(0x01, "\xC3\x28") + keys()},
        {"no nickname", keys()},
        {"short Noise key", tlv(0x01, "n") + tlv(0x02, noiseKey.left(31)) + tlv(0x03, signingKey)},
        {"no signing key", tlv(0x01, "n") + tlv(0x02, noiseKey)},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decode(c.bytes));
    }
}

QStringList partsOf(const BitchatTextPlan &plan)
{
    QStringList out;
    for (const BitchatTextPart &part : plan.parts()) {
        out.append(part.text);
    }
    return out;
}

TEST(BitchatTextPlan, SplitsIntoNumberedPartsWithinTheBound)
{
    const QString ninetyNine(99, u'a');
    EXPECT_EQ(partsOf(BitchatTextPlan::publicMessage(ninetyNine)), QStringList{ninetyNine});

    const QString hundred(100, u'b');
    // The suffix counts towards the 99 bytes: " (1/2)" takes 6, which leaves 93 for text and 7 for
    // the second part.
    EXPECT_EQ(partsOf(BitchatTextPlan::publicMessage(hundred)),
              (QStringList{QString(93, u'b') + " (1/2)", QString(7, u'b') + " (2/2)"}));
    // The same text stays whole as a private message, whose parts may have 255 bytes.
    EXPECT_EQ(BitchatTextPlan::privateMessage(hundred).parts().size(), 1);
    EXPECT_EQ(BitchatTextPlan::privateMessage(hundred).partBytes(), 255);

    // Parts end after a space, which stays at the end of the earlier part.
    QStringList words;
    for (int i = 0; i < 10; ++i) {
        words.append(QString(15, QChar(u'a' + i)));
    }
    const QStringList spaced = partsOf(BitchatTextPlan::publicMessage(words.join(u' ')));
    // Five words with their spaces take 80 bytes; a sixth would make 95, over the 93 left beside
    // the suffix.
    ASSERT_EQ(spaced.size(), 2);
    EXPECT_EQ(spaced[0], words.mid(0, 5).join(u' ') + u' ' + " (1/2)");
    EXPECT_EQ(spaced[1], words.mid(5).join(u' ') + " (2/2)");

    // Ten or more parts take the longer suffix, and every part still fits.
    const QStringList many = partsOf(BitchatTextPlan::publicMessage(QString(950, u'c')));
    ASSERT_EQ(many.size(), 11);
    // Room is kept for the longest suffix, " (11/11)" with 8 bytes, so each full part carries 91
    // letters even where its own suffix is shorter. Ten such parts hold 910 letters and the last
    // holds 40.
    EXPECT_EQ(many[0], QString(91, u'c') + " (1/11)");
    EXPECT_TRUE(many[10].endsWith(" (11/11)"));
    for (const QString &part : many) {
        EXPECT_LE(part.toUtf8().size(), 99);
    }
}

TEST(BitchatTextPlan, RefusesTextItCannotCut)
{
    // A family emoji: one grapheme of 7 scalars (25 bytes); four of them joined stay one cluster.
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6");
    const QString zwj = QString::fromUtf8("\xE2\x80\x8D");
    // The joiners make one cluster of 4 × 25 + 3 × 3 = 109 bytes, too long for any public part.
    const QString long_ = QStringList{family, family, family, family}.join(zwj);
    ASSERT_GT(long_.toUtf8().size(), 99);
    expectError([&] { BitchatTextPlan::publicMessage(long_); }, "Bitchat text grapheme too long");
    // The 90 letters and the 25-byte emoji do not fit together in 93 bytes, so the emoji moves
    // whole to the second part.
    EXPECT_EQ(BitchatTextPlan::publicMessage(QString(90, u'x') + family).parts().size(), 2);

    expectError([] { BitchatTextPlan::publicMessage(QString(131'073, u'x')); }, "Bitchat preview input too long");
    // Only 50,000 UTF-16 units, but 3 bytes each in UTF-8, 150,000 in all, so it meets a different
    // refusal from the line above.
    expectError([] { BitchatTextPlan::publicMessage(QString(50'000, QChar(0x20AC))); }, "Invalid Bitchat preview text");
    expectError([] { BitchatTextPlan::publicMessage(QString(QChar(0xD800)) + "x"); }, "Invalid Bitchat preview text");
}

} // namespace
} // namespace wendl
