#pragma once

// What the recording preview's player needs to know of its platform's native side: the media
// plug-in's channel and method prefix, the video file's name, the fixed picture size, and which
// form of path the native player opens.

#include "model/monitor_recording.h"

#include <QString>

namespace wendloper {

struct SelectedRecordingPreviewMethods {
    QString channel;
    QString prefix;
    QString videoFile;
    // Pictures arrive at exactly this size.
    int pictureWidth = 640;
    int pictureHeight = 480;
    // Paths are Windows drive paths ("C:\..." or "C:/..."); otherwise absolute POSIX paths.
    bool drivePaths = false;

    // The media plug-in's "wendlWindows" methods over drive paths.
    static SelectedRecordingPreviewMethods windows();
    // The same methods over absolute POSIX paths.
    static SelectedRecordingPreviewMethods posix();
};

// The media file's name of a recording of `kind`: the table's video file or "audio.m4a".
QString recordingPreviewFileName(const SelectedRecordingPreviewMethods &methods, MonitorRecordingKind kind);
// Whether the native player may be given `path` for `recording`: a path of this platform's form,
// without NUL, with no "." or ".." segment, ending in "/" + the recording's id + "/" + its media
// file's name (a drive path read with its backslashes as slashes).
bool recordingPreviewPathAccepted(const SelectedRecordingPreviewMethods &methods, const MonitorRecording &recording,
                                  const QString &path);
// FormatError "Local recording path unavailable" unless the path is accepted.
void checkRecordingPreviewPath(const SelectedRecordingPreviewMethods &methods, const MonitorRecording &recording,
                               const QString &path);

} // namespace wendloper
