/*
 * Checks the guards for values that come from a foreign peer: one accepts exactly the asked number
 * of lowercase hex digits, the other returns a text's UTF-8 size. Both refuse by throwing, with
 * ArgumentError for shape or size and FormatError for an unpaired surrogate, and each bad case
 * pins the message too.
 */
#include "service/bitchat/bitchat_history_fields.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::expectError;

TEST(BitchatHistoryFields, HexMustBeExactlyTheDigitsInLowercase)
{
    requireBitchatHex(QStringLiteral("0123456789abcdef"), 16);
    for (const QString &bad : {QStringLiteral("0123456789ABCDEF"), QStringLiteral("0123456789abcde"),
                               QStringLiteral("0123456789abcdef0"), QStringLiteral("0123456789abcdeg"),
                               QString()}) {
        expectError<wendl::ArgumentError>([&] { requireBitchatHex(bad, 16); },
                                          "Expected a canonical foreign hexadecimal value");
    }
}

TEST(BitchatHistoryFields, TextIsBoundedByItsUtf8SizeAndMustBeWellFormed)
{
    EXPECT_EQ(requireBitchatText(QString(255, QLatin1Char('a')), 255), 255);
    EXPECT_EQ(requireBitchatText(QString(85, QChar(0x20ac)), 255), 255);             // 3 bytes each
    EXPECT_EQ(requireBitchatText(QString::fromUtf8("\xf0\x9f\x98\x80"), 255), 4);     // one surrogate pair
    EXPECT_EQ(requireBitchatText(QString(), 255, true), 0);

    // Each is refused at a bound of 255: 256 bytes, 86 x 3 = 258 bytes, and an empty text, which
    // passes only with the extra true argument used above.
    const QString tooLong[] = {QString(256, QLatin1Char('a')), QString(86, QChar(0x20ac)), QString()};
    for (const QString &text : tooLong) {
        expectError<wendl::ArgumentError>([&] { requireBitchatText(text, 255); },
                                          "Foreign text exceeds its field bound");
    }
    for (const QString &text : {QString(QChar(0xd800)), QStringLiteral("a") + QChar(0xdc00),
                                QString(QChar(0xd800)) + QStringLiteral("b")}) {
        expectError<wendl::FormatError>([&] { requireBitchatText(text, 255); }, QStringLiteral("Malformed UTF16"));
    }
}

} // namespace
} // namespace wendloper
