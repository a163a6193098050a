// The public talkie's inputs and the area voice service on a whole node: posts that may not be
// used are neither read nor claimed and their authors not heard, and the service is attached to
// the node's transport as the start-up attaches it.

#include "mesh_lab.h"

#include "app/graph/area_voice_feature.h"
#include "controller/private_talkie_controller.h"
#include "controller/public_talkie_controller.h"
#include "service/area/area_voice_service.h"
#include "service/talkie/leased_talkie_audio_input.h"
#include "repository/sqlite_connection.h"
#include "testing/fake_audio_recorder.h"
#include "testing/transport_service_test_access.h"
#include "transport/area/area_board.h"

#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/area/area_voice.h"
#include "mesh/area/public_area.h"
#include "support/aac_clips.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::AreaPost;
using wendl::test::run;

namespace {

// Feeds voice posts to the public talkie's inputs on one node, and sends a recorded clip along a
// line of three. The first fixture hands made-up posts straight to the node's area, so what the
// inputs allow can be checked without a network; the second puts a fake recorder in place of the
// microphone and goes through controllers, LAN links and a listening scope. Area voice may not be
// up at once, so the tests of public voice wait for available() first. Controllers give back what
// they hold in onClose, which has to finish before a test ends.
class PublicTalkieNode : public MeshLab {
protected:
    void SetUp() override { add(); }

    // A voice post of `author` received now.
    AreaPost voicePost(const wendl::MeshIdentity &author, const QString &name)
    {
        // The author id and the public keys come from the same identity, so that the two match in
        // the post.
        const wendl::AreaPostContent content{.id = wendl::SocialProfileControl::newToken(),
                                             .authorId = author.id(),
                                             .authorName = name,
                                             .identity = author.publicKeys(),
                                             .text = QStringLiteral("Voice message"),
                                             .voice = wendl::AreaVoiceDescriptor::fromClip(*clip)};
        // The node's own area clock gives the time, and the second timestamp lies 3'600'000'000
        // microseconds, one hour, after it. The content goes through originalBody and parse, so
        // the test works with a post as parsing yields it.
        const wendl::Timestamp now = node(0).service().areaNow();
        const AreaPost post =
            AreaPost::parse(AreaPost::originalBody(content), now, now.plusMicros(std::int64_t(3'600'000'000)));
        EXPECT_EQ(finish(TransportServiceTestAccess::area(node(0).service()).receive(post, true)), std::nullopt);
        return post;
    }

    wendl::TalkieClip clip = wendl::test::aacVectorClip(QStringLiteral("mono_16000.m4a"));
};

TEST_F(PublicTalkieNode, PostsThatMayNotBeUsedAreNeitherReadNorTheirAuthorsHeard)
{
    TestNode &at = node(0);
    ASSERT_TRUE(runUntil([&] { return at.areaVoice().available(); }));
    ASSERT_EQ(finish(at.policy().agree()), std::nullopt);
    const std::unique_ptr<wendl::MeshIdentity> ada = run(wendl::MeshIdentity::create());
    const std::unique_ptr<wendl::MeshIdentity> bo = run(wendl::MeshIdentity::create());
    const AreaPost first = voicePost(*ada, QStringLiteral("Ada"));
    const AreaPost only = voicePost(*bo, QStringLiteral("Bo"));
    ASSERT_EQ(at.service().areaPosts().size(), 2);

    // The inputs are built once and asked again after the mute. Their answers change without a
    // rebuild, so they look at the node's state when called.
    TalkieInputs inputs = publicTalkieInputs(at.services(), [] { return true; }, QStringLiteral("Voice message"));
    EXPECT_TRUE(inputs.permitted()) << "the terms are accepted and area voice is available";
    EXPECT_EQ(inputs.allowedAuthors(), (QSet<QString>{ada->id(), bo->id()}));
    ASSERT_EQ(finish(at.policy().mute(bo->id(), true)), std::nullopt);
    // Makes sure that the mute has taken effect on the post before the inputs are asked about it.
    ASSERT_FALSE(at.service().area().mayUseVoice(only));

    EXPECT_EQ(inputs.allowedAuthors(), QSet<QString>{ada->id()});
    EXPECT_EQ(inputs.authorName(ada->id()), QStringLiteral("Ada"));
    EXPECT_FALSE(inputs.authorName(bo->id()));
    EXPECT_TRUE(inputs.hiddenMessageIds().isEmpty()) << "nothing is flagged or hidden";
    EXPECT_FALSE(run(inputs.readMessage(only.id()))) << "a post that may not be used reads as none";
    // The usable post is turned into a Message for the talkie: the post id becomes the unique id,
    // the author becomes the sender, and the fixed `public:voice` stands as the receiver.
    const std::optional<Message> usable = run(inputs.readMessage(first.id()));
    ASSERT_TRUE(usable);
    EXPECT_EQ(usable->toDeviceId, QStringLiteral("public:voice"));
    EXPECT_EQ(usable->uniqueId, first.id());
    EXPECT_EQ(usable->fromDeviceId, ada->id());
    EXPECT_EQ(usable->fromDisplayName, QStringLiteral("Ada"));
    EXPECT_TRUE(usable->ptt);
    EXPECT_EQ(usable->messageType, MessageType::file);
    EXPECT_FALSE(usable->sent);
    EXPECT_FALSE(run(inputs.claimPlayback(only.id()))) << "a post that may not be used is never claimed";
}

TEST_F(PublicTalkieNode, TheAreaVoiceServiceIsAttachedAndAPublicControllerOpensAScope)
{
    TestNode &at = node(0);
    ASSERT_TRUE(runUntil([&] { return at.areaVoice().available(); }));
    EXPECT_TRUE(at.areaVoice().transfer());
    const std::shared_ptr<PublicTalkieController> controller =
        createPublicTalkieController(at.services(), [] { return true; }, QStringLiteral("Voice message"));
    // The scope is opened by the creation itself, before onInit, and onClose has to give it back:
    // the count goes to 1 and then to 0.
    EXPECT_EQ(at.areaVoice().openScopes(), 1);
    controller->onInit();
    controller->context(true, true);
    EXPECT_FALSE(controller->listening().foreground()) << "the public talkie never plays, so it never listens";
    ASSERT_EQ(finish(controller->onClose()), std::nullopt);
    EXPECT_EQ(at.areaVoice().openScopes(), 0);
    // gtest evaluates the streamed text only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(at.areaVoiceErrors.empty()) << at.areaVoiceErrors.front().toStdString();

    // A second service cannot attach; nothing of it is registered or guarding.
    AppServices other;
    // The node's transport takes one voice service, and the node's own already holds the place.
    // The second install has to throw and leave `other` without the service.
    wendl::test::expectError<wendl::StateError>(
        [&] {
            installAreaVoiceFeature(other, at.service(), [] { return QStringLiteral("id"); },
                                    at.repository().historyGuards(), at.database(), time, {});
        },
        QStringLiteral("Public voice already attached"));
    EXPECT_FALSE(other.contains<AreaVoiceService>());
}

TEST_F(PublicTalkieNode, APrivateTalkieWithoutConsentCannotRecordAndGivesItsMicrophoneBack)
{
    TestNode &at = node(0);
    bool wanted = true;
    std::shared_ptr<PrivateTalkieController> controller = createPrivateTalkieController(
        at.services(), QStringLiteral("0123456789ab"), QStringLiteral("Bo"), [&wanted] { return wanted; });
    // The microphone is leased when the controller is created, even if it may not record. The
    // controller is therefore closed and dropped before the microphone is asked for again.
    ASSERT_TRUE(controller->audioInput()) << "the microphone was leased";
    EXPECT_FALSE(createTalkieAudioInput(at.services())) << "one talkie holds it at a time";
    controller->onInit();
    controller->context(true, true);
    EXPECT_FALSE(controller->canRecord()) << "no conversation consent with the peer";
    EXPECT_FALSE(run(controller->capture().start()));
    ASSERT_EQ(finish(controller->onClose()), std::nullopt);
    controller.reset();
    EXPECT_TRUE(createTalkieAudioInput(at.services())) << "the microphone is free again";
}

// Three nodes in a line over LAN, A–B–C, with no link from A to C; every microphone "records"
// the same 2 s tone.
class PublicVoiceLine : public MeshLab {
protected:
    void SetUp() override
    {
        // A finished recording is read and deleted on workers; virtual time waits for them.
        waitForWorkers = true;
        const QByteArray tone = wendl::test::readVector(QStringLiteral("aac/mono_44100.m4a"));
        // Captures the bytes by value, because the factory can be called when SetUp's local is
        // gone.
        audioRecorder = [tone]() -> std::unique_ptr<AudioRecorder> {
            auto recorder = std::make_unique<FakeAudioRecorder>();
            recorder->finishedBytes = tone;
            return recorder;
        };
        add();
        add();
        add();
        ASSERT_TRUE(lanPair(a, b));
        ASSERT_TRUE(lanPair(c, b));
    }

    // Records and releases on `controller`; the capture's state once it has settled (idle after a
    // delivery, failed after a refusal).
    wendl::TalkieCaptureState talk(TalkieController &controller)
    {
        // A start that is refused leaves nothing to release, so the state is returned at once.
        if (!run(controller.capture().start())) {
            return controller.capture().state();
        }
        // Two seconds of lab time pass between start and release; the bytes come from the fake
        // recorder's fixed clip.
        pump(std::chrono::seconds(2));
        (void)controller.capture().release();
        // A wait that runs out is not reported here; the caller sees it as a state other than the
        // one it expects.
        runUntil(
            [&] {
                const wendl::TalkieCaptureState state = controller.capture().state();
                return state == wendl::TalkieCaptureState::idle || state == wendl::TalkieCaptureState::failed;
            },
            std::chrono::seconds(30));
        return controller.capture().state();
    }
};

TEST_F(PublicVoiceLine, AClipPublishedAtAReachesCThroughBWholeAndByteForByte)
{
    for (int index = a; index <= c; ++index) {
        ASSERT_TRUE(runUntil([&] { return node(index).areaVoice().available(); }));
    }
    ASSERT_EQ(finish(node(a).policy().agree()), std::nullopt);
    // Only A accepts the terms and the public notice in this test. B passes the clip on and C
    // fetches it without either step.
    ASSERT_EQ(finish(node(a).policy().acknowledgePublicNotice()), std::nullopt);
    const std::shared_ptr<PublicTalkieController> speaker =
        createPublicTalkieController(node(a).services(), [] { return true; }, QStringLiteral("Voice message"));
    speaker->onInit();
    speaker->context(true, true);
    ASSERT_TRUE(runUntil([&] { return speaker->canRecord(); })) << "the notice is accepted";
    ASSERT_EQ(talk(*speaker), wendl::TalkieCaptureState::idle);
    ASSERT_EQ(speaker->capture().sentCount(), 1) << (speaker->lastError() ? "failed" : "not sent");
    ASSERT_EQ(node(a).service().areaPosts().size(), 1);
    const AreaPost published = node(a).service().areaPosts().front();
    ASSERT_TRUE(published.voice());
    // A's own copy is the reference for both byte comparisons below, the pulled clip and the cache
    // row at C.
    const wendl::TalkieClip own = run(node(a).areaVoice().read(published.id()));
    ASSERT_TRUE(own);

    // A second clip within the rate window is refused, and the controller says why.
    EXPECT_EQ(talk(*speaker), wendl::TalkieCaptureState::failed);
    ASSERT_TRUE(speaker->lastError());
    EXPECT_EQ(wendl::exceptionMessage(speaker->lastError()), QStringLiteral("Public rate limit"));
    // The refused clip leaves no post behind, so C can wait for exactly one.
    EXPECT_EQ(node(a).service().areaPosts().size(), 1);

    ASSERT_TRUE(runUntil([&] { return node(c).service().areaPosts().size() == 1; }, std::chrono::seconds(30)));
    const AreaPost atC = node(c).service().areaPosts().front();
    ASSERT_EQ(atC.id(), published.id());
    // C asks for the clip's sound through a listening scope once it has the post, and the scope's
    // context is set before the request.
    const std::shared_ptr<AreaVoiceListeningScope> scope = node(c).areaVoice().listen(false);
    scope->context(true);
    const wendl::Future<wendl::TalkieClip> pulled = scope->request(atC);
    // The request is polled through its future, because the lab's time must move for the nodes to
    // exchange the clip.
    ASSERT_TRUE(runUntil([&] { return pulled.isReady(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(pulled.hasError()) << wendl::exceptionMessage(pulled.error()).toStdString();
    ASSERT_TRUE(pulled.result());
    EXPECT_EQ(pulled.result()->content().toByteArray(), own->content().toByteArray());
    // One LAN session at A and one at C, each to B, means that the clip had no direct way and must
    // have passed through B.
    EXPECT_EQ(node(a).service().bindableConnectedLanSessions().value(), 1) << "A and C share no link";
    EXPECT_EQ(node(c).service().bindableConnectedLanSessions().value(), 1);

    // C's cache row holds the whole clip.
    const std::optional<QByteArray> stored = run([](DatabaseService &database, QString id)
                                                     -> QCoro::Task<std::optional<QByteArray>> {
        const std::shared_ptr<Database> db = co_await database.database();
        // No row gives nullopt, which the ASSERT below tells apart from a row with the wrong
        // bytes. The id is captured by value, so the query does not lean on the coroutine's
        // parameter.
        co_return co_await db->run([id](SqliteConnection &connection) {
            return connection.first(QStringLiteral("SELECT bytes FROM area_voice_cache WHERE id = ?"), {id},
                                    [](const SqliteStatement &row) { return row.blob(0); });
        });
    }(node(c).database(), atC.id()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, own->content().toByteArray());
    scope->close();
    ASSERT_EQ(finish(speaker->onClose()), std::nullopt);
    // The refused second publication is the talkie's error, not a failure of the service.
    for (int index = a; index <= c; ++index) {
        EXPECT_TRUE(node(index).areaVoiceErrors.empty()) << node(index).areaVoiceErrors.front().toStdString();
    }
}

} // namespace
