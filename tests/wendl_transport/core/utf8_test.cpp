#include "core/utf8.h"

#include <gtest/gtest.h>

using namespace wendl;

TEST(Utf8, DecodeKeepsEveryScalarValueWhereQtWouldDropALeadingByteOrderMark)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        QString text;
    };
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
        EXPECT_EQ(utf8::encode(decoded), c.bytes);
    }
    EXPECT_EQ(utf8::decode(std::string("\xEF\xBB\xBFx")), bom + u'x');
    EXPECT_EQ(utf8::encodeStd(bom), std::string("\xEF\xBB\xBF"));
}

TEST(Utf8, InvalidBytesBecomeReplacementCharactersAndAreRefusedByTheCheck)
{
    const QByteArray overlong = QByteArray::fromHex("c0af");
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
    const Case cases[] = {
        {"empty", QByteArray(), true, true},
        {"ascii longer than a word", QByteArray("wendloper-ascii-text"), true, true},
        {"non-ascii after a word of ascii", QByteArray("abcdefgh\xC3\xA9"), true, false},
        {"leading mark", QByteArray::fromHex("efbbbf61"), true, false},
        {"surrogate", QByteArray::fromHex("eda080"), false, false},
    };
    for (const Case &c : cases) {
        bool ascii = !c.ascii;
        EXPECT_EQ(utf8::isValid(reinterpret_cast<const std::uint8_t *>(c.bytes.constData()), std::size_t(c.bytes.size()),
                                ascii),
                  c.valid)
            << c.name;
        if (c.valid) {
            EXPECT_EQ(ascii, c.ascii) << c.name;
        }
    }
}
