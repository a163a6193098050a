/*
 * Builds a working recording store for tests that derive from the fixture. A test calls
 * openStore() first, may take completed recordings from finished(), and calls closeStore() itself,
 * as the fixture has no teardown of its own. The check handed to the store and its parts says yes
 * every time, so no test here is stopped by it. finished() takes one recording through its lease:
 * prepare, bind the native stop, write the file, complete.
 */
#pragma once

// A recording store over a real database in a temporary folder, with this platform's native
// inspector answering in the process, and ready recordings that GStreamer writes into it.

#include "platform/media/media_plugin_native.h"
#include "service/messaging/message_history_guards.h"
#include "service/monitor/monitor_recording_examiner.h"
#include "service/monitor/monitor_recording_store.h"

#include "recording_media_files.h"
#include "wendloper/service/storage/database_test_support.h"

#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace wendloper::test {

class RecordingStoreTest : public ::testing::Test {
protected:
    static inline const QString kMe = QStringLiteral("me");
    static inline const QString kBaby = QStringLiteral("baby");

    // Opens the database and the store; call under ASSERT_NO_FATAL_FAILURE.
    void openStore()
    {
        wendl::test::run(database->database());
        const auto check = [] { return true; };
        // The lambda below holds its own copy of this path, so it stays valid after openStore()
        // returns.
        const QString base = dir.path() + QStringLiteral("/support");
        store = std::make_shared<MonitorRecordingStore>(
            std::make_unique<MonitorRecordingCatalog>(kMe, check, *database),
            std::make_unique<NativeMonitorRecordingFiles>(kMe, check,
                                                          [base]() -> QCoro::Task<QString> { co_return base; }),
            std::make_unique<SelectedMonitorRecordingInspector>(storeChannels, MonitorRecordingInspectorMethods::windows(),
                                                                check),
            guards, check);
        ASSERT_TRUE(wendl::test::run(store->initialize()));
    }
    void closeStore()
    {
        // The store was built on guards, so it closes before them.
        wendl::test::run(store->onClose());
        wendl::test::run(guards.close());
    }

    // A ready recording of `kind` of kBaby, written by GStreamer.
    MonitorRecording finished(MonitorRecordingKind kind = MonitorRecordingKind::audio)
    {
        const MonitorRecordingStore::LeasePtr lease =
            wendl::test::run(store->prepare(kind, kBaby, [] { return true; }));
        const std::shared_ptr<MonitorRecordingOutput> output = lease->output();
        // No live recorder runs here, so stopping has nothing to do but confirm that the output is
        // closed.
        lease->bindNativeStop([output]() -> QCoro::Task<> {
            output->confirmNativeClosed();
            co_return;
        });
        // A fatal assertion can't be used in a function that returns a value, so after a failed
        // write the test is marked as failed and goes on to complete().
        EXPECT_TRUE(writeRecording(MediaWriter::gstreamer, kind == MonitorRecordingKind::audioVideo,
                                   output->claimNativeOutput()));
        return wendl::test::run(store->complete(lease));
    }

    // Order matters: the initialiser of database reads dir and time, and destruction runs
    // backwards, so the store goes first and the folder last.
    wendl::test::TempDir dir;
    wendl::ManualTimeSource time;
    std::unique_ptr<DatabaseService> database{new DatabaseService(connectionIn(dir.path()), time)};
    platform::InProcessPlatformChannels storeChannels;
    platform::LinuxMediaPluginNative storeNative{storeChannels};
    MessageHistoryGuards guards;
    std::shared_ptr<MonitorRecordingStore> store;
};

} // namespace wendloper::test
