/*
 * Sorts a message's file by the MIME type its name suggests, then derives an icon name and a
 * preview kind from that type. The result of fileMimeType feeds the other two functions; an empty
 * one stands for an unknown type and gives the plain file icon and no preview. No state is kept
 * and the file's content is not read.
 */
#include "view/pages/chat/file_bubble_decisions.h"

#include <QMimeDatabase>

namespace wendloper {

std::optional<QString> fileMimeType(const std::optional<QString> &fileName, const std::optional<QString> &filePath)
{
    // A file name that is present but empty still wins over the path, so it ends in no type.
    const QString name = fileName ? *fileName : filePath.value_or(QString());
    if (name.isEmpty()) {
        return std::nullopt;
    }
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    // An unmatched extension yields the default type, application/octet-stream, which counts as
    // unknown.
    if (!type.isValid() || type.isDefault()) {
        return std::nullopt;
    }
    return type.name();
}

QString fileIconName(const std::optional<QString> &mime)
{
    if (!mime) {
        return QStringLiteral("file");
    }
    if (mime->startsWith(QLatin1String("image/"))) {
        return QStringLiteral("image");
    }
    if (mime->startsWith(QLatin1String("audio/"))) {
        return QStringLiteral("audio");
    }
    if (mime->startsWith(QLatin1String("video/"))) {
        return QStringLiteral("video");
    }
    if (*mime == QLatin1String("application/pdf")) {
        return QStringLiteral("pdf");
    }
    return QStringLiteral("file");
}

FilePreviewKind decideFilePreview(const std::optional<QString> &mime, bool hasPath, bool nativeMedia,
                                  bool videoFailed)
{
    if (!hasPath || !mime) {
        return FilePreviewKind::None;
    }
    if (mime->startsWith(QLatin1String("image/"))) {
        return FilePreviewKind::Image;
    }
    // Images are answered above, so they keep their preview in builds without native media.
    if (!nativeMedia) {
        return FilePreviewKind::None;
    }
    if (mime->startsWith(QLatin1String("audio/"))) {
        return FilePreviewKind::Audio;
    }
    if (mime->startsWith(QLatin1String("video/"))) {
        return videoFailed ? FilePreviewKind::VideoUnavailable : FilePreviewKind::None;
    }
    if (*mime == QLatin1String("application/pdf")) {
        return FilePreviewKind::Pdf;
    }
    return FilePreviewKind::None;
}

} // namespace wendloper
