// A window close during a local-media presentation: held back while "stop" goes to the
// application, then closed by the release.
#include "../runner_core/fake_tray.h"
#include "local_media_indicator.h"
#include "recording_permission.h"
#include "runner_app.h"
#include "runner_messenger.h"

#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

using wendl::test::FakeTray;
using wendl::test::TrayState;
using wendloper::host::ChannelMap;
using wendloper::host::ChannelReply;
using wendloper::host::ChannelValue;
using wendloper::runner::LocalMediaIndicator;
using wendloper::runner::RunnerHost;

namespace {

// Runs a whole RunnerHost and speaks to its indicator through the messenger, as the application
// would, with a fake tray recording what is shown. While a presentation is on, closing the window
// only sends "stop"; the application's "release" with the same token and account then lets the
// window close. The other tests cover the recording permission, which lasts until teardown, and a
// host without a tray, where nothing is presented and so nothing delays the close.
TEST(RunnerClose, IsHeldDuringAPresentationAndTheReleaseClosesTheWindow)
{
    TrayState tray;
    RunnerHost host([&tray](QQuickView &window) { return std::make_unique<FakeTray>(tray, &window); });
    // Queued, so the window closes from the event loop after the tray's caller has returned, not
    // in the middle of that call. This is why the test waits for the window to hide after
    // "release".
    tray.onCloseRequest = [&host] { QMetaObject::invokeMethod(host.window(), "close", Qt::QueuedConnection); };
    std::vector<std::string> toApp;
    host.messenger().setApplicationSink(
        [&toApp](const std::string &, const std::string &method, const ChannelValue &) { toApp.push_back(method); });
    host.window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.window()));

    // Present and release carry the same token and account, which tie the release to this
    // presentation.
    const ChannelMap binding{{"token", "AAAAAAAAAAAAAAAAAAAAAAAA"}, {"account", "account-1"}};
    ChannelMap present = binding;
    present.insert({{"role", "listener"}, {"normalMode", true}, {"title", "Baby monitor"}, {"body", "Listening"},
                    {"stop", "Stop"}, {"stopping", "Stopping"}});
    std::optional<ChannelReply> answer;
    const auto call = [&](const char *method, const ChannelMap &arguments) {
        // Cleared first, so a call that never answers yields an empty result and not the previous
        // call's reply.
        answer.reset();
        host.messenger().callNative(LocalMediaIndicator::kChannel, method, arguments,
                                    [&answer](ChannelReply reply) { answer = reply; });
        return answer;
    };
    ASSERT_EQ(call("present", present), ChannelReply::success(true));

    host.window()->close();
    EXPECT_TRUE(host.window()->isVisible());
    EXPECT_EQ(toApp, std::vector<std::string>{"stop"});
    // The body has changed from "Listening" to the text given as "stopping" when the presentation
    // began.
    EXPECT_EQ(tray.icons.begin()->second.body, u"Stopping");

    EXPECT_EQ(call("release", binding), ChannelReply::success({}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !host.window()->isVisible(); }, 10000));
    EXPECT_TRUE(tray.icons.empty());
}

TEST(RunnerClose, TheRecordingPermissionIsKeptUnderTheMessengerTheAppLibraryGetsUntilTeardown)
{
    TrayState tray;
    auto host = std::make_unique<RunnerHost>(
        [&tray](QQuickView &window) { return std::make_unique<FakeTray>(tray, &window); });
    // A void pointer carries no type, so both sides must agree on the exact address. The cast to
    // HostMessenger comes first because a base class may sit at a different address from the whole
    // object.
    EXPECT_EQ(host->recordingRegistrar(), static_cast<const void *>(static_cast<wendloper::host::HostMessenger *>(
                                              &host->messenger())));
    std::shared_ptr<wendloper::runner::WindowsRecordingPermission> permission;
    wendl_windows_recording_permission_v1(host->recordingRegistrar(), &permission, sizeof(permission));
    ASSERT_TRUE(permission);
    EXPECT_TRUE(permission->available);
    // The test still holds its shared pointer, so the object survives teardown and the withdrawal
    // has to show in its flag.
    host->teardown();
    EXPECT_FALSE(permission->available) << "withdrawn with the indicator";
    std::shared_ptr<wendloper::runner::WindowsRecordingPermission> after;
    // After teardown a new lookup under the same key leaves the output pointer empty.
    wendl_windows_recording_permission_v1(host->recordingRegistrar(), &after, sizeof(after));
    EXPECT_FALSE(after);
}

TEST(RunnerClose, WithoutATrayPresentFailsAndTheWindowClosesAtOnce)
{
    // The offscreen platform has no system tray.
    RunnerHost host;
    // The indicator exists even without a tray; the lack shows only in the reply to "present".
    ASSERT_NE(host.mediaIndicator(), nullptr);
    host.window()->show();
    ChannelMap present{{"token", "AAAAAAAAAAAAAAAAAAAAAAAA"}, {"account", "account-1"}, {"role", "listener"},
                       {"normalMode", true}, {"title", "t"}, {"body", "b"}, {"stop", "s"}, {"stopping", "p"}};
    std::optional<ChannelReply> answer;
    host.messenger().callNative(LocalMediaIndicator::kChannel, "present", present,
                                [&answer](ChannelReply reply) { answer = reply; });
    EXPECT_EQ(answer, ChannelReply::error("UNAVAILABLE", "Local media unavailable"));
    host.window()->close();
    // Checked without running the event loop: with no presentation to end, the close takes effect
    // within the call.
    EXPECT_FALSE(host.window()->isVisible());
}

} // namespace
