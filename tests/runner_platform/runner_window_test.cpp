// The runner's window and tear-down without the app library: geometry, the relay channel on the
// messenger, and the notifications library's close export at tear-down.
#include "notification_callbacks.h"
#include "relay_channel.h"
#include "runner_app.h"
#include "runner_messenger.h"

#include <QQuickView>

#include <gtest/gtest.h>

#include <dlfcn.h>

using wendloper::host::ChannelMap;
using wendloper::host::ChannelReply;
using wendloper::runner::RelayChannel;
using wendloper::runner::RunnerHost;

namespace {

// Checks a RunnerHost on its own: the fresh window, the relay channel's answers on the messenger,
// and what teardown releases. The notifications library is represented by a stub whose exported
// counter shows how often its close function ran. That test must first see the library absent and
// load the stub afterwards, since the loaded state belongs to the whole process.
TEST(RunnerWindow, IsWendloperAt10x10Of1280x720AndAnswersTheRelayChannel)
{
    RunnerHost host;
    EXPECT_EQ(host.window()->title(), QStringLiteral("wendloper"));
    EXPECT_EQ(host.window()->size(), QSize(1280, 720));
    EXPECT_EQ(host.window()->position(), QPoint(10, 10));
    EXPECT_FALSE(host.window()->isVisible());

    std::optional<ChannelReply> answer;
    // Method names are matched by case: "State" is not implemented, while "state" below succeeds.
    host.messenger().callNative(RelayChannel::kName, "State", {}, [&](ChannelReply reply) { answer = reply; });
    EXPECT_EQ(answer, ChannelReply::notImplemented());
    answer.reset();
    host.messenger().callNative(RelayChannel::kName, "state", {}, [&](ChannelReply reply) { answer = reply; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, ChannelReply::Kind::Success);
    // Only the key is checked, because its value depends on the machine running the test.
    EXPECT_NE(answer->value.find("powered"), nullptr);
}

TEST(RunnerWindow, TeardownCallsTheCloseExportOfALoadedNotificationsLibraryAndRemovesTheRelay)
{
    // Not loaded: nothing is called and nothing gets loaded.
    EXPECT_FALSE(wendloper::runner::closeNotificationCallbacks());
    // RTLD_NOLOAD returns a handle only for a library already in the process, so null proves that
    // the call above did not load it.
    EXPECT_EQ(::dlopen(wendloper::runner::kNotificationsLibrary, RTLD_NOW | RTLD_NOLOAD), nullptr);

    void *library = ::dlopen(WENDL_NOTIFICATIONS_STUB, RTLD_NOW);
    ASSERT_NE(library, nullptr) << ::dlerror();
    // The counter is exported data, so dlsym returns its address and later reads see the current
    // count.
    auto *count = static_cast<int *>(::dlsym(library, "wendl_test_close_count"));
    ASSERT_NE(count, nullptr);
    {
        RunnerHost host;
        host.teardown();
        EXPECT_EQ(*count, 1);
        EXPECT_EQ(host.window(), nullptr);
        EXPECT_EQ(host.relay(), nullptr);
        // An unhandled call must still be answered; without this flag a callback that never ran
        // would pass unnoticed.
        bool answered = false;
        host.messenger().callNative(RelayChannel::kName, "state", {}, [&](ChannelReply reply) {
            answered = true;
            EXPECT_EQ(reply, ChannelReply::notImplemented());
        });
        EXPECT_TRUE(answered);
    }
    // The destructor repeats the export, which tolerates it.
    EXPECT_EQ(*count, 2);
    ::dlclose(library);
}

} // namespace
