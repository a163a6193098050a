// This platform's native recorder on a live test pipeline: the tray mark checked before anything
// is written, the file ended by the duration cap or a stop, and what ffprobe reads in it.

#include <gst/gst.h>

#include "platform/local_recording_indication.h"
#include "platform/media/gst_monitor_recorder.h"
#include "platform/media/media_plugin_channel.h"
#include "platform/media/media_plugin_native.h"
#include "platform/recording_permission_lookup.h"

#include "recording_media_files.h"

#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::platform;
using wendl::test::run;
using wendloper::test::probeRecording;

namespace {

QVariantMap binding(const QString &kind)
{
    return {{"version", 5},
            {"recorderId", qint64(7)},
            {"wendlToken", QStringLiteral("recordertoken")},
            {"fileId", QStringLiteral("recordingid")},
            {"recordingKind", kind},
            {"localMediaToken", QStringLiteral("mediatoken")},
            {"localMediaAccount", QStringLiteral("me")},
            {"localRecordingToken", QStringLiteral("marktoken")}};
}

class GstMonitorRecorderTest : public ::testing::Test {
protected:
    wendl::test::TempDir dir;
    bool markShown = true;
    std::vector<MonitorRecordingKind> asked;
    InProcessPlatformChannels channels;
    std::unique_ptr<LinuxMediaPluginNative> native;
    GstElement *pipeline = nullptr;
    // What feeds the sound's tee, before it.
    const char *soundSource = "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2";
    std::chrono::milliseconds finishDeadline{20'000};

    void SetUp() override { start(); }
    void start()
    {
        gst_init(nullptr, nullptr);
        auto lookup = std::make_shared<RecordingPermissionLookup>(
            [this](const LocalRecordingIndication &indication, MonitorRecordingKind kind) {
                asked.push_back(kind);
                return markShown && indication.localRecordingToken() == QLatin1String("marktoken");
            });
        native = std::make_unique<LinuxMediaPluginNative>(
            channels, std::make_shared<GstMonitorRecorder>(GstMonitorRecorderOptions{
                          .permission = lookup,
                          .durationCap = std::chrono::seconds(2),
                          .finishDeadline = finishDeadline}));
        GError *error = nullptr;
        pipeline = gst_parse_launch(
            (QByteArray(soundSource) + " ! tee name=at allow-not-linked=true ! queue ! fakesink sync=false "
             "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1 ! "
             "tee name=vt allow-not-linked=true ! queue ! fakesink sync=false")
                .constData(),
            &error);
        g_clear_error(&error);
        ASSERT_TRUE(pipeline);
        GstElement *audioTee = gst_bin_get_by_name(GST_BIN(pipeline), "at");
        GstElement *videoTee = gst_bin_get_by_name(GST_BIN(pipeline), "vt");
        registerGstRecordingTap(QStringLiteral("pc"), QStringLiteral("rxa"), QStringLiteral("ta"), audioTee, pipeline);
        registerGstRecordingTap(QStringLiteral("pc"), QStringLiteral("rxv"), QStringLiteral("tv"), videoTee, pipeline);
        gst_object_unref(audioTee);
        gst_object_unref(videoTee);
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    }
    void TearDown() override { stop(); }
    void stop()
    {
        forgetGstRecordingTaps(QStringLiteral("pc"));
        native.reset();
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            pipeline = nullptr;
        }
    }
    // Starts again with `source` before the sound's tee.
    void restartWith(const char *source, std::chrono::milliseconds deadline = std::chrono::milliseconds(20'000))
    {
        stop();
        soundSource = source;
        finishDeadline = deadline;
        ASSERT_NO_FATAL_FAILURE(start());
    }
    // An element of the recording's bin, found by name through the pipeline.
    GstElement *recordingElement(const char *name) const { return gst_bin_get_by_name(GST_BIN(pipeline), name); }
    static QJsonObject stream(const QJsonObject &probe, const char *codec)
    {
        for (const QJsonValue &value : probe.value("streams").toArray()) {
            if (value.toObject().value("codec_name") == QLatin1String(codec)) {
                return value.toObject();
            }
        }
        return {};
    }

    QVariant call(const char *suffix, QVariantMap arguments)
    {
        return run(channels.invokeMethod(QStringLiteral("wendloper_native/media"),
                                         MediaPluginChannel::method(QString::fromLatin1(suffix)), arguments));
    }
    QVariantMap startArguments(const QString &kind, const QString &path)
    {
        QVariantMap arguments = binding(kind);
        arguments.insert({{"fileBudget", qint64(50'000'000)},
                          {"path", path},
                          {"peerConnectionId", QStringLiteral("pc")},
                          {"receiverId", QStringLiteral("rxa")},
                          {"trackId", QStringLiteral("ta")}});
        if (kind == QLatin1String("audioVideo")) {
            arguments.insert({{"videoReceiverId", QStringLiteral("rxv")}, {"videoTrackId", QStringLiteral("tv")}});
        }
        return arguments;
    }
    // Lets the pipeline run until the state answer says the file is closed.
    QVariantMap untilFinalized(const QString &kind)
    {
        QVariantMap state;
        for (int round = 0; round < 3000; ++round) {
            state = call("RecordingState", binding(kind)).toMap();
            if (state.value("finalized").toBool() || state.value("failed").toBool()) {
                break;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(10);
        }
        return state;
    }
    // Records `kind` (sound and pictures unless told) until the duration cap ends the file; the
    // file's probe.
    QJsonObject recordUntilTheCap(const QString &kind = QStringLiteral("audioVideo"),
                                  const QString &name = QStringLiteral("video.mp4"))
    {
        const QString path = dir.file(name);
        call("RecordingStart", startArguments(kind, path));
        const QVariantMap state = untilFinalized(kind);
        EXPECT_EQ(state.value("finalized"), QVariant(true));
        EXPECT_EQ(state.value("completion").toString(), QStringLiteral("durationLimit"));
        call("RecordingStop", binding(kind));
        return probeRecording(path);
    }
    // Records until the cap, and checks that both tracks cover the same two seconds.
    void expectBothTracksForTheCap()
    {
        const QJsonObject probe = recordUntilTheCap();
        const QJsonObject sound = stream(probe, "aac");
        const QJsonObject pictures = stream(probe, "h264");
        EXPECT_NEAR(sound.value("duration").toString().toDouble(), 2.0, 0.3);
        EXPECT_NEAR(pictures.value("duration").toString().toDouble(), 2.0, 0.3);
        EXPECT_NEAR(pictures.value("start_time").toString().toDouble(),
                    sound.value("start_time").toString().toDouble(), 0.2);
    }
    static QStringList codecs(const QJsonObject &probe)
    {
        QStringList found;
        for (const QJsonValue &stream : probe.value("streams").toArray()) {
            found << stream.toObject().value("codec_name").toString();
        }
        return found;
    }
};

TEST_F(GstMonitorRecorderTest, WithoutTheTrayMarkNothingIsWritten)
{
    markShown = false;
    const QString path = dir.file(QStringLiteral("audio.m4a"));
    try {
        call("RecordingStart", startArguments(QStringLiteral("audio"), path));
        ADD_FAILURE() << "the start went through";
    } catch (const PlatformChannelError &error) {
        EXPECT_TRUE(MediaPluginChannel::provesRelease(error, binding(QStringLiteral("audio"))));
    }
    EXPECT_EQ(asked, (std::vector{MonitorRecordingKind::audio}));
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(GstMonitorRecorderTest, TheDurationCapEndsAVideoRecordingThatTheStopThenReleases)
{
    const QString kind = QStringLiteral("audioVideo");
    const QString path = dir.file(QStringLiteral("video.mp4"));
    const QVariantMap started = call("RecordingStart", startArguments(kind, path)).toMap();
    EXPECT_TRUE(MediaPluginChannel::matchesBinding(started, binding(kind)));
    EXPECT_EQ(started.value("started"), QVariant(true));
    const QVariantMap state = untilFinalized(kind);
    EXPECT_EQ(state.value("active"), QVariant(false));
    EXPECT_EQ(state.value("finalized"), QVariant(true));
    EXPECT_EQ(state.value("completion"), QVariant(QStringLiteral("durationLimit")));
    const QVariantMap stopped = call("RecordingStop", binding(kind)).toMap();
    EXPECT_TRUE(MediaPluginChannel::provesRelease(stopped, binding(kind)));
    EXPECT_EQ(stopped.value("finalized"), QVariant(true));

    const QJsonObject probe = probeRecording(path);
    EXPECT_EQ(codecs(probe), (QStringList{"aac", "h264"}));
    for (const QJsonValue &value : probe.value("streams").toArray()) {
        const QJsonObject stream = value.toObject();
        if (stream.value("codec_name") == QLatin1String("aac")) {
            EXPECT_EQ(stream.value("sample_rate").toString(), QStringLiteral("44100"));
            EXPECT_EQ(stream.value("channels").toInt(), 1);
        } else {
            EXPECT_EQ(stream.value("width").toInt(), 640);
            EXPECT_EQ(stream.value("height").toInt(), 480);
        }
    }
    EXPECT_NEAR(probe.value("format").toObject().value("duration").toString().toDouble(), 2.0, 0.5);
}

// The cap holds while the Qt thread, which ends the file, is busy well past it.
TEST_F(GstMonitorRecorderTest, TheCapHoldsWhileTheEventLoopIsBusyPastIt)
{
    const QString kind = QStringLiteral("audioVideo");
    const QString path = dir.file(QStringLiteral("video.mp4"));
    call("RecordingStart", startArguments(kind, path));
    QThread::msleep(4000);
    const QVariantMap state = untilFinalized(kind);
    EXPECT_EQ(state.value("completion").toString(), QStringLiteral("durationLimit"));
    call("RecordingStop", binding(kind));
    const QJsonObject probe = probeRecording(path);
    for (const char *codec : {"aac", "h264"}) {
        const double seconds = stream(probe, codec).value("duration").toString().toDouble();
        EXPECT_GE(seconds, 1.7) << codec;
        EXPECT_LE(seconds, 2.1) << codec;
    }
}

// Moves the timestamps of what enters `tee` by `shift` from `from` on.
void shiftTimestamps(GstElement *pipeline, const char *tee, GstClockTime from, GstClockTimeDiff shift)
{
    struct Shift {
        GstClockTime from;
        GstClockTimeDiff by;
    };
    GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), tee);
    GstPad *into = gst_element_get_static_pad(element, "sink");
    gst_pad_add_probe(
        into, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) {
            const Shift &shift = *static_cast<Shift *>(data);
            GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_PTS(buffer) >= shift.from) {
                buffer = gst_buffer_make_writable(buffer);
                GST_BUFFER_PTS(buffer) += shift.by;
                GST_PAD_PROBE_INFO_DATA(info) = buffer;
            }
            return GST_PAD_PROBE_OK;
        },
        new Shift{from, shift}, [](gpointer data) { delete static_cast<Shift *>(data); });
    gst_object_unref(into);
    gst_object_unref(element);
}

// Received timestamps jump as they do when the jitter buffer resets its skew: pictures back, sound
// forward by more than the queue holds. The file still gets its index, both streams and its cap.
TEST_F(GstMonitorRecorderTest, TimestampsThatJumpStillMakeAWholeFile)
{
    // The jumps come after the recording starts, however long the set-up took on a loaded machine.
    GstClock *clock = gst_element_get_clock(pipeline);
    ASSERT_TRUE(clock);
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline);
    gst_object_unref(clock);
    shiftTimestamps(pipeline, "vt", now + 1200 * GST_MSECOND, -800 * GST_MSECOND);
    shiftTimestamps(pipeline, "at", now + 1000 * GST_MSECOND, 4 * GST_SECOND);

    const QJsonObject probe = recordUntilTheCap();
    EXPECT_EQ(codecs(probe), (QStringList{"aac", "h264"}));
    EXPECT_NEAR(probe.value("format").toObject().value("duration").toString().toDouble(), 2.0, 0.5);
}

// On a loaded device the decoded sound reaches its tee a second or more after the pictures of the
// same moment. The file starts with the first of the two, so the pictures cover it as the sound does.
TEST_F(GstMonitorRecorderTest, SoundThatLagsThePicturesStillGetsPicturesForTheWholeFile)
{
    ASSERT_NO_FATAL_FAILURE(restartWith("audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! "
                                        "queue max-size-time=0 max-size-buffers=0 max-size-bytes=0 "
                                        "min-threshold-time=1200000000"));
    expectBothTracksForTheCap();
}

// What enters `tee` once a recording's branch is on it (a second pad): `hold` keeps its thread
// waiting that long once, as a sound output slow to take its first buffers holds the decoder's
// thread through the tee when the recording attaches, so that what was held back then comes at
// once; `dropAfter` then drops all of it, as pictures stop when the monitor stops sending them.
// Both count on the pipeline's clock, not on how fast a loaded machine runs the test.
void onceRecorded(GstElement *pipeline, const char *tee, std::optional<GstClockTimeDiff> hold,
                  std::optional<GstClockTimeDiff> dropAfter)
{
    struct Step {
        GstElement *tee;
        std::optional<GstClockTimeDiff> hold;
        std::optional<GstClockTimeDiff> dropAfter;
        GstClockTime attached = GST_CLOCK_TIME_NONE;
    };
    GstElement *element = gst_bin_get_by_name(GST_BIN(pipeline), tee);
    GstPad *into = gst_element_get_static_pad(element, "sink");
    gst_pad_add_probe(
        into, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *, gpointer data) {
            Step &step = *static_cast<Step *>(data);
            GstClock *clock = gst_element_get_clock(step.tee);
            if (!clock) {
                return GST_PAD_PROBE_OK;
            }
            GST_OBJECT_LOCK(step.tee);
            const bool recorded = step.tee->numsrcpads > 1;
            GST_OBJECT_UNLOCK(step.tee);
            const GstClockTime now = gst_clock_get_time(clock);
            if (recorded && !GST_CLOCK_TIME_IS_VALID(step.attached)) {
                step.attached = now;
                if (step.hold) {
                    GstClockID until = gst_clock_new_single_shot_id(clock, now + *step.hold);
                    gst_clock_id_wait(until, nullptr);
                    gst_clock_id_unref(until);
                }
            }
            gst_object_unref(clock);
            return GST_CLOCK_TIME_IS_VALID(step.attached) && step.dropAfter &&
                           GstClockTimeDiff(now - step.attached) >= *step.dropAfter
                       ? GST_PAD_PROBE_DROP
                       : GST_PAD_PROBE_OK;
        },
        new Step{element, hold, dropAfter}, [](gpointer data) { delete static_cast<Step *>(data); });
    gst_object_unref(into);
    gst_object_unref(element);
}

// The sound is held at its tee as the recording attaches while the pictures come, then arrives
// seconds old at once. Pictures dropped while the file's start was unknown must not lie inside
// the file: the file starts where both tracks are kept, and the pictures cover it as the sound does.
TEST_F(GstMonitorRecorderTest, SoundHeldAtItsTeeAsTheRecordingStartsStillGetsPicturesForTheWholeFile)
{
    onceRecorded(pipeline, "at", 1500 * GST_MSECOND, std::nullopt);
    expectBothTracksForTheCap();
}

// Pictures that stop before the held sound arrives leave none in the file: the recording reports
// that it failed, not a finished file of sound alone.
TEST_F(GstMonitorRecorderTest, AVideoRecordingThatGetsNoPictureIsReportedFailed)
{
    onceRecorded(pipeline, "at", 1500 * GST_MSECOND, std::nullopt);
    onceRecorded(pipeline, "vt", std::nullopt, 500 * GST_MSECOND);
    const QString kind = QStringLiteral("audioVideo");
    call("RecordingStart", startArguments(kind, dir.file(QStringLiteral("video.mp4"))));
    const QVariantMap state = untilFinalized(kind);
    EXPECT_EQ(state.value("failed"), QVariant(true));
    EXPECT_EQ(state.value("finalized"), QVariant(false));
    const QVariantMap stopped = call("RecordingStop", binding(kind)).toMap();
    EXPECT_TRUE(MediaPluginChannel::provesRelease(stopped, binding(kind)));
    EXPECT_EQ(stopped.value("finalized"), QVariant(false));
}

// A recording begun well into the connection, whose sound reaches the queue faster than the queue
// passes it on: a queue bounded in time would read the whole connection's length as held once a
// second buffer came before the first left, and end the file at once at a false queue limit.
TEST_F(GstMonitorRecorderTest, SoundLateInTheConnectionIsNotAFullQueue)
{
    ASSERT_NO_FATAL_FAILURE(restartWith("audiotestsrc timestamp-offset=20000000000 ! "
                                        "audio/x-raw,rate=48000,channels=2"));
    const QJsonObject probe = recordUntilTheCap(QStringLiteral("audio"), QStringLiteral("audio.m4a"));
    EXPECT_NEAR(probe.value("format").toObject().value("duration").toString().toDouble(), 2.0, 0.3);
}

// An element of the recording that fails ends the recording as failed; the pipeline it taps goes on.
TEST_F(GstMonitorRecorderTest, AFailingElementOfTheRecordingFailsTheRecordingAlone)
{
    const QString kind = QStringLiteral("audioVideo");
    call("RecordingStart", startArguments(kind, dir.file(QStringLiteral("video.mp4"))));
    GstElement *mux = recordingElement("mux");
    ASSERT_TRUE(mux);
    GstElement *source = recordingElement("at");
    EXPECT_FALSE(claimGstRecordingError(source)) << "an element outside a recording";
    EXPECT_TRUE(claimGstRecordingError(mux));
    gst_object_unref(source);
    gst_object_unref(mux);
    const QVariantMap state = untilFinalized(kind);
    EXPECT_EQ(state.value("failed"), QVariant(true));
    EXPECT_EQ(state.value("released"), QVariant(true));
    EXPECT_FALSE(recordingElement("mux")) << "the recording's bin is gone";
    GstState now = GST_STATE_NULL;
    gst_element_get_state(pipeline, &now, nullptr, 0);
    EXPECT_EQ(now, GST_STATE_PLAYING);
    EXPECT_TRUE(MediaPluginChannel::provesRelease(call("RecordingStop", binding(kind)).toMap(), binding(kind)));
}

// A muxer whose index never reaches the file still lets the stop answer, as not finalized.
TEST_F(GstMonitorRecorderTest, AnIndexThatNeverArrivesStillEndsTheStopAtTheDeadline)
{
    ASSERT_NO_FATAL_FAILURE(
        restartWith("audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2", std::chrono::milliseconds(500)));
    const QString kind = QStringLiteral("audio");
    call("RecordingStart", startArguments(kind, dir.file(QStringLiteral("audio.m4a"))));
    GstElement *mux = recordingElement("mux");
    ASSERT_TRUE(mux);
    GstPad *written = gst_element_get_static_pad(mux, "src");
    gst_pad_add_probe(
        written, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad *, GstPadProbeInfo *info, gpointer) {
            return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP
                                                                                 : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(written);
    gst_object_unref(mux);
    const QVariantMap stopped = call("RecordingStop", binding(kind)).toMap();
    EXPECT_TRUE(MediaPluginChannel::provesRelease(stopped, binding(kind)));
    EXPECT_EQ(stopped.value("finalized"), QVariant(false));
}

TEST_F(GstMonitorRecorderTest, AStopEndsASoundRecordingWithItsIndex)
{
    const QString kind = QStringLiteral("audio");
    const QString path = dir.file(QStringLiteral("audio.m4a"));
    call("RecordingStart", startArguments(kind, path));
    for (int round = 0; round < 50; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
    EXPECT_EQ(call("RecordingState", binding(kind)).toMap().value("active"), QVariant(true));
    const QVariantMap stopped = call("RecordingStop", binding(kind)).toMap();
    EXPECT_TRUE(MediaPluginChannel::provesRelease(stopped, binding(kind)));
    EXPECT_EQ(stopped.value("finalized"), QVariant(true));
    EXPECT_FALSE(stopped.contains("completion"));
    EXPECT_EQ(codecs(probeRecording(path)), QStringList{"aac"});
}

} // namespace
