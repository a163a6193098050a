// The talkie controller over a real capture, floor and playback queue, with a microphone and an
// output of the test's own, a floor port on the transport's kind of observation stream and the
// message history's guards, on the manual clock; and the three talkie scopes' rules.

#include "controller/group_talkie_controller.h"
#include "controller/talkie_controller.h"
#include "service/messaging/message_history_guards.h"

#include "core/errors.h"
#include "core/time_source.h"
#include "features/social/social_profile_control.h"
#include "support/aac_clips.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Every answer comes from the public fields at the moment of the call, so a test can change the
// outcome between two presses. Except for a gated start, each future is already complete when it
// is returned.
class ScriptedInput final : public TalkieAudioInput {
public:
    // While set, this outranks startResult: start() hands out the gate's future and the capture
    // stays in starting until the test completes it. Resetting it brings startResult back into
    // force.
    std::optional<wendl::Completer<bool>> startGate;
    bool startResult = true;
    // Stays in force until it is cleared, so each finish() fails and the clip is not delivered.
    std::exception_ptr finishError;
    std::exception_ptr cancelError;
    wendl::TalkieClip clip = wendl::test::aacVectorClip(QStringLiteral("mono_16000.m4a"));
    int cancels = 0;

    wendl::Future<bool> start() override
    {
        return startGate ? startGate->future() : wendl::Future<bool>::ready(startResult);
    }
    wendl::Future<wendl::TalkieClip> finish() override
    {
        return finishError ? wendl::Future<wendl::TalkieClip>::failed(finishError)
                           : wendl::Future<wendl::TalkieClip>::ready(clip);
    }
    wendl::Future<void> cancel() override
    {
        // Counted before the error is looked at, so a cancel that fails is counted as well.
        ++cancels;
        return cancelError ? wendl::Future<void>::failed(cancelError) : wendl::Future<void>::ready();
    }
    wendl::Future<void> close() override { return wendl::Future<void>::ready(); }
};

// Playback is out of play here: canPlay() is false and play() completes at once. What the tests
// use is the count of stops and a close that can be made to fail.
class ScriptedOutput final : public TalkieAudioOutput {
public:
    // The number of closes still to fail. Each failing close takes one off, so a value of 1 fails
    // the first close and lets the second succeed.
    int closeFailures = 0;
    int stops = 0;

    bool canPlay() const override { return false; }
    wendl::Future<void> play(wendl::TalkieClip) override { return wendl::Future<void>::ready(); }
    wendl::Future<void> stop() override
    {
        ++stops;
        return wendl::Future<void>::ready();
    }
    wendl::Future<void> close() override
    {
        if (closeFailures > 0) {
            --closeFailures;
            return wendl::Future<void>::failed(
                std::make_exception_ptr(wendl::StateError(QStringLiteral("Output close failed"))));
        }
        return wendl::Future<void>::ready();
    }
};

// One floor signal as the controller announced it. The token ties the end of an intent to its
// start, and the order in the vector is the order of the announcements.
struct Intent {
    QString token;
    bool speaking;
};

class TalkieControllerTest : public ::testing::Test {
protected:
    // Moves only when a test advances it, so the lapse of a floor intent can be checked to the
    // microsecond without waiting.
    wendl::ManualTimeSource time;
    TalkieFloorStream stream;
    MessageHistoryGuards guards;
    // Looked up each time the floor port asks about a peer, so a peer inserted in the middle of a
    // test is refused from the next question on.
    std::set<QString> refused;
    std::vector<Intent> intents;
    std::vector<int> sentClips;
    bool permitted = true;
    // Both are borrowed. The objects belong to the TalkieInputs handed to the controller, and
    // input is null when the controller was built without a microphone.
    ScriptedInput *input = nullptr;
    ScriptedOutput *output = nullptr;
    // Declared last, so it is released first, while the clock, stream, guards and vectors its
    // callbacks refer to still exist.
    std::shared_ptr<TalkieController> controller;

    // Closes the controller first and the guards after it, since the controller was given a
    // pointer to them. A test that already closed the controller skips the first part.
    ~TalkieControllerTest() override
    {
        if (controller && !controller->closed()) {
            // Scripted failures are cleared before closing, because run() passes them on as
            // exceptions and an exception that leaves a destructor ends the process.
            output->closeFailures = 0;
            if (input) {
                input->cancelError = nullptr;
            }
            run(controller->onClose());
        }
        run(guards.close());
    }

    // Builds the controller's dependencies for one scope. The callbacks capture the fixture, so
    // they read its fields when they are called and not when they are built. Each call points
    // input and output at the newly made objects.
    TalkieInputs inputs(const QString &scope, int maxSpeakers, bool withInput = true)
    {
        TalkieInputs in(TalkieFloorPort{
            TalkieFloorObservations(stream, scope),
            [this](wendl::TalkieFloorSignal signal, TalkieFloorPort::StillWanted stillWanted) -> QCoro::Task<> {
                // A start is recorded only while it is still wanted, but an end is recorded
                // without asking. An entry with speaking false therefore shows that the controller
                // announced the end, whatever stillWanted would have said.
                if (!signal.state() || stillWanted()) {
                    intents.push_back({signal.id(), signal.state()});
                }
                co_return;
            },
            [this](const QString &peer) { return !refused.count(peer); },
            maxSpeakers,
        });
        // Counts as sent only if the controller still wants the clip when the send begins;
        // otherwise it reports false and leaves sentClips as it was.
        in.sendClip = [this](wendl::TalkieClip clip, std::function<bool()> stillWanted) -> QCoro::Task<bool> {
            if (!stillWanted()) {
                co_return false;
            }
            sentClips.push_back(int(clip->content().size()));
            co_return true;
        };
        // No playback is ever claimed. With loadClip giving an empty clip and readMessage giving
        // nothing, the tests stay on the recording and floor side.
        in.claimPlayback = [](QString) -> QCoro::Task<bool> { co_return false; };
        in.hearingAllowed = [] { return true; };
        in.hiddenMessageIds = [] { return QSet<QString>(); };
        in.historyGuards = &guards;
        if (withInput) {
            auto owned = std::make_unique<ScriptedInput>();
            // The raw pointer is taken before the move, since the move leaves owned empty.
            input = owned.get();
            in.audioInput = std::move(owned);
        } else {
            input = nullptr;
        }
        auto out = std::make_unique<ScriptedOutput>();
        output = out.get();
        in.audioOutput = std::move(out);
        in.loadClip = [](Message) -> QCoro::Task<wendl::TalkieClip> { co_return wendl::TalkieClip(); };
        // Reads the same manual clock as in.time, so both ways of asking for the time agree after
        // an advance.
        in.now = [this] { return wendl::Micros(time.now().micros()); };
        // Evaluated at each call, so a test can withdraw the permission later by changing the
        // field.
        in.permitted = [this] { return permitted; };
        in.readMessage = [](QString) -> QCoro::Task<std::optional<Message>> { co_return std::nullopt; };
        in.time = &time;
        return in;
    }
    // Gives a test a group controller for user me that is ready to record. The scope string
    // group:g given to the observations has to match the group id g, or the peers' signals would
    // not reach this floor. onInit() comes before the first context().
    void group(bool withInput = true)
    {
        controller = std::make_shared<GroupTalkieController>(QStringLiteral("me"), QStringLiteral("g"),
                                                             inputs(QStringLiteral("group:g"), 16, withInput));
        controller->onInit();
        controller->context(true, true);
    }
    // Publishes a peer's floor signal. Without a token it makes a new one, so each call counts as
    // a separate intent. The tests read the controller straight afterwards without settle(), so
    // they rely on the signal arriving during publish().
    void observe(const QString &scope, const QString &peer, bool speaking, QString token = {})
    {
        stream.publish({scope, peer, peer + QStringLiteral(" name"),
                        wendl::TalkieFloorSignal(token.isEmpty() ? wendl::SocialProfileControl::newToken() : token,
                                                 speaking)});
    }
    // The settle() gives the speaking intent time to be announced, so tests can count intents
    // right after this. A failed ASSERT here leaves only this helper; the calling test goes on.
    void record()
    {
        ASSERT_TRUE(run(controller->capture().start()));
        settle();
        ASSERT_EQ(controller->capture().state(), wendl::TalkieCaptureState::recording);
    }
};

// Follows one foreign intent from its arrival to its expiry, with no end signal from the peer:
// time alone has to free the floor.
TEST_F(TalkieControllerTest, AnotherSpeakerHoldsTheFloorUntilTheIntentLapses)
{
    group();
    EXPECT_TRUE(controller->canRecord());
    observe(QStringLiteral("group:g"), QStringLiteral("bob"), true);
    EXPECT_FALSE(controller->canRecord());
    EXPECT_TRUE(controller->waitingForSpeaker());
    EXPECT_EQ(controller->floorSpeakerName(), QStringLiteral("bob name"));
    // The clock has not moved since the observation, so the whole lifetime of 10,500,000
    // microseconds, 10.5 seconds, is left.
    EXPECT_EQ(controller->floorRemaining(), wendl::Micros(10'500'000));
    EXPECT_FALSE(run(controller->capture().start())) << "a press while another speaks does not record";

    // Advances by exactly the lifetime. The boundary itself counts as lapsed: 10.5 s minus 10.5 s
    // leaves 0, and the floor is free at that instant.
    time.advance(wendl::Micros(10'500'000));
    EXPECT_TRUE(controller->canRecord());
    EXPECT_FALSE(controller->floorSpeakerName());
    EXPECT_EQ(controller->floorRemaining(), wendl::Micros(0));
    // The press refused above announced nothing either.
    EXPECT_TRUE(intents.empty());
}

// Walks one recording from press to idle and checks at each stage how many intents went out: none
// while starting, one while recording, a second one when idle again.
TEST_F(TalkieControllerTest, OneSpeakingIntentOnceRecordingBeginsAndOneEndedWhenIdle)
{
    group();
    // The gate has to be in place before the press, because start() chooses its future when it is
    // called.
    input->startGate.emplace();
    const wendl::Future<bool> starting = controller->capture().start();
    // Lets the capture run up to the closed gate, where the starting state can be observed.
    settle();
    EXPECT_EQ(controller->capture().state(), wendl::TalkieCaptureState::starting);
    EXPECT_TRUE(intents.empty()) << "no intent on the press";
    input->startGate->complete(true);
    settle();
    ASSERT_TRUE(run(starting));
    ASSERT_EQ(intents.size(), 1U);
    EXPECT_TRUE(intents[0].speaking);

    // A member who takes the floor now does not stop the recording.
    observe(QStringLiteral("group:g"), QStringLiteral("bob"), true);
    EXPECT_EQ(controller->capture().state(), wendl::TalkieCaptureState::recording);
    // The same signal from bob makes canRecord() false for an idle controller. Here the own
    // recording already runs, so it changes nothing.
    EXPECT_TRUE(controller->canRecord());

    run(controller->capture().finish());
    settle();
    EXPECT_EQ(controller->capture().state(), wendl::TalkieCaptureState::idle);
    EXPECT_EQ(sentClips.size(), 1U);
    ASSERT_EQ(intents.size(), 2U);
    EXPECT_FALSE(intents[1].speaking);
    // The end names the same intent as the start, not a new one.
    EXPECT_EQ(intents[1].token, intents[0].token);

    // A press that never records announces nothing.
    time.advance(wendl::Micros(11'000'000));
    // The 11 s are past bob's 10.5 s, so the floor is free and the refusal below comes from
    // startResult. The gate has to go first, as it would outrank that value.
    input->startGate.reset();
    input->startResult = false;
    EXPECT_FALSE(run(controller->capture().start()));
    settle();
    EXPECT_EQ(intents.size(), 2U);
}

// A failed recording is not over: the end of the intent is announced only once retry() has brought
// the capture out of the failed state.
TEST_F(TalkieControllerTest, AFailedRecordingKeepsItsIntentUntilRetry)
{
    group();
    input->finishError = std::make_exception_ptr(wendl::FormatError(QStringLiteral("Invalid clip")));
    record();
    run(controller->capture().finish());
    settle();
    EXPECT_EQ(controller->capture().state(), wendl::TalkieCaptureState::failed);
    EXPECT_TRUE(controller->lastError());
    ASSERT_EQ(intents.size(), 1U) << "the intent stays open while failed";

    // finishError is still set, so the retry succeeds without a good finish(). It clears the error
    // and closes the intent.
    EXPECT_TRUE(run(controller->retry()));
    settle();
    EXPECT_FALSE(controller->lastError());
    ASSERT_EQ(intents.size(), 2U);
    EXPECT_FALSE(intents[1].speaking);
}

// Sets up both things that leaving has to clear, an own recording and another member on the floor,
// then checks that neither is left.
TEST_F(TalkieControllerTest, LeavingTheScreenCancelsTheRecordingAndEmptiesTheFloor)
{
    group();
    observe(QStringLiteral("group:g"), QStringLiteral("bob"), true);
    EXPECT_TRUE(controller->floorSpeakerName());
    controller->context(true, true);
    // Bob's intent has to lapse first, or the press inside record() would be refused.
    time.advance(wendl::Micros(10'500'000));
    record();
    // Carol arrives after the recording began, so she is on the floor without stopping it.
    observe(QStringLiteral("group:g"), QStringLiteral("carol"), true);
    ASSERT_TRUE(controller->floorSpeakerName());

    // The first flag alone changes. The settle() that follows lets the cancel and the closing
    // announcement run to their end.
    controller->context(false, true);
    settle();
    EXPECT_NE(controller->capture().state(), wendl::TalkieCaptureState::recording);
    EXPECT_FALSE(controller->floorSpeakerName());
    EXPECT_FALSE(controller->waitingForSpeaker());
    // Nobody is being waited for any more, so it is the changed context that forbids recording
    // here.
    EXPECT_FALSE(controller->canRecord());
    ASSERT_EQ(intents.size(), 2U);
    // One start and one end: the cancelled recording closes its intent just as a finished one
    // does.
    EXPECT_FALSE(intents[1].speaking);
}

// Covers both moments at which acceptance matters: a peer already on the floor is dropped at the
// next context(), and a peer refused beforehand does not get onto it.
TEST_F(TalkieControllerTest, APeerNoLongerAcceptedLeavesTheFloorAtTheNextRefresh)
{
    group();
    observe(QStringLiteral("group:g"), QStringLiteral("bob"), true);
    observe(QStringLiteral("private:bob"), QStringLiteral("dave"), true);
    EXPECT_EQ(controller->floorSpeakerName(), QStringLiteral("bob name")) << "another scope's intents stay out";
    refused.insert(QStringLiteral("bob"));
    // The flags are the same as before, yet the call makes the floor ask again which peers are
    // accepted.
    controller->context(true, true);
    EXPECT_FALSE(controller->floorSpeakerName());
    EXPECT_TRUE(controller->canRecord());
    // Carries a new token, so the signal is ignored because of the refusal and not as a repeat of
    // the earlier one.
    observe(QStringLiteral("group:g"), QStringLiteral("bob"), true);
    EXPECT_FALSE(controller->floorSpeakerName()) << "a refused peer's observation is ignored";
}

// The input is missing altogether, so the fixture's input pointer is null and must not be used in
// this test.
TEST_F(TalkieControllerTest, WithoutAMicrophoneLeaseNothingRecords)
{
    group(false);
    EXPECT_FALSE(controller->audioInput());
    EXPECT_FALSE(controller->canRecord());
    EXPECT_FALSE(run(controller->capture().start()));
    permitted = false;
    controller->context(true, true);
    EXPECT_FALSE(controller->canRecord());
}

// Shows the order an erasure has to keep: the controller releases the microphone and stops the
// output first, and only then does the guarded action run.
TEST_F(TalkieControllerTest, AnErasureOfTheShownHistoryWaitsForTheMicrophone)
{
    group();
    record();
    bool quietMeanwhile = false;
    run(guards.run<void>(MessageHistoryScope::allHistory(), [&]() -> QCoro::Task<> {
        // Sampled inside the action, because the controller may record again as soon as the
        // erasure is over. All four have to hold at once: microphone cancelled, capture not
        // recording, no new press possible, output stopped.
        quietMeanwhile = input->cancels > 0 && controller->capture().state() != wendl::TalkieCaptureState::recording &&
                         !controller->canRecord() && output->stops > 0;
        co_return;
    }));
    EXPECT_TRUE(quietMeanwhile);
    EXPECT_TRUE(controller->canRecord()) << "recording is possible again afterwards";

    // An erasure that does not concern the group leaves the recording alone.
    record();
    // A private conversation between me and bob does not touch the group's history, so the guards
    // run the action without quieting this controller.
    run(guards.run<void>(MessageHistoryScope::conversation(QStringLiteral("me"), QStringLiteral("bob")),
                         []() -> QCoro::Task<> { co_return; }));
    EXPECT_EQ(controller->capture().state(), wendl::TalkieCaptureState::recording);

    // A microphone that cannot be released fails the erasure before its action.
    input->cancelError = std::make_exception_ptr(wendl::StateError(QStringLiteral("Microphone release failed")));
    // The recording started above still runs, so the erasure does have a microphone to release.
    // The failed release reaches the caller of guards.run(), and the flag shows that nothing was
    // erased.
    bool acted = false;
    wendl::test::expectError<wendl::StateError>(
        [&] {
            run(guards.run<void>(MessageHistoryScope::allHistory(), [&]() -> QCoro::Task<> {
                acted = true;
                co_return;
            }));
        },
        QStringLiteral("Microphone release failed"));
    EXPECT_FALSE(acted);
}

// Closing can be repeated: a failed attempt leaves the controller closing, and the next onClose()
// completes the work and only then ends the intent.
TEST_F(TalkieControllerTest, ACloseWhoseOutputFailsStaysClosingUntilClosedAgain)
{
    group();
    record();
    // Exactly one failure, so the first onClose() throws and the second finds an output that
    // closes.
    output->closeFailures = 1;
    wendl::test::expectError<wendl::StateError>([&] { run(controller->onClose()); },
                                                QStringLiteral("Output close failed"));
    EXPECT_TRUE(controller->isClosing());
    EXPECT_FALSE(controller->closed());
    EXPECT_EQ(intents.size(), 1U) << "the floor is kept while closing";
    // The failure is used up now. Once this succeeds, closed() is true and the fixture's
    // destructor does not close a second time.
    run(controller->onClose());
    EXPECT_TRUE(controller->closed());
    ASSERT_EQ(intents.size(), 2U);
    EXPECT_FALSE(intents[1].speaking);
}

// The public scope ignores other speakers: bob's signal neither names a speaker nor blocks a
// press, while the own recording is announced as in a group.
TEST_F(TalkieControllerTest, ThePublicFloorIsAnnouncedToButNeverFilled)
{
    controller = std::make_shared<TalkieController>(std::make_unique<PublicTalkieScope>(QStringLiteral("me")),
                                                    [this] {
                                                        // The lambda is called on the spot, so the inputs
                                                        // can be adjusted before they go to the constructor.
                                                        TalkieInputs in = inputs(QStringLiteral("public"), 256);
                                                        in.initiallyListening = false;
                                                        return in;
                                                    }());
    controller->onInit();
    controller->context(true, true);
    observe(QStringLiteral("public"), QStringLiteral("bob"), true);
    EXPECT_FALSE(controller->waitingForSpeaker());
    EXPECT_FALSE(controller->floorSpeakerName());
    EXPECT_TRUE(controller->canRecord());
    record();
    ASSERT_EQ(intents.size(), 1U) << "the own intent is still announced";
}

// One case per rule of the scopes' table.
TEST(TalkieScopeTest, ContainsAndAffectsHistoryFollowTheTable)
{
    const GroupTalkieScope group(QStringLiteral("me"), QStringLiteral("g"));
    const PrivateTalkieScope direct(QStringLiteral("me"), QStringLiteral("bob"));
    const PublicTalkieScope area(QStringLiteral("me"));
    // Only sender, recipient and id vary; the other texts stay empty, so these three decide the
    // result of contains().
    const auto message = [](QString from, QString to, QString id) {
        Message m(wendl::Timestamp::fromMillis(0), std::move(from), QString(), false, std::move(to), QString(),
                  std::move(id));
        return m;
    };
    // Plays the part of the playback queue, which is asked whether it holds a message id. With
    // none it holds nothing, and the scope's own rule decides alone.
    const auto tracked = [](const QString &id) { return id == QStringLiteral("queued"); };
    const auto none = [](const QString &) { return false; };

    EXPECT_TRUE(group.contains(message(QStringLiteral("bob"), QStringLiteral("group:g"), QStringLiteral("group:g:p"))));
    EXPECT_FALSE(group.contains(message(QStringLiteral("me"), QStringLiteral("group:g"), QStringLiteral("group:g:p"))))
        << "an own group message";
    // Recipient and id have to agree: an id that begins with group:h: does not belong to group g,
    // even when the recipient says so.
    EXPECT_FALSE(group.contains(message(QStringLiteral("bob"), QStringLiteral("group:g"), QStringLiteral("group:h:p"))));
    EXPECT_TRUE(direct.contains(message(QStringLiteral("bob"), QStringLiteral("me"), QStringLiteral("x"))));
    // Only what bob sent to me belongs to the private scope; the own message in the other
    // direction does not.
    EXPECT_FALSE(direct.contains(message(QStringLiteral("me"), QStringLiteral("bob"), QStringLiteral("x"))));
    EXPECT_TRUE(area.contains(message(QStringLiteral("a"), QStringLiteral("public:voice"), QStringLiteral("p"))));

    MessageHistoryScope everythingButGroups = MessageHistoryScope::allHistory();
    // Taking groups out of an otherwise complete scope is enough to spare the group, while the
    // private conversation is still affected.
    everythingButGroups.groups = false;
    EXPECT_FALSE(group.affectsHistory(everythingButGroups, none));
    EXPECT_TRUE(direct.affectsHistory(everythingButGroups, none));
    EXPECT_TRUE(group.affectsHistory(MessageHistoryScope::allHistory(), none));

    MessageHistoryScope one = MessageHistoryScope::message(QStringLiteral("me"), QStringLiteral("group:g"),
                                                           QStringLiteral("group:g:post"));
    one.groups = true;
    EXPECT_TRUE(group.affectsHistory(one, none));
    one.messageId = QStringLiteral("group:gh:post");
    EXPECT_FALSE(group.affectsHistory(one, none)) << "the prefix holds the whole group id and its colon";

    MessageHistoryScope groupConversation = MessageHistoryScope::conversation(QStringLiteral("me"), QStringLiteral("group:g"));
    groupConversation.groups = true;
    EXPECT_TRUE(group.affectsHistory(groupConversation, none));
    EXPECT_FALSE(direct.affectsHistory(groupConversation, none));

    // The pair is given as bob and me, the reverse of the constructor's order, and still matches.
    // A conversation with eve does not.
    EXPECT_TRUE(direct.affectsHistory(MessageHistoryScope::conversation(QStringLiteral("bob"), QStringLiteral("me")), none));
    EXPECT_FALSE(direct.affectsHistory(MessageHistoryScope::conversation(QStringLiteral("me"), QStringLiteral("eve")), none));
    // A message from eve does not belong to bob's conversation, so the id alone can make it count:
    // it matters with tracked and not with none.
    const MessageHistoryScope single =
        MessageHistoryScope::message(QStringLiteral("eve"), QStringLiteral("me"), QStringLiteral("queued"));
    EXPECT_TRUE(direct.affectsHistory(single, tracked)) << "a message the queue tracks";
    EXPECT_FALSE(direct.affectsHistory(single, none));

    EXPECT_TRUE(area.affectsHistory(MessageHistoryScope::publicAreaOnly(), none));
    EXPECT_FALSE(area.affectsHistory(everythingButGroups.publicArea ? MessageHistoryScope::conversation(
                                                                          QStringLiteral("me"), QStringLiteral("bob"))
                                                                    : everythingButGroups,
                                     none));

    // An empty id, one of 65 characters and one with a colon are refused. The colon separates the
    // parts of ids such as group:g:post, so a group id must not contain one.
    for (const QString &bad : {QString(), QString(65, QLatin1Char('g')), QStringLiteral("a:b")}) {
        wendl::test::expectError<wendl::ArgumentError>([&] { GroupTalkieScope(QStringLiteral("me"), bad); },
                                                       QStringLiteral("Invalid argument (groupId): ") + bad);
    }
}

} // namespace
