/*
 * Supplies the channel, names and path form for the preview player, and decides whether a path may
 * be handed to it. Acceptance rests on the text of the path alone; the file system is not
 * consulted.
 */
#include "service/monitor/recording_preview_methods.h"

#include "platform/media/media_plugin_channel.h"

#include "core/errors.h"

#include <QStringList>

namespace wendloper {

using platform::MediaPluginChannel;

SelectedRecordingPreviewMethods SelectedRecordingPreviewMethods::windows()
{
    SelectedRecordingPreviewMethods methods;
    methods.channel = QString::fromLatin1(MediaPluginChannel::kChannel);
    methods.prefix = QString::fromLatin1(MediaPluginChannel::kMethodPrefix);
    methods.videoFile = QStringLiteral("video.mp4");
    methods.drivePaths = true;
    return methods;
}

SelectedRecordingPreviewMethods SelectedRecordingPreviewMethods::posix()
{
    // Starts from the Windows table, so a field set there applies here too unless it is
    // overridden.
    SelectedRecordingPreviewMethods methods = windows();
    methods.drivePaths = false;
    return methods;
}

QString recordingPreviewFileName(const SelectedRecordingPreviewMethods &methods, MonitorRecordingKind kind)
{
    return kind == MonitorRecordingKind::audioVideo ? methods.videoFile : QStringLiteral("audio.m4a");
}

bool recordingPreviewPathAccepted(const SelectedRecordingPreviewMethods &methods, const MonitorRecording &recording,
                                  const QString &path)
{
    // An empty id would reduce the required ending to "//" plus the file name and so drop the tie
    // to the recording.
    if (path.contains(QChar(u'\0')) || recording.id().isEmpty())
        return false;
    QString read = path;
    if (methods.drivePaths) {
        // Needs an ASCII letter, a colon and a separator, so "C:audio.m4a", relative to the
        // drive's current directory, fails.
        const bool drive = path.size() >= 3 && path.at(0).isLetter() && path.at(0).unicode() < 0x80
                           && path.at(1) == u':' && (path.at(2) == u'/' || path.at(2) == u'\\');
        if (!drive)
            return false;
        read.replace(u'\\', u'/');
    } else if (!path.startsWith(u'/')) {
        return false;
    }
    const QStringList segments = read.split(u'/');
    for (const QString &segment : segments) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    // For an audio recording with id "r1", "C:\data\r1\audio.m4a" is read as
    // "C:/data/r1/audio.m4a" and ends in "/r1/audio.m4a", so it passes.
    return read.endsWith(u'/' + recording.id() + u'/' + recordingPreviewFileName(methods, recording.kind()));
}

void checkRecordingPreviewPath(const SelectedRecordingPreviewMethods &methods, const MonitorRecording &recording,
                               const QString &path)
{
    if (!recordingPreviewPathAccepted(methods, recording, path))
        wendl::raise<wendl::FormatError>("Local recording path unavailable");
}

} // namespace wendloper
