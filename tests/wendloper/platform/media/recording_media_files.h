#pragma once

// Closed recordings made by two writers: GStreamer (voaacenc, openh264enc into mp4mux, as the
// recorder writes them) and ffmpeg (its aac and libx264 encoders), and ffprobe's view of them.

#include <QJsonObject>
#include <QString>

#include <chrono>

namespace wendloper::test {

enum class MediaWriter { gstreamer, ffmpeg };

// Writes about one second of 44.1 kHz mono AAC, with 640x480 AVC at 30 frames a second when
// `video`, to `path`; false (with the reason added as a test failure) when the writer fails.
bool writeRecording(MediaWriter writer, bool video, const QString &path);

// Records a live 440 Hz tone, with 640x480 test pictures when `video`, through this platform's
// recorder into `path` as it records a received track, until the recorder ends the file at
// `length`; false (with the reason added as a test failure) when the file is not finalized.
bool recordLive(bool video, const QString &path, std::chrono::milliseconds length);

// ffprobe -show_streams -show_format of `path` as JSON; empty when ffprobe fails.
QJsonObject probeRecording(const QString &path);

} // namespace wendloper::test
