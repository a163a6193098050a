// The sociable mode tile over a real stored switch: what it shows while reading, failing and not
// eligible, what its switch and retry write, and that leaving it retires the write.
#include "view/widgets/sociable_mode_tile.h"

#include "platform/application_state.h"
#include "repository/database.h"
#include "service/social/sociable_mode_store.h"
#include "service/storage/feature_store.h"
#include "testing/fake_haptics.h"

#include "profile_fixture.h"
#include "wendloper/view/window_picture.h"

#include <QDir>
#include <QQmlContext>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;
using wendl::test::settle;

// A runtime whose switch is a real store over the fixture's database.
class StoredSwitchRuntime final : public SociableRuntime {
public:
    // The callbacks capture this and read the public fields at the moment they are called, so a
    // test changes a gate by assigning a field, with no rebuild and no signal.
    StoredSwitchRuntime(FeatureStore store, const LoginController *login) : login_(login)
    {
        SociableModeStore::Callbacks callbacks{[this] { return isCurrent; }, [this] { return eligible; },
                                               [this] { return policy; }};
        store_ = std::make_shared<SociableModeStore>(store, QString(64, 'c'), std::move(callbacks));
    }
    bool current() const override { return isCurrent; }
    SociableModeService &mode() override { return *store_; }
    const LoginController *login() const override { return login_; }
    bool contactsRestricted() const override { return restricted; }

    SociableModeStore &store() { return *store_; }

    bool isCurrent = true;
    bool eligible = true;
    bool restricted = false;
    // Only the pointer matters to these tests: failNextWrite puts a new object here to change the
    // gate, and the int inside is never read in this file.
    std::shared_ptr<const void> policy = std::make_shared<int>(0);

private:
    const LoginController *login_;
    std::shared_ptr<SociableModeStore> store_;
};

// The runtime is built from the service and login of the base fixture, and the tile refers to
// haptics and focused here, so the tile has to go before these members do.
struct TileLab : test::ProfileFixture {
    TileLab()
    {
        // Writes need a resumed application, so every test starts resumed; the test on leaving the
        // route turns this off again in one of its cases.
        lifecycle->setResumed(true);
    }
    ~TileLab()
    {
        // The tile goes first so that nothing uses the store while it closes. The close is awaited
        // here because the database of the base fixture still exists during this destructor.
        tile.reset();
        run(runtime->store().close());
    }

    // Gates that must hold from the start, such as restricted, focused or a held database, have to
    // be set before this call, since start() begins the first read. A runtime in the given config
    // is overwritten with the lab's own.
    void make(SociableModeTile::Config config = {})
    {
        config.runtime = runtime;
        tile = std::make_unique<SociableModeTile>(
            std::move(config), SociableModeTile::Surroundings{&haptics, [this] { return focused; }, lifecycle});
        tile->start();
    }
    std::optional<QString> stored()
    {
        // Reads the row through a second FeatureStore, so the answer comes from storage and not
        // from what the tile or its store remembers. The result is nullopt when no row was
        // written.
        return run(FeatureStore(*service).read(runtime->store().nameSpace(), QStringLiteral("local")));
    }
    // Opens a transaction that waits on the returned gate, so database work started afterwards has
    // to wait too. The caller completes the gate and then runs held to see the transaction end.
    wendl::Completer<void> holdDatabase()
    {
        wendl::Completer<void> gate;
        const std::shared_ptr<Database> database = run(service->database());
        held = wendl::share(database->transaction([future = gate.future()](DatabaseTransaction &) -> QCoro::Task<> {
            co_await future;
        }));
        return gate;
    }
    // Makes the next write fail: a gate change while it waits for the database.
    void failNextWrite(const std::function<void()> &write)
    {
        wendl::Completer<void> gate = holdDatabase();
        write();
        // The write was started under the old pointer and is still waiting, so when the gate opens
        // it finds a different policy and fails. Changing it before write() would only start the
        // write under the new policy.
        runtime->policy = std::make_shared<int>(1);
        gate.complete();
        settle();
        run(*held);
        settle();
    }
    void grab(const QString &name)
    {
        settle();
        QTest::qWait(50);
        const QString folder = QStringLiteral(WENDL_SCREENSHOT_DIR);
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(test::redrawnGrab(*window).save(QDir(folder).filePath(name)));
    }

    std::shared_ptr<StoredSwitchRuntime> runtime =
        std::make_shared<StoredSwitchRuntime>(FeatureStore(*service), login.get());
    std::shared_ptr<ApplicationState> lifecycle = std::make_shared<ApplicationState>();
    CountingHaptics haptics;
    bool focused = true;
    std::unique_ptr<SociableModeTile> tile;
    std::optional<wendl::Future<void>> held;
};

TEST(SociableModeTile, WithTheContactRestrictionOnItShowsNothing)
{
    TileLab lab;
    lab.runtime->restricted = true;
    lab.make();
    settle();
    EXPECT_FALSE(lab.tile->shown());
    EXPECT_FALSE(lab.tile->switchEnabled());
    EXPECT_TRUE(lab.tile->noticeKey().isEmpty());
}

TEST(SociableModeTile, DuringTheFirstReadTheSwitchWaitsAndShowsAGivenValue)
{
    TileLab lab;
    // Held before make(), so the first read is still waiting when busy() is checked.
    wendl::Completer<void> gate = lab.holdDatabase();
    lab.make({.value = true});
    EXPECT_TRUE(lab.tile->busy());
    EXPECT_FALSE(lab.tile->switchEnabled());
    EXPECT_TRUE(lab.tile->value());
    gate.complete();
    run(*lab.held);
    settle();
    EXPECT_FALSE(lab.tile->busy());
    EXPECT_TRUE(lab.tile->switchEnabled());
}

TEST(SociableModeTile, NotEligibleItIsOffWithTheHomeNoticeAndOnlyTurnsOff)
{
    TileLab lab;
    lab.make();
    settle();
    // No settle() follows, so the tile has to ask for eligibility when noticeKey() and value() are
    // called.
    lab.runtime->eligible = false;
    EXPECT_EQ(lab.tile->noticeKey(), QStringLiteral("sociableModeUnavailable"));
    EXPECT_FALSE(lab.tile->value());
    EXPECT_FALSE(lab.tile->switchEnabled());
    // Calls the model directly, past the disabled switch, to show that change() itself refuses to
    // turn the mode on.
    lab.tile->change(true);
    settle();
    EXPECT_EQ(lab.stored(), std::nullopt);
    EXPECT_EQ(lab.haptics.clicks, 0);
}

TEST(SociableModeTile, AWriteClicksOnceAndAFailedOneIsRetriedWithTheSameValue)
{
    TileLab lab;
    lab.make();
    settle();
    lab.tile->change(true);
    settle();
    EXPECT_TRUE(lab.runtime->store().enabled());
    EXPECT_EQ(lab.haptics.clicks, 1);

    // The store holds true and the failing write asks for false, so value() returning false below
    // can only be the choice still pending.
    lab.failNextWrite([&] { lab.tile->change(false); });
    EXPECT_TRUE(lab.tile->failed());
    EXPECT_EQ(lab.tile->noticeKey(), QStringLiteral("storageUnavailableBody"));
    ASSERT_TRUE(lab.tile->retryShown());
    EXPECT_TRUE(lab.tile->retryEnabled());
    EXPECT_FALSE(lab.tile->value()) << "the pending choice is shown";
    EXPECT_EQ(lab.haptics.clicks, 1);

    // The policy stays as it is this time, so the retry passes the gate. Clicks count successful
    // writes: 1 after the first, still 1 after the failure, 2 after this.
    lab.tile->retry();
    settle();
    EXPECT_FALSE(lab.tile->failed());
    EXPECT_TRUE(lab.stored()->endsWith(QStringLiteral(R"("enabled":false})")));
    EXPECT_EQ(lab.haptics.clicks, 2);
}

TEST(SociableModeTile, AFailedReadIsRetriedByReadingAgain)
{
    TileLab lab;
    // The row exists but lacks what a stored switch needs, and it is put there before make() so
    // that the first read meets it.
    run(FeatureStore(*lab.service).put(lab.runtime->store().nameSpace(), QStringLiteral("local"), QStringLiteral("{}")));
    lab.make();
    settle();
    EXPECT_TRUE(lab.tile->failed());
    ASSERT_TRUE(lab.tile->retryEnabled());
    EXPECT_FALSE(lab.tile->switchEnabled());
    // With the row gone the next read finds nothing, which counts as a good read and not a
    // failure.
    run(FeatureStore(*lab.service).remove(lab.runtime->store().nameSpace(), QStringLiteral("local")));
    lab.tile->retry();
    settle();
    EXPECT_FALSE(lab.tile->failed());
    EXPECT_TRUE(lab.tile->switchEnabled());
    EXPECT_EQ(lab.stored(), std::nullopt) << "a retried read writes nothing";
}

TEST(SociableModeTile, LeavingTheRouteOrPausingRetiresTheRunningWrite)
{
    const std::function<void(TileLab &)> leaves[] = {
        [](TileLab &lab) { lab.tile->setRouteCurrent(false); },
        [](TileLab &lab) { lab.lifecycle->setResumed(false); },
        [](TileLab &lab) { lab.tile->configure({.runtime = lab.runtime, .active = false}); },
    };
    for (const auto &leave : leaves) {
        // A new lab for each way of leaving, so the row and the click count start empty every
        // time.
        TileLab lab;
        lab.make();
        settle();
        wendl::Completer<void> gate = lab.holdDatabase();
        lab.tile->change(true);
        // The write is counted as pending but cannot reach the database yet. Leaving must bring
        // the count to 0 at once, before the gate opens.
        EXPECT_EQ(lab.tile->pendingActions(), 1);
        leave(lab);
        EXPECT_EQ(lab.tile->pendingActions(), 0);
        // Opening the gate only now gives the retired write its chance to land; the missing row
        // and click show that it did not.
        gate.complete();
        run(*lab.held);
        settle();
        EXPECT_EQ(lab.stored(), std::nullopt);
        EXPECT_EQ(lab.haptics.clicks, 0);
        EXPECT_FALSE(lab.tile->switchEnabled()) << "not current any more";
    }
}

TEST(SociableModeTile, WithoutForegroundFocusTheSwitchStaysDisabled)
{
    TileLab lab;
    lab.focused = false;
    lab.make();
    settle();
    EXPECT_FALSE(lab.tile->switchEnabled());
    lab.tile->change(true);
    settle();
    EXPECT_EQ(lab.stored(), std::nullopt);
}

TEST(SociableModeTile, AHostsChangeCallbackTakesTheSwitchInPlaceOfAWrite)
{
    TileLab lab;
    std::vector<bool> asked;
    int retried = 0;
    lab.make({.value = false, .change = [&asked](bool value) { asked.push_back(value); },
              .retry = [&retried] { ++retried; }});
    settle();
    // The callback runs inside change(), so asked is checked without settling. The click still
    // counts, though nothing is stored.
    lab.tile->change(true);
    EXPECT_EQ(asked, std::vector<bool>{true});
    EXPECT_EQ(lab.haptics.clicks, 1);
    EXPECT_EQ(lab.stored(), std::nullopt);
}

TEST(SociableModeTile, TheCardShowsTheSwitchItsNoticeAndRetry)
{
    TileLab lab;
    lab.make();
    settle();
    // The write fails before any QML is loaded, so the card must show the notice and retry from
    // the tile's present state, not from a change signal.
    lab.failNextWrite([&] { lab.tile->change(true); });
    lab.engine.rootContext()->setContextProperty(QStringLiteral("testTile"), lab.tile.get());
    ASSERT_NE(lab.show("SociableModeTile { anchors.left: parent.left; anchors.right: parent.right; tile: testTile }",
                       420, 520),
              nullptr);
    ASSERT_TRUE(lab.shown("sociableSwitch"));
    EXPECT_EQ(lab.find("sociableNotice")->property("text").toString(),
              QStringLiteral("Your local data cannot be read or saved right now. Please try again."));
    ASSERT_TRUE(lab.shown("sociableRetry"));
    lab.grab(QStringLiteral("sociable_mode_tile_failed.png"));

    QQuickItem *retry = lab.find("sociableRetry");
    // The tap goes through the card itself, and the retry writes the pending true.
    lab.tap(retry, QPointF(retry->width() / 2, retry->height() / 2));
    settle();
    EXPECT_TRUE(lab.runtime->store().enabled());
    EXPECT_FALSE(lab.shown("sociableRetry"));
    EXPECT_TRUE(lab.find("sociableSwitch")->property("checked").toBool());
    lab.grab(QStringLiteral("sociable_mode_tile_on.png"));
}

} // namespace
} // namespace wendloper
