// The appearance choices: tolerant reads, the save chain in call order, the system contrast
// with its newest-answer rule, and close.
#include "service/shell/appearance_service.h"

#include "testing/fake_system_contrast_source.h"
#include "testing/fake_preference_store.h"

#include "support/async_test_support.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;
using wendl::test::settle;

// Both keys are taken from the service's own constants, so the tests seed and inspect the very
// entries it reads and writes.
const QString kMode = QString::fromLatin1(AppearanceService::kThemeModeKey);
const QString kContrast = QString::fromLatin1(AppearanceService::kHighContrastKey);

TEST(AppearanceService, StoredValuesAreReadTolerantly)
{
    // Names match case-sensitively, so "Dark" falls back to system just as "sepia" does. Types are
    // not converted either: the string "true" and the number 1 both read as contrast off.
    const struct {
        const char *name;
        QVariant mode;
        QVariant contrast;
        ThemeMode expectedMode;
        bool expectedContrast;
    } cases[] = {
        {"light and on", QStringLiteral("light"), true, ThemeMode::light, true},
        {"dark", QStringLiteral("dark"), false, ThemeMode::dark, false},
        {"capitalised name", QStringLiteral("Dark"), QVariant(), ThemeMode::system, false},
        {"unknown name", QStringLiteral("sepia"), QStringLiteral("true"), ThemeMode::system, false},
        {"wrong types", 2, 1, ThemeMode::system, false},
        {"absent", QVariant(), QVariant(), ThemeMode::system, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakePreferenceStore store;
        // An invalid QVariant in the table means that the key is left out of the store, which
        // tests a missing entry rather than an empty one.
        if (c.mode.isValid()) {
            store.put(kMode, c.mode);
        }
        if (c.contrast.isValid()) {
            store.put(kContrast, c.contrast);
        }
        // The static readers and the constructor are compared with the same expectation, so a
        // service starts with exactly what the readers report. With no contrast source given,
        // highContrast() follows the stored choice alone.
        EXPECT_EQ(AppearanceService::readMode(store), c.expectedMode);
        EXPECT_EQ(AppearanceService::readContrast(store), c.expectedContrast);
        AppearanceService service(store);
        EXPECT_EQ(service.mode(), c.expectedMode);
        EXPECT_EQ(service.contrast(), c.expectedContrast);
        EXPECT_EQ(service.highContrast(), c.expectedContrast);
    }
}

TEST(AppearanceService, QuickChoicesApplyAtOnceAndAreStoredInCallOrder)
{
    FakePreferenceStore store;
    // Holding the store keeps writes from finishing, which separates the immediate change in
    // memory from the later save.
    store.hold();
    AppearanceService service(store);
    QSignalSpy notified(&service, &AppLifecycle::changed);

    // The task is not awaited yet, but the new mode must already be visible on the next line:
    // setMode applies the choice before its first suspension.
    QCoro::Task<bool> dark = service.setMode(ThemeMode::dark);
    EXPECT_EQ(service.mode(), ThemeMode::dark);
    QCoro::Task<bool> light = service.setMode(ThemeMode::light);
    EXPECT_EQ(service.mode(), ThemeMode::light);
    EXPECT_EQ(notified.count(), 2);
    settle();
    // Even after pending events have run, nothing has been written, so the two notifications did
    // not depend on a save.
    EXPECT_TRUE(store.writes().isEmpty());

    store.release();
    EXPECT_TRUE(run(std::move(dark)));
    EXPECT_TRUE(run(std::move(light)));
    ASSERT_EQ(store.writes().size(), 2);
    // Dark has to come before light. In the opposite order the store would end on dark while the
    // service shows light, and the next start would bring back the wrong mode.
    EXPECT_EQ(store.writes()[0], std::make_pair(kMode, QVariant(QStringLiteral("dark"))));
    EXPECT_EQ(store.writes()[1], std::make_pair(kMode, QVariant(QStringLiteral("light"))));
    EXPECT_EQ(store.getString(kMode), QStringLiteral("light"));

    // The same value again notifies nobody but is stored again.
    EXPECT_TRUE(run(service.setMode(ThemeMode::light)));
    EXPECT_EQ(notified.count(), 2);
    EXPECT_EQ(store.writes().size(), 3);
}

TEST(AppearanceService, AFailedSaveKeepsTheChoiceForThisRunAndTheNextSaveStillRuns)
{
    FakePreferenceStore store;
    store.setFailWrites(true);
    AppearanceService service(store);
    // The result tells whether the value was stored, not whether it was applied: it is false here,
    // yet the contrast is on.
    EXPECT_FALSE(run(service.setContrast(true)));
    EXPECT_TRUE(service.contrast());
    EXPECT_TRUE(service.highContrast());
    EXPECT_FALSE(store.contains(kContrast));

    store.setFailWrites(false);
    // The value equals the current one but is written all the same. That lets a repeated choice
    // reach the store after a failure, and it shows that a failed save does not block those behind
    // it.
    EXPECT_TRUE(run(service.setContrast(true)));
    EXPECT_EQ(store.getBool(kContrast), true);
}

TEST(AppearanceService, OnlyTheNewestSystemContrastAnswerCounts)
{
    FakePreferenceStore store;
    FakeSystemContrastSource source;
    AppearanceService service(store, &source);
    QSignalSpy notified(&service, &AppLifecycle::changed);

    QCoro::Task<> first = service.initializeSystemContrast();
    QCoro::Task<> second = service.refreshSystemContrast();
    // Both requests are open at once, so the answers below settle them in the order they were
    // made.
    ASSERT_EQ(source.pendingReads(), 2);
    source.answer(true);  // overtaken by the second request
    source.answer(std::nullopt);
    run(std::move(first));
    run(std::move(second));
    // Had the first answer counted, this would be true with one notification. The second answer,
    // nullopt, carries no value and leaves the setting off.
    EXPECT_FALSE(service.systemHighContrast());
    EXPECT_EQ(notified.count(), 0);

    QCoro::Task<> third = service.refreshSystemContrast();
    source.answer(true);
    run(std::move(third));
    EXPECT_TRUE(service.systemHighContrast());
    EXPECT_TRUE(service.highContrast());
    EXPECT_EQ(notified.count(), 1);

    // A failing reader changes nothing.
    QCoro::Task<> failing = service.refreshSystemContrast();
    source.failNext();
    // The failure is swallowed inside the refresh, and the last known value, true, stays in force.
    EXPECT_NO_THROW(run(std::move(failing)));
    EXPECT_TRUE(service.systemHighContrast());
}

TEST(AppearanceService, TheChangeStreamIsFollowedUntilClose)
{
    FakePreferenceStore store;
    FakeSystemContrastSource source(true);
    AppearanceService service(store, &source);
    QCoro::Task<> init = service.initializeSystemContrast();
    // The event arrives while the initial read is still unanswered, so the stream must be followed
    // before that read completes.
    source.emitChange(true);
    EXPECT_TRUE(service.systemHighContrast());
    // The stream's event was newer than the pending read, so the read's answer is ignored.
    source.answer(false);
    run(std::move(init));
    EXPECT_TRUE(service.systemHighContrast());

    run(service.close());
    // The value was true before closing, so a service still listening would switch to false here.
    source.emitChange(false);
    EXPECT_TRUE(service.systemHighContrast());
    EXPECT_TRUE(service.closed());
}

TEST(AppearanceService, CloseWaitsForThePendingSaveAndLaterCallsDoNothing)
{
    FakePreferenceStore store;
    store.hold();
    AppearanceService service(store);
    QCoro::Task<bool> save = service.setMode(ThemeMode::dark);
    QCoro::Task<> closing = service.close();
    settle();
    // close() was called while the dark save was held back, so closed() may turn true only once
    // that save has gone through.
    EXPECT_FALSE(service.closed());
    store.release();
    run(std::move(closing));
    EXPECT_TRUE(run(std::move(save)));
    EXPECT_TRUE(service.closed());

    // After close both setters return false and leave the mode alone. The single write is the dark
    // one from before.
    EXPECT_FALSE(run(service.setMode(ThemeMode::light)));
    EXPECT_FALSE(run(service.setContrast(true)));
    EXPECT_EQ(service.mode(), ThemeMode::dark);
    EXPECT_EQ(store.writes().size(), 1);
}

} // namespace
} // namespace wendloper
