// The listener's video output over a renderer in memory: binding, reveal and hide in order, and
// freeing the renderer.
#include "platform/media/local_monitor_video_output.h"

#include "testing/fake_media_engine.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper::platform {
namespace {

using testing::FakeMediaEngine;
using testing::FakeMediaStream;
using testing::FakeMediaTrack;
using testing::FakeMediaVideoRenderer;
using wendl::test::errorText;

template<typename T>
QString failureOf(wendl::Future<T> future)
{
    try {
        wendl::test::run(wendl::toTask(std::move(future)));
        return {};
    } catch (...) {
        return errorText(std::current_exception());
    }
}

std::shared_ptr<MediaTrack> track(const char *id, const char *kind)
{
    return std::make_shared<FakeMediaTrack>(QString::fromLatin1(id), QString::fromLatin1(kind));
}

LocalAudioTrack received(std::shared_ptr<MediaTrack> video, std::vector<std::shared_ptr<MediaTrack>> tracks)
{
    return LocalAudioTrack{video, {std::make_shared<FakeMediaStream>(QStringLiteral("s1"), QStringLiteral("pc-1"),
                                                                     std::move(tracks))}};
}

class VideoOutputTest : public ::testing::Test {
public:
    VideoOutputTest()
    {
        QObject::connect(&output, &LocalMonitorVideoOutput::changed, [this] { ++changes; });
    }
    LocalAudioTrack pictures() { return received(video, {track("a1", "audio"), video}); }

    FakeMediaEngine engine;
    LocalMonitorVideoOutput output{engine};
    FakeMediaVideoRenderer &renderer = *engine.renderers.front();
    std::shared_ptr<MediaTrack> video = track("v1", "video");
    bool valid = true;
    LocalMonitorVideoOutput::ValidCheck check = [this] { return valid; };
    int changes = 0;
};

TEST_F(VideoOutputTest, RevealInitialisesOnceShowsTheTrackAndHasAnImageOnlyAfterAFrame)
{
    EXPECT_EQ(failureOf(output.attach(pictures(), check, false)), QString());
    EXPECT_EQ(renderer.initialisations, 0);
    EXPECT_FALSE(output.visible());

    EXPECT_EQ(failureOf(output.reveal()), QString());
    EXPECT_EQ(renderer.initialisations, 1);
    EXPECT_EQ(renderer.sourcesSet, 1);
    EXPECT_EQ(renderer.sourceTrack, QStringLiteral("v1"));
    EXPECT_TRUE(output.visible());
    EXPECT_FALSE(output.hasImage());
    renderer.frame();
    EXPECT_TRUE(output.hasImage());

    const int before = changes;
    EXPECT_EQ(failureOf(output.reveal()), QString());
    EXPECT_EQ(renderer.sourcesSet, 1);
    EXPECT_EQ(changes, before + 1);

    output.hide();
    EXPECT_EQ(failureOf(output.reveal()), QString());
    EXPECT_EQ(renderer.sourcesCleared, 1);
    EXPECT_EQ(renderer.sourcesSet, 2);
    EXPECT_EQ(renderer.initialisations, 1);

    valid = false;
    EXPECT_FALSE(output.visible());
    EXPECT_FALSE(output.hasImage());
    EXPECT_EQ(failureOf(output.reveal()), QStringLiteral("StateError: Video display retired"));
}

TEST_F(VideoOutputTest, AttachRefusesWhatItCannotShow)
{
    const QString unavailable = QStringLiteral("StateError: Selected video display unavailable");
    const QString changed = QStringLiteral("StateError: Selected video source changed");
    auto audio = track("a1", "audio");
    LocalAudioTrack twoStreams = pictures();
    twoStreams.streams.push_back(twoStreams.streams.front());
    bool invalid = false;
    EXPECT_EQ(failureOf(output.attach(pictures(), [&invalid] { return invalid; }, true)), unavailable);
    EXPECT_EQ(failureOf(output.attach(received(audio, {audio}), check, true)), unavailable);
    EXPECT_EQ(failureOf(output.attach(twoStreams, check, true)), unavailable);
    EXPECT_EQ(failureOf(output.attach(received(video, {video, track("v2", "video")}), check, true)), changed);
    EXPECT_EQ(failureOf(output.attach(received(video, {track("v2", "video")}), check, true)), changed);
    EXPECT_EQ(failureOf(output.reveal()), QStringLiteral("StateError: Video display retired"));

    EXPECT_EQ(failureOf(output.attach(pictures(), check, true)), QString());
    EXPECT_TRUE(output.visible());
    EXPECT_EQ(failureOf(output.attach(pictures(), check, true)), changed);
    EXPECT_EQ(failureOf(output.close()), QString());
    EXPECT_EQ(failureOf(output.attach(pictures(), check, true)), unavailable);
}

TEST_F(VideoOutputTest, CloseFreesOnlyWhatWasTakenAndIsShared)
{
    EXPECT_EQ(failureOf(output.close()), QString());
    EXPECT_EQ(renderer.disposals, 0);

    FakeMediaEngine other;
    LocalMonitorVideoOutput shown(other);
    FakeMediaVideoRenderer &used = *other.renderers.front();
    int notified = 0;
    QObject::connect(&shown, &LocalMonitorVideoOutput::changed, [&notified] { ++notified; });
    EXPECT_EQ(failureOf(shown.attach(pictures(), check, true)), QString());
    wendl::Completer<void> gate;
    used.disposeGate = gate.future();
    wendl::Future<void> closing = shown.close();
    wendl::Future<void> again = shown.close();
    EXPECT_FALSE(shown.visible());
    const int before = notified;
    used.frame();
    EXPECT_EQ(notified, before);
    gate.complete();
    EXPECT_EQ(failureOf(closing), QString());
    EXPECT_TRUE(again.isReady());
    EXPECT_EQ(used.disposals, 1);
    EXPECT_EQ(used.sourcesCleared, 1);
    EXPECT_FALSE(used.listener);
    EXPECT_TRUE(shown.close().isReady());
}

TEST_F(VideoOutputTest, AFailedInitialisationWithoutATextureKeepsCloseFailing)
{
    struct Case {
        const char *name;
        std::exception_ptr error;
        QString reveal;
        QString close;
    };
    const std::vector<Case> cases{
        {"owned", testing::stateError("Renderer busy"), "StateError: Renderer busy",
         "StateError: Video display initialization remains owned"},
        {"not implemented",
         std::make_exception_ptr(MediaNotImplementedError(QStringLiteral("No renderer"))),
         "MediaNotImplementedError: No renderer", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeMediaEngine local;
        LocalMonitorVideoOutput failing(local);
        FakeMediaVideoRenderer &broken = *local.renderers.front();
        broken.initialiseError = c.error;
        EXPECT_EQ(failureOf(failing.attach(pictures(), check, true)), c.reveal);
        EXPECT_FALSE(failing.hasImage());
        EXPECT_EQ(failureOf(failing.close()), c.close);
        EXPECT_EQ(failureOf(failing.close()), c.close);
    }
}

} // namespace
} // namespace wendloper::platform
