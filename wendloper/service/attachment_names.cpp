/*
 * Builds stored attachment names and the size texts shown for them. A name is the hash of the id
 * followed by a cleaned, shortened copy of the given file name, so the id keeps names apart while
 * the tail stays readable. The fast link label formats both of its numbers with the size label.
 */
#include "service/attachment_names.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_format.h"

namespace wendloper {
namespace {

constexpr qsizetype kMaxShownCodePoints = 100;

bool forbidden(char32_t c)
{
    return c < 0x20 || c == U'<' || c == U'>' || c == U':' || c == U'|' || c == U'?' || c == U'*' || c == U'"';
}

} // namespace

QString attachmentFileName(const QString &id, const QString &fileName, AttachmentStorageDomain domain)
{
    QString last = fileName;
    // Both separators count, so a\b/c.txt gives c.txt. Without one, lastIndexOf returns -1 and the
    // whole text is kept.
    last.replace(QLatin1Char('\\'), QLatin1Char('/'));
    last = last.mid(last.lastIndexOf(QLatin1Char('/')) + 1);

    QString shown;
    qsizetype kept = 0;
    for (const char32_t c : last.toUcs4()) {
        // Counts code points rather than UTF-16 units, so the cut never splits a surrogate pair.
        if (kept++ == kMaxShownCodePoints) {
            break;
        }
        if (forbidden(c)) {
            shown.append(QLatin1Char('_'));
        } else {
            shown.append(QString::fromUcs4(&c, 1));
        }
    }
    if (shown.isEmpty()) {
        shown = QStringLiteral("file");
    }
    const QString prefix = domain == AttachmentStorageDomain::group ? QStringLiteral("g_") : QString();
    const QString key = wendl::hexEncode(wendl::crypto::sha256(id.toUtf8()));
    return prefix + key + QLatin1Char('_') + shown;
}

QString attachmentSizeLabel(qint64 bytes, const AppLocalizations &texts)
{
    const QString &locale = texts.localeName();
    if (bytes < 1024) {
        return texts.fileSizeBytes(LocaleFormat::formatDecimal(double(std::max<qint64>(bytes, 0)), locale, 0));
    }
    if (bytes < 1024 * 1024) {
        return texts.fileSizeKilobytes(LocaleFormat::formatDecimal(double(bytes) / 1024.0, locale, 1));
    }
    return texts.fileSizeMegabytes(LocaleFormat::formatDecimal(double(bytes) / (1024.0 * 1024.0), locale, 1));
}

QString attachmentFastLinkLabel(qint64 bytes, const AppLocalizations &texts)
{
    QString size = attachmentSizeLabel(bytes, texts);
    const QString limit = attachmentSizeLabel(kFastLinkLimit, texts);
    // 262,145 bytes also rounds to 256.0 KB, the text of the limit itself; exact bytes keep the
    // two numbers apart.
    if (bytes > kFastLinkLimit && size == limit) {
        size = texts.fileSizeBytes(LocaleFormat::formatDecimal(double(bytes), texts.localeName(), 0));
    }
    return texts.fileNeedsFastLink(size, limit);
}

} // namespace wendloper
