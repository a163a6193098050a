// Sociable mode on whole nodes: two strangers, adults, each with the real sociable runtime over its
// social profile runtime, SQLite file, login controller and age gate, joined by a guarded direct
// link. A wave from A is listed on B with A's photo on offer, B pulls that very photo, and the
// switch and the band decide who sees a wave at all.
#include "mesh_lab.h"
#include "testing/transport_service_test_access.h"

#include "service/social/public_profile_photos.h"
#include "service/social/sociable_feature_runtime.h"
#include "service/social/social_profile_runtime.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "transport/sociable/wave_photo_channel.h"
#include "transport/social/social_links.h"

#include "features/social/social_profile.h"
#include "support/profile_photos.h"

#include <gtest/gtest.h>

#include <variant>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using test::a;
using test::b;
using test::c;
using wendl::ProfileVisibility;

// The permission check for actions that are never withdrawn. It captures nothing, so it can be
// stored by work that outlives the test's scope.
const auto always = [] { return true; };

class SociableLab : public test::MeshLab {
protected:
    // Two strangers over one "ble:" link (a guarded writer, as the radio's), both adults with the
    // terms accepted and sociable mode installed.
    void SetUp() override
    {
        add();
        add();
        bleLink(a, b);
        // Terms and birth date are in place before sociable mode is installed, and ready() is
        // awaited before any test uses it. A fatal failure here makes GoogleTest skip the test
        // body.
        for (const int at : {a, b}) {
            ASSERT_EQ(finish(node(at).policy().agree()), std::nullopt);
            ASSERT_EQ(finish(node(at).ageGate().submit(birthOf(at))), std::nullopt);
            node(at).installSociable();
            ASSERT_EQ(finish(node(at).sociable().ready()), std::nullopt);
        }
    }

    // Called from SetUp and not from a constructor, so an override in a derived fixture takes
    // effect and can give a node another age.
    virtual QDate birthOf(int) const { return QDate(1990, 1, 1); }

    // Returns the failure's text, or nothing when the save succeeded. The visibility is part of
    // the saved profile, so it decides later whether a wave offers the photo.
    std::optional<QString> savePhoto(int at, const wendl::ProfileThumbnail &photo, ProfileVisibility visibility)
    {
        const wendl::SocialProfile profile(
            {.avatar = wendl::ComposedProfileAvatar(wendl::ProfileAvatarColor::teal, QStringLiteral("W")),
             .about = QStringLiteral("Waving"),
             .availability = wendl::ProfileAvailability::available,
             .photoVisibility = visibility});
        // The coroutine captures nothing and takes photo and profile by value, so both live in its
        // frame. The runtime is a reference and has to outlive the task, which holds because
        // finish() runs it to its end here.
        auto saving = [](SocialProfileRuntime &runtime, wendl::ProfileThumbnail photo,
                         wendl::SocialProfile profile) -> QCoro::Task<> {
            QCoro::Task<LocalSocialProfileRecord> writing = runtime.local().save(
                std::make_shared<SocialProfileAction>(always), std::nullopt, std::move(photo), std::move(profile),
                std::nullopt);
            co_await std::move(writing);
        };
        const std::optional<QString> failed = finish(saving(node(at).socialProfile(), photo, profile));
        // One second of lab time passes after a save, failed or not, so that work it set off can
        // run before the caller's next step.
        pump(1s);
        return failed;
    }

    // Returns the list as it is now. Conditions in runUntil therefore call it again on each check
    // instead of keeping an earlier result.
    QList<PeerConnectionRequest> requests(int at) { return node(at).service().bindableConnectionRequests().value(); }

    // A waves at B and the clock runs until B lists something or 30 s pass.
    bool wave()
    {
        const QString peer = node(b).service().publicDiscoveryId();
        // A wave that may not be sent gives false at once, without running the clock.
        if (!node(a).sociable().canSendWave(peer)) {
            return false;
        }
        wendl::Future<bool> sent = wendl::share(
            node(a).sociable().sendWave(peer, std::make_shared<SocialProfileAction>(always)));
        // The outcome of the wait is dropped on purpose: if B lists nothing, the 30 s run out and
        // wave() is still true when the send succeeded. True means sent, not seen, so a test has
        // to look at requests(b) itself.
        runUntil([&] { return sent.isReady() && !requests(b).isEmpty(); }, 30s);
        return sent.isReady() && !sent.hasError() && sent.result();
    }
};

TEST_F(SociableLab, AWaveListsOnTheReceiverWhoPullsTheSendersVeryPhotoThenConsentConnects)
{
    const wendl::ProfileThumbnail photo = wendl::test::thumbnailOf(6'000);
    ASSERT_EQ(savePhoto(a, photo, ProfileVisibility::everyone), std::nullopt);
    ASSERT_EQ(setSociableMode(a, true), std::nullopt);
    ASSERT_EQ(setSociableMode(b, true), std::nullopt);
    ASSERT_EQ(node(a).sociable().band(), wendl::WaveAgeBand::adults);

    ASSERT_TRUE(wave());
    // wave() stops at the first listed entry, which need not have its photo on offer yet, so the
    // offer gets a wait of its own.
    ASSERT_TRUE(runUntil([&] { return requests(b).size() == 1 && requests(b).front().wavePhotoAvailable(); }, 30s));
    const PeerConnectionRequest incoming = requests(b).front();
    EXPECT_TRUE(incoming.wave());
    EXPECT_FALSE(incoming.outgoing());

    const std::shared_ptr<WavePhotoChannel> channel = std::dynamic_pointer_cast<WavePhotoChannel>(incoming.wavePhoto());
    ASSERT_TRUE(channel);
    const std::shared_ptr<WavePhotoConsultation> look = channel->open(always);
    wendl::Future<std::optional<wendl::ProfileThumbnail>> pulled = wendl::share(look->request(always));
    // Ready includes failed, which is why the error is checked before the result is read.
    ASSERT_TRUE(runUntil([&] { return pulled.isReady(); }, 60s));
    ASSERT_FALSE(pulled.hasError()) << wendl::exceptionMessage(pulled.error()).toStdString();
    ASSERT_TRUE(pulled.result());
    EXPECT_EQ(pulled.result()->hash(), photo.hash());

    // `incoming` is const, so accept() runs on a temporary copy, which lives until finish() has
    // returned.
    ASSERT_EQ(finish(PeerConnectionRequest(incoming).accept()), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return node(b).service().meshNoiseSessions() == 1; }, 30s));
    // Consent ends the wave's photo channel: the session takes its place, and opening another
    // consultation on the old channel throws.
    EXPECT_TRUE(channel->finished());
    EXPECT_THROW(channel->open(always), ProfilePhotoCancelled);
}

TEST_F(SociableLab, AReceiverWithItsModeOffSeesNoWaveAndTheSendersModeOffRetiresIt)
{
    ASSERT_EQ(setSociableMode(a, true), std::nullopt);
    // True although B's mode is off: the send itself succeeds, and wave() spends its full 30 s
    // waiting for an entry that does not come.
    ASSERT_TRUE(wave());
    pump(5s);
    EXPECT_TRUE(requests(b).isEmpty()) << "B's mode is off";

    ASSERT_EQ(setSociableMode(b, true), std::nullopt);
    // With the 30 s inside wave() and the 5 s above, the first wave is about 165 s old when the
    // second is sent.
    pump(130s); // A's pending session ends at its deadline
    ASSERT_TRUE(wave());
    ASSERT_TRUE(runUntil([&] { return requests(b).size() == 1; }, 30s));
    ASSERT_EQ(setSociableMode(a, false), std::nullopt);
    EXPECT_FALSE(node(a).sociable().canSendWave(node(b).service().publicDiscoveryId()));
    pump(1s);
    EXPECT_TRUE(requests(a).isEmpty()) << "A's pending wave is retired at once";
}

TEST_F(SociableLab, APhotoShownToNobodyIsNotOffered)
{
    ASSERT_EQ(savePhoto(a, wendl::test::thumbnailOf(2'000), ProfileVisibility::nobody), std::nullopt);
    ASSERT_EQ(setSociableMode(a, true), std::nullopt);
    ASSERT_EQ(setSociableMode(b, true), std::nullopt);
    ASSERT_TRUE(wave());
    // The photo revision shows that A's profile details have reached B. Without this wait, a
    // missing offer could just mean that they had not arrived yet.
    ASSERT_TRUE(runUntil([&] { return requests(b).size() == 1 && requests(b).front().photoRevision() >= 1; }, 30s));
    EXPECT_FALSE(requests(b).front().wavePhotoAvailable());
}

TEST_F(SociableLab, AnIgnoredWaveEndsAtTheSendersDeadlineAndTheNextOneIsNotListed)
{
    ASSERT_EQ(setSociableMode(a, true), std::nullopt);
    ASSERT_EQ(setSociableMode(b, true), std::nullopt);
    ASSERT_TRUE(wave());
    ASSERT_TRUE(runUntil([&] { return requests(b).size() == 1; }, 30s));
    ASSERT_EQ(finish(PeerConnectionRequest(requests(b).front()).reject()), std::nullopt);
    EXPECT_TRUE(requests(b).isEmpty());
    EXPECT_EQ(requests(a).size(), 1) << "ignoring tells the sender nothing";
    pump(125s);
    EXPECT_TRUE(requests(a).isEmpty()) << "the sender's session ended at its deadline";

    // Still true, because A was never told that it is ignored. B then has the 30 s in wave() and
    // 10 s more in which an entry could show up.
    ASSERT_TRUE(wave());
    pump(10s);
    EXPECT_TRUE(requests(b).isEmpty()) << "B ignores waves from A from now on";
}

// Pulls the photo behind `link` on `node`: the photo, none when the owner shows none, or the
// failure's text ("pending" while unfinished after 60 s).
std::variant<std::optional<wendl::ProfileThumbnail>, QString> pullOver(test::MeshLab &lab, TestNode &node,
                                                                       const std::shared_ptr<ProfilePhotoLink> &link)
{
    // A null link becomes a text result, so callers can pass the outcome of a lookup without
    // checking it first.
    if (!link) {
        return QStringLiteral("no link");
    }
    const ProfilePhotoDownloadPtr download = node.socialProfile().photos().open(link, always);
    wendl::Future<std::optional<wendl::ProfileThumbnail>> pulling = wendl::share(download->request(always));
    const bool ended = lab.runUntil([&] { return pulling.isReady(); }, 60s);
    // Closed whether or not the pull ended, so a timed-out download does not go on into the rest
    // of the test. `ended` was taken before this, which keeps a timeout apart from an error caused
    // by closing.
    download->close();
    if (!ended) {
        return QStringLiteral("pending");
    }
    if (pulling.hasError()) {
        return wendl::exceptionMessage(pulling.error());
    }
    return pulling.result();
}

TEST_F(SociableLab, AStrangerPullsTheApprovedPublicPhotoOverTheDirectLinkUntilSociableModeEnds)
{
    ASSERT_EQ(setSociableMode(a, true), std::nullopt);
    ASSERT_EQ(setSociableMode(b, true), std::nullopt);
    const wendl::ProfileThumbnail photo = wendl::test::thumbnailOf(9'000);
    ASSERT_TRUE(approvePublicPhoto(a, photo));
    const QString alias = node(a).alias();
    ASSERT_TRUE(runUntil([&] { return node(b).service().social().publicPhotoLinkOf(alias) != nullptr; }, 30s));

    // Cleared just before the pull, so that the deliveries examined below exclude the traffic of
    // the setup.
    node(b).spy().clear();
    const auto pulled = pullOver(*this, node(b), node(b).service().social().publicPhotoLinkOf(alias));
    // Two levels to tell apart: a null pointer means that the variant holds a failure text, and an
    // empty optional means that the pull ended without a photo.
    const auto *thumbnail = std::get_if<std::optional<wendl::ProfileThumbnail>>(&pulled);
    ASSERT_TRUE(thumbnail && *thumbnail) << (thumbnail ? "no photo" : std::get<QString>(pulled).toStdString());
    const std::optional<LocalSocialProfileRecord> stored = node(a).socialProfile().local().committed();
    ASSERT_TRUE(stored && stored->photo());
    EXPECT_EQ((*thumbnail)->hash(), stored->photo()->hash()) << "the stored \"hash\"";
    EXPECT_EQ((*thumbnail)->hash(), photo.hash());
    int applications = 0;
    for (const wendl::MeshRouterSpy::Delivery &delivery : node(b).spy().deliveries()) {
        if (delivery.frameType() == wendl::BinaryFrameType::application) {
            ++applications;
            EXPECT_TRUE(delivery.peer.directIngress) << "photo data only over the direct link";
        }
    }
    // Without this the loop would also pass when no application frame had been delivered at all.
    EXPECT_GT(applications, 0);

    // A's own public photo link to B, made before A saves its profile again, is stale after it.
    const std::shared_ptr<ProfilePhotoLink> serving = node(a).service().social().publicPhotoLinkOf(node(b).alias());
    ASSERT_TRUE(serving && serving->current());
    // The same photo is approved again, so the old link goes stale because of the new save and not
    // because the picture differs.
    ASSERT_TRUE(approvePublicPhoto(a, photo));
    EXPECT_FALSE(serving->current());

    // A leaves sociable mode: the approval goes with the choice and A shows no public photo.
    ASSERT_EQ(setSociableMode(a, false), std::nullopt);
    EXPECT_FALSE(node(a).services().read<PublicProfilePhotoFeatureRuntime>().approval().approved());
    const auto after = pullOver(*this, node(b), node(b).service().social().publicPhotoLinkOf(alias));
    const auto *none = std::get_if<std::optional<wendl::ProfileThumbnail>>(&after);
    // Accepts a failure text, such as "no link", as well as an empty result. Both mean that B got
    // no photo.
    EXPECT_TRUE(!none || !*none) << "no photo once sociable mode is off";
}

// A and B in sociable mode, A's photo approved and B holding its public photo link to A; A's
// writes to B wait on the air until released, so B's pull finds A answering.
class PublicPhotoSendLab : public SociableLab {
protected:
    void SetUp() override
    {
        SociableLab::SetUp();
        ASSERT_EQ(setSociableMode(a, true), std::nullopt);
        ASSERT_EQ(setSociableMode(b, true), std::nullopt);
        ASSERT_TRUE(approvePublicPhoto(a, wendl::test::thumbnailOf(9'000)));
        ASSERT_TRUE(runUntil([&] { return node(b).service().social().publicPhotoLinkOf(node(a).alias()) != nullptr; }, 30s));
    }

    // B starts pulling A's public photo and the clock runs until A's answer is on its way.
    void pullWhileAAnswers()
    {
        // Holds back only what A's router writes on this link. B's query still reaches A, and A's
        // answer then hangs in the air.
        hub->knobs(bleLinkId(a, b), TransportServiceTestAccess::meshRouter(node(a).service())).blocking = wendl::MeshLinkHub::Blocking::untilReleased;
        download = node(b).socialProfile().photos().open(node(b).service().social().publicPhotoLinkOf(node(a).alias()), always);
        pulling = wendl::share(download->request(always));
        // Lab time in microseconds, taken once the request is running, for the check on how long
        // the pull lasted.
        started = clock.now().micros();
        // A pending send proves that A has begun to answer. Acting earlier would test a pull that
        // A had not yet taken up.
        ASSERT_TRUE(runUntil([&] { return node(a).socialProfile().photos().pendingSends() > 0; }, 30s));
        ASSERT_FALSE(pulling->isReady());
    }

    void releaseA()
    {
        // Blocking is lifted before the held writes are released; in the other order, a write set
        // off by the release could be held again.
        hub->knobs(bleLinkId(a, b), TransportServiceTestAccess::meshRouter(node(a).service())).blocking = wendl::MeshLinkHub::Blocking::none;
        hub->release(bleLinkId(a, b));
    }

    void TearDown() override
    {
        // Null when the test has already closed and reset it, or when no pull was started. It is
        // closed before the base fixture takes the nodes down.
        if (download) {
            download->close();
        }
        SociableLab::TearDown();
    }

    ProfilePhotoDownloadPtr download;
    std::optional<wendl::Future<std::optional<wendl::ProfileThumbnail>>> pulling;
    std::int64_t started = 0;
};

TEST_F(PublicPhotoSendLab, APullRunningWhenSociableModeGoesOffEndsCancelledAtItsLimit)
{
    pullWhileAAnswers();
    // Switched off while A's answer is still held, and released only afterwards, so the answer is
    // already under way when the mode ends.
    ASSERT_EQ(setSociableMode(a, false), std::nullopt);
    releaseA();
    ASSERT_TRUE(runUntil([&] { return pulling->isReady(); }, 120s));
    ASSERT_TRUE(pulling->hasError()) << "no photo once A left sociable mode";
    EXPECT_THROW(std::rethrow_exception(pulling->error()), ProfilePhotoCancelled);
    // The 90 s limit is 90,000,000 µs. A shorter time would mean that the pull was ended by
    // something other than its own limit; the 120 s wait above leaves room for it.
    EXPECT_GE(clock.now().micros() - started, std::chrono::microseconds(ProfilePhotoNetwork::lifetime).count())
        << "the pull waits out its 90 s limit";
    download->close();
    download.reset();

    // Later queries get no answer: B has no link, or A serves nothing over it.
    const auto after = pullOver(*this, node(b), node(b).service().social().publicPhotoLinkOf(node(a).alias()));
    const auto *none = std::get_if<std::optional<wendl::ProfileThumbnail>>(&after);
    EXPECT_TRUE(!none || !*none);
}

TEST_F(PublicPhotoSendLab, CloseWaitsForARunningPublicPhotoSendBeforeItDetaches)
{
    pullWhileAAnswers();
    PublicProfilePhotoFeatureRuntime &photos = node(a).services().read<PublicProfilePhotoFeatureRuntime>();
    // Started but not awaited: finish() would block here, since the close cannot complete until
    // releaseA() lets the send end.
    wendl::Future<void> closing = wendl::share(photos.onClose());
    // Less than the link's 5 s dispatch limit, after which the stalled write would give up.
    pump(1s);
    EXPECT_FALSE(closing.isReady()) << "a public photo send is still on the air";
    EXPECT_TRUE(node(a).socialProfile().publicPhotos()) << "still attached while it waits";
    // The runtime stops being current as soon as closing begins, although it stays attached until
    // the running send is over.
    EXPECT_FALSE(photos.current());

    releaseA();
    ASSERT_TRUE(runUntil([&] { return closing.isReady(); }, 30s));
    EXPECT_FALSE(closing.hasError());
    EXPECT_EQ(node(a).socialProfile().photos().pendingSends(), 0);
    EXPECT_FALSE(node(a).socialProfile().publicPhotos()) << "detached once the send ended";
    // The pull may last until its own 90 s limit, so the wait is longer than that.
    ASSERT_TRUE(runUntil([&] { return pulling->isReady(); }, 120s));
    EXPECT_TRUE(pulling->hasError()) << "the photo is not served by a closed runtime";
}

TEST_F(SociableLab, TwoHopsAwayAStrangerGetsNoPublicPhotoLink)
{
    add();
    hubLink(b, c);
    // SetUp prepared only a and b, so the third node repeats the same steps here in the same
    // order.
    ASSERT_EQ(finish(node(c).policy().agree()), std::nullopt);
    ASSERT_EQ(finish(node(c).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
    node(c).installSociable();
    ASSERT_EQ(finish(node(c).sociable().ready()), std::nullopt);
    // B is left out: its mode stays off, and it still passes A's profile on to C.
    for (const int at : {a, c}) {
        ASSERT_EQ(setSociableMode(at, true), std::nullopt);
    }
    ASSERT_TRUE(approvePublicPhoto(a, wendl::test::thumbnailOf(3'000)));
    const QString alias = node(a).alias();
    // Once C knows A's profile, the missing photo link below is down to the distance and not to
    // timing.
    ASSERT_TRUE(runUntil([&] { return TransportServiceTestAccess::meshRouter(node(c).service()).peerProfile(alias).has_value(); }, 30s));
    ASSERT_TRUE(node(c).service().social().publicLinkOf(alias)) << "the public profile crosses B";
    EXPECT_FALSE(node(c).service().social().publicPhotoLinkOf(alias));
}


// B is `Age` on the lab's clock, A an adult.
template <int Age>
class AgedLab : public SociableLab {
protected:
    QDate birthOf(int at) const override
    {
        // Uses the lab's clock, as the real date could give another age. B's birthday is today:
        // with Age 16 the date lies exactly sixteen years back, the youngest B can be at that age.
        const QDate today = QDateTime::fromMSecsSinceEpoch(clock.now().millis()).date();
        return at == b ? today.addYears(-Age) : QDate(1990, 1, 1);
    }
};
// A teenager, in the other band than A.
using TeenagerLab = AgedLab<16>;
// A minor, who never takes part in public photos.
using SeventeenLab = AgedLab<17>;

TEST_F(SeventeenLab, AMinorHasNoPublicPhotoLinkToAnApprovedAdult)
{
    ASSERT_EQ(setSociableMode(a, true), std::nullopt);
    ASSERT_TRUE(approvePublicPhoto(a, wendl::test::thumbnailOf(3'000)));
    const QString alias = node(a).alias();
    // B does get A's public profile, which shows that A is known to it and that the photo link
    // alone is withheld.
    ASSERT_TRUE(runUntil([&] { return node(b).service().social().publicLinkOf(alias) != nullptr; }, 30s));
    EXPECT_FALSE(node(b).services().read<PublicProfilePhotoFeatureRuntime>().viewerPermitted());
    EXPECT_FALSE(node(b).service().social().publicPhotoLinkOf(alias));
}

TEST_F(TeenagerLab, AWaveFromAnAdultNeverListsOnATeenager)
{
    ASSERT_EQ(setSociableMode(a, true), std::nullopt);
    ASSERT_EQ(setSociableMode(b, true), std::nullopt);
    ASSERT_EQ(node(b).sociable().band(), wendl::WaveAgeBand::teenagers);
    // The sender is not told of the band mismatch: the wave counts as sent, and it is B's list
    // that stays empty, through the 30 s in wave() and the 10 s after it.
    ASSERT_TRUE(wave());
    pump(10s);
    EXPECT_TRUE(requests(b).isEmpty());
}

} // namespace
} // namespace wendloper
