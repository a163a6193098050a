// Sociable mode in the whole service graph: its installation, the age bands the real age gate
// allows, the gates that take the band away, the owner slots and the order of its close.
#include "app/graph/sociable_features.h"

#include "service/moments/contact_moments.h"
#include "service/social/public_profile_photos.h"

#include "app/graph/service_graph.h"
#include "service/social/social_profile_runtime.h"
#include "app/graph/transport_platform_parts.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/contact_access_service.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "service/storage/database_service.h"
#include "service/social/sociable_mode_endpoint.h"

#include "platform/in_memory_secure_store.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/profile_photos.h"
#include "support/temp_dir.h"
#include "testing/fake_preference_store.h"
#include "wendloper/app/graph/graph_test_support.h"
#include "wendloper/service/storage/database_test_support.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::WaveAgeBand;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

// Noon UTC of a day, so that the local day is the same in the fixed zone.
wendl::Timestamp noon(int year, int month, int day)
{
    // The time of day is fixed at noon, which leaves twelve hours on either side before the date
    // would change.
    return wendl::Timestamp::fromMillis(QDateTime(QDate(year, month, day), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch());
}

// Builds the whole service graph over a temporary folder, in-memory secrets and a manual clock,
// and hands the tests its sociable runtime. A test first gives a birth date through bornOn, then
// moves the clock or a gate and reads the runtime again. gate_ and contacts_ point into services_,
// so they must not be used after the registry is reset.
class SociableFeaturesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The age gate reads the local day; the zone is fixed so that the day is the one set.
        qputenv("TZ", "UTC");
        // tzset makes the C library take over the changed variable; a zone it had read earlier
        // could otherwise stay in use.
        tzset();
    }

    void SetUp() override
    {
        // The clock is set before the graph is built, so that anything reading the day during
        // installation already sees 9 June 2026.
        time_.setWallClock(noon(2026, 6, 9));
        services_ = host_.registry(preferences_);
        ServiceGraphBase base = test::GraphHost::base(dir_.path(), preferences_, time_);
        base.transport = machine_;
        run(initializeAppServices(*services_, base, test::databaseFactory()));
        runtime_ = services_->readShared<SociableFeatureRuntime>();
        gate_ = &services_->read<AgeGateService>();
        contacts_ = &services_->read<ContactAccessService>();
        run(gate_->ready());
        run(runtime_->ready());
    }

    void TearDown() override
    {
        // The fixture's own share is dropped before the registry closes, so it does not keep the
        // runtime alive past its graph. One test drops the registry itself, hence the check for
        // null below.
        runtime_.reset();
        if (services_) {
            run(services_->reset());
        }
    }

    // Takes the account through the steps the gates ask for: the community policy first, then the
    // birth date, then the contact restriction. The age that results depends on the clock at the
    // time of the call.
    void bornOn(QDate date)
    {
        run(services_->read<CommunityPolicyService>().agree());
        run(gate_->submit(date));
        // The restriction is lifted only where the age does not require protection; for a
        // protected age it stays on, and the test sees the account as the gate left it.
        if (contacts_->restricted() && !contacts_->requiresProtection()) {
            run(contacts_->setRestricted(false));
        }
        settle();
    }
    // The action's own check answers true at any time, so a change that is refused in these tests
    // was refused by a gate and not by its action.
    static SocialProfileActionPtr action() { return std::make_shared<SocialProfileAction>([] { return true; }); }

    // Members are destroyed in reverse order: the runtime goes before the registry, and the
    // registry before the clock, the preferences and the folder it was built on. Keep new
    // dependencies of the graph above services_.
    wendl::test::TempDir dir_;
    wendl::ManualTimeSource time_;
    std::shared_ptr<FakePreferenceStore> preferences_ = std::make_shared<FakePreferenceStore>();
    // secrets_ has to stand before machine_, whose initialiser already uses it.
    std::shared_ptr<wendl::InMemorySecureStore> secrets_ = std::make_shared<wendl::InMemorySecureStore>();
    std::shared_ptr<TransportPlatformParts> machine_ = TransportPlatformParts::inMemory(secrets_);
    test::GraphHost host_;
    std::unique_ptr<AppServices> services_;
    std::shared_ptr<SociableFeatureRuntime> runtime_;
    AgeGateService *gate_ = nullptr;
    ContactAccessService *contacts_ = nullptr;
};

// Both limits are tried from either side: 15 gives no band and 16 the first one, 17 is still a
// teenager and 18 an adult. At 90 the adult band still applies.
TEST(WaveAgeBand, SixteenAndSeventeenAreTeenagersAndEighteenOnAdults)
{
    EXPECT_EQ(waveAgeBand(15), std::nullopt);
    EXPECT_EQ(waveAgeBand(16), WaveAgeBand::teenagers);
    EXPECT_EQ(waveAgeBand(17), WaveAgeBand::teenagers);
    EXPECT_EQ(waveAgeBand(18), WaveAgeBand::adults);
    EXPECT_EQ(waveAgeBand(90), WaveAgeBand::adults);
}

TEST_F(SociableFeaturesTest, TheGraphInstallsTheRuntimeOnceAndRegistersItForTheScreens)
{
    EXPECT_TRUE(runtime_->current());
    // Equal addresses show that the screens' interface and the feature runtime are one object
    // registered under two types, not two objects with separate state.
    EXPECT_EQ(&services_->read<SociableRuntime>(), runtime_.get());
    expectError<wendl::StateError>([&] { installSociableFeatures(*services_, {}); },
                                   QStringLiteral("Sociable features already installed"));
}

TEST_F(SociableFeaturesTest, AClosedSocialProfileRuntimeIsNotTheOriginalAccountGraph)
{
    // What was built on the sociable runtime is removed before it, and the runtime itself under
    // both of its types. Only then can a second installation get past the check for one already
    // installed and reach the check this test is about.
    run(services_->remove<ContactMomentRuntime>());
    run(services_->remove<PublicProfilePhotoRuntime>());
    run(services_->remove<PublicProfilePhotoFeatureRuntime>());
    run(services_->remove<SociableRuntime>());
    run(services_->remove<SociableFeatureRuntime>());
    EXPECT_FALSE(runtime_->current());
    // The social profile runtime stays registered but is closed, so the installation has to look
    // at its state; finding it in the registry is not enough.
    run(services_->read<SocialProfileRuntime>().onClose());
    expectError<wendl::StateError>([&] { installSociableFeatures(*services_, {}); },
                                   QStringLiteral("Sociable features require the original account graph"));
    // The refused installation leaves no half-made registration behind.
    EXPECT_FALSE(services_->contains<SociableRuntime>());
}

// One part is foreign in each attempt: first the registry, then the database. The others come from
// the original graph, so each mismatch is enough for the refusal by itself.
TEST_F(SociableFeaturesTest, ARuntimeOverAnotherGraphsServicesIsRefused)
{
    AppServices other;
    wendl::test::TempDir folder;
    test::DatabaseFixture database;
    expectError<wendl::ArgumentError>(
        [&] {
            SociableFeatureRuntime(*contacts_, services_->read<LoginController>(), {},
                                   services_->readShared<SocialProfileRuntime>(), other,
                                   services_->read<DatabaseService>());
        },
        QStringLiteral("Sociable owner requires the original account graph"));
    expectError<wendl::ArgumentError>(
        [&] {
            SociableFeatureRuntime(*contacts_, services_->read<LoginController>(), {},
                                   services_->readShared<SocialProfileRuntime>(), *services_, *database.service);
        },
        QStringLiteral("Sociable owner requires the original account graph"));
    // This database belongs to no registry, so no teardown of the graph closes it.
    run(database.service->close());
}

TEST_F(SociableFeaturesTest, TheBandFollowsTheBirthdaysAndWaitsForTheGatesRecheck)
{
    // Born on 10 June 2010 and seen on 9 June 2026, the person is one day short of 16, the lowest
    // age that has a band.
    bornOn(QDate(2010, 6, 10)); // 15 today
    EXPECT_EQ(runtime_->eligibleBand(), std::nullopt);
    EXPECT_FALSE(runtime_->mode().eligible());

    // The 16th birthday passes; until the gate rechecks its stored age no band is trusted.
    time_.setWallClock(noon(2026, 6, 10));
    EXPECT_EQ(runtime_->eligibleBand(), std::nullopt);
    // Setting the wall clock alone did not make the gate look again; advancing by its interval
    // does. The restriction that may still stand from the younger age is then lifted, as bornOn
    // does it.
    time_.advance(AgeGateService::kRecheckInterval);
    if (contacts_->restricted()) {
        run(contacts_->setRestricted(false));
    }
    // eligibleBand answers from the age and the gates alone, while band also needs the user's
    // switch. That is why the first has a value here and the second has none until setEnabled.
    EXPECT_EQ(runtime_->eligibleBand(), WaveAgeBand::teenagers);
    EXPECT_EQ(runtime_->band(), std::nullopt) << "the switch is still off";

    ASSERT_TRUE(run(runtime_->modeStore().setEnabled(true, action())));
    EXPECT_EQ(runtime_->band(), WaveAgeBand::teenagers);
    EXPECT_TRUE(runtime_->endpoint()->canSend());

    // On 9 June 2028 the person is still 17, so the recheck leaves the band as it was; the same
    // recheck a day later, on the 18th birthday, moves it to adults without the switch being
    // touched.
    time_.setWallClock(noon(2028, 6, 9));
    time_.advance(AgeGateService::kRecheckInterval);
    EXPECT_EQ(runtime_->band(), WaveAgeBand::teenagers);
    time_.setWallClock(noon(2028, 6, 10));
    time_.advance(AgeGateService::kRecheckInterval);
    EXPECT_EQ(runtime_->band(), WaveAgeBand::adults);
}

TEST_F(SociableFeaturesTest, TheContactRestrictionTakesTheBandAwayAtOnceAndKeepsTheStoredChoice)
{
    // Born in 2000, the person is 26 on the fixed day, so age plays no part in what follows.
    bornOn(QDate(2000, 1, 1));
    ASSERT_TRUE(run(runtime_->modeStore().setEnabled(true, action())));
    ASSERT_EQ(runtime_->band(), WaveAgeBand::adults);
    // The caller's check is true throughout, so only the gate can end this scope.
    const std::shared_ptr<SociableRequestScope> scope = runtime_->endpoint()->capture([] { return true; }, false, false);
    ASSERT_TRUE(scope->current());
    // Generations are compared by address. Holding the old one keeps its address from being given
    // to a new one, which would make the two look equal.
    const std::shared_ptr<const void> policy = runtime_->policyGeneration();

    run(contacts_->setRestricted(true));
    EXPECT_EQ(runtime_->band(), std::nullopt);
    EXPECT_NE(runtime_->policyGeneration(), policy);
    EXPECT_FALSE(scope->current()) << "a gate change ends every scope";
    EXPECT_FALSE(runtime_->endpoint()->canSend());
    // Switching on under the restriction is an exception and not a false result, so callers have
    // to handle both.
    EXPECT_THROW(run(runtime_->modeStore().setEnabled(true, action())), FeatureAdmissionCancelled);

    // Nothing calls setEnabled between here and the next check: the band comes back from the
    // choice made before the restriction.
    run(contacts_->setRestricted(false));
    EXPECT_EQ(runtime_->band(), WaveAgeBand::adults) << "the stored choice applies again";
}

TEST_F(SociableFeaturesTest, AWaveScopeNeedsAGestureAndABandAndEndsWithTheSwitch)
{
    bornOn(QDate(2000, 1, 1));
    const std::shared_ptr<SociableModeEndpoint> endpoint = runtime_->endpoint();
    // The second argument asks for a wave, the third says that a gesture was made. The switch is
    // still off, so this call fails on two counts, and the missing gesture is the one reported.
    // The next call has the gesture and is refused for want of a band.
    expectError<wendl::StateError>([&] { endpoint->capture([] { return true; }, true, false); },
                                   QStringLiteral("A wave requires an explicit local gesture"));
    expectError<wendl::StateError>([&] { endpoint->capture([] { return true; }, true, true); },
                                   QStringLiteral("Sociable request unavailable"));

    ASSERT_TRUE(run(runtime_->modeStore().setEnabled(true, action())));
    const std::shared_ptr<SociableRequestScope> wave = endpoint->capture([] { return true; }, true, true);
    EXPECT_TRUE(wave->current());
    EXPECT_EQ(wave->currentBand(), WaveAgeBand::adults);
    bool valid = true;
    // The lambda reads the test's variable by reference, so the scope sees each later change of
    // it.
    const std::shared_ptr<SociableRequestScope> answer = endpoint->capture([&valid] { return valid; }, false, false);
    EXPECT_TRUE(answer->current());
    valid = false;
    EXPECT_FALSE(answer->current());
    valid = true;
    // The scope was asked while the check was false and keeps that answer, so a caller whose
    // condition comes back has to capture a new scope.
    EXPECT_FALSE(answer->current()) << "once not current, never again";

    // The result is the state of the switch after the call, so false means here that switching off
    // worked.
    ASSERT_FALSE(run(runtime_->modeStore().setEnabled(false, action())));
    EXPECT_FALSE(wave->current());
    EXPECT_EQ(wave->currentBand(), std::nullopt);
    EXPECT_EQ(wave->photo(), nullptr);
}

// The endpoint is built from parts made by hand, because the change has to fall inside the capture
// itself. The band and the caller's check hold throughout; the generation is what the photo
// factory replaces while the capture is running, and the capture must then fail instead of handing
// out a scope of the old generation.
TEST_F(SociableFeaturesTest, APhotoFactoryThatEndsTheScopeRetiresTheCapture)
{
    bornOn(QDate(2000, 1, 1));
    ASSERT_TRUE(run(runtime_->modeStore().setEnabled(true, action())));
    bool valid = true;
    SociableModeEndpoint::Parts parts;
    parts.band = [] { return WaveAgeBand::adults; };
    // Both lambdas below hold a reference to this variable. It is declared before the endpoint
    // that stores them, and so outlives it.
    auto generation = std::make_shared<const int>(0);
    parts.generation = [&generation] { return generation; };
    parts.photos = [&generation](WaveAgeBand, std::function<bool()>) -> std::shared_ptr<ProfilePhotoSource> {
        generation = std::make_shared<const int>(1);
        return nullptr;
    };
    auto endpoint = std::make_shared<SociableModeEndpoint>(std::move(parts));
    expectError<wendl::StateError>([&] { endpoint->capture([&valid] { return valid; }, true, true); },
                                   QStringLiteral("Sociable request retired during source capture"));
}

TEST_F(SociableFeaturesTest, OwnerSlotsTakeOneOwnerAndTheCloseRunsThemInOrder)
{
    std::vector<QString> closed;
    // The name is copied into the inner lambda, since the parameter is gone once closer returns.
    // The captures of a coroutine lambda live in the lambda and not in the coroutine, so the
    // lambda must last as long as its task; this body ends without ever suspending.
    const auto closer = [&closed](QString name) {
        return [&closed, name]() -> QCoro::Task<> {
            closed.push_back(name);
            co_return;
        };
    };
    // The graph's moment runtime holds the moment slot until it closes.
    expectError<wendl::StateError>([&] { runtime_->attachMomentOwner(closer(QStringLiteral("early"))); },
                                   QStringLiteral("Moment owner unavailable"));
    // Closing the moment runtime frees its slot although the runtime stays in the registry.
    run(services_->read<ContactMomentRuntime>().onClose());
    const SociableFeatureRuntime::Detach moments = runtime_->attachMomentOwner(closer(QStringLiteral("moments")));
    expectError<wendl::StateError>([&] { runtime_->attachMomentOwner(closer(QStringLiteral("again"))); },
                                   QStringLiteral("Moment owner unavailable"));
    // The installed public photo runtime holds its slot.
    expectError<wendl::StateError>([&] { runtime_->attachPublicPhotoOwner(closer(QStringLiteral("again"))); },
                                   QStringLiteral("Public photo owner unavailable"));
    // The function returned by the attachment frees the slot. The next attachment throws its own
    // away and still holds the slot, so dropping that function does not detach an owner.
    moments();
    runtime_->attachMomentOwner(closer(QStringLiteral("moments")));
    const std::function<bool()> audience = runtime_->captureMomentAudiencePolicy();
    EXPECT_FALSE(audience()) << "no band while the switch is off";

    run(runtime_->onClose());
    // One entry, although two attachments succeeded: the detached owner is not run, and the
    // refused ones were never kept.
    EXPECT_EQ(closed, (std::vector<QString>{QStringLiteral("moments")}));
    EXPECT_FALSE(services_->read<PublicProfilePhotoFeatureRuntime>().current());
    EXPECT_FALSE(runtime_->current());
    EXPECT_TRUE(runtime_->modeStore().retired());
    EXPECT_TRUE(runtime_->endpoint()->retired());
    EXPECT_THROW(run(runtime_->ready()), FeatureAdmissionCancelled);
    // A closed runtime refuses with the same message as an occupied slot, so callers cannot tell
    // the two apart by it.
    expectError<wendl::StateError>([&] { runtime_->attachMomentOwner(closer(QStringLiteral("late"))); },
                                   QStringLiteral("Moment owner unavailable"));
    // The social profile runtime takes a new sociable source once this one detached.
    SocialProfileRuntime &social = services_->read<SocialProfileRuntime>();
    const auto detach = social.attachSociableSource([] { return std::nullopt; }, []() -> QCoro::Task<> { co_return; });
    detach();
}

// The public photo runtime over the same graph: an adult in sociable mode with an approved photo.
class PublicPhotosTest : public SociableFeaturesTest {
protected:
    // Brings the graph to an approved public photo: an adult, the switch on, the photo runtime
    // ready, and then a profile saved with a photo visible to everyone. The order matters, since
    // the approval is checked against the band. A failed ASSERT in here ends only this helper and
    // not the test that called it.
    void approve()
    {
        bornOn(QDate(1990, 1, 1));
        ASSERT_TRUE(run(runtime_->mode().setEnabled(true, action())));
        settle();
        run(photos().ready());
        SocialProfileService &local = services_->read<SocialProfileRuntime>().local();
        run(photos().owner().saveProfile(
            action(), std::nullopt, local.generation(), wendl::test::thumbnailOf(2000), true,
            wendl::SocialProfile().copyWith({.photoVisibility = wendl::ProfileVisibility::everyone})));
        settle();
        ASSERT_TRUE(photos().approval().approved());
        ASSERT_TRUE(photos().viewerPermitted());
    }
    // Looked up at every call, so the reference is good only while services_ still holds the
    // registration.
    PublicProfilePhotoFeatureRuntime &photos() { return services_->read<PublicProfilePhotoFeatureRuntime>(); }
    // No public photo taken part in any more: a new scope, the viewer test false and the approval
    // withdrawn from the stored profile, whose photo is back to contacts.
    void expectEndedAndWithdrawn(const std::shared_ptr<const void> &scope)
    {
        EXPECT_FALSE(photos().viewerPermitted());
        // The caller's pointer keeps the old scope alive, so a new scope cannot get the same
        // address and pass for it.
        EXPECT_NE(photos().scope(), scope);
        EXPECT_FALSE(photos().approval().approved());
        // The profile itself must survive the withdrawal; only its approval and the visibility of
        // its photo change.
        const auto committed = services_->read<SocialProfileRuntime>().local().committed();
        ASSERT_TRUE(committed);
        EXPECT_FALSE(committed->publicPhotoApproval());
        EXPECT_EQ(committed->profile().photoVisibility(), wendl::ProfileVisibility::contacts);
    }
};

TEST_F(PublicPhotosTest, InstalledAfterSociableModeAndRefusedOverAnotherRegistry)
{
    EXPECT_TRUE(photos().current());
    EXPECT_EQ(&services_->read<PublicProfilePhotoRuntime>(), &photos());
    EXPECT_EQ(photos().socialRuntime(), &services_->read<SocialProfileRuntime>());
    AppServices other;
    expectError<wendl::ArgumentError>(
        [&] {
            // Everything but the registry comes from the original graph, so the foreign registry
            // is the cause of the refusal.
            PublicProfilePhotoFeatureRuntime(services_->readShared<SocialProfileRuntime>(), runtime_, {}, other);
        },
        QStringLiteral("Public photos require the original private graph"));
}

TEST_F(PublicPhotosTest, DiscoverableOrCommunicationOffEndsTheScopeAndWithdraws)
{
    approve();
    const std::shared_ptr<const void> scope = photos().scope();
    ASSERT_TRUE(scope);
    // The change is made at the login controller, with no call to the photo runtime, which has to
    // follow by itself. The withdrawal is stored asynchronously, hence the settle before the
    // checks.
    run(services_->read<LoginController>().saveDiscoverability(false));
    settle();
    expectEndedAndWithdrawn(scope);
}

TEST_F(PublicPhotosTest, CommunicationOffEndsTheScopeAndWithdraws)
{
    approve();
    const std::shared_ptr<const void> scope = photos().scope();
    // A corrected birth date of a child takes communication away.
    run(gate_->submit(QDate(2020, 1, 1), true));
    settle();
    // Checked first, so that an age gate which did not react is not taken for a fault in the photo
    // runtime.
    ASSERT_FALSE(services_->read<LoginController>().communicationAllowed());
    expectEndedAndWithdrawn(scope);
}

TEST_F(PublicPhotosTest, AProfileSaveReplacesTheScopeThatPublicPhotoLinksCaptured)
{
    approve();
    const std::shared_ptr<const void> scope = photos().scope();
    ASSERT_TRUE(scope);
    SocialProfileService &local = services_->read<SocialProfileRuntime>().local();
    // This save differs from the one in approve only in the words about the person. The approval
    // therefore stays, and yet the scope is a new one: anything that kept the old scope no longer
    // matches, even though the photo is still public.
    run(photos().owner().saveProfile(
        action(), std::nullopt, local.generation(), wendl::test::thumbnailOf(2000), true,
        wendl::SocialProfile().copyWith({.about = QStringLiteral("New words"),
                                         .photoVisibility = wendl::ProfileVisibility::everyone})));
    settle();
    EXPECT_TRUE(photos().approval().approved());
    EXPECT_TRUE(photos().scope());
    EXPECT_NE(photos().scope(), scope);
}

TEST_F(PublicPhotosTest, ASeventeenYearOldNeverPassesTheViewerTest)
{
    // At 17 the person has a band for sociable mode, but public photos ask for an adult. approve
    // cannot be used here, as its own checks expect the photo to be approved.
    bornOn(QDate(2009, 1, 1));
    run(photos().ready());
    EXPECT_FALSE(photos().viewerPermitted());
    EXPECT_FALSE(photos().approval().adultChoicePermitted());
}

TEST_F(PublicPhotosTest, CloseWaitsForTheOwnerAndDetachesFromBothRuntimes)
{
    approve();
    // The withdrawal is started and deliberately not awaited, so the owner still has work when the
    // close begins. The close is therefore not ready at once, and when it is, the withdrawal must
    // have finished too.
    wendl::Future<void> withdrawing = wendl::share(photos().approval().withdraw());
    wendl::Future<void> closing = wendl::share(photos().onClose());
    EXPECT_FALSE(closing.isReady());
    run(closing);
    EXPECT_TRUE(withdrawing.isReady());
    EXPECT_FALSE(photos().current());
    EXPECT_FALSE(photos().scope());
    // Both slots are free again.
    runtime_->attachPublicPhotoOwner([]() -> QCoro::Task<> { co_return; })();
}

// The program's stop drops the graph without closing it: the runtimes that hold each other go
// with it all the same.
TEST_F(PublicPhotosTest, AGraphDroppedWithoutACloseFreesTheRuntimes)
{
    approve();
    // Weak pointers watch the runtimes without keeping them. If the runtimes owned each other in a
    // circle, dropping the registry would leave them alive and these would not expire.
    const std::weak_ptr<SocialProfileRuntime> social = services_->readShared<SocialProfileRuntime>();
    const std::weak_ptr<SociableFeatureRuntime> sociable = runtime_;
    const std::weak_ptr<PublicProfilePhotoFeatureRuntime> publicPhotos =
        services_->readShared<PublicProfilePhotoFeatureRuntime>();
    // The fixture holds a share of its own, which has to go as well, or the sociable runtime could
    // not be freed.
    runtime_.reset();
    services_.reset();
    // Tasks still queued may hold shares, so they are run down before the check.
    settle();
    EXPECT_TRUE(publicPhotos.expired());
    EXPECT_TRUE(sociable.expired());
    EXPECT_TRUE(social.expired());
}

} // namespace
} // namespace wendloper
