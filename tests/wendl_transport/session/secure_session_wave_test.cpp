#include "secure_session_fixture.h"

#include "core/microtask_queue.h"
#include "features/social/profile_photo_control.h"
#include "features/sociable/wave_photo_read_permit.h"
#include "mesh/mesh_direct_ingress.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;
using namespace std::chrono_literals;

namespace {

struct TestIngress : MeshDirectIngress {};

template<typename T>
Future<T> launch(QCoro::Task<T> task)
{
    return SecureSessionPair::launch(std::move(task));
}


template<typename T>
void expectUnavailable(const Future<T> &future)
{
    ASSERT_TRUE(future.isReady());
    ASSERT_TRUE(future.hasError());
    EXPECT_EQ(describeException(future.error()).toStdString(), "WavePhotoUnavailable: ");
}

// Ada waves (band adults) at Bo; photos travel by a second route that keeps the link's order.
class WaveTest : public ::testing::Test, public SecureSessionPair {
protected:
    std::shared_ptr<const MeshDirectIngress> ingress = std::make_shared<TestIngress>();
    bool ingressCurrent = true;
    std::vector<QByteArray> photoFrames[2];

    void build(bool waving = true)
    {
        a.band = WaveAgeBand::adults;
        b.band = WaveAgeBand::adults;
        for (int side = 0; side < 2; ++side) {
            make(side, [this, side, waving](SecureSessionSetup &setup) {
                setup.supportsSociable = true;
                if (side == 0 && waving) {
                    setup.requestedByUser = true;
                    setup.localWaveBand = WaveAgeBand::adults;
                }
                setup.wavePhotoEgressCurrent = [] { return true; };
                setup.wavePhotoIngressCurrent = [this](const std::shared_ptr<const MeshDirectIngress> &from) {
                    return ingressCurrent && from == ingress;
                };
                setup.writeWavePhoto = [this, side](QByteArray frame, std::function<bool()>) -> QCoro::Task<> {
                    photoFrames[side].push_back(frame);
                    SessionIncoming *target = &link.incoming(1 - side);
                    auto carried = ingress;
                    MicrotaskQueue::post([target, frame, carried] {
                        target->push(SecureSessionFrame(frame, carried));
                    });
                    co_return;
                };
            });
        }
    }
};

TEST_F(WaveTest, SociableSessionsWithoutBandsContinueAsOrdinarySessions)
{
    build(false);
    connect();
    EXPECT_FALSE(sa->wavePending());
    EXPECT_FALSE(sa->peerWaveBand());
    EXPECT_TRUE(sa->peerSupportsSociable());
}

TEST_F(WaveTest, ConsentNeedsACurrentLocalGestureAndTheWaveConnects)
{
    build();
    start();
    EXPECT_TRUE(sa->wavePending());
    EXPECT_TRUE(sa->waveReady());
    EXPECT_TRUE(sb->waveReady());
    EXPECT_EQ(sb->peerWaveBand(), WaveAgeBand::adults);
    EXPECT_TRUE(sb->incomingWaveVisible());
    ASSERT_TRUE(sb->verificationCode());
    EXPECT_EQ(b.states, std::vector<SessionState>{SessionState::pairing});

    expectFailed<StateError>(launch(sb->consent(true)),
                             QStringLiteral("Wave consent requires a current local gesture"));
    EXPECT_TRUE(sb->waveReady()); // an automatic attempt does not retire the wave
    ASSERT_FALSE(launch(sa->consent()).hasError());
    ASSERT_FALSE(launch(sb->consent()).hasError());
    EXPECT_EQ(sa->state(), SessionState::connected);
    EXPECT_EQ(sb->state(), SessionState::connected);
    EXPECT_EQ(sb->peerProfile(), a.ids.privateProfile);
    EXPECT_FALSE(sa->wavePending());
}

TEST_F(WaveTest, BandMismatchAtAnnouncementRejectsTheWaveWithoutClosing)
{
    build();
    a.band = WaveAgeBand::teenagers; // the local user is no longer in the band it waves in
    start();
    EXPECT_EQ(sa->state(), SessionState::pairing);
    EXPECT_FALSE(sa->wavePending());
    EXPECT_FALSE(sa->verificationCode());
    expectFailed<StateError>(launch(sa->consent()),
                             QStringLiteral("Session is not ready for verification"));
    time.advance(120s);
    EXPECT_EQ(sa->state(), SessionState::closed);
    EXPECT_EQ(*sa->closeReason(), QStringLiteral("Pairing timed out"));
    EXPECT_EQ(sb->state(), SessionState::closed);
}

TEST_F(WaveTest, BandChangeWhileConsentIsPendingRetiresTheWave)
{
    build();
    start();
    ASSERT_TRUE(sa->waveReady());
    a.band = WaveAgeBand::teenagers;
    expectFailed<StateError>(launch(sa->consent()),
                             QStringLiteral("Unavailable conversation request"));
    EXPECT_EQ(sa->state(), SessionState::pairing);
    EXPECT_FALSE(sa->waveReady());
    // Bo's consent now reaches a side whose wave retired: nothing connects, nothing closes.
    a.band = WaveAgeBand::adults;
    ASSERT_FALSE(launch(sb->consent()).hasError());
    EXPECT_EQ(sa->state(), SessionState::pairing);
    EXPECT_FALSE(sa->waveReady()); // retired for good
    time.advance(120s);
    EXPECT_EQ(*sa->closeReason(), QStringLiteral("Pairing timed out"));
}

TEST_F(WaveTest, DeclineDuringTheWaveRetiresItAndKeepsTheSession)
{
    build();
    start();
    ASSERT_FALSE(launch(sb->decline()).hasError());
    EXPECT_EQ(sb->state(), SessionState::pairing);
    EXPECT_FALSE(sb->waveReady());
    EXPECT_FALSE(sb->declined());
    Future<void> retired = sb->retireWave();
    settle();
    EXPECT_TRUE(retired.isReady());
}

TEST_F(WaveTest, PhotosArePresentedReadAndAnsweredThroughThePermit)
{
    build();
    start();
    const auto always = [] { return true; };
    ASSERT_FALSE(launch(sa->sendWavePhotoPresence(true, always)).hasError());
    ASSERT_EQ(b.photos.size(), 1u);
    EXPECT_EQ(b.photos[0].method, WavePhotoMethod::presence);
    EXPECT_TRUE(b.photos[0].present);
    EXPECT_TRUE(sb->peerWavePhotoAvailable());
    expectUnavailable(launch(sa->sendWavePhotoPresence(false, always)));

    std::shared_ptr<WavePhotoReadPermit> permit = sb->beginWavePhotoRead(always);
    ASSERT_TRUE(permit);
    EXPECT_THROW(sb->beginWavePhotoRead(always), WavePhotoUnavailable);

    const ProfilePhotoControl query(ProfilePhotoMethod::query, QStringLiteral("inventory-1"), Json::array({0}));
    ASSERT_FALSE(launch(sb->sendWavePhoto(query, always, permit)).hasError());
    EXPECT_EQ(permit->token(), QStringLiteral("inventory-1"));
    ASSERT_EQ(a.photos.size(), 1u);
    EXPECT_EQ(a.photos[0].control->method, ProfilePhotoMethod::query);

    const ProfilePhotoControl other(ProfilePhotoMethod::offer, QStringLiteral("inventory-2"), Json::array({7}));
    ASSERT_FALSE(launch(sa->sendWavePhoto(other, always)).hasError());
    EXPECT_EQ(b.photos.size(), 1u); // not the photo being read
    const ProfilePhotoControl offer(ProfilePhotoMethod::offer, QStringLiteral("inventory-1"), Json::array({7}));
    ASSERT_FALSE(launch(sa->sendWavePhoto(offer, always)).hasError());
    ASSERT_EQ(b.photos.size(), 2u);
    EXPECT_EQ(b.photos[1].control->inventoryId, QStringLiteral("inventory-1"));

    const ProfilePhotoControl request(ProfilePhotoMethod::request, QStringLiteral("inventory-9"), Json::array({0}));
    expectUnavailable(launch(sb->sendWavePhoto(request, always, permit)));
    // Bo has no band of its own, so it has no photo to serve.
    expectUnavailable(launch(sb->sendWavePhoto(offer, always)));

    ASSERT_FALSE(launch(sa->consent()).hasError());
    ASSERT_FALSE(launch(sb->consent()).hasError());
    EXPECT_EQ(sb->state(), SessionState::connected);
    EXPECT_TRUE(permit->isClosed());
    expectUnavailable(launch(sa->sendWavePhoto(offer, always)));
}

TEST_F(WaveTest, PhotoThroughARefusedIngressIsDroppedSilently)
{
    build();
    start();
    ingressCurrent = false;
    ASSERT_FALSE(launch(sa->sendWavePhotoPresence(true, [] { return true; })).hasError());
    EXPECT_TRUE(b.photos.empty());
    EXPECT_EQ(sb->state(), SessionState::pairing);
    EXPECT_TRUE(sb->waveReady());
}

TEST_F(WaveTest, PhotoValidityThatTurnsFalseCancelsTheSend)
{
    build();
    start();
    expectUnavailable(launch(sa->sendWavePhotoPresence(true, [] { return false; })));
    EXPECT_TRUE(b.photos.empty());
    EXPECT_TRUE(sa->waveReady());
}

} // namespace
