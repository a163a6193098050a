// This platform's native preview player on recordings written as the recorder writes them: the
// file's length and digest checked before the answer, playback to its end in real time, a seek
// that lands, pictures in the video sink at 640x480, and the file let go on Stop.

#include "platform/media/gst_recording_preview.h"
#include "platform/media/media_plugin_channel.h"
#include "platform/media/media_plugin_native.h"
#include "platform/media/media_video_sinks.h"

#include "recording_media_files.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVideoFrame>
#include <QVideoSink>

#include <gtest/gtest.h>

using namespace wendloper::platform;
using wendl::test::run;
using wendloper::test::MediaWriter;

namespace {

// Identity that goes with every call and is checked again in the answers. Sound uses version 1
// without a "kind"; video uses version 2 with "audioVideo". An answer for the one therefore
// differs from the other in two places, though token and file id are the same.
QVariantMap binding(bool video)
{
    QVariantMap map{{QStringLiteral("version"), video ? 2 : 1},
                    {QStringLiteral("playerToken"), QStringLiteral("player-token-0123456789ab")},
                    {QStringLiteral("fileId"), QStringLiteral("recording-1")}};
    if (video) {
        map.insert(QStringLiteral("kind"), QStringLiteral("audioVideo"));
    }
    return map;
}

// Tells whether this process has a descriptor open on the file. Each entry in /proc/self/fd is a
// symbolic link to what the descriptor refers to, so descriptors opened inside a library are seen
// as well as those opened by Qt.
bool heldOpen(const QString &path)
{
    // The kernel shows fully resolved paths, so the wanted path has to be resolved too.
    // canonicalFilePath() is empty for a file that does not exist, so ask only about files still
    // on disk.
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // QDir::System brings in links whose target is no regular path, such as sockets and pipes;
    // they simply fail to match.
    for (const QString &fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target) {
            return true;
        }
    }
    return false;
}

class GstRecordingPreviewTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the player goes first, then the channels it was
    // built on, and the directory with the recordings last.
    wendl::test::TempDir dir;
    InProcessPlatformChannels channels;
    // Sound plays in real time into no device.
    LinuxMediaPluginNative native{
        channels, {}, std::make_shared<GstRecordingPreview>(GstRecordingPreviewOptions{.audioOutput = "fakesink sync=true"})};

    // Sends one preview method through the channel and runs until the answer is there. A refusal
    // surfaces as a thrown PlatformChannelError, which is what the tests catch.
    QVariant call(const char *suffix, QVariantMap arguments)
    {
        return run(channels.invokeMethod(QString::fromLatin1(MediaPluginChannel::kChannel),
                                         MediaPluginChannel::method(QString::fromLatin1(suffix)), arguments));
    }
    QString recording(bool video)
    {
        const QString path = dir.file(video ? QStringLiteral("video.mp4") : QStringLiteral("audio.m4a"));
        // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions returning
        // void. A failed write is recorded and the test goes on with the path.
        EXPECT_TRUE(wendloper::test::writeRecording(MediaWriter::gstreamer, video, path));
        return path;
    }
    // Describes the file as it is at this moment: length and SHA-256 are taken from its content.
    // Bytes changed after this call no longer match the digest in the returned arguments.
    static QVariantMap openArguments(bool video, const QString &path)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        QVariantMap arguments = binding(video);
        // Merges the four file entries into the binding, whose own keys stay. The duration here is
        // a fixed 1000 ms; the first test expects the answer to carry the duration read from the
        // file itself.
        arguments.insert({{QStringLiteral("path"), path},
                          {QStringLiteral("bytes"), qint64(content.size())},
                          {QStringLiteral("sha256"),
                           QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())},
                          {QStringLiteral("durationMs"), qint64(1000)}});
        return arguments;
    }
    // Polls the player state, with events between, until `done` holds of it.
    template<typename Done>
    QVariantMap stateUntil(bool video, Done done, std::vector<qint64> *positions = nullptr)
    {
        // An upper limit for a player that never gets there. When it runs out, the last state is
        // returned although `done` does not hold, so a caller that depends on the condition has to
        // check it again.
        QDeadlineTimer deadline(std::chrono::minutes(2));
        QVariantMap state;
        while (!deadline.hasExpired()) {
            state = call("PreviewState", binding(video)).toMap();
            // Recorded before the check, so the position of the final state is in the list too.
            if (positions) {
                positions->push_back(state.value("positionUs").toLongLong());
            }
            if (done(state)) {
                break;
            }
            // Handles pending events for at most 20 ms and returns sooner when none are left.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return state;
    }
};

TEST_F(GstRecordingPreviewTest, OpenRefusesAFileThatIsNotTheCatalogueOneAndLetsItGo)
{
    const QString path = recording(false);
    struct Case {
        const char *name;
        std::function<void(QVariantMap &, QFile &)> change;
    };
    // Each case spoils one thing and leaves the rest right: the content with its length kept, the
    // declared length with its content kept, or the form of the path.
    const std::vector<Case> cases{
        {"one byte changed",
         [](QVariantMap &, QFile &file) {
             file.seek(file.size() / 2);
             char byte = 0;
             file.getChar(&byte);
             // Reading moved the position one byte on, so it goes back to overwrite the same byte.
             // XOR with 1 flips the lowest bit, for example 0x41 becomes 0x40; the size stays
             // equal and only the digest can tell.
             file.seek(file.size() / 2);
             file.putChar(char(byte ^ 0x01));
         }},
        {"another length", [](QVariantMap &arguments, QFile &) { arguments["bytes"] = arguments["bytes"].toLongLong() + 1; }},
        {"a relative path", [](QVariantMap &arguments, QFile &) { arguments["path"] = QStringLiteral("audio.m4a"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString copy = dir.file(QStringLiteral("copy.m4a"));
        // QFile::copy() does not overwrite, so the copy of the previous case has to go first.
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(path, copy));
        // Taken before the change, so the digest describes the unspoiled copy.
        QVariantMap arguments = openArguments(false, copy);
        QFile file(copy);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        c.change(arguments, file);
        // Closing writes the changed byte out before the player reads the file. It also gives up
        // the test's own descriptor, which heldOpen() would otherwise find below.
        file.close();
        try {
            call("PreviewOpen", arguments);
            ADD_FAILURE() << "the open went through";
        } catch (const PlatformChannelError &error) {
            // The error itself must prove the release for this binding; the descriptor check after
            // it confirms that from the outside.
            EXPECT_TRUE(MediaPluginChannel::provesRelease(error, binding(false)));
        }
        EXPECT_FALSE(heldOpen(copy));
    }
    // The unchanged file opens, paused at its start.
    const QVariantMap opened = call("PreviewOpen", openArguments(false, path)).toMap();
    // The same player has just refused three opens under this binding, so a refusal must not block
    // the next open.
    EXPECT_TRUE(MediaPluginChannel::matchesBinding(opened, binding(false)));
    EXPECT_EQ(opened.value("ready"), QVariant(true));
    EXPECT_EQ(opened.value("released"), QVariant(false));
    EXPECT_EQ(opened.value("playing"), QVariant(false));
    EXPECT_EQ(opened.value("positionUs").toLongLong(), 0);
    EXPECT_EQ(opened.value("durationUs").toLongLong(), inspectMp4File(path).durationUs);
    EXPECT_EQ(opened.value("bytes"), openArguments(false, path).value("bytes"));
    EXPECT_FALSE(opened.contains("textureId"));
}

TEST_F(GstRecordingPreviewTest, SoundPlaysToItsEndSeeksAndRestartsAndStopLetsTheFileGo)
{
    const QString path = recording(false);
    const std::int64_t duration = call("PreviewOpen", openArguments(false, path)).toMap().value("durationUs").toLongLong();
    EXPECT_EQ(call("PreviewPlay", binding(false)).toMap().value("playing"), QVariant(true));
    std::vector<qint64> positions;
    const QVariantMap ended = stateUntil(
        false, [](const QVariantMap &state) { return state.value("completed").toBool(); }, &positions);
    ASSERT_EQ(ended.value("completed"), QVariant(true));
    EXPECT_EQ(ended.value("playing"), QVariant(false));
    EXPECT_EQ(ended.value("positionUs").toLongLong(), duration);
    // Positions may repeat between polls but must not go back: 0, 0, 20000 passes, 20000, 0 does
    // not.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));

    const QVariantMap seeked = call("PreviewSeek", [&] {
                                   QVariantMap arguments = binding(false);
                                   arguments.insert("positionUs", qint64(duration / 2));
                                   return arguments;
                               }()).toMap();
    EXPECT_EQ(seeked.value("completed"), QVariant(false));
    // Allows 100 ms either way. With a duration of 1,000,000 µs the target is 500,000 and 400,000
    // to 600,000 passes. The state read after it shows that the player stays there and did not
    // merely repeat the request.
    EXPECT_NEAR(double(seeked.value("positionUs").toLongLong()), double(duration / 2), 100'000.0);
    EXPECT_NEAR(double(call("PreviewState", binding(false)).toMap().value("positionUs").toLongLong()),
                double(duration / 2), 100'000.0);
    QVariantMap outside = binding(false);
    // One microsecond past the end is the smallest position out of range; it must be refused, not
    // clamped.
    outside.insert("positionUs", qint64(duration + 1));
    EXPECT_THROW(call("PreviewSeek", outside), PlatformChannelError);

    // Play after the end starts again from the beginning.
    call("PreviewPlay", binding(false));
    stateUntil(false, [](const QVariantMap &state) { return state.value("completed").toBool(); });
    call("PreviewPlay", binding(false));
    const QVariantMap again = call("PreviewState", binding(false)).toMap();
    EXPECT_EQ(again.value("completed"), QVariant(false));
    EXPECT_EQ(again.value("playing"), QVariant(true));
    // A position below the middle tells a restart from a player still standing at its end.
    EXPECT_LT(again.value("positionUs").toLongLong(), duration / 2);

    // Shows that heldOpen() does find the file while the player has it; without this the check
    // after Stop could pass for nothing.
    EXPECT_TRUE(heldOpen(path));
    EXPECT_TRUE(MediaPluginChannel::provesRelease(call("PreviewStop", binding(false)), binding(false)));
    EXPECT_FALSE(heldOpen(path));
    try {
        call("PreviewState", binding(false));
        ADD_FAILURE() << "a stopped player answered";
    } catch (const PlatformChannelError &error) {
        EXPECT_EQ(error.code(), QStringLiteral("NOT_OPEN"));
    }
}

TEST_F(GstRecordingPreviewTest, PicturesReachTheSinkOfTheTextureAt640x480)
{
    const QString path = recording(true);
    const QVariantMap opened = call("PreviewOpen", openArguments(true, path)).toMap();
    ASSERT_TRUE(MediaPluginChannel::matchesBinding(opened, binding(true)));
    EXPECT_EQ(opened.value("width").toInt(), 640);
    EXPECT_EQ(opened.value("height").toInt(), 480);
    const qint64 texture = opened.value("textureId").toLongLong();
    QVideoSink sink;
    std::vector<QSize> sizes;
    QObject::connect(&sink, &QVideoSink::videoFrameChanged,
                     [&sizes](const QVideoFrame &frame) { sizes.push_back(frame.size()); });
    // Attached between open and play: the texture id is known only from the open answer, and the
    // sink has to be in place before the first played picture.
    MediaVideoSinks::attach(texture, &sink);
    call("PreviewPlay", binding(true));
    const QVariantMap ended = stateUntil(true, [](const QVariantMap &state) { return state.value("completed").toBool(); });
    EXPECT_EQ(ended.value("completed"), QVariant(true));
    EXPECT_EQ(ended.value("imageReady"), QVariant(true));
    EXPECT_EQ(ended.value("textureId").toLongLong(), texture);
    // std::all_of is true for an empty list, so without this check the size test would pass with
    // no picture delivered.
    ASSERT_FALSE(sizes.empty());
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](QSize size) { return size == QSize(640, 480); }));
    EXPECT_TRUE(MediaPluginChannel::provesRelease(call("PreviewStop", binding(true)), binding(true)));
    EXPECT_FALSE(heldOpen(path));
    // The sink was the page's: only the texture's entry goes.
    EXPECT_EQ(MediaVideoSinks::sink(texture), nullptr);
}

} // namespace
