/*
 * Builds stored attachment names and the size texts shown for them. A name joins an optional group
 * mark, the hash of the id and a cleaned tail of the given file name; the tail is what gives way
 * at the file system's length limit. The storage migration recomputes these names to find its
 * files, so with a changed result it would no longer recognise files already stored.
 */
#include "service/attachments/attachment_names.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "l10n/generated/app_localizations.h"
#include "platform/attachment_name_limit.h"
#include "l10n/locale_format.h"

#include <vector>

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
    last.replace(QLatin1Char('\\'), QLatin1Char('/'));
    last = last.mid(last.lastIndexOf(QLatin1Char('/')) + 1);

    // One entry for each code point, which lets the trimming below drop whole characters.
    std::vector<QString> shown;
    for (const char32_t c : last.toUcs4()) {
        if (qsizetype(shown.size()) == kMaxShownCodePoints) {
            break;
        }
        shown.push_back(forbidden(c) ? QStringLiteral("_") : QString::fromUcs4(&c, 1));
    }
    const QString prefix = (domain == AttachmentStorageDomain::group ? QStringLiteral("g_") : QString()) +
                           wendl::hexEncode(wendl::crypto::sha256(id.toUtf8())) + QLatin1Char('_');

    // The name must fit the file system with the temporary suffix it carries while being
    // written; whole code points are dropped from the end, so no UTF-8 sequence or surrogate
    // pair is ever split.
    const auto units = [](const QString &text) {
        return fileNameLength(std::u16string_view(reinterpret_cast<const char16_t *>(text.utf16()), std::size_t(text.size())));
    };
    // The hash and its underscore take 65 units, the suffix 5 and the group mark 2, so a private
    // name leaves the limit less 70 for its tail.
    std::size_t length = units(prefix) + units(QString::fromLatin1(kPartSuffix));
    qsizetype kept = 0;
    for (const QString &c : shown) {
        const std::size_t next = length + units(c);
        // Stops at the first code point that does not fit, even if a later one is shorter, so the
        // tail stays an unbroken beginning of the name.
        if (next > kMaxFileNameLength) {
            break;
        }
        length = next;
        ++kept;
    }
    QString name;
    for (qsizetype i = 0; i < kept; ++i) {
        name += shown[std::size_t(i)];
    }
    // Reached for an empty name and for one that ends in a separator, such as docs/.
    if (name.isEmpty()) {
        name = QStringLiteral("file");
    }
    return prefix + name;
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
    // 262,145 bytes divided by 1024 is 256.001, which prints as 256.0 like the limit; the size is
    // then given in bytes instead.
    if (bytes > kFastLinkLimit && size == limit) {
        size = texts.fileSizeBytes(LocaleFormat::formatDecimal(double(bytes), texts.localeName(), 0));
    }
    return texts.fileNeedsFastLink(size, limit);
}

} // namespace wendloper
