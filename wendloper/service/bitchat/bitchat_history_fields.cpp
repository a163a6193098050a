/*
 * Walks a value unit by unit and reports a violation by exception, so that a history operation
 * stops before it stores a bad value. Text is measured in UTF-8 bytes without being converted.
 */
#include "service/bitchat/bitchat_history_fields.h"

#include "core/errors.h"

namespace wendloper {

void requireBitchatHex(const QString &value, int digits)
{
    bool canonical = value.size() == digits;
    for (qsizetype i = 0; canonical && i < value.size(); ++i) {
        const char16_t c = value.at(i).unicode();
        canonical = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    }
    if (!canonical) {
        throw wendl::ArgumentError(QStringLiteral("Expected a canonical foreign hexadecimal value"));
    }
}

qsizetype requireBitchatText(const QString &value, qsizetype bound, bool mayBeEmpty)
{
    const auto tooLong = [] { return wendl::ArgumentError(QStringLiteral("Foreign text exceeds its field bound")); };
    // More UTF-16 units than the bound means more UTF-8 bytes too: refused without a scan.
    if (value.size() > bound) {
        throw tooLong();
    }
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= value.size() || !value.at(i + 1).isLowSurrogate()) {
                throw wendl::FormatError(QStringLiteral("Malformed UTF16"));
            }
            // A surrogate pair is two UTF-16 units but one character of four UTF-8 bytes, so its
            // second unit is skipped.
            ++i;
            bytes += 4;
        } else if (c.isLowSurrogate()) {
            throw wendl::FormatError(QStringLiteral("Malformed UTF16"));
        } else {
            const char16_t unit = c.unicode();
            // "aé€" counts 1 + 2 + 3 = 6 bytes.
            bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        }
    }
    // Empty text gets the same error as text over the bound.
    if (bytes == 0 && !mayBeEmpty) {
        throw tooLong();
    }
    if (bytes > bound) {
        throw tooLong();
    }
    return bytes;
}

} // namespace wendloper
