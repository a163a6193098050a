// The Bitchat mode runtime over whole nodes: the real login controller, age gate, contact access,
// transport and SQLite file of each, with the age set through the gate's birth date on the lab's
// day.
#include "wendloper/transport/hub/mesh_lab.h"

#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/storage/feature_store.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::isBitchatNeverGuard;

// A new action for each call, because one gesture serves only one save. Its condition always
// holds.
SocialProfileActionPtr gesture()
{
    return std::make_shared<SocialProfileAction>([] { return true; });
}

// The helpers give back nothing on success and the error text otherwise, so a failed expectation
// shows what went wrong.
class BitchatModeRuntimeLab : public test::MeshLab {
protected:
    // A node whose user accepted the terms (unless told not to) and was born `years` ago, `shift`
    // days later.
    TestNode &person(int years, int shift = 0, bool terms = true)
    {
        TestNode &node = add();
        if (terms) {
            EXPECT_EQ(finish(node.policy().agree()), std::nullopt);
        }
        // With a shift of 0 the birthday is today and the age is exactly `years`. With a shift of
        // 1 it is tomorrow, so person(17, 1) is still 16.
        const QDate birth = node.ageGate().today().addYears(-years).addDays(shift);
        EXPECT_EQ(finish(node.ageGate().submit(birth)), std::nullopt);
        // The user name serves as the nickname until one is stored, and without a nickname the
        // node cannot be visible.
        node.loginController().bindableUsername().setValue(QStringLiteral("Ann"));
        return node;
    }
    // Waits until the stored choice has been read. Before that the choice is unknown and the
    // runtime is not yet visible.
    BitchatModeRuntime &ready(TestNode &node)
    {
        BitchatModeRuntime &runtime = node.bitchatMode();
        EXPECT_EQ(finish(wendl::toTask(runtime.ready())), std::nullopt);
        return runtime;
    }
    // Tells only whether the save went through; the answer of the save itself is dropped.
    std::optional<QString> save(wendl::Future<bool> saving) { return finish(wendl::toTask(std::move(saving))); }
};

// Eligibility starts at 16 and photos at 18, so the cases sit on both sides of each limit.
TEST_F(BitchatModeRuntimeLab, AgeDecidesEligibilityAndPhotos)
{
    const struct {
        int age;
        bool eligible;
        bool images;
    } cases[] = {{15, false, false}, {16, true, false}, {17, true, false}, {18, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.age);
        // Each case adds a node of its own, so no age or guard carries over from the case before.
        BitchatModeRuntime &runtime = ready(person(c.age));
        EXPECT_TRUE(runtime.current());
        EXPECT_EQ(runtime.eligible(), c.eligible);
        EXPECT_EQ(runtime.canRead(), c.eligible);
        EXPECT_EQ(runtime.mode().enabled(), c.eligible);
        EXPECT_EQ(runtime.canUseImages(), c.images);
        // Where something is not allowed, the capture gives the never guard itself and not a
        // normal guard that happens to answer false.
        EXPECT_EQ(isBitchatNeverGuard(runtime.captureRead()), !c.eligible);
        const wendl::BitchatGuard photos = runtime.captureImages();
        EXPECT_EQ(isBitchatNeverGuard(photos), !c.images);
        // At 16 the guard is the never guard and answers false; at 18 it is a live one and answers
        // true.
        EXPECT_EQ(photos(), c.images);
    }
}

// Eligibility compares the stored age with the age worked out from the birth date on the current
// day. When the two differ it is refused, even though 17 would be old enough.
TEST_F(BitchatModeRuntimeLab, AStoredAgeThatNoLongerMatchesTheBirthDateIsNotEligible)
{
    // Seventeen tomorrow: the gate keeps 16 until it looks again.
    TestNode &node = person(17, 1);
    BitchatModeRuntime &runtime = ready(node);
    EXPECT_EQ(node.ageGate().age(), 16);
    EXPECT_TRUE(runtime.eligible());
    // One day is 86,400,000,000 microseconds, too many for a 32-bit int, so the first factor is
    // widened before the multiplication.
    clock.setWallClock(clock.now().plusMicros(std::int64_t(24) * 3600 * 1000 * 1000));
    // The gate still says 16 while the birth date now gives 17. That mismatch is what ends
    // eligibility on the next line.
    EXPECT_EQ(node.ageGate().age(), 16);
    EXPECT_FALSE(runtime.eligible());
    EXPECT_FALSE(runtime.canRead());
}

TEST_F(BitchatModeRuntimeLab, WithoutCommunicationOrWhileContactsAreRestrictedNoOneIsEligible)
{
    // The age is well above the limit, so the missing terms are the one thing in the way.
    BitchatModeRuntime &noTerms = ready(person(30, 0, false));
    EXPECT_FALSE(noTerms.eligible());

    TestNode &node = person(30);
    BitchatModeRuntime &runtime = ready(node);
    ASSERT_TRUE(runtime.eligible());
    // Taken while everything is allowed, so that the restriction below is what ends them.
    const wendl::BitchatGuard read = runtime.captureRead();
    const wendl::BitchatGuard visible = runtime.captureVisibility();
    ASSERT_TRUE(read() && visible());

    ASSERT_EQ(finish(node.contactAccess.setRestricted(true)), std::nullopt);
    EXPECT_FALSE(runtime.eligible());
    EXPECT_FALSE(runtime.canRead());
    ASSERT_EQ(finish(node.contactAccess.setRestricted(false)), std::nullopt);
    // Lifting the restriction brings back eligibility but not the guards taken before it. Whoever
    // held one must capture again, and the new ones hold.
    EXPECT_TRUE(runtime.eligible());
    EXPECT_TRUE(runtime.canBeVisible());
    EXPECT_FALSE(read());
    EXPECT_FALSE(visible());
    EXPECT_TRUE(runtime.captureRead()());
    EXPECT_TRUE(runtime.captureVisibility()());

    // With contact access not loaded, the login controller no longer allows communication, and
    // eligibility falls with it.
    node.contactAccess.setLoaded(false);
    EXPECT_FALSE(node.loginController().communicationAllowed());
    EXPECT_FALSE(runtime.eligible());
}

// A nickname has at most 25 bytes of UTF-8. The fallback from the user name is trimmed, has its
// inner spaces merged, and is never cut inside a character.
TEST_F(BitchatModeRuntimeLab, TheNicknameIsTheStoredOneElseTheUserNameCutAtAClusterBoundary)
{
    TestNode &node = person(30);
    LoginController &login = node.loginController();
    // Taken straight from the node and not through the ready helper, so that the state before
    // loading can be seen.
    BitchatModeRuntime &runtime = node.bitchatMode();
    // Not loaded yet.
    EXPECT_EQ(runtime.nickname(), QString());
    EXPECT_FALSE(runtime.canBeVisible());
    ASSERT_EQ(finish(wendl::toTask(runtime.ready())), std::nullopt);
    EXPECT_EQ(runtime.nickname(), QStringLiteral("Ann"));
    EXPECT_TRUE(runtime.canBeVisible());

    // The emoji would end at byte 28: it goes whole.
    login.bindableUsername().setValue(QString(24, 'a') + QStringLiteral("\U0001F600"));
    // 24 letters take 24 bytes and the emoji 4, which makes 28. Cutting at 25 would split the
    // emoji, so the result stops at 24.
    EXPECT_EQ(runtime.nickname(), QString(24, 'a'));
    login.bindableUsername().setValue(QStringLiteral("  Ann   Lee "));
    EXPECT_EQ(runtime.nickname(), QStringLiteral("Ann Lee"));

    // Without a name to show the node cannot be visible, yet reading needs no name and goes on.
    login.bindableUsername().setValue(QString());
    EXPECT_FALSE(runtime.canBeVisible());
    EXPECT_TRUE(runtime.canRead());
    int changes = 0;
    // Connected just before the save, so the count covers only changes from that point on.
    QObject::connect(&runtime, &AppLifecycle::changed, [&changes] { ++changes; });
    ASSERT_EQ(save(runtime.mode().setNickname(QStringLiteral("Zed"), gesture())), std::nullopt);
    // The mode service's changes reach the runtime's readers.
    EXPECT_GT(changes, 0);
    // The user name is still empty here, so the name can only come from the stored choice.
    EXPECT_EQ(runtime.nickname(), QStringLiteral("Zed"));
    EXPECT_TRUE(runtime.canBeVisible());
    // Being discoverable matters for visibility alone; reading is not touched by it.
    login.bindableDiscoverable().setValue(false);
    EXPECT_FALSE(runtime.canBeVisible());
    EXPECT_TRUE(runtime.canRead());
}

// A change must end older guards even when it is undone before anyone asks them. Otherwise work
// begun under the old state would go on as if nothing had happened.
TEST_F(BitchatModeRuntimeLab, EveryObservedChangeLatchesTheGuardsTakenBeforeIt)
{
    TestNode &node = person(30);
    LoginController &login = node.loginController();
    AgeGateService &gate = node.ageGate();

    // Before onInit every guard is the never guard.
    const std::shared_ptr<BitchatModeRuntime> early = node.makeBitchatMode();
    EXPECT_TRUE(isBitchatNeverGuard(early->captureRead()));
    EXPECT_TRUE(isBitchatNeverGuard(early->captureVisibility()));
    EXPECT_TRUE(isBitchatNeverGuard(early->captureImages()));
    EXPECT_FALSE(early->eligible());
    early->mode().retire();

    BitchatModeRuntime &runtime = ready(node);
    // The original values are kept so that the table can put them back and leave full rights for
    // the next case.
    const QDate birth = *gate.birthDate();
    const int age = *gate.age();
    // Each pair makes one change and undoes it. The age revision needs no undoing, because a new
    // revision object is a change by itself and takes no rights away.
    const struct {
        const char *what;
        std::function<void()> change;
        std::function<void()> back;
    } cases[] = {
        {"communication", [&] { node.contactAccess.setLoaded(false); }, [&] { node.contactAccess.setLoaded(true); }},
        {"discoverable", [&] { login.bindableDiscoverable().setValue(false); },
         [&] { login.bindableDiscoverable().setValue(true); }},
        {"user name", [&] { login.bindableUsername().setValue(QStringLiteral("Bob")); },
         [&] { login.bindableUsername().setValue(QStringLiteral("Ann")); }},
        {"restriction", [&] { ASSERT_EQ(finish(node.contactAccess.setRestricted(true)), std::nullopt); },
         [&] { ASSERT_EQ(finish(node.contactAccess.setRestricted(false)), std::nullopt); }},
        {"age revision", [&] { gate.bindableRevision().setValue(std::make_shared<const AgeRevision>()); }, [] {}},
        {"access", [&] { gate.bindableAccess().setValue(AgeAccess::blocked); },
         [&] { gate.bindableAccess().setValue(AgeAccess::allowed); }},
        {"birth date", [&] { gate.bindableBirthDate().setValue(birth.addYears(-1)); },
         [&] { gate.bindableBirthDate().setValue(birth); }},
        {"age", [&] { gate.bindableAge().setValue(age + 1); }, [&] { gate.bindableAge().setValue(age); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const wendl::BitchatGuard read = runtime.captureRead();
        const wendl::BitchatGuard visible = runtime.captureVisibility();
        const wendl::BitchatGuard photos = runtime.captureImages();
        // Every case starts from guards that hold, which also proves that the case before was
        // fully undone.
        ASSERT_TRUE(read() && visible() && photos());
        const wendl::BitchatToken policy = runtime.policyToken();
        c.change();
        // No guard is called between the change and its undoing. A guard that only looked at the
        // current state would miss both, so the runtime has to note the change as it happens.
        c.back();
        // The token is replaced on a change and not restored with the old value, which is how a
        // change that was undone still shows.
        EXPECT_NE(runtime.policyToken(), policy);
        // All rights are back at this point, so the false answers below come from the latch and
        // not from the present state.
        EXPECT_TRUE(runtime.canBeVisible());
        EXPECT_TRUE(runtime.canUseImages());
        EXPECT_FALSE(read());
        EXPECT_FALSE(visible());
        EXPECT_FALSE(photos());
    }
    EXPECT_TRUE(runtime.captureImages()());

    // Turning Bitchat off and on again also ends the guards taken while it was on.
    const wendl::BitchatGuard read = runtime.captureRead();
    ASSERT_EQ(save(runtime.mode().setEnabled(false, gesture())), std::nullopt);
    EXPECT_FALSE(runtime.canRead());
    EXPECT_TRUE(isBitchatNeverGuard(runtime.captureRead()));
    // The choice ends where it began, but the guard from before stays false.
    ASSERT_EQ(save(runtime.mode().setEnabled(true, gesture())), std::nullopt);
    EXPECT_TRUE(runtime.canRead());
    EXPECT_FALSE(read());
}

// The runtime belongs to the device id it was built with. Another id closes it, and going back to
// the old id does not open it again.
TEST_F(BitchatModeRuntimeLab, ANewLoginDeviceIdClosesTheRuntimeForGood)
{
    TestNode &node = person(30);
    BitchatModeRuntime &runtime = ready(node);
    const wendl::BitchatGuard read = runtime.captureRead();
    ASSERT_TRUE(read());
    const QString key = runtime.accountKey();
    EXPECT_EQ(key, node.loginController().deviceId());

    node.loginController().bindableDeviceId().setValue(QStringLiteral("0123456789ab"));
    // The rights end in the same step as the change, while closing takes further turns of the
    // loop, hence the wait below.
    EXPECT_FALSE(runtime.current());
    EXPECT_FALSE(read());
    ASSERT_TRUE(runUntil([&] { return runtime.closed(); }));
    EXPECT_TRUE(node.bitchatErrors.empty());
    EXPECT_TRUE(runtime.mode().retired());
    EXPECT_TRUE(runtime.mode().closed());
    // Closing again after the runtime has closed itself succeeds and reports no error.
    EXPECT_EQ(finish(runtime.onClose()), std::nullopt);
    // Neither a second init nor the original id may revive it, so both are tried before the
    // checks.
    runtime.onInit();
    node.loginController().bindableDeviceId().setValue(key);
    EXPECT_FALSE(runtime.current());
    EXPECT_FALSE(runtime.canRead());
    EXPECT_FALSE(runtime.eligible());
    EXPECT_TRUE(isBitchatNeverGuard(runtime.captureRead()));
}

TEST_F(BitchatModeRuntimeLab, CloseSharesOneResultAndInitAfterItDoesNothing)
{
    TestNode &node = person(30);
    const std::shared_ptr<BitchatModeRuntime> runtime = node.makeBitchatMode();
    // Shared into futures that can be polled side by side, so both calls are made before the loop
    // has a chance to run.
    const wendl::Future<void> first = wendl::share(runtime->onClose());
    const wendl::Future<void> second = wendl::share(runtime->onClose());
    // Retirement happens within the call. Only the end of the close is left for later.
    EXPECT_FALSE(runtime->current());
    EXPECT_TRUE(runtime->mode().retired());
    ASSERT_TRUE(runUntil([&] { return first.isReady() && second.isReady(); }));
    EXPECT_FALSE(first.hasError());
    EXPECT_FALSE(second.hasError());
    EXPECT_TRUE(runtime->closed());
    EXPECT_TRUE(runtime->mode().closed());
    runtime->onInit();
    EXPECT_TRUE(isBitchatNeverGuard(runtime->captureRead()));
    EXPECT_FALSE(runtime->eligible());
}

TEST_F(BitchatModeRuntimeLab, TheChoiceOutlivesARestartOfTheNodeAndBelongsToItsIdentity)
{
    person(30);
    // The node is fetched by the name that restart takes, so the runtime before and after is that
    // of the same node.
    BitchatModeRuntime &before = ready(node(test::a));
    const QString account = before.accountId();
    ASSERT_EQ(save(before.mode().setNickname(QStringLiteral("Zed"), gesture())), std::nullopt);
    // The second save keeps the nickname of the first, as the checks after the restart show.
    ASSERT_EQ(save(before.mode().setEnabled(false, gesture())), std::nullopt);

    BitchatModeRuntime &after = ready(restart(test::a));
    EXPECT_EQ(after.accountId(), account);
    EXPECT_TRUE(after.mode().known());
    EXPECT_FALSE(after.mode().enabled());
    EXPECT_EQ(after.mode().nickname(), QStringLiteral("Zed"));
    EXPECT_FALSE(after.canRead());

    // Someone else on the same file starts from the default choice.
    BitchatModeRuntime &stranger = ready(restart(test::a, true));
    EXPECT_NE(stranger.accountId(), account);
    EXPECT_EQ(stranger.mode().nickname(), std::nullopt);
    EXPECT_TRUE(stranger.mode().enabled());
    EXPECT_TRUE(stranger.mode().informationPending());
}

// All parts must come from one account. Each call below takes exactly one part from a second node
// that is complete in itself, so only the mixing can be the reason for the refusal.
TEST_F(BitchatModeRuntimeLab, OnlyTheOriginalAccountGraphBuildsARuntime)
{
    TestNode &home = person(30);
    TestNode &other = person(30);
    const auto report = [](std::exception_ptr) {};
    const auto build = [&](ContactAccessService &contacts, LoginController &login, AppServices &services,
                           DatabaseService &database, TransportService &transport) {
        // The check sits in the constructor, so a mixed set never yields a runtime that would need
        // closing.
        wendl::test::expectError<wendl::ArgumentError>(
            [&] {
                BitchatModeRuntime runtime(contacts, login, report, services, FeatureStore(database), transport);
            },
            QStringLiteral("Bitchat requires the original account graph"));
    };
    build(home.contactAccess, other.loginController(), home.services(), home.database(), home.service());
    build(home.contactAccess, home.loginController(), other.services(), home.database(), home.service());
    build(other.contactAccess, home.loginController(), home.services(), home.database(), home.service());
    build(home.contactAccess, home.loginController(), home.services(), other.database(), home.service());
    build(home.contactAccess, home.loginController(), home.services(), home.database(), other.service());
    // The contacts are the right object here but point to the gate of another node, so the parts
    // behind the arguments are compared as well.
    home.contactAccess.gate = &other.ageGate();
    build(home.contactAccess, home.loginController(), home.services(), home.database(), home.service());
    // Put back before the last step, which needs a complete set to build from.
    home.contactAccess.gate = &home.ageGate();

    const std::shared_ptr<BitchatModeRuntime> built = home.makeBitchatMode();
    // The account id is that of the transport's mesh identity, and the mode stores its choice
    // under the same id.
    EXPECT_EQ(built->accountId(), home.service().meshIdentity().id());
    EXPECT_EQ(built->mode().owner(), built->accountId());
    built->mode().retire();
}

} // namespace
} // namespace wendloper
