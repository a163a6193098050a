/*
 * Produces real MP4 files for the tests and reads them back through ffprobe. writeRecording runs
 * either a GStreamer pipeline inside the process or ffmpeg as a child process, while recordLive
 * taps a live pipeline and drives the recorder through the method channel from start to stop. The
 * functions block until their work has ended, so a caller can open the file straight away. A
 * failure is added to the running test and also returned as false or an empty object.
 */
#include "recording_media_files.h"

#include "platform/local_recording_indication.h"
#include "platform/media/gst_monitor_recorder.h"
#include "platform/media/media_plugin_channel.h"
#include "platform/media/media_plugin_native.h"
#include "platform/recording_permission_lookup.h"

#include "support/async_test_support.h"

#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace wendloper::test {

namespace {

// Plays the described pipeline until it reports end of stream or an error, and returns true only
// for end of stream.
bool runGStreamer(const QString &description)
{
    gst_init(nullptr, nullptr);
    GError *error = nullptr;
    // gst_parse_launch may return a pipeline and set an error as well, so either one counts as
    // failure and each is released on its own.
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (!pipeline || error) {
        ADD_FAILURE() << "GStreamer pipeline: " << (error ? error->message : "none");
        if (error) {
            g_error_free(error);
        }
        if (pipeline) {
            gst_object_unref(pipeline);
        }
        return false;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    // Waits without a time limit. The muxer completes the MP4 only at end of stream, so stopping
    // sooner would leave a file without its index. The cast is needed because combining two enum
    // values with | gives an integer in C++.
    GstMessage *message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool finished = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (!finished && message) {
        GError *failure = nullptr;
        // The parsed error belongs to the caller and is freed below, apart from the message it
        // came from.
        gst_message_parse_error(message, &failure, nullptr);
        ADD_FAILURE() << "GStreamer: " << (failure ? failure->message : "error");
        if (failure) {
            g_error_free(failure);
        }
    }
    if (message) {
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    // An element must be back in the NULL state before its last reference goes. This also makes
    // filesink close the file.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return finished;
}

// Runs a program to its end and accepts only a normal exit with code 0. Standard output is handed
// over when `output` is given, and standard error goes into the test failure.
bool runProgram(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    // With -1 there is no time limit, and false also covers a program that could not be started.
    // The exit code means something only after a normal exit, hence the order of the checks.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << ": " << process.readAllStandardError().toStdString();
        return false;
    }
    if (output) {
        *output = process.readAllStandardOutput();
    }
    return true;
}

} // namespace

bool writeRecording(MediaWriter writer, bool video, const QString &path)
{
    if (writer == MediaWriter::gstreamer) {
        // 43 buffers of 1024 samples are 44032 samples, or 0.998 s at 44100 Hz. The text ends in
        // an open link, so the caller appends the muxer or the name of one.
        const QString audio = QStringLiteral(
            "audiotestsrc num-buffers=43 samplesperbuffer=1024 ! audio/x-raw,format=S16LE,rate=44100,channels=1 "
            "! voaacenc bitrate=96000 ! ");
        if (!video) {
            return runGStreamer(audio + QStringLiteral("mp4mux ! filesink location=\"%1\"").arg(path));
        }
        // The muxer is named so that both branches can end in "mux." and feed the same file. 30
        // pictures at 30 a second last one second, close to the audio's length.
        return runGStreamer(
            QStringLiteral("mp4mux name=mux ! filesink location=\"%1\" "
                           "videotestsrc num-buffers=30 ! video/x-raw,width=640,height=480,framerate=30/1 "
                           "! videoconvert ! openh264enc ! h264parse ! mux. ")
                .arg(path) +
            audio + QStringLiteral("mux."));
    }
    // -y overwrites an existing file instead of asking, and -v error limits standard error to what
    // runProgram should report.
    QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                          QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                          QStringLiteral("sine=frequency=440:sample_rate=44100:duration=1")};
    if (video) {
        // The second input has to precede the output options. testsrc delivers RGB pictures, so
        // the pixel format is set explicitly to get ordinary 4:2:0 video.
        arguments << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
                  << QStringLiteral("testsrc=size=640x480:rate=30:duration=1") << QStringLiteral("-c:v")
                  << QStringLiteral("libx264") << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p");
    }
    arguments << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-ac") << QStringLiteral("1")
              << path;
    return runProgram(QStringLiteral("ffmpeg"), arguments);
}

bool recordLive(bool video, const QString &path, std::chrono::milliseconds length)
{
    using namespace wendloper::platform;
    gst_init(nullptr, nullptr);
    const QString connection = QStringLiteral("recording-fixture");
    const QString kind = video ? QStringLiteral("audioVideo") : QStringLiteral("audio");
    // Start, state and stop all carry this same map; only the start adds the path, the budget and
    // the tracks.
    const QVariantMap binding{{"version", GstMonitorRecorder::kVersion},
                              {"recorderId", qint64(1)},
                              {"wendlToken", QStringLiteral("fixturetoken")},
                              {"fileId", QStringLiteral("fixture")},
                              {"recordingKind", kind},
                              {"localMediaToken", QStringLiteral("mediatoken")},
                              {"localMediaAccount", QStringLiteral("fixture")},
                              {"localRecordingToken", QStringLiteral("marktoken")}};
    InProcessPlatformChannels channels;
    // The permission lookup says yes to every request, and durationCap carries `length` to the
    // recorder.
    LinuxMediaPluginNative native(
        channels, std::make_shared<GstMonitorRecorder>(GstMonitorRecorderOptions{
                      .permission = std::make_shared<RecordingPermissionLookup>(
                          [](const LocalRecordingIndication &, MonitorRecordingKind) { return true; }),
                      .durationCap = length}));
    const auto call = [&](const char *suffix, const QVariantMap &arguments) {
        return wendl::test::run(channels.invokeMethod(QString::fromLatin1(MediaPluginChannel::kChannel),
                                                      MediaPluginChannel::method(QString::fromLatin1(suffix)),
                                                      arguments))
            .toMap();
    };

    // The decoded tracks of a peer connection, each ending in a tee the recorder taps.
    GError *error = nullptr;
    // allow-not-linked keeps a tee from failing when a branch is missing, and the queue with
    // fakesink keeps data flowing whether or not the recorder is attached. Both tees exist even
    // for audio alone.
    GstElement *pipeline = gst_parse_launch(
        "audiotestsrc is-live=true wave=sine freq=440 volume=0.2 ! audio/x-raw,rate=48000,channels=2 ! "
        "tee name=at allow-not-linked=true ! queue ! fakesink sync=false "
        "videotestsrc is-live=true ! video/x-raw,width=640,height=480,framerate=15/1 ! "
        "tee name=vt allow-not-linked=true ! queue ! fakesink sync=false",
        &error);
    if (!pipeline || error) {
        ADD_FAILURE() << "GStreamer pipeline: " << (error ? error->message : "none");
        g_clear_error(&error);
        if (pipeline) {
            gst_object_unref(pipeline);
        }
        return false;
    }
    // The receiver and track names registered here must equal those in the start arguments: rxa
    // with at, rxv with vt. gst_bin_get_by_name returns a new reference, which is dropped after
    // the registration.
    for (const auto &[tee, receiver] : {std::pair{"at", "rxa"}, std::pair{"vt", "rxv"}}) {
        GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), tee);
        registerGstRecordingTap(connection, QString::fromLatin1(receiver), QString::fromLatin1(tee), element, pipeline);
        gst_object_unref(element);
    }
    // Covers every return from here on. The taps are forgotten while their elements still exist,
    // and only then is the pipeline stopped and released. Being declared after native, the guard
    // also runs before the native side is destroyed.
    const auto released = qScopeGuard([&] {
        forgetGstRecordingTaps(connection);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    });
    // Only FAILURE is an error, since a live pipeline may well answer that the change is still
    // under way or has no preroll.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        ADD_FAILURE() << "the test pipeline does not play";
        return false;
    }

    // A copy, because the plain binding is needed again for the state and stop calls.
    QVariantMap arguments = binding;
    arguments.insert({{"fileBudget", qint64(50'000'000)},
                      {"path", path},
                      {"peerConnectionId", connection},
                      {"receiverId", QStringLiteral("rxa")},
                      {"trackId", QStringLiteral("at")}});
    if (video) {
        arguments.insert({{"videoReceiverId", QStringLiteral("rxv")}, {"videoTrackId", QStringLiteral("vt")}});
    }
    try {
        call("RecordingStart", arguments);
        QVariantMap state;
        // The cap ends the file in media time; a loaded machine only takes longer to get there.
        const bool ended = wendl::test::waitInEventLoop(
            [&] {
                // The last state is kept outside the lambda for the failure text. A failed
                // recording ends the wait too, so the two minutes are used up only when neither
                // flag appears.
                state = call("RecordingState", binding);
                return state.value("finalized").toBool() || state.value("failed").toBool();
            },
            120'000);
        // The stop is sent whatever the outcome, before the result is judged, so a recorder that
        // timed out is also told to end.
        call("RecordingStop", binding);
        // `ended` is true for a failed recording as well, so finalized has to be checked
        // separately.
        if (!ended || !state.value("finalized").toBool()) {
            ADD_FAILURE() << "the recorder did not finalize the file: "
                          << QJsonDocument::fromVariant(state).toJson(QJsonDocument::Compact).toStdString();
            return false;
        }
    } catch (const std::exception &failure) {
        ADD_FAILURE() << "the recorder: " << failure.what();
        return false;
    }
    return true;
}

QJsonObject probeRecording(const QString &path)
{
    QByteArray output;
    if (!runProgram(QStringLiteral("ffprobe"),
                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_streams"),
                     QStringLiteral("-show_format"), QStringLiteral("-of"), QStringLiteral("json"), path},
                    &output)) {
        return {};
    }
    // Output that is not a JSON object also ends up as an empty object here.
    return QJsonDocument::fromJson(output).object();
}

} // namespace wendloper::test
