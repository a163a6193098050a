/*
 * Checks the byte and text helpers: base64 in its standard, URL-safe and canonical forms, hex,
 * text lengths, the token form and a table of fixed capacity. Decoders report a refusal as an
 * empty optional, which is distinct from successfully decoding an empty text. The base64 tests run
 * the same inputs through the QString and the UTF-8 functions, which must agree, and take Qt's own
 * codec as the reference for long texts.
 */
#include "core/bytes.h"
#include "core/ordered_map.h"

#include <QStringList>

#include <optional>
#include <tuple>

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
    // The bits of fb ff fe split into 62, 63, 63, 62, the two values whose characters differ
    // between the alphabets. The length is explicit, as in the other binary literals.
    const QByteArray binary("\xfb\xff\xfe", 3);
    EXPECT_EQ(base64Encode(binary), QStringLiteral("+//+"));
    EXPECT_EQ(base64UrlEncode(binary), QStringLiteral("-__-"));
    // With the flag set the padding is left out, giving Zg instead of Zg==; the URL-safe decoder
    // takes the short form.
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
    // One character carries six bits, too few for a byte.
    EXPECT_FALSE(base64UrlDecode(QStringLiteral("Z")).has_value());
    EXPECT_FALSE(base64Decode(QStringLiteral("Zm9\u00e9")).has_value());
    // A foreign character in any whole group, not only the last: one whose low byte is a base64
    // letter (U+0141, U+0241) must not pass as that letter.
    for (const QString &bad : {QStringLiteral("Zm9v!mFyYmF6"), QStringLiteral("Zm9vYmFy\u0141mF6"),
                               QStringLiteral("\u0241m9vYmFyYmF6"), QStringLiteral("Zm9vYmFyYm\u00c16")}) {
        SCOPED_TRACE(bad.toStdString());
        // Each text has twelve UTF-16 units, a valid length, so only the foreign character can
        // cause the refusal here.
        EXPECT_FALSE(base64Decode(bad).has_value());
        EXPECT_FALSE(base64DecodeUtf8(bad.toStdString()).has_value());
    }
    // The same twelve characters without a replacement do decode, which shows that the refusals
    // above come from the altered one.
    EXPECT_EQ(base64Decode(QStringLiteral("Zm9vYmFyYmF6")), QByteArray("foobarbaz"));
}

TEST(Base64, Utf8FormsMatchTheTextFormsAndCanonicalRefusesStrayBits)
{
    const QByteArray binary("\xfb\xff\xfe\x00\x01", 5);
    EXPECT_EQ(base64EncodeUtf8(binary), base64Encode(binary).toStdString());
    EXPECT_EQ(base64EncodeUtf8(QByteArrayView()), std::string());
    // Text, what the lenient and the canonical decoding give (none for a refusal).
    const std::tuple<const char *, std::optional<QByteArray>, std::optional<QByteArray>> cases[] = {
        {"", QByteArray(), QByteArray()},
        {"Zm8=", QByteArray("fo"), QByteArray("fo")},
        {"Zg==", QByteArray("f"), QByteArray("f")},
        {"Zh==", QByteArray("f"), std::nullopt}, // bits no byte fills
        {"Zm9=", QByteArray("fo"), std::nullopt},
        {"+//+", QByteArray("\xfb\xff\xfe"), QByteArray("\xfb\xff\xfe")},
        {"Zg=", std::nullopt, std::nullopt},
        {"Z===", std::nullopt, std::nullopt},
        {"====", std::nullopt, std::nullopt},
        {"Zg=a", std::nullopt, std::nullopt},
        {"Zg==Zg==", std::nullopt, std::nullopt},
        {"-__-", std::nullopt, std::nullopt},
        {"Zm\xc3\xa9", std::nullopt, std::nullopt},
    };
    // In Zh== the h is 33, binary 100001: its top two bits finish the byte and the last four
    // should be zero, as in g, which is 32. The lenient decoders drop such bits, while the
    // canonical one refuses them, so each byte sequence has just one accepted text.
    for (const auto &[text, lenient, canonical] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64DecodeUtf8(text), lenient);
        EXPECT_EQ(base64Decode(QString::fromUtf8(text)), lenient);
        EXPECT_EQ(base64DecodeCanonical(text), canonical);
    }
}

// Texts long enough for the blocks of sixteen characters decoded at once, beside Qt's codec.
TEST(Base64, LongTextsDecodeAsQtDoesAndRefuseAForeignCharacterAnywhere)
{
    QByteArray bytes;
    for (int i = 0; i < 300; ++i) {
        // 167 is odd, so the first 256 steps give every byte value once before the pattern
        // repeats.
        bytes.append(char((i * 167 + 13) & 0xFF));
    }
    // Twelve bytes make sixteen characters. The lengths lie around multiples of that and cover all
    // three endings: 48 bytes need no padding, 47 need one sign and 49 need two.
    for (qsizetype length : {15, 16, 17, 36, 47, 48, 49, 120, 300}) {
        SCOPED_TRACE(length);
        const QByteArray plain = bytes.first(length);
        const QByteArray qt = plain.toBase64();
        EXPECT_EQ(base64EncodeUtf8(plain), qt.toStdString());
        EXPECT_EQ(base64DecodeUtf8(qt.toStdString()), plain);
        EXPECT_EQ(base64Decode(QString::fromLatin1(qt)), plain);
    }
    // Every byte value and some wider code units, at each place of the first two blocks: only the
    // alphabet's 64 characters decode, as Qt's strict decoding says.
    const std::string valid = bytes.first(36).toBase64().toStdString(); // 48 characters
    QList<char16_t> units;
    for (int c = 0; c < 256; ++c) {
        units.append(char16_t(c));
    }
    // The low bytes of the first five are characters of the alphabet: U+0141 cut to eight bits
    // would pass as A, U+012B as +.
    units.append({u'\u0141', u'\u012B', u'\u0F2F', u'\u8041', u'\uFF30', u'\uFFFF'});
    // Places 0 to 31 are the first two blocks of the 48 characters, so whole groups always follow
    // the changed one.
    for (qsizetype place = 0; place < 32; ++place) {
        for (char16_t unit : units) {
            QString text = QString::fromStdString(valid);
            text[place] = QChar(unit);
            // The range test comes first because the cast to char would turn U+0141 into A. The
            // unit is then tried in front of AAA, where it alone decides whether the group
            // decodes.
            const bool alphabet = unit < 128 && QByteArray::fromBase64Encoding(QByteArray(1, char(unit)) + "AAA",
                                                                               QByteArray::AbortOnBase64DecodingErrors)
                                                    .decodingStatus == QByteArray::Base64DecodingStatus::Ok;
            ASSERT_EQ(base64Decode(text).has_value(), alphabet) << place << " " << int(unit);
            // Only a unit that fits one byte can be put into the byte text; from 128 on it is a
            // lone byte there, not an encoded character.
            if (unit < 256) {
                std::string utf8 = valid;
                utf8[std::size_t(place)] = char(unit);
                ASSERT_EQ(base64DecodeUtf8(utf8).has_value(), alphabet) << place << " " << int(unit);
                if (alphabet) {
                    // Another letter of the alphabet changes the decoded bytes, so the expected
                    // value is computed anew.
                    EXPECT_EQ(base64DecodeUtf8(utf8), QByteArray::fromBase64(QByteArray::fromStdString(utf8)));
                }
            }
        }
    }
}

TEST(Hex, LowercaseOutAndStrictIn)
{
    EXPECT_EQ(hexEncode(QByteArray("\x00\xab\xff", 3)), QStringLiteral("00abff"));
    EXPECT_EQ(hexEncode(QByteArray("\x01\x23\x45\x67\x89\xcd\xef\x7f\x80", 9)), QStringLiteral("0123456789cdef7f80"));
    EXPECT_EQ(hexEncode(QByteArray()), QString());
    // Input may mix upper and lower case although output is lowercase; isLowerHex() below is
    // stricter and also demands the exact length.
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
    // One character each of one, two and four UTF-8 bytes. The last lies outside the basic plane
    // and takes two UTF-16 units: 1 + 1 + 2 = 4.
    const QString text = QStringLiteral("a\u00e9\U0001F600");
    EXPECT_EQ(utf16Length(text), 4);
    EXPECT_EQ(utf8Length(text), 1 + 2 + 4);
}

TEST(Token, OnlyTwentyFourUrlSafeCharactersAreATokenForm)
{
    EXPECT_TRUE(isToken(QStringLiteral("AZaz09_-AZaz09_-AZaz09_-")));
    // Besides wrong lengths, padding and the + of the standard alphabet are refused.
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
    // The table is full here, but assigning to an existing key needs no room. It replaces the
    // value and keeps the key's place, so a stays second.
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
    // Also shows that the refused d left nothing behind.
    EXPECT_EQ(keys, (QStringList{QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(*table.find(QStringLiteral("a")), 20);
    EXPECT_TRUE(table.remove(QStringLiteral("c")));
    // Removing c freed one place, so the key refused before is now accepted.
    table.insertOrAssign(QStringLiteral("d"), 4);
    EXPECT_EQ(table.size(), 3u);
}
