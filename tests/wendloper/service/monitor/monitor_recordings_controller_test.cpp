// The recordings list over scripted pages of real catalogue records: a refresh that reads again as
// many pages as were loaded, the end of the list, the permission that empties and refills it, and
// the rows of a conversation being erased.
#include "service/monitor/monitor_recordings_controller.h"

#include "wendloper/service/monitor/recording_store_test_support.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;

namespace {

class MonitorRecordingsControllerTest : public RecordingStoreTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(openStore());
        for (int i = 0; i < 3; ++i)
            recordings.push_back(finished());
        // No store: its own changes would reload the list while the test reads it.
        controller = std::make_shared<MonitorRecordingsController>(
            [this] { return allowed.value(); }, nullptr, &guards,
            [this](std::optional<QString> cursor) { return page(std::move(cursor)); });
    }
    void TearDown() override
    {
        run(controller->onClose());
        closeStore();
    }

    // One recording a page, each with one unreadable row; waits for `held` while it is set.
    QCoro::Task<MonitorRecordingPage> page(std::optional<QString> cursor)
    {
        asked.push_back(cursor.value_or(QStringLiteral("-")));
        if (held) {
            const wendl::Future<void> release = held->future();
            co_await release;
        }
        const int index = cursor ? cursor->toInt() : 0;
        MonitorRecordingPage result;
        result.recordings = {recordings.at(std::size_t(index))};
        result.unreadable = 1;
        if (index + 1 < int(recordings.size()))
            result.cursor = QString::number(index + 1);
        co_return result;
    }
    QStringList ids() const
    {
        QStringList out;
        for (const MonitorRecording &recording : controller->entries())
            out << recording.id();
        return out;
    }
    QStringList allIds() const
    {
        QStringList out;
        for (const MonitorRecording &recording : recordings)
            out << recording.id();
        return out;
    }

    std::vector<MonitorRecording> recordings;
    QProperty<bool> allowed{true};
    std::optional<wendl::Completer<void>> held;
    QStringList asked;
    std::shared_ptr<MonitorRecordingsController> controller;
};

} // namespace

TEST_F(MonitorRecordingsControllerTest, ARefreshReadsAgainAsManyPagesAsWereLoaded)
{
    controller->onInit();
    run(controller->refresh());
    EXPECT_EQ(controller->pagesLoaded(), 1);
    EXPECT_TRUE(controller->moreAvailable());
    run(controller->loadMore());
    run(controller->loadMore());
    EXPECT_EQ(ids(), allIds());
    EXPECT_EQ(controller->unreadable(), 3);
    EXPECT_FALSE(controller->moreAvailable());
    // After the last page there is nothing more to fetch.
    asked.clear();
    run(controller->loadMore());
    EXPECT_TRUE(asked.isEmpty());

    run(controller->refresh());
    EXPECT_EQ(asked, (QStringList{"-", "1", "2"}));
    EXPECT_EQ(ids(), allIds());
    EXPECT_EQ(controller->unreadable(), 3);
    EXPECT_EQ(controller->pagesLoaded(), 3);
}

TEST_F(MonitorRecordingsControllerTest, ARefreshDuringALoadDropsItsPageAndStartsOver)
{
    controller->onInit();
    run(controller->refresh());
    run(controller->loadMore());
    held.emplace();
    asked.clear();
    const wendl::Future<void> more = controller->loadMore();
    const wendl::Future<void> again = controller->refresh();
    held->complete();
    held.reset();
    run(wendl::toTask(more));
    run(wendl::toTask(again));
    // The third page was dropped; the reload read the two pages loaded before.
    EXPECT_EQ(asked, (QStringList{"2", "-", "1"}));
    EXPECT_EQ(ids(), allIds().mid(0, 2));
    EXPECT_EQ(controller->pagesLoaded(), 2);
    EXPECT_TRUE(controller->moreAvailable());
}

TEST_F(MonitorRecordingsControllerTest, LosingThePermissionEmptiesTheListAndRegainingItReloads)
{
    controller->onInit();
    run(controller->refresh());
    allowed = false;
    EXPECT_TRUE(controller->entries().empty());
    EXPECT_FALSE(controller->moreAvailable());
    EXPECT_EQ(controller->unreadable(), 0);
    run(controller->loadMore());
    EXPECT_TRUE(controller->entries().empty());
    allowed = true;
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !controller->loading(); }, 120'000));
    EXPECT_EQ(ids(), allIds().mid(0, 1));
    EXPECT_TRUE(controller->moreAvailable());
}

TEST_F(MonitorRecordingsControllerTest, TheRowsOfAConversationBeingErasedGoAtOnce)
{
    controller->onInit();
    run(controller->refresh());
    held.emplace();
    bool seen = false;
    QStringList during;
    auto action = [&]() -> QCoro::Task<> {
        during = ids();
        seen = true;
        co_return;
    };
    const wendl::Future<void> erasure =
        wendl::share(guards.run<void>(MessageHistoryScope::conversation(kMe, kBaby), action));
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return seen; }, 120'000));
    EXPECT_TRUE(during.isEmpty());
    held->complete();
    held.reset();
    run(wendl::toTask(erasure));
}
