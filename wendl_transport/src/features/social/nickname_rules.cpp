/*
 * Brings a name into a displayable form in a fixed order: clean() filters characters, normalized()
 * composes them, then the budgets cut whole clusters and trailing whitespace goes. The budgets
 * come after normalization because it can change the length. The later steps rely on clean()
 * having removed unpaired surrogates.
 */
#include "features/social/nickname_rules.h"

#include "core/errors.h"
#include "features/social/grapheme_clusters.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace wendl {
namespace {

bool isWhitespace(char32_t c)
{
    // Tab is not in this set: isDropped() removes it without leaving a space.
    return (c >= 0x000A && c <= 0x000D) || c == 0x0020 || c == 0x0085 || c == 0x00A0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
           || c == 0x205F || c == 0x3000;
}

// Checked after isWhitespace, so U+000A..U+000D and U+0085 never reach it.
bool isDropped(char32_t c)
{
    // Direction controls go, including U+2069, so a name cannot close the isolate that
    // isolatedNickname() puts around it. U+200D stays, since joined emoji need it.
    return c < 0x0020 || (c >= 0x007F && c <= 0x009F) || (c >= 0x202A && c <= 0x202E)
           || (c >= 0x2066 && c <= 0x2069) || c == 0x200B || c == 0x200E || c == 0x200F
           || c == 0x2060 || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
}

// Step one: drops what leaves no trace and collapses whitespace runs into one space between
// written characters.
QString clean(QStringView text)
{
    // The input length is always enough room: a written space stands for at least one whitespace
    // unit already read.
    QString out(text.size(), Qt::Uninitialized);
    char16_t *write = reinterpret_cast<char16_t *>(out.data());
    char16_t *const begin = write;
    bool spaceDue = false;
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    while (p < end) {
        const char16_t high = *p++;
        char16_t low = 0;
        char32_t c = high;
        if (high >= 0xD800 && high <= 0xDBFF) {
            // A high surrogate without its partner is dropped alone; the unit after it is examined
            // in the next round.
            if (p == end || *p < 0xDC00 || *p > 0xDFFF) {
                continue;
            }
            low = *p++;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
        } else if (high >= 0xDC00 && high <= 0xDFFF) {
            continue;
        }
        if (isWhitespace(c)) {
            // The space is only noted here and written before the next kept character, so none
            // appears at either end: "  a \n b " becomes "a b".
            spaceDue = write != begin;
            continue;
        }
        if (isDropped(c)) {
            continue;
        }
        if (spaceDue) {
            *write++ = u' ';
            spaceDue = false;
        }
        *write++ = high;
        // Zero means a single unit; a real low surrogate is at least 0xDC00.
        if (low) {
            *write++ = low;
        }
    }
    out.truncate(write - begin);
    return out;
}

const icu::Normalizer2 &nfc()
{
    // ICU owns this instance, so it must not be deleted.
    static const icu::Normalizer2 *const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2 *made = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status) || !made) {
            raise<StateError>("Unicode normalizer unavailable");
        }
        return made;
    }();
    return *instance;
}

QString normalized(QString text)
{
    UErrorCode status = U_ZERO_ERROR;
    // Read-only alias: no copy unless the text needs changing.
    const icu::UnicodeString source(false, QStringView(text).utf16(), std::int32_t(text.size()));
    const icu::Normalizer2 &form = nfc();
    // Length of the prefix known to be in NFC already. If that is the whole text, it is returned
    // as it is; otherwise only the rest is normalized.
    const std::int32_t settled = form.spanQuickCheckYes(source, status);
    if (U_SUCCESS(status) && settled == source.length()) {
        return text;
    }
    icu::UnicodeString result(source, 0, settled);
    // Appending this way also composes across the seam, where a mark opening the second part may
    // join the last character of the first.
    form.normalizeSecondAndAppend(result, source.tempSubString(settled), status);
    if (U_FAILURE(status)) {
        raise<StateError>("Unicode normalizer unavailable");
    }
    return QString(reinterpret_cast<const QChar *>(result.getBuffer()), result.length());
}

qsizetype utf8Units(char16_t unit)
{
    if (unit < 0x80) {
        return 1;
    }
    if (unit < 0x800) {
        return 2;
    }
    // A surrogate pair is four bytes: two for each half.
    return unit >= 0xD800 && unit <= 0xDFFF ? 2 : 3;
}

// Counts without converting, and is right only for paired surrogates: U+1F600 is two units of 2,
// so 4 bytes.
qsizetype utf8Size(QStringView text)
{
    qsizetype bytes = 0;
    for (const QChar c : text) {
        bytes += utf8Units(c.unicode());
    }
    return bytes;
}

} // namespace

QString sanitizeNickname(QStringView text, std::optional<qsizetype> maxCodeUnits,
                         std::optional<qsizetype> maxUtf8Bytes)
{
    if ((maxCodeUnits && *maxCodeUnits < 0) || (maxUtf8Bytes && *maxUtf8Bytes < 0)) {
        raise<ArgumentError>("Negative nickname budget");
    }
    QString result = normalized(clean(text));
    // A budget that is not set does not limit; text within both budgets skips the cluster walk.
    const bool fits = (!maxCodeUnits || result.size() <= *maxCodeUnits)
                      && (!maxUtf8Bytes || utf8Size(result) <= *maxUtf8Bytes);
    if (!fits) {
        // Whole clusters only: stop before the first one that would pass a budget.
        GraphemeClusters clusters(result);
        qsizetype kept = 0;
        qsizetype bytes = 0;
        for (qsizetype end = clusters.next(); end >= 0; end = clusters.next()) {
            const qsizetype clusterBytes = utf8Size(QStringView(result).sliced(kept, end - kept));
            // The cluster's end offset is already the total in code units, while bytes have to be
            // summed. With 5 bytes allowed, "abé" takes 4 and a following 4-byte emoji would make
            // 8, so "abé" is kept.
            if ((maxCodeUnits && end > *maxCodeUnits)
                || (maxUtf8Bytes && bytes + clusterBytes > *maxUtf8Bytes)) {
                break;
            }
            bytes += clusterBytes;
            kept = end;
        }
        // Cut only once the walk is over, because the iterator reads this string's buffer in
        // place.
        result.truncate(kept);
    }
    qsizetype end = result.size();
    // A cut can expose a space that was inside the text: "ab cd" limited to 3 units leaves "ab ",
    // then "ab".
    while (end > 0 && isWhitespace(result.at(end - 1).unicode())) {
        --end;
    }
    result.truncate(end);
    return result;
}

QString isolatedNickname(QStringView text, std::optional<qsizetype> maxCodeUnits)
{
    // The two isolate marks come on top of the budget, so the result can be two units longer than
    // maxCodeUnits.
    return QChar(0x2068) + sanitizeNickname(text, maxCodeUnits) + QChar(0x2069);
}

} // namespace wendl
