// Sociable mode on whole nodes: two strangers, adults, each with the real sociable runtime over its
// social profile runtime, SQLite file, login controller and age gate, joined by a guarded direct
// link. A wave from A is listed on B with A's photo on offer, B pulls that very photo, and the
// switch and the band decide who sees a wave at all.
#include "mesh_lab.h"

#include "app/sociable_features.h"
#include "app/social_profile_runtime.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "transport/hub/transport_service_state.h"
#include "transport/sociable/wave_photo_channel.h"

#include "features/social/social_profile.h"
#include "support/profile_photos.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using test::a;
using test::b;
using wendl::ProfileVisibility;

const auto always = [] { return true; };

class SociableLab : public test::MeshLab {
protected:
    // Two strangers over one "ble:" link (a guarded writer, as the radio's), both adults with the
    // terms accepted and sociable mode installed.
    void SetUp() override
    {
        add();
        add();
        ASSERT_EQ(finish(hub->connect(node(a).service()._meshRouter(), node(b).service()._meshRouter(),
                                      QStringLiteral("ble:ab"), wendl::MeshLinkMedium::bluetooth)),
                  std::nullopt);
        for (const int at : {a, b}) {
            ASSERT_EQ(finish(node(at).service()._meshRouter().announce()), std::nullopt);
        }
        pump(2s);
        for (const int at : {a, b}) {
            ASSERT_EQ(finish(node(at).policy().agree()), std::nullopt);
            ASSERT_EQ(finish(node(at).ageGate().submit(birthOf(at))), std::nullopt);
            node(at).installSociable();
            ASSERT_EQ(finish(node(at).sociable().ready()), std::nullopt);
        }
    }

    virtual QDate birthOf(int) const { return QDate(1990, 1, 1); }

    std::optional<QString> setMode(int at, bool on)
    {
        auto setting = [](SociableFeatureRuntime &runtime, bool on) -> QCoro::Task<> {
            QCoro::Task<bool> writing = runtime.mode().setEnabled(on, std::make_shared<SocialProfileAction>(always));
            co_await std::move(writing);
        };
        return finish(setting(node(at).sociable(), on));
    }

    std::optional<QString> savePhoto(int at, const wendl::ProfileThumbnail &photo, ProfileVisibility visibility)
    {
        const wendl::SocialProfile profile(
            {.avatar = wendl::ComposedProfileAvatar(wendl::ProfileAvatarColor::teal, QStringLiteral("W")),
             .about = QStringLiteral("Waving"),
             .availability = wendl::ProfileAvailability::available,
             .photoVisibility = visibility});
        auto saving = [](SocialProfileRuntime &runtime, wendl::ProfileThumbnail photo,
                         wendl::SocialProfile profile) -> QCoro::Task<> {
            QCoro::Task<LocalSocialProfileRecord> writing = runtime.local().save(
                std::make_shared<SocialProfileAction>(always), std::nullopt, std::move(photo), std::move(profile),
                std::nullopt);
            co_await std::move(writing);
        };
        const std::optional<QString> failed = finish(saving(node(at).socialProfile(), photo, profile));
        pump(1s);
        return failed;
    }

    QList<PeerConnectionRequest> requests(int at) { return node(at).transportState().connectionRequests.value(); }

    // A waves at B and the clock runs until B lists something or 30 s pass.
    bool wave()
    {
        const QString peer = node(b).service().publicDiscoveryId();
        if (!node(a).sociable().canSendWave(peer)) {
            return false;
        }
        wendl::Future<bool> sent = wendl::share(
            node(a).sociable().sendWave(peer, std::make_shared<SocialProfileAction>(always)));
        runUntil([&] { return sent.isReady() && !requests(b).isEmpty(); }, 30s);
        return sent.isReady() && !sent.hasError() && sent.result();
    }
};

TEST_F(SociableLab, AWaveListsOnTheReceiverWhoPullsTheSendersVeryPhotoThenConsentConnects)
{
    const wendl::ProfileThumbnail photo = wendl::test::thumbnailOf(6'000);
    ASSERT_EQ(savePhoto(a, photo, ProfileVisibility::everyone), std::nullopt);
    ASSERT_EQ(setMode(a, true), std::nullopt);
    ASSERT_EQ(setMode(b, true), std::nullopt);
    ASSERT_EQ(node(a).sociable().band(), wendl::WaveAgeBand::adults);

    ASSERT_TRUE(wave());
    ASSERT_TRUE(runUntil([&] { return requests(b).size() == 1 && requests(b).front().wavePhotoAvailable(); }, 30s));
    const PeerConnectionRequest incoming = requests(b).front();
    EXPECT_TRUE(incoming.wave());
    EXPECT_FALSE(incoming.outgoing());

    const std::shared_ptr<WavePhotoChannel> channel = std::dynamic_pointer_cast<WavePhotoChannel>(incoming.wavePhoto());
    ASSERT_TRUE(channel);
    const std::shared_ptr<WavePhotoConsultation> look = channel->open(always);
    wendl::Future<std::optional<wendl::ProfileThumbnail>> pulled = wendl::share(look->request(always));
    ASSERT_TRUE(runUntil([&] { return pulled.isReady(); }, 60s));
    ASSERT_FALSE(pulled.hasError()) << wendl::exceptionMessage(pulled.error()).toStdString();
    ASSERT_TRUE(pulled.result());
    EXPECT_EQ(pulled.result()->hash(), photo.hash());

    ASSERT_EQ(finish(PeerConnectionRequest(incoming).accept()), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return node(b).service().meshNoiseSessions() == 1; }, 30s));
    EXPECT_TRUE(channel->finished());
    EXPECT_THROW(channel->open(always), ProfilePhotoCancelled);
}

TEST_F(SociableLab, AReceiverWithItsModeOffSeesNoWaveAndTheSendersModeOffRetiresIt)
{
    ASSERT_EQ(setMode(a, true), std::nullopt);
    ASSERT_TRUE(wave());
    pump(5s);
    EXPECT_TRUE(requests(b).isEmpty()) << "B's mode is off";

    ASSERT_EQ(setMode(b, true), std::nullopt);
    pump(130s); // A's pending session ends at its deadline
    ASSERT_TRUE(wave());
    ASSERT_TRUE(runUntil([&] { return requests(b).size() == 1; }, 30s));
    ASSERT_EQ(setMode(a, false), std::nullopt);
    EXPECT_FALSE(node(a).sociable().canSendWave(node(b).service().publicDiscoveryId()));
    pump(1s);
    EXPECT_TRUE(requests(a).isEmpty()) << "A's pending wave is retired at once";
}

TEST_F(SociableLab, APhotoShownToNobodyIsNotOffered)
{
    ASSERT_EQ(savePhoto(a, wendl::test::thumbnailOf(2'000), ProfileVisibility::nobody), std::nullopt);
    ASSERT_EQ(setMode(a, true), std::nullopt);
    ASSERT_EQ(setMode(b, true), std::nullopt);
    ASSERT_TRUE(wave());
    ASSERT_TRUE(runUntil([&] { return requests(b).size() == 1 && requests(b).front().photoRevision() >= 1; }, 30s));
    EXPECT_FALSE(requests(b).front().wavePhotoAvailable());
}

TEST_F(SociableLab, AnIgnoredWaveEndsAtTheSendersDeadlineAndTheNextOneIsNotListed)
{
    ASSERT_EQ(setMode(a, true), std::nullopt);
    ASSERT_EQ(setMode(b, true), std::nullopt);
    ASSERT_TRUE(wave());
    ASSERT_TRUE(runUntil([&] { return requests(b).size() == 1; }, 30s));
    ASSERT_EQ(finish(PeerConnectionRequest(requests(b).front()).reject()), std::nullopt);
    EXPECT_TRUE(requests(b).isEmpty());
    EXPECT_EQ(requests(a).size(), 1) << "ignoring tells the sender nothing";
    pump(125s);
    EXPECT_TRUE(requests(a).isEmpty()) << "the sender's session ended at its deadline";

    ASSERT_TRUE(wave());
    pump(10s);
    EXPECT_TRUE(requests(b).isEmpty()) << "B ignores waves from A from now on";
}

// B is 16 on the lab's clock: a teenager, in the other band than A.
class TeenagerLab : public SociableLab {
protected:
    QDate birthOf(int at) const override
    {
        const QDate today = QDateTime::fromMSecsSinceEpoch(clock.now().millis()).date();
        return at == b ? today.addYears(-16) : QDate(1990, 1, 1);
    }
};

TEST_F(TeenagerLab, AWaveFromAnAdultNeverListsOnATeenager)
{
    ASSERT_EQ(setMode(a, true), std::nullopt);
    ASSERT_EQ(setMode(b, true), std::nullopt);
    ASSERT_EQ(node(b).sociable().band(), wendl::WaveAgeBand::teenagers);
    ASSERT_TRUE(wave());
    pump(10s);
    EXPECT_TRUE(requests(b).isEmpty());
}

} // namespace
} // namespace wendloper
