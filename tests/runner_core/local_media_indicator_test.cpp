// The local-media indicator and its recording permission over a fake tray platform and a manual
// clock, driven through the runner's messenger as the application drives it.
#include "local_media_indicator.h"
#include "local_media_ownership.h"
#include "recording_permission.h"
#include "fake_tray.h"

#include <gtest/gtest.h>

#include <thread>

using namespace wendloper::runner;
using wendl::test::FakeTray;
using wendl::test::TrayState;
using wendloper::host::ChannelMap;
using wendloper::host::ChannelReply;
using wendloper::host::ChannelValue;

namespace {

// Both tokens are 24 characters long; MalformedValuesFail shows a recording token of 23 being
// refused, so keep the length when changing them.
const std::string kToken = "AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kRecording = "RRRRRRRRRRRRRRRRRRRRRRRR";

// The token and account that name one presentation. A close sends "stop" with exactly this map,
// and a test compares the two for equality, so a key added here would break that test.
ChannelMap binding(const std::string &token = kToken)
{
    return {{"token", token}, {"account", "account-1"}};
}

// A complete and valid set for "present"; tests change one value of it at a time. insert() leaves
// keys that are already there alone, so the token and account from binding() stay as they are.
ChannelMap presentArguments(const char *role = "listener")
{
    ChannelMap arguments = binding();
    arguments.insert({{"role", role}, {"normalMode", true}, {"title", "Baby monitor"}, {"body", "Listening"},
                      {"stop", "Stop"}, {"stopping", "Stopping…"}});
    return arguments;
}

// Members are destroyed in reverse order, so the indicator, declared last, goes first, while the
// tray state, the messenger and the registrar it was given still exist. FakeTray holds only a
// reference to the tray state.
struct IndicatorFixture : ::testing::Test {
    TrayState tray;
    RunnerMessenger messenger;
    // Only its address counts: create() gets it, and the permission export finds this indicator by
    // the same pointer. The value 0 is never read here.
    int registrar = 0;
    std::vector<std::pair<std::string, ChannelValue>> toApp;
    std::unique_ptr<LocalMediaIndicator> indicator;

    void SetUp() override
    {
        // Records what the runner sends to the application, in order; stops() counts in this list.
        messenger.setApplicationSink([this](const std::string &, const std::string &method, const ChannelValue &arguments) {
            toApp.emplace_back(method, arguments);
        });
        indicator = LocalMediaIndicator::create(&messenger, std::make_unique<FakeTray>(tray), &registrar);
        ASSERT_TRUE(indicator);
    }

    // Returns the reply only if it came before callNative returned, otherwise an empty optional.
    // An empty optional equals no ChannelReply, so a missing answer also fails an EXPECT_EQ.
    std::optional<ChannelReply> call(const std::string &method, ChannelValue arguments)
    {
        std::optional<ChannelReply> answer;
        messenger.callNative(LocalMediaIndicator::kChannel, method, arguments,
                             [&answer](ChannelReply reply) { answer = std::move(reply); });
        return answer;
    }
    // True for a success reply with whatever value, so success(false) passes too. Tests that care
    // about the value compare the result of call() instead.
    bool succeeds(const std::string &method, ChannelValue arguments)
    {
        const auto answer = call(method, std::move(arguments));
        return answer && answer->kind == ChannelReply::Kind::Success;
    }
    // The refusals in these tests all give this same error, which doesn't tell which rule refused.
    // A test must therefore keep everything else valid for the refusal to prove its point.
    static ChannelReply unavailable() { return ChannelReply::error("UNAVAILABLE", "Local media unavailable"); }
    ChannelMap recording(bool on, const char *kind = "audio")
    {
        ChannelMap arguments = binding();
        arguments.insert({{"recordingToken", kRecording}, {"recordingKind", kind}, {"on", on}, {"body", "Recording"}});
        return arguments;
    }
    // Hands a window message straight to the indicator. The address of kFakeHost is what
    // FakeTray::IsHostWindow compares with, so the message counts as one for the host window.
    LocalMediaIndicator::Handled post(std::uint32_t message, std::uint64_t wparam = 0, std::int64_t lparam = 0)
    {
        return indicator->HandleWindowMessage({&wendl::test::kFakeHost, message, wparam, lparam});
    }
    // Asks the export afresh on each call. The result is null once the indicator no longer offers
    // a permission, as after Close().
    std::shared_ptr<WindowsRecordingPermission> permission()
    {
        std::shared_ptr<WindowsRecordingPermission> slot;
        wendl_windows_recording_permission_v1(&registrar, &slot, sizeof slot);
        return slot;
    }
    // A confirmed listener recording "audio".
    void startRecording()
    {
        // The order matters: "active" confirms a standing presentation, and recording is then
        // switched on for it. A listener needs no "capture" in between, unlike a monitor.
        ASSERT_TRUE(succeeds("present", presentArguments()));
        ASSERT_TRUE(succeeds("active", binding()));
        ASSERT_TRUE(succeeds("recording", recording(true)));
    }
    int stops() const
    {
        return static_cast<int>(std::count_if(toApp.begin(), toApp.end(), [](const auto &m) { return m.first == "stop"; }));
    }
};

TEST_F(IndicatorFixture, PresentNeedsTheUserInFrontAndShowsTheIcon)
{
    tray.interactive = false;
    // The same arguments succeed below once the user is present, so the refusal comes from the
    // presence alone and leaves nothing behind.
    EXPECT_EQ(call("present", presentArguments()), unavailable());
    EXPECT_TRUE(tray.icons.empty());
    tray.interactive = true;
    ASSERT_TRUE(succeeds("present", presentArguments()));
    ASSERT_EQ(tray.icons.size(), 1u);
    EXPECT_EQ(tray.icons.begin()->second.body, u"Listening");
    // Needs neither token nor account: the arguments are empty.
    EXPECT_EQ(call("recordingCapabilities", {}), ChannelReply::success(2));
    // Method names are case-sensitive, and an unknown one is told apart from a refused one.
    EXPECT_EQ(call("Present", presentArguments()), ChannelReply::notImplemented());
}

TEST_F(IndicatorFixture, AMonitorConfirmsOnlyAfterCaptureAndWithin20Seconds)
{
    ASSERT_TRUE(succeeds("present", presentArguments("monitor")));
    // A monitor can't be confirmed before "capture"; for a listener the same call would succeed.
    EXPECT_EQ(call("active", binding()), unavailable());
    // A refused "active" is no stop: the presentation goes on.
    EXPECT_TRUE(succeeds("capture", binding()));
    // The clock starts at 1000, so "active" comes at 20999, which is 19999 ms after "present" and
    // the last moment inside the limit.
    tray.now += 19999;
    EXPECT_TRUE(succeeds("active", binding()));
    // Confirmed: the limit no longer applies.
    tray.now += 60000;
    EXPECT_EQ(call("state", binding()), ChannelReply::success(true));
}

TEST_F(IndicatorFixture, ActiveAt20SecondsFailsAndEndsThePresentation)
{
    ASSERT_TRUE(succeeds("present", presentArguments()));
    // Exactly 20000 ms is already too late. Together with the 19999 ms of the test above this
    // fixes the limit to the millisecond.
    tray.now += 20000;
    EXPECT_EQ(call("active", binding()), unavailable());
    // The late "active" doesn't just fail: the application is told once to stop.
    EXPECT_EQ(stops(), 1);
    EXPECT_EQ(call("state", binding()), ChannelReply::success(false));
}

TEST_F(IndicatorFixture, OnePresentationAtATimeEachWithTheNextGeneration)
{
    ASSERT_TRUE(succeeds("present", presentArguments()));
    EXPECT_EQ(call("present", presentArguments()), unavailable());
    // A release with another token is refused and leaves the presentation in place; the next line
    // can still release it.
    EXPECT_EQ(call("release", binding("BBBBBBBBBBBBBBBBBBBBBBBB")), unavailable());
    EXPECT_EQ(call("release", binding()), ChannelReply::success({}));
    EXPECT_TRUE(tray.icons.empty());
    // Releasing again with the same values succeeds, so the application may repeat a release.
    EXPECT_EQ(call("release", binding()), ChannelReply::success({}));
    ASSERT_TRUE(succeeds("present", presentArguments()));
    // The icon's id is the generation. The "present" refused in between used up no number: the
    // first got 1, this one gets 2.
    EXPECT_EQ(tray.icons.begin()->first, 2u);
}

TEST(LocalMediaOwnership, The65536thPresentationIsRefusedAndAZeroStartIsNoScope)
{
    // Starts at the highest 16-bit number, so that one presentation is enough to use up the range.
    // The first begin() gets 65535; the next would need 65536, and it is refused instead of
    // wrapping to 0.
    LocalMediaOwnership<std::uint16_t> ownership([] { return std::uint64_t{5}; }, [] { return true; },
                                                 [] { return true; }, 65535);
    ASSERT_NE(ownership.begin(kToken, u"a", MediaRole::listener), nullptr);
    EXPECT_EQ(ownership.current()->binding.generation, 65535);
    // Clears the current presentation, so the refusal below comes from the used-up numbers and not
    // from a presentation still in place.
    ownership.forget();
    EXPECT_EQ(ownership.begin(kToken, u"a", MediaRole::listener), nullptr);
    EXPECT_THROW(LocalMediaOwnership<std::uint16_t>([] { return std::uint64_t{0}; }, [] { return true; },
                                                    [] { return true; }, 0),
                 std::invalid_argument);
}

TEST_F(IndicatorFixture, ReleaseWhileRecordingFailsUntilRecordingIsOff)
{
    startRecording();
    // The recording's own text replaces "Listening" on the icon.
    EXPECT_EQ(tray.icons.begin()->second.body, u"Recording");
    EXPECT_EQ(call("release", binding()), unavailable());
    EXPECT_EQ(call("recording", recording(false, "audioVideo")), unavailable()); // another kind
    // Switching off must name the kind that was switched on; the refused call above left the
    // recording running.
    EXPECT_TRUE(succeeds("recording", recording(false)));
    EXPECT_EQ(call("release", binding()), ChannelReply::success({}));
}

TEST_F(IndicatorFixture, MalformedValuesFail)
{
    // Presented and confirmed first, so that only the malformed value can be the reason for each
    // refusal.
    ASSERT_TRUE(succeeds("present", presentArguments()));
    ASSERT_TRUE(succeeds("active", binding()));
    auto shortToken = recording(true);
    shortToken["recordingToken"] = std::string(23, 'R');
    EXPECT_EQ(call("recording", shortToken), unavailable());
    EXPECT_EQ(call("recording", recording(true, "video")), unavailable());
    // Ends the presentation before the title cases. While it stood, each "present" below would be
    // refused anyway and the cases would prove nothing.
    EXPECT_EQ(call("release", binding()), ChannelReply::success({}));

    const struct {
        const char *name;
        // A std::string and not a char pointer, so that the NUL case keeps its three bytes instead
        // of ending after the "a".
        std::string title;
    } texts[] = {
        {"257 units", std::string(257, 'a')},
        {"1,025 bytes", std::string(1025, 'a')},
        {"empty", ""},
        {"blank", "   "},
        {"NUL", std::string("a\0b", 3)},
        {"invalid UTF-8", "a\xC3"},
    };
    for (const auto &c : texts) {
        SCOPED_TRACE(c.name);
        auto arguments = presentArguments();
        arguments["title"] = c.title;
        EXPECT_EQ(call("present", arguments), unavailable());
    }
    // 256 units of a three-byte character: 768 bytes, accepted.
    auto arguments = presentArguments();
    std::string wide;
    for (int i = 0; i < 256; ++i) {
        wide += "\xE2\x80\x94";
    }
    arguments["title"] = wide;
    EXPECT_TRUE(succeeds("present", arguments));
    // A presentation is up, but arguments that are no map are refused and not answered with false.
    EXPECT_EQ(call("state", ChannelValue(true)), unavailable());
}

TEST_F(IndicatorFixture, ACloseDuringAPresentationStopsItAndTheReleaseClosesTheWindow)
{
    ASSERT_TRUE(succeeds("present", presentArguments()));
    // Handled means that the close is held back: the application gets "stop" and the icon changes
    // its text while the window stays open.
    const auto held = post(kCloseMessage);
    EXPECT_TRUE(held.handled);
    EXPECT_EQ(tray.icons.begin()->second.body, u"Stopping…");
    ASSERT_EQ(stops(), 1);
    EXPECT_EQ(toApp.back().second, ChannelValue(binding()));
    // The window isn't asked to close yet; that request comes with the release and only once.
    EXPECT_EQ(tray.closeRequests, 0);
    EXPECT_EQ(call("release", binding()), ChannelReply::success({}));
    EXPECT_EQ(tray.closeRequests, 1);
    // The re-posted close goes through.
    EXPECT_FALSE(post(kCloseMessage).handled);
    // With nothing presented a close is never held.
    EXPECT_FALSE(post(kCloseMessage).handled);
}

TEST_F(IndicatorFixture, AHeldCloseGoesThroughAfter20Seconds)
{
    startRecording();
    // Kept across the close, so the test can see this object become unavailable as well as the
    // export returning nothing.
    auto plugin = permission();
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(post(kCloseMessage).handled);
    tray.now += 19999;
    // A second close is held too and doesn't start the 20 seconds again: the next one comes 20000
    // ms after the first and goes through.
    EXPECT_TRUE(post(kCloseMessage).handled);
    tray.now += 1;
    EXPECT_FALSE(post(kCloseMessage).handled);
    // The icon goes although "recording" was never switched off. The plug-in has not set
    // recordingStarted here; the test of Close() shows the icon staying when it has.
    EXPECT_TRUE(tray.icons.empty());
    EXPECT_FALSE(plugin->available);
    EXPECT_FALSE(permission());
}

TEST_F(IndicatorFixture, TrayEventsSelectAndStopButAStopNeverRunsTwiceAtOnce)
{
    ASSERT_TRUE(succeeds("present", presentArguments()));
    const std::uint64_t id = tray.icons.begin()->first;
    // In these events the second value is the kind and the third the icon's id. Kind 1 brings the
    // window to the front.
    EXPECT_TRUE(post(0x8001, 1, id).handled);
    EXPECT_EQ(tray.raised, 1);
    // Another icon's event changes nothing.
    EXPECT_TRUE(post(0x8001, 2, id + 1).handled);
    EXPECT_EQ(stops(), 0);
    // The application's reply to "stop" arrives inside it and chooses stop again.
    messenger.setApplicationSink([this, id](const std::string &, const std::string &method, const ChannelValue &arguments) {
        toApp.emplace_back(method, arguments);
        // Runs while the outer "stop" is still being delivered. If the inner choice were sent as
        // well, it would enter this sink again, and so on without end.
        post(0x8001, 2, static_cast<std::int64_t>(id));
    });
    EXPECT_TRUE(post(0x8001, 2, id).handled);
    // One message for two choices: the nested one was handled but not sent.
    EXPECT_EQ(stops(), 1);
    // Chosen again later, it is sent again; a restarted shell stops too.
    EXPECT_TRUE(post(0x8001, 3, id).handled);
    EXPECT_EQ(stops(), 2);
    // FakeTray knows no such message and the indicator leaves it to others.
    EXPECT_FALSE(post(0x9000).handled);
}

TEST_F(IndicatorFixture, AnotherThreadGetsNoReply)
{
    bool replied = false;
    // "recordingCapabilities" succeeds without a presentation, so the missing reply can only come
    // from the calling thread.
    std::thread other([&] {
        messenger.callNative(LocalMediaIndicator::kChannel, "recordingCapabilities", {},
                             [&replied](ChannelReply) { replied = true; });
    });
    // Joining before the flag is read makes the plain bool enough: the other thread has finished
    // with it.
    other.join();
    EXPECT_FALSE(replied);
}

TEST_F(IndicatorFixture, PermissionExportFillsOnlyA16ByteSlot)
{
    // A filled slot to begin with, so that a slot left alone can be told from one that was
    // emptied.
    std::shared_ptr<WindowsRecordingPermission> keep = std::make_shared<WindowsRecordingPermission>();
    // With a wrong size the slot isn't touched, not even cleared.
    for (std::size_t size : {std::size_t{8}, std::size_t{24}}) {
        std::shared_ptr<WindowsRecordingPermission> slot = keep;
        wendl_windows_recording_permission_v1(&registrar, &slot, size);
        EXPECT_EQ(slot, keep);
    }
    std::shared_ptr<WindowsRecordingPermission> slot = keep;
    int unknown = 0;
    // With the right size an unknown registrar empties the slot, so no old permission remains in
    // it.
    wendl_windows_recording_permission_v1(&unknown, &slot, sizeof slot);
    EXPECT_FALSE(slot);
    slot = keep;
    wendl_windows_recording_permission_v1(nullptr, &slot, sizeof slot);
    EXPECT_FALSE(slot);
    // A null slot must do no harm; the permission can still be fetched afterwards.
    wendl_windows_recording_permission_v1(&registrar, nullptr, 16);
    EXPECT_TRUE(permission());
}

TEST_F(IndicatorFixture, CheckCoversOnlyAConfirmedListenerRecordingWithMatchingValues)
{
    const WindowsRecordingDisclosure matching{kToken, "account-1", kRecording, "audio"};
    // Takes a monitor through every step up to a running recording, so only its role can make the
    // check fail.
    ASSERT_TRUE(succeeds("present", presentArguments("monitor")));
    ASSERT_TRUE(succeeds("capture", binding()));
    ASSERT_TRUE(succeeds("active", binding()));
    ASSERT_TRUE(succeeds("recording", recording(true)));
    auto plugin = permission();
    EXPECT_FALSE(plugin->check(matching, false)); // a monitor
    ASSERT_TRUE(succeeds("recording", recording(false)));
    ASSERT_TRUE(succeeds("release", binding()));

    startRecording();
    // The permission fetched during the monitor's presentation also answers for this later one.
    EXPECT_TRUE(plugin->check(matching, true));
    // Each row differs from the matching values in one field, so each of the four fields is shown
    // to count.
    for (auto other : {WindowsRecordingDisclosure{"BBBBBBBBBBBBBBBBBBBBBBBB", "account-1", kRecording, "audio"},
                       WindowsRecordingDisclosure{kToken, "account-2", kRecording, "audio"},
                       WindowsRecordingDisclosure{kToken, "account-1", "SSSSSSSSSSSSSSSSSSSSSSSS", "audio"},
                       WindowsRecordingDisclosure{kToken, "account-1", kRecording, "audioVideo"}}) {
        EXPECT_FALSE(plugin->check(other, false));
    }
    int answers = 0;
    bool answer = false;
    plugin->confirm(matching, [&](bool result) {
        ++answers;
        answer = result;
    });
    // The answer arrives before confirm() returns, and once.
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(answer);
    tray.interactive = false; // locked
    // With true as second argument the user must be present as well; with false the locked session
    // doesn't matter.
    EXPECT_FALSE(plugin->check(matching, true));
    EXPECT_TRUE(plugin->check(matching, false));
}

TEST_F(IndicatorFixture, AfterCloseThePermissionIsGoneAndAStartedRecordingKeepsTheIconUntilSettled)
{
    const WindowsRecordingDisclosure matching{kToken, "account-1", kRecording, "audio"};
    startRecording();
    auto plugin = permission();
    int changes = 0;
    // Set before Close(), so that the notice sent during the close is counted.
    plugin->changed = [&changes] { ++changes; };
    // The test plays the plug-in: with this flag set, the icon must outlast the indicator.
    plugin->recordingStarted = true;

    indicator->Close();
    EXPECT_FALSE(permission());
    EXPECT_FALSE(plugin->available);
    // At least one notice; how many there are is left open.
    EXPECT_GE(changes, 1);
    EXPECT_FALSE(plugin->check(matching, false));
    // The channel has no handler any more: the messenger answers for it.
    EXPECT_EQ(call("state", binding()), ChannelReply::notImplemented());
    indicator->FinalRelease();
    EXPECT_EQ(tray.icons.size(), 1u); // still recording in the plug-in
    // Even destroying the indicator leaves the icon. The permission still reaches the tray through
    // settled(), so the tray state has to live until then.
    indicator.reset();
    EXPECT_EQ(tray.icons.size(), 1u);
    // Set before settled() is called, which then removes the icon.
    plugin->recordingFinished = true;
    plugin->settled();
    EXPECT_TRUE(tray.icons.empty());
    int answers = 0;
    // A caller still gets its one answer after everything has ended, and it is a refusal.
    plugin->confirm(matching, [&](bool result) {
        ++answers;
        EXPECT_FALSE(result);
    });
    EXPECT_EQ(answers, 1);
}

} // namespace
