#include "core/bytes.h"
#include "core/ordered_map.h"

#include <QStringList>

#include <gtest/gtest.h>


using namespace wendl;

TEST(Base64, StandardAndUrlSafeForms)
{
    // RFC 4648 §10 vectors.
    const std::pair<const char *, const char *> rfc[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                        {"foobar", "Zm9vYmFy"}};
    for (const auto &[plain, encoded] : rfc) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64Encode(QByteArrayView(plain)), QString::fromLatin1(encoded));
        EXPECT_EQ(base64Decode(QString::fromLatin1(encoded)), QByteArray(plain));
    }
    const QByteArray binary("\xfb\xff\xfe", 3);
    EXPECT_EQ(base64Encode(binary), QStringLiteral("+//+"));
    EXPECT_EQ(base64UrlEncode(binary), QStringLiteral("-__-"));
    EXPECT_EQ(base64UrlEncode(QByteArrayView("f"), true), QStringLiteral("Zg"));
    EXPECT_EQ(base64UrlDecode(QStringLiteral("Zg")), QByteArray("f"));
    EXPECT_EQ(base64UrlDecode(QStringLiteral("-__-")), binary);
}

TEST(Base64, StrictDecodingRefusesForeignCharactersAndBadPadding)
{
    for (const char *bad : {"Zg=", "Z===", "Zm9v!", "Zm 9v", "-__-", "Zg==Zg=="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64Decode(QString::fromLatin1(bad)).has_value());
    }
    EXPECT_FALSE(base64UrlDecode(QStringLiteral("+//+")).has_value());
    EXPECT_FALSE(base64UrlDecode(QStringLiteral("Z")).has_value());
    EXPECT_FALSE(base64Decode(QStringLiteral("Zm9\u00e9")).has_value());
}

TEST(Hex, LowercaseOutAndStrictIn)
{
    EXPECT_EQ(hexEncode(QByteArray("\x00\xab\xff", 3)), QStringLiteral("00abff"));
    EXPECT_EQ(hexDecode(QStringLiteral("00ABff")), QByteArray("\x00\xab\xff", 3));
    for (const char *bad : {"0", "0g", "0x00", " 00"}) {
        EXPECT_FALSE(hexDecode(QString::fromLatin1(bad)).has_value()) << bad;
    }
    EXPECT_TRUE(isLowerHex(QString(64, QLatin1Char('a')), 64));
    EXPECT_FALSE(isLowerHex(QString(64, QLatin1Char('A')), 64));
    EXPECT_FALSE(isLowerHex(QString(63, QLatin1Char('a')), 64));
}

TEST(TextLength, Utf16UnitsAndUtf8Bytes)
{
    const QString text = QStringLiteral("a\u00e9\U0001F600");
    EXPECT_EQ(utf16Length(text), 4);
    EXPECT_EQ(utf8Length(text), 1 + 2 + 4);
}

TEST(Token, OnlyTwentyFourUrlSafeCharactersAreATokenText)
{
    EXPECT_TRUE(isToken(QStringLiteral("AZaz09-_AZaz09-_AZaz09-_")));
    for (const char *bad : {"", "AAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA=",
                            "AAAAAAAAAAAAAAAAAAAAAAA+"}) {
        EXPECT_FALSE(isToken(QString::fromLatin1(bad))) << bad;
    }
}

TEST(BoundedTable, KeepsInsertionOrderAndRefusesANewKeyWhenFull)
{
    BoundedTable<QString, int> table(3, QStringLiteral("Peer table full"));
    table.insertOrAssign(QStringLiteral("c"), 1);
    table.insertOrAssign(QStringLiteral("a"), 2);
    table.insertOrAssign(QStringLiteral("b"), 3);
    table.insertOrAssign(QStringLiteral("a"), 20);
    try {
        table.insertOrAssign(QStringLiteral("d"), 4);
        FAIL() << "accepted past capacity";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Peer table full"));
    }
    QStringList keys;
    for (const auto &[key, value] : table) {
        keys << key;
    }
    EXPECT_EQ(keys, (QStringList{QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(*table.find(QStringLiteral("a")), 20);
    EXPECT_TRUE(table.remove(QStringLiteral("c")));
    table.insertOrAssign(QStringLiteral("d"), 4);
    EXPECT_EQ(table.size(), 3u);
}
