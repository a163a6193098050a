#include "features/social/nickname_rules.h"

#include "core/bytes.h"
#include "core/errors.h"

#include <QChar>
#include <QTextBoundaryFinder>

namespace wendl {
namespace {

bool isRemoved(char32_t c)
{
    if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2066 && c <= 0x2069)) {
        return true; // bidirectional controls
    }
    if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF) {
        return true; // zero width
    }
    if (c >= 0xE0000 && c <= 0xE007F) {
        return true; // tags
    }
    return QChar::category(c) == QChar::Other_Control;
}

// Drops the removed characters and lone surrogates and collapses white space runs.
QString clean(QStringView text)
{
    QString out;
    out.reserve(text.size());
    bool pendingSpace = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                c = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
                ++i;
            } else {
                continue;
            }
        } else if (QChar::isLowSurrogate(c)) {
            continue;
        }
        if (QChar::isSpace(c)) {
            pendingSpace = !out.isEmpty();
            continue;
        }
        if (isRemoved(c)) {
            continue;
        }
        if (pendingSpace) {
            out.append(QLatin1Char(' '));
            pendingSpace = false;
        }
        out.append(QChar::fromUcs4(c));
    }
    return out;
}

} // namespace

QString sanitizeNickname(QStringView text, std::optional<qsizetype> maxCodeUnits,
                         std::optional<qsizetype> maxUtf8Bytes)
{
    if ((maxCodeUnits && *maxCodeUnits < 0) || (maxUtf8Bytes && *maxUtf8Bytes < 0)) {
        throw ArgumentError(QStringLiteral("Negative nickname budget"));
    }
    QString cleaned = clean(text).normalized(QString::NormalizationForm_C);
    const bool fitsUnits = !maxCodeUnits || cleaned.size() <= *maxCodeUnits;
    const bool fitsBytes = !maxUtf8Bytes || utf8Length(cleaned) <= *maxUtf8Bytes;
    if (!fitsUnits || !fitsBytes) {
        QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, cleaned);
        qsizetype end = 0;
        qsizetype bytes = 0;
        for (qsizetype next = clusters.toNextBoundary(); next > 0; next = clusters.toNextBoundary()) {
            const qsizetype clusterBytes = utf8Length(QStringView(cleaned).sliced(end, next - end));
            if ((maxCodeUnits && next > *maxCodeUnits)
                || (maxUtf8Bytes && bytes + clusterBytes > *maxUtf8Bytes)) {
                break;
            }
            bytes += clusterBytes;
            end = next;
        }
        cleaned.truncate(end);
    }
    while (cleaned.endsWith(QLatin1Char(' '))) {
        cleaned.chop(1);
    }
    return cleaned;
}

} // namespace wendl
