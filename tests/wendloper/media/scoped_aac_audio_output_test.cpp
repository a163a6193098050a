// The scoped AAC player over a scripted player: the temporary file it plays from, the end of
// media, a stop at any point, a player error, and a platform that cannot play.
#include "media/scoped_aac_audio_output.h"

#include "testing/fake_audio_playback.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"
#include "support/vectors.h"

#include <QDir>
#include <QFile>
#include <QPointer>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;

// One minute, the upper bound for each event-loop wait in these tests. A wait that runs out fails
// the expectation around it.
constexpr int kWaitMs = 60'000;

// Member order matters. The folder is derived from dir, and the player factory in output writes to
// players through this, so both must be built before output. Destruction runs backwards: output
// goes first, while the player list and the directory still exist.
struct OutputRig {
    wendl::test::TempDir dir;
    QString folder = dir.file(QStringLiteral("cache/WendloperAudio"));
    // QPointer turns null when its player is deleted, so the rig can see a release without owning
    // the player; the unique_ptr goes to the output.
    std::vector<QPointer<FakeAudioPlayback>> players;
    // The factory records each player before handing it over. The folder lambda is a coroutine
    // with its own copy of the path; a coroutine reads captures from the closure object, which
    // must therefore outlive the call.
    ScopedAacAudioOutput output{[this] {
                                    auto player = std::make_unique<FakeAudioPlayback>();
                                    players.emplace_back(player.get());
                                    return player;
                                },
                                [folder = folder]() -> QCoro::Task<QString> { co_return folder; }};
    wendl::TalkieClip clip{wendl::LocalAacClip::inspect(wendl::test::readVector(QStringLiteral("aac/mono_16000.m4a")))};

    // The player of the clip once it has been asked to open the temporary file.
    FakeAudioPlayback &opened()
    {
        // Call this after playTalkie, or no player will appear. The checks run from list to
        // pointer to opens, so an empty list or a deleted player is not dereferenced.
        EXPECT_TRUE(wendl::test::waitInEventLoop(
            [&] { return !players.empty() && players.back() && !players.back()->opens.empty(); }, kWaitMs));
        return *players.back();
    }
    QStringList files() const { return QDir(folder).entryList(QDir::Files); }
    // A player counts as released when it is deleted or merely disposed; the null test comes first
    // because a deleted player has no flag to read.
    bool released(std::size_t index) const { return players.at(index).isNull() || players.at(index)->disposed; }
};

TEST(ScopedAacAudioOutput, PlaysTheClipFromATemporaryFileToItsEnd)
{
    OutputRig rig;
    EXPECT_TRUE(rig.output.canPlay());
    const wendl::Future<void> playing = rig.output.playTalkie(rig.clip);
    // The output is active as soon as playTalkie returns, before the test has turned the event
    // loop or any player is open.
    EXPECT_TRUE(rig.output.active());
    FakeAudioPlayback &player = rig.opened();
    const QString path = player.opens[0].path;
    // The slash is part of the prefix, so a sibling folder whose name merely begins the same way
    // does not pass.
    EXPECT_TRUE(path.startsWith(rig.folder + QLatin1Char('/')));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), rig.clip->content().toByteArray());
    // Closed before the play ends, because Windows does not delete a file that is still open.
    file.close();
    EXPECT_TRUE(rig.output.temporaryFiles().contains(path));

    player.finishOpen(0, std::chrono::seconds(2));
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return player.calls.contains(QStringLiteral("play")); }, kWaitMs));
    // Gives queued work a chance to run, so a play that ended too early would be noticed by the
    // next check.
    wendl::test::settle();
    EXPECT_FALSE(playing.isReady()) << "playing lasts until the end of media";
    player.complete();
    run(playing);
    EXPECT_FALSE(rig.output.active());
    EXPECT_TRUE(rig.released(0));
    EXPECT_TRUE(rig.files().isEmpty());
    EXPECT_TRUE(rig.output.temporaryFiles().isEmpty());
}

TEST(ScopedAacAudioOutput, AStopWhileOpeningOrPlayingEndsThePlayAtOnceAndDeletesTheFile)
{
    // The first pass stops while the open request is still pending, the second once play has been
    // called.
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "playing" : "opening");
        OutputRig rig;
        const wendl::Future<void> playing = rig.output.playTalkie(rig.clip);
        FakeAudioPlayback &player = rig.opened();
        if (started) {
            player.finishOpen(0, std::chrono::seconds(2));
            ASSERT_TRUE(
                wendl::test::waitInEventLoop([&] { return player.calls.contains(QStringLiteral("play")); }, kWaitMs));
        }
        // Two stops overlap and are awaited in reverse order, so neither may depend on the other
        // being collected first. The play itself must end without an error, since run would
        // rethrow it.
        const wendl::Future<void> first = rig.output.stop();
        const wendl::Future<void> second = rig.output.stop();
        run(second);
        run(first);
        run(playing);
        EXPECT_EQ(rig.output.stopCount(), 2);
        EXPECT_TRUE(rig.released(0));
        EXPECT_FALSE(rig.output.active());
        EXPECT_TRUE(rig.files().isEmpty());
    }
}

TEST(ScopedAacAudioOutput, APlayerErrorFailsThePlayButNotTheStopAfterIt)
{
    OutputRig rig;
    const wendl::Future<void> playing = rig.output.playTalkie(rig.clip);
    FakeAudioPlayback &player = rig.opened();
    player.finishOpen(0, std::chrono::seconds(2));
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return player.calls.contains(QStringLiteral("play")); }, kWaitMs));
    player.reportError();
    wendl::test::expectError<AudioPlaybackError>([&] { run(playing); }, QStringLiteral("Playback stopped"));
    // The play has already reported the error through its own future; the stop must not raise it a
    // second time.
    run(rig.output.stop());
    EXPECT_TRUE(rig.files().isEmpty());
}

TEST(ScopedAacAudioOutput, ANewClipReplacesTheOnePlaying)
{
    OutputRig rig;
    const wendl::Future<void> first = rig.output.playTalkie(rig.clip);
    rig.opened().finishOpen(0, std::chrono::seconds(2));
    const wendl::Future<void> second = rig.output.playTalkie(rig.clip);
    run(first);
    EXPECT_TRUE(rig.released(0));
    // Waits for the second player by index. The helper looks at the last entry, which can still be
    // the first player, and that one already has an open request.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return rig.players.size() == 2 && rig.players[1] && !rig.players[1]->opens.empty(); }, kWaitMs));
    // One file means that the replaced clip's file is gone and the new one is there.
    EXPECT_EQ(rig.files().size(), 1);
    run(rig.output.close());
    run(second);
    EXPECT_TRUE(rig.files().isEmpty());
    run(rig.output.close());
}

TEST(ScopedAacAudioOutput, WithoutADecoderEveryPlayFailsThroughItsResult)
{
    wendl::test::TempDir dir;
    // An empty factory stands for a platform without a decoder. The folder is real, so the last
    // check can show that nothing was written to it.
    ScopedAacAudioOutput output({}, [folder = dir.path()]() -> QCoro::Task<QString> { co_return folder; });
    EXPECT_FALSE(output.canPlay());
    wendl::TalkieClip clip(wendl::LocalAacClip::inspect(wendl::test::readVector(QStringLiteral("aac/mono_16000.m4a"))));
    // The call itself must not throw; the failure arrives when the future is awaited.
    wendl::Future<void> playing = output.playTalkie(clip);
    wendl::test::expectError<wendl::UnsupportedError>([&] { run(playing); },
                                                      QStringLiteral("Embedded voice playback unavailable"));
    run(output.stop());
    run(output.close());
    // One stop and one close make two, so close counts as a stop as well.
    EXPECT_EQ(output.stopCount(), 2);
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

} // namespace
} // namespace wendloper
