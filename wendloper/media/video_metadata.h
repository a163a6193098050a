#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace wendloper {

// Whether a file is a video, by its content (an ISO base media "ftyp" brand) first and then by its
// name and header signature.
bool isVideoAttachment(const QString &name, QByteArrayView header);

enum class MediaBoxMode {
    video,
    audio, // audio brands accepted; padding boxes are zeroed too
};

using MediaRead = std::function<QCoro::Task<QByteArray>(qint64 offset, qint64 count)>;
using MediaWrite = std::function<QCoro::Task<>(qint64 offset, QByteArray bytes)>;

// One walk over an ISO base media file of `length` bytes that renames every metadata box to
// "free" and zeroes its payload, keeping the file's length. False when the file is not an accepted
// ISO base media file; throws VideoPreparationException when it is malformed. Callers that write
// to disk run it once with a writer that does nothing, and again only when that answered true.
QCoro::Task<bool> removeVideoLocation(MediaRead read, qint64 length, MediaWrite write,
                                      MediaBoxMode mode = MediaBoxMode::video);

// The same for bytes in memory; they change only when the whole file checked out.
QCoro::Task<bool> removeVideoLocationFromBytes(QByteArray &bytes);
QCoro::Task<bool> removeAudioMetadataFromBytes(QByteArray &bytes);

} // namespace wendloper
