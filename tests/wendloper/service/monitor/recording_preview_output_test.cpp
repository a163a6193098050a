// The preview's player over a scripted native side, on real catalogue reads of GStreamer's
// recordings in a real store: the proofs it asks of every reply, the controls it refuses, the
// poll answers it drops, and the release its disposal waits for.
#include "service/monitor/recording_preview_output.h"

#include "platform/media/media_plugin_channel.h"
#include "testing/fake_platform_channels.h"

#include "core/errors.h"

#include "wendloper/service/monitor/recording_store_test_support.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// Taken from the plugin channel's own constant, so the scripted answers and the player's calls
// meet on the same channel.
const QString kChannel = QString::fromLatin1(platform::MediaPluginChannel::kChannel);

using Changes = std::vector<std::pair<const char *, QVariant>>;

// Turns a case's short list into a map. If a key appears twice, the later value wins.
QVariantMap changed(const Changes &changes)
{
    QVariantMap map;
    for (const auto &[key, value] : changes)
        map.insert(QString::fromLatin1(key), value);
    return map;
}

// Settles the event loop until `done`, a bounded number of turns.
bool settledUntil(const std::function<bool()> &done)
{
    // The condition is tested before each turn and once more after the loop, so a change in the
    // last turn still counts. After 1000 turns the result is false, so a missing call fails the
    // test and does not hang it.
    for (int turn = 0; turn < 1000 && !done(); ++turn)
        wendl::test::settle();
    return done();
}

QString method(const char *suffix)
{
    return QStringLiteral("wendlWindows") + QString::fromLatin1(suffix);
}

// A store over a folder with this platform's native inspector, and one ready recording of each
// kind.
class RecordingPreviewOutputTest : public RecordingStoreTest {
protected:
    void SetUp() override
    {
        // A fatal failure inside openStore() would only leave that helper. The wrapper stops SetUp
        // too, before finished() uses a store that did not open.
        ASSERT_NO_FATAL_FAILURE(openStore());
        audio = finished(MonitorRecordingKind::audio);
        video = finished(MonitorRecordingKind::audioVideo);
    }
    void TearDown() override
    {
        // Reads are closed before the store that lent them.
        closeReads();
        closeStore();
    }

    // The store lends one read at a time.
    void closeReads()
    {
        for (const MonitorRecordingStore::ReadPtr &read : reads)
            run(read->close());
        reads.clear();
    }
    MonitorRecordingStore::ReadPtr read(const MonitorRecording &recording)
    {
        // The read is kept in `reads` so that TearDown can close it even when a test stops early.
        // Call closeReads() before asking for the next one.
        reads.push_back(run(store->openRead(recording)));
        return reads.back();
    }
    std::unique_ptr<SelectedRecordingPreviewOutput>
    output(SelectedRecordingPreviewMethods methods = SelectedRecordingPreviewMethods::posix())
    {
        return std::make_unique<SelectedRecordingPreviewOutput>(native, time, std::move(methods));
    }

    // The native player's reply for `recording`: the call's binding repeated, the recording's own
    // length and digest, and `changes` over it.
    static QVariantMap reply(const QVariant &arguments, const MonitorRecording &recording, QVariantMap changes = {})
    {
        const QVariantMap call = arguments.toMap();
        // These defaults describe a ready, paused player at position 0. The duration is the stored
        // milliseconds times 1000, which is the largest value that still rounds up to that length.
        QVariantMap map{{QStringLiteral("released"), false},
                        {QStringLiteral("ready"), true},
                        {QStringLiteral("failed"), false},
                        {QStringLiteral("playing"), false},
                        {QStringLiteral("completed"), false},
                        {QStringLiteral("bytes"), QVariant::fromValue<qint64>(*recording.bytes())},
                        {QStringLiteral("sha256"), *recording.sha256()},
                        {QStringLiteral("positionUs"), QVariant::fromValue<qint64>(0)},
                        {QStringLiteral("durationUs"), QVariant::fromValue<qint64>(*recording.durationMs() * 1000)}};
        // Copies only what the call contained, so an audio reply has no kind, just like the audio
        // call itself.
        for (const char *key : {"version", "kind", "playerToken", "fileId"}) {
            if (call.contains(QString::fromLatin1(key)))
                map.insert(QString::fromLatin1(key), call.value(QString::fromLatin1(key)));
        }
        if (recording.kind() == MonitorRecordingKind::audioVideo) {
            map.insert(QStringLiteral("textureId"), QVariant::fromValue<qint64>(3));
            map.insert(QStringLiteral("width"), 640);
            map.insert(QStringLiteral("height"), 480);
            map.insert(QStringLiteral("imageReady"), true);
        }
        // Applied last, so a test can overwrite anything above, including the copied token and the
        // digest.
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            map.insert(it.key(), it.value());
        return map;
    }
    // Every player method answers for `recording`, the open with `changes`.
    void answerFor(const MonitorRecording &recording, QVariantMap openChanges = {})
    {
        // Audio playback needs the lowest bit, which 3 has. A later test answers 2 and is refused.
        native.answerWith(kChannel, method("PreviewCapabilities"), 3);
        // Captured by value because the handler runs after answerFor() has returned.
        native.answer(kChannel, method("PreviewOpen"), [recording, openChanges](QVariant arguments) {
            return constant(reply(arguments, recording, openChanges));
        });
        for (const char *suffix : {"PreviewState", "PreviewPlay", "PreviewPause", "PreviewSeek"}) {
            native.answer(kChannel, method(suffix),
                          [recording](QVariant arguments) { return constant(reply(arguments, recording)); });
        }
        // The usual reply with released set to true, which is the proof that dispose() waits for.
        native.answer(kChannel, method("PreviewStop"), [recording](QVariant arguments) {
            return constant(reply(arguments, recording, {{QStringLiteral("released"), true}}));
        });
    }
    // The value is a parameter and so lives in the coroutine's own frame until the result is
    // taken.
    static QCoro::Task<QVariant> constant(QVariant value) { co_return value; }

    // The methods sent so far, without the channel.
    QStringList sent() const { return native.methods(kChannel); }

    std::vector<MonitorRecordingStore::ReadPtr> reads;
    FakePlatformChannels native;
    // Both recordings are empty until SetUp has finished them, and the tests dereference them
    // without checking.
    std::optional<MonitorRecording> audio;
    std::optional<MonitorRecording> video;
};

} // namespace

// Each case changes the open reply in at most a field or two and expects either an opened player
// or the matching error. Whatever the outcome, disposing must leave nothing owned on the native
// side.
TEST_F(RecordingPreviewOutputTest, TheOpenReplyMustProveTheFileItsTimelineAndItsPicture)
{
    // The stored length is in whole milliseconds, rounded up from microseconds. For a length of
    // 2000 ms, durations from 1'999'001 to 2'000'000 us fit, while 1'999'000 gives 1999 and
    // 2'000'001 gives 2001. The first four cases stand on these edges.
    const qint64 lastUs = *audio->durationMs() * 1000;
    struct Case {
        const char *name;
        bool withVideo;
        Changes changes;
        const char *error; // nullptr: opened
    };
    const std::vector<Case> cases = {
        {"the last microsecond of the length", false, {}, nullptr},
        {"the first microsecond of the length", false, {{"durationUs", QVariant::fromValue(lastUs - 999)}}, nullptr},
        {"one microsecond past it", false, {{"durationUs", QVariant::fromValue(lastUs + 1)}},
         "Recording playback timeline changed"},
        {"one millisecond short", false, {{"durationUs", QVariant::fromValue(lastUs - 1000)}},
         "Recording playback timeline changed"},
        {"position past the end", false, {{"positionUs", QVariant::fromValue(lastUs + 1)}},
         "Recording playback timeline changed"},
        {"a double for the duration", false, {{"durationUs", double(lastUs)}}, "Recording playback timeline changed"},
        {"another file's digest", false, {{"sha256", QString(64, u'b')}}, "Local recording playback proof unavailable"},
        {"another length", false, {{"bytes", QVariant::fromValue<qint64>(*audio->bytes() + 1)}},
         "Local recording playback proof unavailable"},
        {"another player's token", false, {{"playerToken", QStringLiteral("someone")}},
         "Local recording playback proof unavailable"},
        {"a released player", false, {{"released", true}}, "Local recording playback proof unavailable"},
        {"a failed player", false, {{"failed", true}}, "Local recording playback proof unavailable"},
        {"the picture at 640 by 480", true, {}, nullptr},
        {"a picture of 1280 by 960", true, {{"width", 1280}, {"height", 960}}, "Original recording image unavailable"},
        {"a picture of 640 by 481", true, {{"height", 481}}, "Original recording image unavailable"},
        {"a negative texture", true, {{"textureId", -1}}, "Original recording image unavailable"},
        {"no image flag", true, {{"imageReady", QStringLiteral("yes")}}, "Original recording image unavailable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MonitorRecording &recording = c.withVideo ? *video : *audio;
        // The call log is shared by all cases, so it is emptied for the stop count at the end to
        // cover this case only.
        native.calls.clear();
        answerFor(recording, changed(c.changes));
        const std::unique_ptr<SelectedRecordingPreviewOutput> player = output();
        std::vector<RecordingPreviewPlayerState> states;
        player->playerStateStream().listen([&](const RecordingPreviewPlayerState &state) { states.push_back(state); });
        if (!c.error) {
            const std::optional<wendl::Micros> duration = run(player->setRecording(read(recording)));
            ASSERT_TRUE(duration);
            // Integer division that rounds up: for 1'999'001 us, 1'999'000 / 1000 + 1 = 2000 ms.
            EXPECT_EQ((duration->count() - 1) / 1000 + 1, *recording.durationMs());
            EXPECT_TRUE(player->nativeOwned());
            ASSERT_EQ(states.size(), 2u);
            EXPECT_EQ(states.front().processing, RecordingPreviewProcessing::loading);
            EXPECT_EQ(states.back().processing, RecordingPreviewProcessing::ready);
            if (c.withVideo)
                EXPECT_EQ(player->image(), (RecordingPreviewImage{3, 640, 480}));
            else
                EXPECT_FALSE(player->image());
            const QVariantMap opened = native.lastArguments(kChannel, method("PreviewOpen")).toMap();
            EXPECT_EQ(opened.value(QStringLiteral("path")).toString(), reads.back()->file());
            EXPECT_EQ(opened.value(QStringLiteral("fileId")).toString(), recording.id());
            // An audio open is version 1 without a kind; a video open is version 2 and names it.
            EXPECT_EQ(opened.value(QStringLiteral("version")).toInt(), c.withVideo ? 2 : 1);
            EXPECT_EQ(opened.contains(QStringLiteral("kind")), c.withVideo);
        } else if (QByteArray(c.error).startsWith("Local")) {
            // The text's beginning selects the expected type: a failed proof of the file or player
            // is a StateError, while a wrong timeline or picture is a FormatError.
            expectError<wendl::StateError>([&] { run(player->setRecording(read(recording))); },
                                           QString::fromLatin1(c.error));
        } else {
            expectError<wendl::FormatError>([&] { run(player->setRecording(read(recording))); },
                                            QString::fromLatin1(c.error));
        }
        // Disposal is needed after a refused open too. The native side did answer the open, so a
        // player may exist there and has to be stopped once.
        run(player->dispose());
        EXPECT_FALSE(player->nativeOwned());
        // An open answered as released proved the release already: nothing is left to stop.
        const bool releasedByOpen = changed(c.changes).value(QStringLiteral("released")).toBool();
        EXPECT_EQ(sent().count(method("PreviewStop")), releasedByOpen ? 0 : 1);
        closeReads();
    }
}

TEST_F(RecordingPreviewOutputTest, PathsAndSourcesOutsideTheRuleAreRefusedBeforeAnyCall)
{
    // Every method has a good answer ready, so an empty call log below shows a refusal by the
    // player and not a missing reply.
    answerFor(*audio);
    // This store's files are POSIX paths, which the drive-path table never hands on.
    const std::unique_ptr<SelectedRecordingPreviewOutput> windows = output(SelectedRecordingPreviewMethods::windows());
    expectError<wendl::FormatError>([&] { run(windows->setRecording(read(*audio))); },
                                    QStringLiteral("Local recording path unavailable"));
    EXPECT_TRUE(sent().isEmpty());
    // The path is that of a real, still open recording, but a bare path is refused whatever it
    // points to.
    expectError<wendl::UnsupportedError>([&] { run(windows->setFilePath(reads.back()->file())); },
                                         QStringLiteral("Recording playback requires a catalogue read"));
    closeReads();
    // A closed read is retired.
    const std::unique_ptr<SelectedRecordingPreviewOutput> player = output();
    // This copy of the pointer keeps the read object alive after closeReads() has closed it and
    // cleared the list.
    const MonitorRecordingStore::ReadPtr closed = read(*audio);
    closeReads();
    expectError<wendl::StateError>([&] { run(player->setRecording(closed)); },
                                   QStringLiteral("Recording playback retired"));
    EXPECT_TRUE(sent().isEmpty());
    // Without the audio bit the native side cannot play it.
    native.answerWith(kChannel, method("PreviewCapabilities"), 2);
    const std::unique_ptr<SelectedRecordingPreviewOutput> unable = output();
    expectError<wendl::UnsupportedError>([&] { run(unable->setRecording(read(*audio))); },
                                         QStringLiteral("Local recording playback unavailable"));
    // The capabilities are asked before anything is opened, so the refusal leaves no native player
    // behind.
    EXPECT_EQ(sent(), QStringList{method("PreviewCapabilities")});
}

// Walks one player through its life and tries the controls in each phase where they must fail:
// before a recording, while opening, after a failed poll and after disposal.
TEST_F(RecordingPreviewOutputTest, ControlsNeedAnOpenPlayerAndALatePollAnswerIsDropped)
{
    answerFor(*audio);
    const std::unique_ptr<SelectedRecordingPreviewOutput> player = output();
    // Starts all three controls and expects each to have failed already on return, without a turn
    // of the event loop and without a native call.
    const auto notReady = [&](const char *when) {
        SCOPED_TRACE(when);
        const qsizetype before = native.calls.size();
        for (const wendl::Future<void> &control : {player->play(), player->pause(), player->seek(std::chrono::seconds(1))}) {
            ASSERT_TRUE(control.isReady());
            expectError<wendl::StateError>([&] { run(control); }, QStringLiteral("Recording playback is not ready"));
        }
        EXPECT_EQ(native.calls.size(), before) << "nothing sent";
    };
    notReady("before a recording");

    // While the open is held, controls are refused.
    wendl::Completer<void> openGate;
    // The gate and the answer are passed as parameters, not captured, because the inner lambda is
    // a temporary that is gone once it returns its task. Parameters are copied into the
    // coroutine's frame and outlast the suspension.
    native.answer(kChannel, method("PreviewOpen"), [this, gate = openGate.future()](QVariant arguments) {
        return [](wendl::Future<void> gate, QVariantMap answer) -> QCoro::Task<QVariant> {
            co_await gate;
            co_return answer;
        }(gate, reply(arguments, *audio));
    });
    // Shared so that the open can stay pending while the controls are tried, and be awaited
    // afterwards.
    const wendl::Future<std::optional<wendl::Micros>> opening = wendl::share(player->setRecording(read(*audio)));
    ASSERT_TRUE(settledUntil([&] { return sent().contains(method("PreviewOpen")); }));
    notReady("while opening");
    openGate.complete();
    ASSERT_TRUE(run(opening));

    std::vector<qint64> positions;
    player->positionStream().listen([&](const wendl::Micros &at) { positions.push_back(at.count()); });
    // A poll in flight when a control begins: its answer is dropped, the control's kept.
    wendl::Completer<void> pollGate;
    // The held poll reports 100'000 us, a position no later reply uses, so it would stand out if
    // it were let through.
    native.answer(kChannel, method("PreviewState"), [this, gate = pollGate.future()](QVariant arguments) {
        return [](wendl::Future<void> gate, QVariantMap answer) -> QCoro::Task<QVariant> {
            co_await gate;
            co_return answer;
        }(gate, reply(arguments, *audio, {{QStringLiteral("positionUs"), QVariant::fromValue<qint64>(100'000)}}));
    });
    // One interval on the test's clock sets off the poll, although the open reply said the player
    // was not playing. The wait that follows makes sure the poll was sent before the seek starts.
    time.advance(SelectedRecordingPreviewOutput::pollInterval);
    ASSERT_TRUE(settledUntil([&] { return sent().contains(method("PreviewState")); }));
    native.answer(kChannel, method("PreviewSeek"), [this](QVariant arguments) {
        return constant(reply(arguments, *audio,
                              {{QStringLiteral("positionUs"), arguments.toMap().value(QStringLiteral("positionUs"))},
                               {QStringLiteral("playing"), true}}));
    });
    // The seek has to begin before the gate opens; that order is what makes the poll's answer
    // late.
    const wendl::Future<void> seeking = player->seek(std::chrono::milliseconds(500));
    pollGate.complete();
    run(seeking);
    wendl::test::settle();
    EXPECT_EQ(native.lastArguments(kChannel, method("PreviewSeek")).toMap().value(QStringLiteral("positionUs")).toLongLong(),
              500'000);
    // 500 ms is sent as 500'000 us and comes back as the only position. Seeing 100'000 as well
    // would mean the late answer was used.
    EXPECT_EQ(positions, std::vector<qint64>{500'000});

    // A poll that fails ends polling and controls; the error goes on the event stream.
    std::vector<std::exception_ptr> events;
    player->playbackEventStream().listen([&](const std::exception_ptr &error) { events.push_back(error); });
    native.failWith(kChannel, method("PreviewState"), QStringLiteral("broken"));
    time.advance(SelectedRecordingPreviewOutput::pollInterval);
    ASSERT_TRUE(settledUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events.size(), 1u);
    notReady("after a failed poll");
    const qsizetype polls = sent().count(method("PreviewState"));
    // Five further intervals would bring more polls if the timer were still running.
    time.advance(SelectedRecordingPreviewOutput::pollInterval * 5);
    wendl::test::settle();
    EXPECT_EQ(sent().count(method("PreviewState")), polls) << "no more polls";

    run(player->dispose());
    notReady("after dispose");
}

// Disposal asks the native side to stop and believes only a reply that says released. The three
// stop handlers give no proof, then an error without proof, then an error that carries it.
TEST_F(RecordingPreviewOutputTest, DisposeEndsOnlyOnAProofOfRelease)
{
    answerFor(*audio);
    const std::unique_ptr<SelectedRecordingPreviewOutput> player = output();
    ASSERT_TRUE(run(player->setRecording(read(*audio))));
    // A stop whose answer proves nothing leaves the player owned; dispose can be asked again.
    native.answer(kChannel, method("PreviewStop"), [this](QVariant arguments) { return constant(reply(arguments, *audio)); });
    // The answer is well formed and fits the player, but its released field is still false.
    expectError<wendl::StateError>([&] { run(player->dispose()); },
                                   QStringLiteral("Native recording playback remains owned"));
    // Disposed and owned are separate: the player is finished for its callers while the native
    // side may still hold the file.
    EXPECT_TRUE(player->disposed());
    EXPECT_TRUE(player->nativeOwned());
    // A platform error without a proof is passed on.
    native.answer(kChannel, method("PreviewStop"), [](QVariant) -> QCoro::Task<QVariant> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine, so
        // the error travels in the task and is not thrown at the call.
        throw platform::PlatformChannelError(QStringLiteral("busy"), QStringLiteral("Player busy"));
        co_return QVariant();
    });
    // Written out by hand because the check is on the error's code.
    try {
        run(player->dispose());
        ADD_FAILURE() << "the stop's error was swallowed";
    } catch (const platform::PlatformChannelError &error) {
        EXPECT_EQ(error.code(), QStringLiteral("busy"));
    }
    EXPECT_TRUE(player->nativeOwned());
    // A platform error whose details prove the release completes it.
    native.answer(kChannel, method("PreviewStop"), [this](QVariant arguments) {
        return [](QVariantMap details) -> QCoro::Task<QVariant> {
            // The third argument carries the details. They repeat the call's token and the
            // recording's proof with released set to true, so this error counts as a completed
            // stop.
            throw platform::PlatformChannelError(QStringLiteral("stopped"), QStringLiteral("already stopped"), details);
            co_return QVariant();
        }(reply(arguments, *audio, {{QStringLiteral("released"), true}}));
    });
    run(player->dispose());
    EXPECT_FALSE(player->nativeOwned());
    // The state stream closes with the proven release, so listeners learn that no more states will
    // come.
    EXPECT_TRUE(player->playerStateStream().closed());
    const qsizetype stops = sent().count(method("PreviewStop"));
    run(player->dispose());
    EXPECT_EQ(sent().count(method("PreviewStop")), stops) << "a finished dispose sends nothing";
}
