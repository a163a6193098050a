// The public talkie's inputs and the area voice service on a whole node: posts that may not be
// used are neither read nor claimed and their authors not heard, and the service is attached to
// the node's transport as the start-up attaches it.

#include "mesh_lab.h"

#include "app/area_voice_feature.h"
#include "controller/private_talkie_controller.h"
#include "controller/public_talkie_controller.h"
#include "service/area/area_voice_service.h"
#include "service/talkie/leased_talkie_audio_input.h"

#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/area/area_voice.h"
#include "mesh/area/public_area.h"
#include "support/aac_clips.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::AreaPost;
using wendl::test::run;

namespace {

class PublicTalkieNode : public MeshLab {
protected:
    void SetUp() override { add(); }

    // A voice post of `author` received now.
    AreaPost voicePost(const wendl::MeshIdentity &author, const QString &name)
    {
        const wendl::AreaPostContent content{.id = wendl::SocialProfileControl::newToken(),
                                             .authorId = author.id(),
                                             .authorName = name,
                                             .identity = author.publicKeys(),
                                             .text = QStringLiteral("Voice message"),
                                             .voice = wendl::AreaVoiceDescriptor::fromClip(*clip)};
        const wendl::Timestamp now = node(0).service().areaNow();
        const AreaPost post =
            AreaPost::parse(AreaPost::originalBody(content), now, now.plusMicros(std::int64_t(3'600'000'000)));
        EXPECT_EQ(finish(node(0).service()._receiveArea(post)), std::nullopt);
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

    TalkieInputs inputs = publicTalkieInputs(at.services(), [] { return true; }, QStringLiteral("Voice message"));
    EXPECT_TRUE(inputs.permitted()) << "the terms are accepted and area voice is available";
    EXPECT_EQ(inputs.allowedAuthors(), (QSet<QString>{ada->id(), bo->id()}));
    ASSERT_EQ(finish(at.policy().mute(bo->id(), true)), std::nullopt);
    ASSERT_FALSE(at.service().mayUseAreaVoice(only));

    EXPECT_EQ(inputs.allowedAuthors(), QSet<QString>{ada->id()});
    EXPECT_EQ(inputs.authorName(ada->id()), QStringLiteral("Ada"));
    EXPECT_FALSE(inputs.authorName(bo->id()));
    EXPECT_TRUE(inputs.hiddenMessageIds().isEmpty()) << "nothing is flagged or hidden";
    EXPECT_FALSE(run(inputs.readMessage(only.id()))) << "a post that may not be used reads as none";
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
    EXPECT_EQ(at.areaVoice().openScopes(), 1);
    controller->onInit();
    controller->context(true, true);
    EXPECT_FALSE(controller->listening().foreground()) << "the public talkie never plays, so it never listens";
    ASSERT_EQ(finish(controller->onClose()), std::nullopt);
    EXPECT_EQ(at.areaVoice().openScopes(), 0);
    EXPECT_TRUE(at.areaVoiceErrors.empty()) << at.areaVoiceErrors.front().toStdString();

    // A second service cannot attach; nothing of it is registered or guarding.
    AppServices other;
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

} // namespace
