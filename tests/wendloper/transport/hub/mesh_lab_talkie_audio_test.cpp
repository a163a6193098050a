// Private push-to-talk between two whole nodes paired over LAN, on a private PulseAudio server: a
// tone fed into "vmic" is recorded at A; while A speaks B's talkie shows A holding the floor; B
// receives the clip once, plays it to "vout", where the monitor hears the tone.
#include "mesh_lab.h"

#include "controller/private_talkie_controller.h"
#include "platform/audio_recorder.h"
#include "service/account/age_gate_service.h"
#include "service/account/login_controller.h"
#include "service/messaging/message_service.h"
#include "service/storage/database_service.h"

#include "support/async_test_support.h"
#include "support/audio_output_monitor.h"
#include "support/private_audio_server.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;

namespace {

// Sends one spoken clip from A to B with real sound at both ends and follows the floor, the
// delivery, the playback and the clean-up. Two clocks are in use: runUntil moves the lab's virtual
// time for the nodes, while waitInEventLoop lets real time pass for recording and playing, limited
// by kWaitMs. One audio server serves the whole suite. The listeners and the monitor must be in
// place before A speaks, since B plays the clip without being asked.
constexpr int kWaitMs = 120'000;

class PrivateTalkiePair : public MeshLab {
protected:
    static void SetUpTestSuite() { server_ = new wendl::test::PrivateAudioServer; }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        // A server that did not start fails the test here with its own message, before a node is
        // built.
        ASSERT_TRUE(server_->failure().isEmpty()) << server_->failure().toStdString();
        // The microphone stops, and its file is read and deleted, on workers; virtual time waits
        // for them.
        waitForWorkers = true;
        // Set before add(), so that the nodes are built with the system recorder and not given it
        // afterwards.
        audioRecorder = [] { return createSystemAudioRecorder(); };
        add();
        add();
    }
    // Runs after a failed ASSERT as well, so the tone does not play on into a later test on the
    // shared server.
    void TearDown() override { server_->stopFeed(); }

    static wendl::test::PrivateAudioServer *server_;
    wendl::test::TempDir dir;
};

wendl::test::PrivateAudioServer *PrivateTalkiePair::server_ = nullptr;

TEST_F(PrivateTalkiePair, AToneSpokenAtAHoldsBsFloorArrivesOnceAndIsHeardAtB)
{
    ASSERT_TRUE(lanPair(a, b));
    for (int index = a; index <= b; ++index) {
        ASSERT_EQ(finish(node(index).policy().agree()), std::nullopt);
        ASSERT_EQ(finish(node(index).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
    }
    const QString aId = node(a).contactIdOfSelf();
    const QString bId = node(b).contactIdOfSelf();
    const QString tone = server_->makeTone(QStringLiteral("tone.wav"), 60, 440);
    ASSERT_FALSE(tone.isEmpty()) << "sox could not make the tone";
    ASSERT_TRUE(server_->startFeed(tone));

    QObject context;
    std::vector<Message> ready;
    // Keeps each clip that B reports, so that a second arrival would show in the size.
    QObject::connect(&node(b).messages(), &MessageService::readyTalkies, &context,
                     [&ready](const Message &message) { ready.push_back(message); });
    std::vector<wendl::TalkieFloorObservation> intents;
    node(b).service().privateTalkieFloor(aId).observations.listen(
        &context, [&intents](const wendl::TalkieFloorObservation &seen) { intents.push_back(seen); });

    const std::shared_ptr<PrivateTalkieController> atA =
        createPrivateTalkieController(node(a).services(), bId, node(b).setup.name, [] { return true; });
    const std::shared_ptr<PrivateTalkieController> atB =
        createPrivateTalkieController(node(b).services(), aId, node(a).setup.name, [] { return true; });
    for (const std::shared_ptr<PrivateTalkieController> &controller : {atA, atB}) {
        controller->onInit();
        controller->context(true, true);
    }
    ASSERT_TRUE(runUntil([&] { return atA->canRecord() && atB->canRecord(); }));
    wendl::test::AudioOutputMonitor monitor(*server_, dir.file(QStringLiteral("heard.wav")), kWaitMs);

    ASSERT_TRUE(run(atA->capture().start()));
    ASSERT_TRUE(runUntil([&] { return atB->waitingForSpeaker(); }));
    EXPECT_EQ(atB->floorSpeakerName(), node(a).setup.name);
    EXPECT_FALSE(atB->canRecord());
    // About two seconds of sound for the microphone; the lab's clock stands still meanwhile.
    QElapsedTimer held;
    held.start();
    wendl::test::waitInEventLoop([&] { return held.elapsed() >= 2000; }, kWaitMs);
    (void)atA->capture().release();
    // The release is not awaited, so the count of sent clips is read only after the capture is
    // idle again.
    ASSERT_TRUE(runUntil([&] { return atA->capture().state() == wendl::TalkieCaptureState::idle; },
                         std::chrono::seconds(60)));
    ASSERT_EQ(atA->capture().sentCount(), 1) << (atA->lastError() ? "the recording failed" : "nothing sent");

    ASSERT_TRUE(runUntil([&] { return !atB->waitingForSpeaker() && atB->canRecord(); }));
    EXPECT_FALSE(atB->floorSpeakerName());
    ASSERT_TRUE(runUntil([&] { return !ready.empty(); }, std::chrono::seconds(60)));
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].fileName, QStringLiteral("talkie.m4a"));
    EXPECT_TRUE(ready[0].ptt);

    // B claims and plays it on its own; the play runs on the real clock.
    bool started = false;
    ASSERT_TRUE(wendl::test::waitInEventLoop(
        [&] {
            // current() is empty before the play as well as after it. Without the latch the wait
            // could end at once, before a sound was heard.
            started = started || atB->playback().current().has_value();
            return started && !atB->playback().current() && atB->playback().pending() == 0;
        },
        kWaitMs));
    // The same claim again, with the clip, the peer and B's device id, has to come back false
    // because the talkie's own play took it.
    EXPECT_FALSE(run(node(b).database().claimTalkiePlayback(ready[0].uniqueId, aId, node(b).services().read<LoginController>().deviceId())))
        << "claimed once, by B's talkie";
    const QString heard = monitor.stop();
    // Allows 5 percent either way, so a peak from 418 to 462 Hz passes.
    EXPECT_NEAR(monitor.peakFrequency(), 440.0, 22.0) << heard.toStdString();

    ASSERT_EQ(intents.size(), 2u) << "one speaking intent and one ended intent";
    EXPECT_TRUE(intents[0].signal.state());
    EXPECT_FALSE(intents[1].signal.state());
    // One id for both signals ties the end to the speaking it ends.
    EXPECT_EQ(intents[0].signal.id(), intents[1].signal.id());
    EXPECT_TRUE(QDir(node(a).audioFolder()).entryList(QDir::Files).isEmpty()) << "A's recording was deleted";

    for (const std::shared_ptr<PrivateTalkieController> &controller : {atA, atB}) {
        ASSERT_EQ(finish(controller->onClose()), std::nullopt);
    }
}

} // namespace
