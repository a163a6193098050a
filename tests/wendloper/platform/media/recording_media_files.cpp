#include "recording_media_files.h"

#include <QJsonDocument>
#include <QProcess>

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace wendloper::test {

namespace {

bool runGStreamer(const QString &description)
{
    gst_init(nullptr, nullptr);
    GError *error = nullptr;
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
    GstMessage *message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool finished = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (!finished && message) {
        GError *failure = nullptr;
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
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return finished;
}

bool runProgram(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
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
        const QString audio = QStringLiteral(
            "audiotestsrc num-buffers=43 samplesperbuffer=1024 ! audio/x-raw,format=S16LE,rate=44100,channels=1 "
            "! voaacenc bitrate=96000 ! ");
        if (!video) {
            return runGStreamer(audio + QStringLiteral("mp4mux ! filesink location=\"%1\"").arg(path));
        }
        return runGStreamer(
            QStringLiteral("mp4mux name=mux ! filesink location=\"%1\" "
                           "videotestsrc num-buffers=30 ! video/x-raw,width=640,height=480,framerate=30/1 "
                           "! videoconvert ! openh264enc ! h264parse ! mux. ")
                .arg(path) +
            audio + QStringLiteral("mux."));
    }
    QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                          QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                          QStringLiteral("sine=frequency=440:sample_rate=44100:duration=1")};
    if (video) {
        arguments << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
                  << QStringLiteral("testsrc=size=640x480:rate=30:duration=1") << QStringLiteral("-c:v")
                  << QStringLiteral("libx264") << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p");
    }
    arguments << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-ac") << QStringLiteral("1")
              << path;
    return runProgram(QStringLiteral("ffmpeg"), arguments);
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
    return QJsonDocument::fromJson(output).object();
}

} // namespace wendloper::test
