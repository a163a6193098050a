#pragma once

// What a file message's bubble shows, free of any screen: the kind of file by the MIME type of
// its name, its icon and which preview goes under the row.

#include "model/message.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace wendloper {

// Only platforms with native media playback preview audio, video and PDF inline; the desktop
// builds have none.
inline constexpr bool kNativeMedia = false;
// Images are never decoded at full size.
inline constexpr int kInlineImageWidth = 800;
inline constexpr int kViewerImageWidth = 2048;

// The previews, as QML names them (FilePreview.Image).
class FilePreview : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("FilePreview only names the previews of a file bubble")

public:
    enum class Kind { None, Image, Audio, VideoUnavailable, Pdf };
    Q_ENUM(Kind)
};

using FilePreviewKind = FilePreview::Kind;

// The MIME type of the name's extension (`fileName`, else `filePath`), or none when unknown.
std::optional<QString> fileMimeType(const std::optional<QString> &fileName, const std::optional<QString> &filePath);
inline std::optional<QString> fileMimeType(const Message &message)
{
    return fileMimeType(message.fileName, message.filePath);
}

// "image", "audio", "video", "pdf" or "file".
QString fileIconName(const std::optional<QString> &mime);

// The preview for a file that is on this device; none while `filePath` is null.
FilePreviewKind decideFilePreview(const std::optional<QString> &mime, bool hasPath, bool nativeMedia,
                                  bool videoFailed);

} // namespace wendloper
