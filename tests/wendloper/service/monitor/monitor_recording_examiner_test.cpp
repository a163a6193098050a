// The recording inspector over this platform's native side on ffmpeg's files, and over a scripted
// native side: the release proof, the reply's checks, one inspection at a time, the drain.

#include "service/monitor/monitor_recording_examiner.h"

#include "platform/media/media_plugin_native.h"
#include "testing/fake_platform_channels.h"

#include "recording_media_files.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::expectError;
using wendl::test::run;

namespace {

const QString kChannel = QStringLiteral("wendloper_native/media");
// Scripted builds its inspector with the Windows method set, so its answers have to be registered
// under these names whatever platform runs the test.
const QString kMedia = QStringLiteral("wendlWindowsInspectMedia");
const QString kStop = QStringLiteral("wendlWindowsInspectStop");
const QString kCapabilities = QStringLiteral("wendlWindowsInspectCapabilities");
const MonitorRecordingTime kCreated{std::chrono::microseconds(1'767'000'000'123'000)};

// A pending record, since inspection comes before completion. The 1000 reserved bytes match the
// size of the files Scripted::output() writes.
MonitorRecording recording(MonitorRecordingKind kind, const QString &id)
{
    return MonitorRecording({.id = id,
        .account = QStringLiteral("me"),
        .peer = QStringLiteral("baby"),
        .createdAt = kCreated,
        .kind = kind,
        .reservedBytes = 1000,
        .state = MonitorRecordingState::pending});
}

// A closed output over a real file.
class ClosedOutput final : public MonitorRecordingOutput {
public:
    // Takes the record and path as given and checks neither against the other; the file must be
    // written before the inspector measures it.
    ClosedOutput(MonitorRecording record, QString path)
        : record_(std::move(record))
        , path_(std::move(path))
    {
    }
    const MonitorRecording &recording() const override { return record_; }
    // Writing is over for this output, so it offers no native loan and a claim to write throws.
    bool canAcquireNative() override { return false; }
    QString claimNativeOutput() override { wendl::raise<wendl::StateError>("Recording output already used"); }
    void nativeRecordingLoan() override { }
    void confirmNativeClosed() override { }
    QString closedFile() override { return path_; }
    void claimNativeRead() override { }
    // Asks the disk at every call instead of remembering a size, so a file that changes between
    // two measurements is noticed.
    QCoro::Task<std::int64_t> length() override { co_return QFileInfo(path_).size(); }
    QCoro::Task<QString> digest() override { co_return QString(); }
    QCoro::Task<std::int64_t> sealClosedLength() override { co_return QFileInfo(path_).size(); }
    QCoro::Task<> remove() override { co_return; }

private:
    MonitorRecording record_;
    QString path_;
};

// Truncation lets a second call replace the contents, even with nothing. A failed ASSERT_TRUE
// leaves only this helper; the calling test runs on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A plausible reply to `arguments` for a file of `bytes` bytes.
QVariantMap reply(const QVariant &arguments, std::int64_t bytes)
{
    // Starting from the arguments echoes the token, the kind and whatever else identifies the
    // request, which ties the reply to it. The path is dropped, as it is no part of the answer.
    QVariantMap map = arguments.toMap();
    map.remove(QStringLiteral("path"));
    // The figures form a valid order: first sample 0, second 23219, end 975238, all within the
    // duration of 1,000,000. Both int and qint64 values occur, and the inspector takes either.
    map.insert({{QStringLiteral("released"), true}, {QStringLiteral("codec"), QStringLiteral("audio/mp4a-latm")},
        {QStringLiteral("bytes"), qint64(bytes)}, {QStringLiteral("durationUs"), qint64(1'000'000)},
        {QStringLiteral("sampleRate"), 44100}, {QStringLiteral("channels"), 1}, {QStringLiteral("firstSampleUs"), 0},
        {QStringLiteral("secondSampleUs"), 23219}, {QStringLiteral("endSampleUs"), 975238}});
    if (map.value(QStringLiteral("recordingKind")) == QVariant(QStringLiteral("audioVideo"))) {
        // 30 frames over one second: the second begins at 1/30 s, 33333, and the last at 29/30 s,
        // 966666, which is still before the duration.
        map.insert({{QStringLiteral("videoCodec"), QStringLiteral("video/avc")}, {QStringLiteral("videoFrames"), 30},
            {QStringLiteral("firstFrameUs"), 0}, {QStringLiteral("secondFrameUs"), 33333},
            {QStringLiteral("endFrameUs"), 966666}});
    }
    return map;
}

// Takes its value by copy, so the coroutine owns it and a caller's local map may go out of scope.
QCoro::Task<QVariant> ready(QVariant value)
{
    co_return value;
}

struct Scripted : ::testing::Test {
    FakePlatformChannels channels;
    // Read through the inspector's guard at each asking, so a test can withdraw permission between
    // two calls.
    bool permitted = true;
    int tokens = 0;
    // Tokens are numbered in the order the inspector asks for them, which lets a test tell which
    // inspection a later stop belongs to.
    SelectedMonitorRecordingInspector inspector{channels, MonitorRecordingInspectorMethods::windows(),
        [this] { return permitted; }, [this] { return QStringLiteral("token-%1").arg(++tokens); }};
    wendl::test::TempDir dir;

    std::shared_ptr<ClosedOutput> output(MonitorRecordingKind kind = MonitorRecordingKind::audio,
        const QString &id = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA"))
    {
        // The file is named after the id, so outputs with different ids never share a file, while
        // the same id rewrites its own.
        const QString path = dir.file(id + QStringLiteral(".mp4"));
        writeFile(path, QByteArray(1000, 'm'));
        return std::make_shared<ClosedOutput>(recording(kind, id), path);
    }
    void prepare()
    {
        // Needed before any inspection: the inspector is unavailable until the native side has
        // reported capability 3.
        channels.answerWith(kChannel, kCapabilities, 3);
        ASSERT_TRUE(run(inspector.initialize()));
    }
    // The native side answers with reply() changed by `change`.
    void answer(std::function<void(QVariantMap &)> change)
    {
        // `change` is captured by value because the channel keeps the handler after answer() has
        // returned. The 1000 passed to reply() is the size output() writes.
        channels.answer(kChannel, kMedia, [change](QVariant arguments) {
            QVariantMap map = reply(arguments, 1000);
            change(map);
            return ready(map);
        });
    }
};

TEST_F(Scripted, PreparesOnlyOnCapabilityThree)
{
    // The type counts as well as the number: 3.0 as a double and "3" as text are refused just like
    // 2.
    for (const QVariant &answer : {QVariant(2), QVariant(3.0), QVariant(QStringLiteral("3"))}) {
        channels.answerWith(kChannel, kCapabilities, answer);
        EXPECT_FALSE(run(inspector.initialize())) << answer.toString().toStdString();
        EXPECT_FALSE(inspector.available());
    }
    // A failing channel makes initialize() return false instead of throwing.
    channels.failWith(kChannel, kCapabilities, QStringLiteral("UNAVAILABLE"));
    EXPECT_FALSE(run(inspector.initialize()));
    channels.answerWith(kChannel, kCapabilities, 3);
    // The native answer is now right, but without permission preparation still fails.
    permitted = false;
    EXPECT_FALSE(run(inspector.initialize()));
    permitted = true;
    // Earlier failures are not final; the same inspector can be prepared later.
    EXPECT_TRUE(run(inspector.initialize()));
    EXPECT_TRUE(inspector.available());
    // Being available is not enough: permission is asked again at the inspection itself.
    expectError<wendl::StateError>(
        [&] { permitted = false, run(inspector.inspect(output())); }, QStringLiteral("Recording inspector retired"));
}

TEST_F(Scripted, ChecksEveryFigureOfTheReply)
{
    prepare();
    using Change = std::function<void(QVariantMap &)>;
    // insert() replaces an existing key, so each case differs from a valid reply in one figure.
    auto set = [](const char *key, QVariant value) -> Change {
        return [key, value](QVariantMap &map) { map.insert(QLatin1String(key), value); };
    };
    struct Case {
        const char *what;
        MonitorRecordingKind kind;
        Change change;
        QString error; // empty: accepted
    };
    const auto audio = MonitorRecordingKind::audio;
    const auto video = MonitorRecordingKind::audioVideo;
    // The limits are tried from both sides. The second sample may equal the end, but the first may
    // not equal the second, nor may the last frame start at the duration. Whole doubles such as
    // 1000.0 are refused for their type, and 999 for disagreeing with the 1000-byte file.
    const Case cases[] = {
        {"as sent", video, [](QVariantMap &) {}, {}},
        {"second sample at the end", audio, set("secondSampleUs", 975238), {}},
        {"first sample at the second", audio, set("firstSampleUs", 23219), "Invalid local recording metadata"},
        {"last frame at the duration", video, set("endFrameUs", 1'000'000), "Invalid local recording metadata"},
        {"no release", audio, set("released", false), "Native reader closure proof unavailable"},
        {"another codec", audio, set("codec", QStringLiteral("audio/opus")), "Native reader closure proof unavailable"},
        {"HEVC pictures", video, set("videoCodec", QStringLiteral("video/hevc")), "Unexpected recording video codec"},
        {"a double figure", audio, set("bytes", 1000.0), "Invalid recording metadata"},
        {"a double frame figure", video, set("endFrameUs", 966666.0), "Invalid recording metadata"},
        {"one frame", video, set("videoFrames", 1), "Invalid local video progression"},
        {"no sound", audio, set("channels", 0), "Invalid local recording metadata"},
        {"other bytes", audio, set("bytes", 999), "Recording changed during inspection"},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.change);
        // Filled with 'A' to 24 characters, so case 1 ends in A1 and case 10 in 10, and each case
        // has its own id and file.
        const QString id = QStringLiteral("%1").arg(++index, 24, 10, QChar(u'A'));
        const std::shared_ptr<ClosedOutput> out = output(c.kind, id);
        if (c.error.isEmpty()) {
            const MonitorRecordingMedia media = run(inspector.inspect(out));
            EXPECT_EQ(media.fileId(), id);
            EXPECT_EQ(media.bytes(), 1000);
            // Frame figures are present exactly for recordings with pictures.
            EXPECT_EQ(media.videoFrames().has_value(), c.kind == video);
            continue;
        }
        // The cases fail with different error classes, so the common base is caught and the
        // message compared.
        try {
            run(inspector.inspect(out));
            ADD_FAILURE() << "accepted";
        } catch (const wendl::WendlError &error) {
            EXPECT_EQ(error.message(), c.error);
        }
        // A reader still owned is let go by the drain.
        channels.answer(kChannel, kStop, [](QVariant arguments) {
            // Echoing the arguments beside the release is what makes the stop's reply count as
            // proof.
            QVariantMap map = arguments.toMap();
            map.insert(QStringLiteral("released"), true);
            return ready(map);
        });
        // Without this, a case whose reply proved no release would block the next one with "Native
        // inspection remains owned".
        run(inspector.drain(id));
    }
}

TEST_F(Scripted, AReaderLeftOwnedBlocksOtherInspectionsUntilDrained)
{
    prepare();
    // The figures are fine, but without the release the native reader may still hold the file, so
    // the inspector goes on treating it as owned.
    answer([](QVariantMap &map) { map.remove(QStringLiteral("released")); });
    const std::shared_ptr<ClosedOutput> first = output();
    expectError<wendl::FormatError>(
        [&] { run(inspector.inspect(first)); }, QStringLiteral("Native reader closure proof unavailable"));
    const std::shared_ptr<ClosedOutput> second
        = output(MonitorRecordingKind::audio, QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBBB"));
    expectError<wendl::StateError>(
        [&] { run(inspector.inspect(second)); }, QStringLiteral("Native inspection remains owned"));
    // Another file id leaves it as it is.
    run(inspector.drain(QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBBB")));
    // The drain for the other id succeeded without sending any stop to the native side.
    EXPECT_FALSE(channels.methods(kChannel).contains(kStop));

    // A stop whose reply proves nothing keeps the reader owned.
    channels.answerWith(kChannel, kStop, QVariantMap{{QStringLiteral("released"), true}});
    // The reply says released but names no request, so it could belong to another reader; the
    // drain fails and the block stays.
    expectError<wendl::StateError>([&] { run(inspector.drain(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA"))); },
        QStringLiteral("Native recording reader remains owned"));
    expectError<wendl::StateError>(
        [&] { run(inspector.inspect(second)); }, QStringLiteral("Native inspection remains owned"));

    channels.answer(kChannel, kStop, [](QVariant arguments) {
        QVariantMap map = arguments.toMap();
        map.insert(QStringLiteral("released"), true);
        return ready(map);
    });
    run(inspector.drain(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA")));
    const QVariantMap stop = channels.lastArguments(kChannel, kStop).toMap();
    // The stop carries the token and kind of the inspection that left the reader behind, not those
    // of the refused second one.
    EXPECT_EQ(stop.value(QStringLiteral("requestToken")), QVariant(QStringLiteral("token-1")));
    EXPECT_EQ(stop.value(QStringLiteral("recordingKind")), QVariant(QStringLiteral("audio")));
    answer([](QVariantMap &) {});
    // The output refused twice above is accepted once the release is proven, so a refusal does not
    // spend it.
    EXPECT_EQ(run(inspector.inspect(second)).fileId(), QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBBB"));
}

TEST_F(Scripted, OneInspectionAtATimeAndADrainOvertakesIt)
{
    prepare();
    // Holds the native reply back until the test completes it, which keeps the first inspection in
    // progress while others are tried.
    wendl::Completer<void> release;
    QVariant sent;
    channels.answer(kChannel, kMedia, [&](QVariant arguments) -> QCoro::Task<QVariant> {
        sent = arguments;
        co_await wendl::toTask(release.future());
        co_return reply(arguments, 1000);
    });
    const std::shared_ptr<ClosedOutput> first = output();
    const wendl::Future<MonitorRecordingMedia> a = wendl::share(inspector.inspect(first));
    // The same output asked for again joins the inspection under way instead of being refused,
    // unlike the other output below.
    const wendl::Future<MonitorRecordingMedia> b = wendl::share(inspector.inspect(first));
    expectError<wendl::StateError>(
        [&] {
            run(inspector.inspect(output(MonitorRecordingKind::audio, QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBBB"))));
        },
        QStringLiteral("Native inspection remains owned"));
    release.complete();
    EXPECT_EQ(run(a).fileId(), run(b).fileId());
    // One native call served both waiting callers, and the refused output never reached the
    // channel.
    EXPECT_EQ(channels.methods(kChannel).count(kMedia), 1);
    EXPECT_EQ(sent.toMap().value(QStringLiteral("path")), QVariant(first->closedFile()));

    // A drain while the native side holds the file: the stop's reply proves the release.
    wendl::Completer<void> late;
    channels.answer(kChannel, kMedia, [&](QVariant arguments) -> QCoro::Task<QVariant> {
        co_await wendl::toTask(late.future());
        co_return reply(arguments, 1000);
    });
    channels.answer(kChannel, kStop, [](QVariant arguments) {
        QVariantMap map = arguments.toMap();
        map.insert(QStringLiteral("released"), true);
        return ready(map);
    });
    // share() starts the inspection and keeps its result, so the drain can run while the native
    // reply is still held back.
    const wendl::Future<MonitorRecordingMedia> held = wendl::share(inspector.inspect(first));
    run(inspector.drain(first->recording().id()));
    // The waiting caller gets an error although the media reply has not arrived; the drain ends
    // the inspection without waiting for it.
    expectError<wendl::StateError>([&] { run(held); }, QStringLiteral("Recording inspection retired"));
    // The overtaken reply arrives after all and must be harmless. Settling here lets its coroutine
    // finish while `late`, which the handler holds by reference, still exists.
    late.complete();
    wendl::test::settle();
}

TEST_F(Scripted, AFileGrownDuringTheInspectionIsRefused)
{
    prepare();
    const std::shared_ptr<ClosedOutput> out = output();
    // The reply reports the original 1000 bytes and is valid in itself, but the file has 1005 by
    // then. Only measuring it again after the reply shows the change; the file is closed when the
    // handler returns.
    channels.answer(kChannel, kMedia, [path = out->closedFile()](QVariant arguments) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::Append));
        file.write("grown");
        return ready(reply(arguments, 1000));
    });
    expectError<wendl::StateError>(
        [&] { run(inspector.inspect(out)); }, QStringLiteral("Recording changed during inspection"));
    // An empty file is never sent.
    const std::shared_ptr<ClosedOutput> empty
        = output(MonitorRecordingKind::audio, QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBBB"));
    // Rewrites the file that output() had just filled, leaving it with no bytes.
    writeFile(empty->closedFile(), {});
    // The message differs from "Native inspection remains owned": the failed inspection above had
    // proof of release and so left no reader behind.
    expectError<wendl::StateError>(
        [&] { run(inspector.inspect(empty)); }, QStringLiteral("Recording changed before inspection"));
    // The one call is that of the grown file; the empty one was refused before the channel was
    // used.
    EXPECT_EQ(channels.methods(kChannel).count(kMedia), 1);
}

TEST(MonitorRecordingInspectorNative, InspectsBothWritersRecordingsThroughThisPlatformsNativeSide)
{
    platform::InProcessPlatformChannels channels;
    // Serves the channels the inspector calls. It is declared before the inspector and so outlives
    // it.
    platform::LinuxMediaPluginNative native(channels);
    const std::unique_ptr<MonitorRecordingInspector> inspector =
        createMonitorRecordingInspector(channels, [] { return true; });
    ASSERT_TRUE(run(inspector->initialize()));
    wendl::test::TempDir dir;
    // Numbers the recordings from 1 to 4, two writers each without and with pictures, and gives
    // each its own file name and id.
    int made = 0;
    for (const auto writer : {test::MediaWriter::gstreamer, test::MediaWriter::ffmpeg}) {
        for (const bool video : {false, true}) {
            SCOPED_TRACE(::testing::Message() << int(writer) << " " << video);
            const QString path = dir.file(QStringLiteral("%1.mp4").arg(++made));
            ASSERT_TRUE(test::writeRecording(writer, video, path));
            const auto kind = video ? MonitorRecordingKind::audioVideo : MonitorRecordingKind::audio;
            const QString id = QStringLiteral("%1").arg(made, 24, 10, QChar(u'V'));
            const MonitorRecordingMedia media =
                run(inspector->inspect(std::make_shared<ClosedOutput>(recording(kind, id), path)));
            EXPECT_EQ(media.fileId(), id);
            EXPECT_EQ(media.kind(), kind);
            // The same figures are expected from both writers, so a difference in how they lay out
            // their files must not show in the result.
            EXPECT_EQ(media.sampleRate(), 44100);
            EXPECT_EQ(media.channels(), 1);
            EXPECT_EQ(media.bytes(), QFileInfo(path).size());
            EXPECT_LT(media.firstSampleUs(), media.secondSampleUs());
            EXPECT_LE(media.secondSampleUs(), media.endSampleUs());
            // An ASSERT, because the lines below dereference the optional.
            ASSERT_EQ(media.videoFrames().has_value(), video);
            if (video) {
                EXPECT_EQ(media.videoFrames()->videoFrames, 30);
                EXPECT_LT(media.videoFrames()->endFrameUs, media.durationUs());
            }
        }
    }
    // After close() the inspector no longer offers itself, although its guard still permits it.
    run(inspector->close());
    EXPECT_FALSE(inspector->available());
}

} // namespace
