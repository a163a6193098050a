// The media plug-in's inspection methods on this platform: real recordings of two writers against
// ffprobe, the file let go before the reply, and the box reader's refusals.

#include "platform/media/media_plugin_channel.h"
#include "platform/media/media_plugin_native.h"
#include "platform/media/mp4_box_reader.h"

#include "recording_media_files.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace wendloper::platform;
using wendloper::test::MediaWriter;

namespace {

// Builds the four fields that identify one inspection. The tests send this map with a path added
// and later hand the same map, without the path, to provesRelease, which matches a reply or an
// error against it.
QVariantMap binding(const QString &kind, const QString &token = QStringLiteral("request-1"))
{
    return {{QStringLiteral("version"), 3},
            {QStringLiteral("requestToken"), token},
            {QStringLiteral("fileId"), QStringLiteral("recording-1")},
            {QStringLiteral("recordingKind"), kind}};
}

// Takes the map by value, so the caller's binding stays without a path and can still serve as the
// expected side of provesRelease.
QVariantMap withPath(QVariantMap map, const QString &path)
{
    map.insert(QStringLiteral("path"), path);
    return map;
}

// True while this process holds a descriptor of `path`.
bool heldOpen(const QString &path)
{
    // The links under /proc/self/fd name the resolved file, so the path has to be resolved too or
    // a symlinked temporary directory would never match. The file must exist, because
    // canonicalFilePath is empty for a missing one.
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target) {
            return true;
        }
    }
    return false;
}

// ffprobe prints durations as decimal text in seconds, so "0.998458" becomes 998458. Rounding
// instead of truncating keeps a product that lands just below a whole number from losing a
// microsecond. A missing value turns into 0.
std::int64_t micros(const QJsonValue &seconds)
{
    return std::llround(seconds.toString().toDouble() * 1e6);
}

// Returns the first stream of the given codec_type. Without one the object is empty, so later
// lookups give empty text or 0 and the comparisons fail instead of crashing.
QJsonObject stream(const QJsonObject &probe, const QString &type)
{
    for (const QJsonValue &value : probe.value(QStringLiteral("streams")).toArray()) {
        if (value.toObject().value(QStringLiteral("codec_type")).toString() == type) {
            return value.toObject();
        }
    }
    return {};
}

// channels comes first because native and channel are both constructed from it, and members are
// destroyed in reverse order. Each test gets its own set, so no request is left over from another
// test.
struct Inspect : ::testing::Test {
    InProcessPlatformChannels channels;
    LinuxMediaPluginNative native{channels};
    MediaPluginChannel channel{channels};
    wendl::test::TempDir dir;

    // Blocks until the reply is there. A platform error leaves as a C++ exception, which is what
    // failure() catches.
    QVariant call(const QString &suffix, const QVariant &arguments = {})
    {
        return wendl::test::run(channel.call(suffix, arguments));
    }
    // The platform error of a call that must fail.
    PlatformChannelError failure(const QString &suffix, const QVariant &arguments)
    {
        try {
            call(suffix, arguments);
        } catch (const PlatformChannelError &error) {
            return error;
        }
        // Reached only when the call succeeded. The returned "NONE" error has no message, so the
        // caller's message checks fail as well. An exception of another type is not caught here
        // and fails the test by itself.
        ADD_FAILURE() << "no platform error";
        return PlatformChannelError(QStringLiteral("NONE"), {});
    }
};

TEST_F(Inspect, TheCapabilityIsThreeAndOtherMethodsAreUnknown)
{
    // The capability is the same number that binding() sends as the version.
    EXPECT_EQ(call(QStringLiteral("InspectCapabilities")), QVariant(3));
    // The message shows the full method name: the suffix given to call() gets the wendlWindows
    // prefix on this platform too. The fixture's native side is built without a recorder argument,
    // unlike the one in recordLive.
    wendl::test::expectError<MissingChannelHandlerError>(
        [&] { call(QStringLiteral("RecordingCapabilities")); },
        QStringLiteral("No native method wendlWindowsRecordingCapabilities"));
}

TEST_F(Inspect, BothWritersRecordingsAgreeWithFfprobe)
{
    for (const MediaWriter writer : {MediaWriter::gstreamer, MediaWriter::ffmpeg}) {
        for (const bool video : {false, true}) {
            const QString what = QStringLiteral("%1 %2").arg(writer == MediaWriter::gstreamer ? "gstreamer" : "ffmpeg",
                                                             video ? "audio-video" : "audio");
            SCOPED_TRACE(what.toStdString());
            // The name holds the writer's number and the video flag, such as 0-1.mp4 for GStreamer
            // with video, so the four recordings don't overwrite each other.
            const QString path = dir.file(QStringLiteral("%1-%2.mp4").arg(int(writer)).arg(video));
            ASSERT_TRUE(wendloper::test::writeRecording(writer, video, path));
            const QVariantMap sent = binding(video ? QStringLiteral("audioVideo") : QStringLiteral("audio"));
            const QVariant reply = call(QStringLiteral("InspectMedia"), withPath(sent, path));
            // Has to come right after the reply: it shows that the descriptor was already closed
            // when the answer arrived, not some time later.
            EXPECT_FALSE(heldOpen(path));
            // The figures are read only from a reply that belongs to this request. When the proof
            // fails, the reply's keys are printed to show which form came back.
            ASSERT_TRUE(MediaPluginChannel::provesRelease(reply, sent))
                << reply.toMap().keys().join(u',').toStdString();
            const QVariantMap facts = reply.toMap();
            // Checks the type before converting, because toLongLong gives 0 for a missing value
            // and would also accept a number sent as text.
            auto figure = [&](const char *key) {
                const QVariant value = facts.value(QLatin1String(key));
                EXPECT_TRUE(MediaPluginChannel::isInteger(value)) << key;
                return value.toLongLong();
            };
            const QJsonObject probe = wendloper::test::probeRecording(path);
            const QJsonObject audio = stream(probe, QStringLiteral("audio"));
            EXPECT_EQ(facts.value(QStringLiteral("codec")).toString(), QStringLiteral("audio/mp4a-latm"));
            EXPECT_EQ(audio.value(QStringLiteral("codec_name")).toString(), QStringLiteral("aac"));
            EXPECT_EQ(figure("sampleRate"), 44100);
            EXPECT_EQ(audio.value(QStringLiteral("sample_rate")).toString().toLongLong(), 44100);
            EXPECT_EQ(figure("channels"), 1);
            EXPECT_EQ(audio.value(QStringLiteral("channels")).toInt(), 1);
            EXPECT_EQ(figure("bytes"), QFileInfo(path).size());
            EXPECT_EQ(
                probe.value(QStringLiteral("format")).toObject().value(QStringLiteral("size")).toString().toLongLong(),
                QFileInfo(path).size());
            // These are times in microseconds. The first two must differ, since their gap becomes
            // the tolerance for the comparisons that follow.
            const std::int64_t first = figure("firstSampleUs");
            const std::int64_t second = figure("secondSampleUs");
            const std::int64_t end = figure("endSampleUs");
            EXPECT_LT(first, second);
            EXPECT_LE(second, end);
            // One AAC frame is 1024 samples, so at 44100 Hz the gap is about 23220 us. The audio
            // end may be off by that much, plus one microsecond for rounding.
            const std::int64_t sample = second - first;
            const std::int64_t audioDuration = micros(audio.value(QStringLiteral("duration")));
            // ffprobe's stream duration leaves out the encoder's priming frame that ffmpeg's edit list skips.
            EXPECT_LE(std::abs(audioDuration - end), sample + 1) << end << " " << audioDuration;
            const std::int64_t duration = figure("durationUs");
            EXPECT_GT(end, 0);
            // Holds the tolerance for the file's duration. It stays at the audio gap for audio
            // alone and becomes the picture gap when there is video.
            std::int64_t frame = sample;
            if (video) {
                const QJsonObject picture = stream(probe, QStringLiteral("video"));
                EXPECT_EQ(facts.value(QStringLiteral("videoCodec")).toString(), QStringLiteral("video/avc"));
                EXPECT_EQ(picture.value(QStringLiteral("codec_name")).toString(), QStringLiteral("h264"));
                // ffprobe gives nb_frames as text, hence the conversion through toString.
                EXPECT_EQ(figure("videoFrames"), picture.value(QStringLiteral("nb_frames")).toString().toLongLong());
                const std::int64_t firstFrame = figure("firstFrameUs");
                const std::int64_t secondFrame = figure("secondFrameUs");
                const std::int64_t endFrame = figure("endFrameUs");
                EXPECT_GE(firstFrame, 0);
                EXPECT_LT(firstFrame, secondFrame);
                EXPECT_LE(secondFrame, endFrame);
                // The end time of the pictures must lie strictly before the file's duration, yet
                // within one picture of ffprobe's stream duration. At 30 pictures a second, 966667
                // us against 1000000 us differs by 33333 us, which frame + 1 allows.
                EXPECT_LT(endFrame, duration);
                frame = secondFrame - firstFrame;
                const std::int64_t videoDuration = micros(picture.value(QStringLiteral("duration")));
                EXPECT_LE(std::abs(videoDuration - endFrame), frame + 1) << endFrame << " " << videoDuration;
            } else {
                // An audio inspection must leave the key out altogether; an empty value would not
                // do.
                EXPECT_FALSE(facts.contains(QStringLiteral("videoCodec")));
            }
            const std::int64_t probed
                = micros(probe.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")));
            // The file's duration may differ by the longer of the two gaps: about 33333 us with
            // video, about 23220 us without.
            EXPECT_LE(std::abs(duration - probed), std::max(frame, sample)) << duration << " " << probed;
        }
    }
}

// provesRelease takes a caught error as well as a reply, so each failed inspection is checked
// against its binding in the same way as a successful one.
TEST_F(Inspect, FailuresStillProveTheFileWasLetGo)
{
    const QString path = dir.file(QStringLiteral("audio.mp4"));
    ASSERT_TRUE(wendloper::test::writeRecording(MediaWriter::gstreamer, false, path));
    const QVariantMap sent = binding(QStringLiteral("audio"));

    const QString link = dir.file(QStringLiteral("link.mp4"));
    // The link points to a good recording, so the refusal can only come from the path being a link
    // and not from the content.
    ASSERT_TRUE(QFile::link(path, link));
    PlatformChannelError linked = failure(QStringLiteral("InspectMedia"), withPath(sent, link));
    EXPECT_EQ(linked.message(), QStringLiteral("Recording file unavailable"));
    EXPECT_TRUE(MediaPluginChannel::provesRelease(linked, sent));

    QFile whole(path);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    QFile cut(dir.file(QStringLiteral("cut.mp4")));
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    // Dropping the last 40 bytes leaves the box that reached the end of the file declaring 40
    // bytes more than there are.
    cut.write(bytes.left(bytes.size() - 40));
    // Flushes the buffered bytes; without it the inspection could see a shorter file than
    // intended.
    cut.close();
    PlatformChannelError truncated = failure(QStringLiteral("InspectMedia"), withPath(sent, cut.fileName()));
    EXPECT_TRUE(truncated.message().startsWith(QStringLiteral("Invalid MP4"))) << truncated.message().toStdString();
    EXPECT_TRUE(MediaPluginChannel::provesRelease(truncated, sent));

    // An audio-video inspection of a file without pictures.
    const QVariantMap typed = binding(QStringLiteral("audioVideo"));
    // The path is the intact audio recording again, so only the recordingKind of the binding makes
    // this fail.
    PlatformChannelError silent = failure(QStringLiteral("InspectMedia"), withPath(typed, path));
    EXPECT_EQ(silent.message(), QStringLiteral("Invalid MP4 video track"));
    EXPECT_TRUE(MediaPluginChannel::provesRelease(silent, typed));

    QVariantMap stale = binding(QStringLiteral("audio"));
    // Replaces the 3 set by binding(). The path is good, so the version alone causes the refusal,
    // and the test looks at the error code instead of the message.
    stale.insert(QStringLiteral("version"), 2);
    EXPECT_EQ(failure(QStringLiteral("InspectMedia"), withPath(stale, path)).code(),
              QStringLiteral("INVALID_ARGUMENTS"));

    // No inspection is running by now, and a stop must still answer with the proof for its
    // binding.
    EXPECT_TRUE(MediaPluginChannel::provesRelease(call(QStringLiteral("InspectStop"), sent), sent));
}

TEST_F(Inspect, AStopWaitsForTheReadOfItsRequest)
{
    const QString path = dir.file(QStringLiteral("audio.mp4"));
    ASSERT_TRUE(wendloper::test::writeRecording(MediaWriter::ffmpeg, false, path));
    const QVariantMap sent = binding(QStringLiteral("audio"));
    // Starts the inspection without waiting for it. The shared future can be asked whether it is
    // ready and still be awaited later.
    wendl::Future<QVariant> inspecting
        = wendl::share(channel.call(QStringLiteral("InspectMedia"), withPath(sent, path)));
    const QVariant stopped = call(QStringLiteral("InspectStop"), sent);
    // Nothing may run the event loop between the stop's reply and this check, or the read could
    // finish in the meantime and the test would no longer show that the stop waited for it.
    EXPECT_TRUE(inspecting.isReady());
    EXPECT_TRUE(MediaPluginChannel::provesRelease(stopped, sent));
    EXPECT_TRUE(MediaPluginChannel::provesRelease(wendl::test::run(inspecting), sent));
    EXPECT_FALSE(heldOpen(path));
}

// Big-endian box bytes.
QByteArray box(const char *type, const QByteArray &body, std::int64_t size = -1)
{
    QByteArray out(8, '\0');
    qToBigEndian<std::uint32_t>(std::uint32_t(size < 0 ? body.size() + 8 : size), out.data());
    out.replace(4, 4, QByteArray(type, 4));
    return out + body;
}

TEST(Mp4Inspection, MalformedBoxesAreFormatErrorsWithinTheFile)
{
    const QByteArray mvhd = box("mvhd", QByteArray(100, '\0'));
    struct Case {
        const char *what;
        QByteArray bytes;
    };
    // A size of 1 announces a 64-bit size after the type, here 4294967295 in a 16-byte file, and a
    // size of 0 means up to the end. The inner moov claims 40 bytes inside a 24-byte file. In the
    // last case the twelve zero bytes are followed by timescale 1000 (0x03e8) and duration 1, so
    // only the tracks are missing.
    const Case cases[] = {
        {"empty", QByteArray()},
        {"a short header", QByteArray("\0\0\0", 3)},
        {"a box past the file", box("free", QByteArray(8, '\0'), 4096)},
        {"a box shorter than its header", box("free", {}, 4)},
        {"a large size past the file", box("moov", QByteArray("\0\0\0\0\xff\xff\xff\xff", 8), 1)},
        {"no movie", box("free", QByteArray(8, '\0'))},
        {"a zero-size movie with a zero-size child", box("moov", box("trak", {}, 0), 0)},
        {"a movie containing itself", box("moov", box("moov", QByteArray(8, '\0'), 40))},
        {"a movie with a zero timescale", box("moov", mvhd)},
        {"a movie without tracks",
         box("moov", box("mvhd", QByteArray(12, '\0') + QByteArray("\0\0\x03\xe8\0\0\0\x01", 8)))},
    };
    for (const Case &c : cases) {
        int reads = 0;
        try {
            inspectMp4(c.bytes.size(), [&](std::int64_t offset, std::int64_t size) {
                ++reads;
                EXPECT_GE(offset, 0) << c.what;
                // mid() would quietly shorten a read past the end, so the range has to be checked
                // here to notice one.
                EXPECT_LE(offset + size, c.bytes.size()) << c.what;
                return c.bytes.mid(offset, size);
            });
            ADD_FAILURE() << "no error: " << c.what;
        } catch (const wendl::FormatError &error) {
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("Invalid MP4"))) << c.what;
        }
        // Bounds the work: a box of size zero or one nested in itself must not keep the reader
        // going round.
        EXPECT_LT(reads, 10) << c.what;
    }
}

} // namespace

TEST(InspectLifetime, AReadOutlivesTheNativeSideThatStartedIt)
{
    InProcessPlatformChannels channels;
    // Held by pointer, unlike in the fixture, so that it can be destroyed while channels and
    // channel live on.
    auto native = std::make_unique<LinuxMediaPluginNative>(channels);
    const MediaPluginChannel channel(channels);
    wendl::test::TempDir dir;
    const QString path = dir.file(QStringLiteral("audio.mp4"));
    ASSERT_TRUE(wendloper::test::writeRecording(MediaWriter::ffmpeg, false, path));
    const QVariantMap sent = binding(QStringLiteral("audio"));
    const wendl::Future<QVariant> inspecting =
        wendl::share(channel.call(QStringLiteral("InspectMedia"), withPath(sent, path)));
    // Destroys the native side before the reply has been awaited. The inspection must still finish
    // and prove the release, so it can't depend on that object staying alive.
    native.reset();
    EXPECT_TRUE(MediaPluginChannel::provesRelease(wendl::test::run(inspecting), sent));
}
