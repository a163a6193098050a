/*
 * Compares the UTF-8 routines with each other and with Qt. decode() and encode() are the plain
 * pair: they replace what is invalid. isValid(), decodeChecked(), encodedLength() and
 * writeChecked() refuse it instead, and decodeInto() replaces it while writing to the caller's
 * buffer. The buffer forms return or move an end pointer, and the tests judge only the text before
 * it. Many inputs put the interesting byte next to an eight-byte boundary, where a routine that
 * steps over ASCII in words could go wrong.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace wendl;

TEST(Utf8, DecodeKeepsEveryScalarValueWhereQtWouldDropALeadingByteOrderMark)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        QString text;
    };
    // A byte order mark counts as a character like any other here, so it must survive decoding
    // even as the first one.
    const QString bom(QChar(0xFEFF));
    const Case cases[] = {
        {"empty", QByteArray(), QString()},
        {"bom alone", QByteArray::fromHex("efbbbf"), bom},
        {"bom at start", QByteArray::fromHex("efbbbf61"), bom + u'a'},
        {"bom in middle", QByteArray::fromHex("61efbbbf62"), u'a' + bom + u'b'},
        {"bom at end", QByteArray::fromHex("61efbbbf"), u'a' + bom},
        {"two boms", QByteArray::fromHex("efbbbfefbbbf"), bom + bom},
        {"astral", QByteArray::fromHex("f09f9880"), QString::fromUcs4(U"\U0001F600")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString decoded = utf8::decode(c.bytes);
        EXPECT_EQ(decoded, c.text);
        // Encoding the text gives the same bytes back, which would fail if decoding had lost a
        // mark.
        EXPECT_EQ(utf8::encode(decoded), c.bytes);
    }
    EXPECT_EQ(utf8::decode(std::string("\xEF\xBB\xBFx")), bom + u'x');
    EXPECT_EQ(utf8::encodeStd(bom), std::string("\xEF\xBB\xBF"));
}

TEST(Utf8, InvalidBytesBecomeReplacementCharactersAndAreRefusedByTheCheck)
{
    const QByteArray overlong = QByteArray::fromHex("c0af");
    // The overlong form is refused by the check, while decode() below accepts the same bytes and
    // marks the damage in the text.
    EXPECT_FALSE(utf8::isValid(reinterpret_cast<const std::uint8_t *>(overlong.data()), 2));
    EXPECT_TRUE(utf8::decode(overlong).contains(QChar(0xFFFD)));
}

TEST(Utf8, TheCheckTellsWhetherValidBytesWereAllAscii)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        bool valid;
        bool ascii;
    };
    // The letters "abcdefgh" fill one eight-byte step, so the character after them is met only
    // once a whole word has passed as ASCII.
    const Case cases[] = {
        {"empty", QByteArray(), true, true},
        {"ascii longer than a word", QByteArray("wendloper-ascii-text"), true, true},
        {"non-ascii after a word of ascii", QByteArray("abcdefgh\xC3\xA9"), true, false},
        {"leading mark", QByteArray::fromHex("efbbbf61"), true, false},
        {"surrogate", QByteArray::fromHex("eda080"), false, false},
    };
    for (const Case &c : cases) {
        // Starts as the opposite of the expected answer, so a check that never sets the flag
        // fails.
        bool ascii = !c.ascii;
        EXPECT_EQ(utf8::isValid(reinterpret_cast<const std::uint8_t *>(c.bytes.constData()), std::size_t(c.bytes.size()),
                                ascii),
                  c.valid)
            << c.name;
        // For refused bytes the flag is not compared.
        if (c.valid) {
            EXPECT_EQ(ascii, c.ascii) << c.name;
        }
    }
}

// The one-pass check and decode agrees with isValid() and decode() on every case, at the
// boundaries of each sequence length and across the eight-byte ASCII steps.
TEST(Utf8, OnePassDecodeAgreesWithTheCheckAndTheDecoder)
{
    const QByteArray cases[] = {
        QByteArray(),
        QByteArray("abcdefgh"),
        QByteArray("abcdefghijklmnopq"),
        QByteArray::fromHex("efbbbf"),
        QByteArray::fromHex("efbbbf6162636465666768"),
        QByteArray::fromHex("6162636465666768c3a9"),
        QByteArray::fromHex("c280"),
        QByteArray::fromHex("dfbf"),
        QByteArray::fromHex("e0a080"),
        QByteArray::fromHex("ed9fbf"),
        QByteArray::fromHex("ee8080"),
        QByteArray::fromHex("efbfbf"),
        QByteArray::fromHex("f0908080"),
        QByteArray::fromHex("f48fbfbf"),
        QByteArray::fromHex("61f09f988062"),
        // refused: overlong, surrogates, above U+10FFFF, stray or missing continuations
        QByteArray::fromHex("c0af"),
        QByteArray::fromHex("c1bf"),
        QByteArray::fromHex("e09fbf"),
        QByteArray::fromHex("eda080"),
        QByteArray::fromHex("edbfbf"),
        QByteArray::fromHex("f08fbfbf"),
        QByteArray::fromHex("f4908080"),
        QByteArray::fromHex("f5808080"),
        QByteArray::fromHex("80"),
        QByteArray::fromHex("6162636465666768c3"),
        QByteArray::fromHex("e0a0"),
        QByteArray::fromHex("f09f98"),
        QByteArray::fromHex("c361"),
        QByteArray::fromHex("ff"),
    };
    for (const QByteArray &bytes : cases) {
        SCOPED_TRACE(bytes.toHex().toStdString());
        const auto *p = reinterpret_cast<const std::uint8_t *>(bytes.constData());
        const auto n = std::size_t(bytes.size());
        bool checkAscii = false;
        const bool valid = utf8::isValid(p, n, checkAscii);
        // UTF-8 never decodes to more UTF-16 units than it has bytes: one to three bytes give one
        // unit and four give two. The extra place keeps the buffer from being empty when n is 0.
        std::vector<char16_t> out(n + 1, u'?');
        // Goes in as the place to write to and comes back as one past the last unit written.
        char16_t *end = out.data();
        bool ascii = false;
        ASSERT_EQ(utf8::decodeChecked(p, n, end, ascii), valid);
        // After a refusal neither the flag nor the buffer is compared.
        if (valid) {
            EXPECT_EQ(ascii, checkAscii);
            EXPECT_EQ(QStringView(out.data(), end), utf8::decode(bytes));
            EXPECT_LE(std::size_t(end - out.data()), n);
        }
    }
}

// A character other than ASCII, or an invalid byte, at every place of the word steps over ASCII
// runs, and right after another such character: the text is Qt's reading of the same bytes, and
// the invalid byte is refused wherever it is.
TEST(Utf8, WordStepsStopAtTheFirstOtherByteWhereverItIs)
{
    // Up to 18 letters go before the other character, so it falls at each offset of the first two
    // eight-byte steps and just past them. With 7 letters, a two-byte character lies across the
    // first boundary.
    for (int before = 0; before <= 18; ++before) {
        for (const char *other : {"c3a9", "e4bda0", "f09f9880", "c3a9e4bda0", "ff", "c3a9ff"}) {
            SCOPED_TRACE(std::to_string(before) + " " + other);
            // The tail of 11 letters is longer than one step, so stepping over ASCII has to start
            // again after the character.
            const QByteArray bytes = QByteArray(before, 'a') + QByteArray::fromHex(other) + QByteArray(11, 'b');
            const auto *p = reinterpret_cast<const std::uint8_t *>(bytes.constData());
            const auto n = std::size_t(bytes.size());
            std::vector<char16_t> out(n, u'?');
            char16_t *end = out.data();
            // Both flags start as true, so each routine must clear its own, even for bytes it
            // refuses.
            bool ascii = true;
            const bool valid = utf8::decodeChecked(p, n, end, ascii);
            bool checkAscii = true;
            EXPECT_EQ(utf8::isValid(p, n, checkAscii), valid);
            EXPECT_FALSE(ascii);
            EXPECT_FALSE(checkAscii);
            // The search is in the hex text: only the entries with an invalid byte contain "ff".
            if (std::string_view(other).find("ff") != std::string_view::npos) {
                EXPECT_FALSE(valid);
                continue;
            }
            ASSERT_TRUE(valid);
            // Qt can serve as the reference here because no input begins with a byte order mark.
            EXPECT_EQ(QStringView(out.data(), end), QString::fromUtf8(bytes));
        }
    }
}

// The buffer form reads every byte sequence as decode() does: strict UTF-8 in one pass, other
// bytes with their replacement characters.
TEST(Utf8, DecodeIntoAgreesWithDecode)
{
    const QByteArray cases[] = {
        QByteArray(),
        QByteArray("group-1234567890abcdef"),
        QByteArray::fromHex("efbbbf61"),
        QByteArray::fromHex("6162636465666768c3a9f09f9880"),
        QByteArray::fromHex("61c0af62"),
        QByteArray::fromHex("eda080"),
        QByteArray::fromHex("6162636465666768c3"),
    };
    for (const QByteArray &bytes : cases) {
        SCOPED_TRACE(bytes.toHex().toStdString());
        std::vector<QChar> out(std::size_t(bytes.size()) + 1, QChar(u'?'));
        // There is no refusal to report: for invalid bytes too, the returned pointer marks the end
        // of the text.
        const QChar *end = utf8::decodeInto(bytes, out.data());
        EXPECT_EQ(QStringView(out.data(), end), utf8::decode(bytes));
    }
}

// The one-pass writer agrees with the length and the writer, and refuses what the length refuses;
// Qt's own conversion writes "?" for an unpaired surrogate.
TEST(Utf8, OnePassEncodeAgreesWithTheLengthAndTheWriter)
{
    // In the last entry the first high surrogate stands alone although a proper pair follows it,
    // so the whole text must still be refused.
    const QString cases[] = {
        QString(),
        QStringLiteral("ascii"),
        QString(QChar(0xFEFF)) + QStringLiteral("\u00e9\u20ac"),
        QString::fromUcs4(U"a\U0001F600b\U0010FFFF"),
        QString(QChar(0xFFFF)),
        QStringLiteral("a") + QChar(0xD800),
        QChar(0xDC00) + QStringLiteral("a"),
        QString(QChar(0xD800)) + QChar(0xD800) + QChar(0xDC00),
    };
    for (const QString &text : cases) {
        SCOPED_TRACE(text.toUcs4().size());
        // Three bytes per UTF-16 unit are enough: a single unit needs at most three, and a
        // surrogate pair needs four for its two. The extra byte matters for the empty text, since
        // the data pointer of an empty vector may be null and would look like a refusal.
        std::vector<char> out(std::size_t(3 * text.size()) + 1);
        const char *end = utf8::writeChecked(text, out.data());
        const auto length = utf8::encodedLength(text);
        // A null pointer from the writer and an empty optional from the length both mean refused,
        // and they must go together.
        ASSERT_EQ(end != nullptr, length.has_value());
        if (end) {
            EXPECT_EQ(QByteArrayView(out.data(), end), utf8::encode(text));
            EXPECT_EQ(std::size_t(end - out.data()), *length);
        }
    }
    // Unlike the checked writer, encode() goes on past the unpaired surrogate and keeps the
    // letters on both sides.
    const QString lone = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b");
    EXPECT_EQ(utf8::encode(lone), QByteArray("a?b"));
}
