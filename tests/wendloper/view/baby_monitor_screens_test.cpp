// The baby monitor page over two whole nodes with their runtimes: the unavailable entry, the monitor's invitation read by the listener, the codes the listener refuses,
// the warning, and leaving the page, which ends the session on both devices.
#include "view/pages/monitor/baby_monitor_page.h"


#include "app/graph/baby_monitor_page_ports.h"
#include "app/graph/monitor_recording_feature.h"
#include "service/core/logging_service.h"
#include "app/notifications/notification_controller.h"
#include "controller/theme_controller.h"
#include "app/notifications/notification_environment.h"
#include "controller/baby_monitor_runtime.h"
#include "l10n/generated/app_localizations.h"
#include "media/portable_qr.h"
#include "platform/application_state.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "platform/foreground_gate.h"
#include "platform/local_media_indicators.h"
#include "platform/media/gst_media_engine.h"
#include "platform/media/media_plugin_channel.h"
#include "platform/media/media_plugin_host.h"
#include "repository/database.h"
#include "service/monitor/recording_preview_output.h"
#include "service/monitor/leased_local_monitor_input.h"
#include "view/widgets/babyphone/received_video_view.h"
#include "service/core/app_services.h"
#include "service/diagnostics/battery_source.h"
#include "testing/contact_fingerprints.h"
#include "testing/fake_audio_recorder.h"
#include "testing/fake_baby_monitor_runtime_source.h"
#include "testing/fake_chat_ports.h"
#include "testing/fake_foreground_probe.h"
#include "testing/fake_local_media_runner.h"
#include "testing/fake_media_engine.h"
#include "testing/recording_notification_facility.h"
#include "view/pages/monitor/monitor_recording_preview_page.h"
#include "view/pages/monitor/monitor_recordings_page.h"
#include "service/monitor/monitor_recording_preview.h"
#include "view/widgets/babyphone/recording_labels.h"
#include "service/monitor/monitor_recording_session.h"
#include "service/monitor/monitor_recording_store.h"
#include "service/monitor/monitor_recordings_controller.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "recording_media_files.h"

#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "monitor/baby_monitor_invitation.h"
#include "monitor/baby_monitor_noise.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "wendloper/view/mirrored_layout.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QScopeGuard>
#include <QTest>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::BabyMonitorStage;

namespace {

// Three minutes of real time, as the ceiling for waits on real media work. Such work takes its
// time however the lab's clock stands, so these tests use workUntil for it, which returns as soon
// as its condition holds. Moving the lab's clock is a separate step, done with pump.
constexpr int kMediaWaitMs = 180'000;

// Answers with the given codecs once the gate completes. Both parameters are taken by value, so
// they live in the coroutine's frame while it is suspended; references to the caller's objects
// could be gone by the time it resumes.
QCoro::Task<std::vector<platform::MediaCodec>> afterGate(wendl::Future<void> gate,
                                                        std::vector<platform::MediaCodec> codecs)
{
    co_await wendl::toTask(std::move(gate));
    co_return codecs;
}

// Holds the installation's video probe until the test lets it go.
class GatedEngine final : public wendloper::testing::FakeMediaEngine {
public:
    // Empty means nothing is held. A test calls emplace before the page asks for the codecs, and
    // complete on the gate to let the answer through.
    std::optional<wendl::Completer<void>> videoGate;
    // Holds only the question for video codecs; other kinds, and all kinds without a gate, go
    // straight to the fake engine. The list of codecs is copied when the question is asked, not
    // when the gate opens.
    wendl::Future<std::vector<platform::MediaCodec>> senderCapabilities(QString kind) override
    {
        if (videoGate && kind == QLatin1String("video"))
            return wendl::share(afterGate(videoGate->future(), videoSend));
        return FakeMediaEngine::senderCapabilities(kind);
    }
};

// The platform side of one node. The channels are declared first because the runner and the
// indicators are built on them: members are destroyed in reverse order, so the two users go before
// what they use.
struct MonitorDevice {
    platform::InProcessPlatformChannels channels;
    // Runner and indicators start empty and are made in SetUp, where the lab's clock and this
    // object's channels are at hand.
    std::unique_ptr<FakeLocalMediaRunner> runner;
    std::unique_ptr<LocalMediaIndicators> indicators;
    std::shared_ptr<GatedEngine> engine = std::make_shared<GatedEngine>();
    // Shared, because the foreground gate built in SetUp keeps a pointer to it beyond this
    // struct's own.
    std::shared_ptr<platform::FakeForegroundProbe> probe = std::make_shared<platform::FakeForegroundProbe>();
    FakeChatMessenger messenger;
};

// A and B on screens in English, LAN-paired, each verified by the other.
class BabyMonitorScreens : public test::MeshScreenLab {
public:
    // Indexed by test::a and test::b, like the nodes. As members of the derived class they are
    // destroyed before those of the lab base, so whatever a node still holds of them has to be
    // removed first; TearDown does that for the runtime and the messenger.
    MonitorDevice devices[2];
    // The contact id of each node, filled at the end of SetUp. The other node of a pair is always
    // ids[1 - at].
    QString ids[2];

    // Builds both nodes completely and links them only afterwards. On each node the platform parts
    // are made and registered first, then the foreground gate is replaced, then notifications are
    // added, so that a page opened by a test finds all of them. Being called after construction,
    // SetUp reaches the locale, link and engineFor of the derived fixture.
    void SetUp() override
    {
        for (int n = 0; n < 2; ++n) {
            TestNode &at = addWithScreen(false, locale());
            // An empty result of finish stands for a task that ended without an error, so both
            // lines also check that the policy and the age gate were passed.
            ASSERT_EQ(finish(at.policy().agree()), std::nullopt);
            ASSERT_EQ(finish(at.ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
            MonitorDevice &device = devices[n];
            device.runner = std::make_unique<FakeLocalMediaRunner>(device.channels, clock);
            device.indicators = std::make_unique<LocalMediaIndicators>(device.channels, true);
            device.indicators->initialize();
            AppServices &services = at.services();
            // The device's unique_ptr stays the owner; the registry only gets a pointer to it. The
            // indicators are initialized before they can be found there.
            services.add<LocalMediaIndicators>(unowned(*device.indicators));
            addBabyMonitorPagePorts(services, engineFor(n));
            // A service of this type is already registered, so it has to go before the test's own
            // can take its place. The fake probe is set to focused before the new gate is built on
            // it.
            ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
            device.probe->focused = true;
            // The custom deleter carries a copy of the probe's shared_ptr. The probe therefore
            // lives until the gate has been deleted, whichever of the device and the registry goes
            // first.
            services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*device.probe, at.application, time),
                                                         [probe = device.probe](ForegroundGate *gate) { delete gate; }));
            at.application.setResumed(true);
            at.ui.attachMessenger(&device.messenger);
            auto facility = std::make_shared<RecordingNotificationFacility>();
            // The controller gets a facility that records notifications instead of showing them on
            // the desktop. The lambda returns the same facility on every call.
            auto notifications = std::make_shared<NotificationController>(NotificationController::Collaborators{
                registryNotificationEnvironment(services), &at.ui, time, [facility] { return facility; },
                Logger(QStringLiteral("MonitorNotifications"))});
            services.add(notifications);
            // Availability is reported only after some work, and monitoring without notifications
            // is an error of its own, so the setup waits here before any page can be opened.
            ASSERT_TRUE(runUntil([&] { return notifications->available(); }));
        }
        // Looks the texts up by the first two letters of the locale, the same language the screens
        // were created with, so expectations can compare against the words on the screen.
        texts = lookupAppLocalizations(QStringView(locale()).left(2));
        ASSERT_TRUE(link());
        // Read after the link, once both nodes exist.
        ids[test::a] = node(test::a).contactIdOfSelf();
        ids[test::b] = node(test::b).contactIdOfSelf();
    }

    // Detaches the messengers and removes a remaining runtime while the devices they use still
    // exist. A test that left its page has already lost the runtime, hence the check before
    // removing it.
    void TearDown() override
    {
        for (int n = 0; n < 2; ++n) {
            node(n).ui.attachMessenger(nullptr);
            if (node(n).services().contains<BabyMonitorRuntime>())
                finish(node(n).services().remove<BabyMonitorRuntime>());
        }
    }

    // The three virtual functions below are what derived fixtures vary: the language, the way the
    // nodes reach each other and the media engine. SetUp calls them, so an override needs nothing
    // else to take effect.
    virtual const char16_t *locale() const { return u"en"; }
    // How A and B reach each other.
    virtual bool link() { return joinOverLan(test::b, test::a); }
    // The media engine the page of node `n` draws and sends with.
    virtual std::shared_ptr<platform::MediaEngine> engineFor(int n) { return devices[n].engine; }

    // Marks the fingerprint each node already knows for the other as verified. It is not part of
    // SetUp because one test needs the contacts unverified: the monitor is offered only after this
    // step.
    void verify()
    {
        restoreVerifiedFingerprint(node(test::a).contacts(), 
            ids[test::b], node(test::a).contacts().knownFingerprint(ids[test::b]));
        restoreVerifiedFingerprint(node(test::b).contacts(), 
            ids[test::a], node(test::b).contacts().knownFingerprint(ids[test::a]));
    }

    // The page object behind the item on the screen, or null when no such item is there. Tests use
    // the null to see that the page was popped, so the result should be read anew after every step
    // that can leave the page.
    BabyMonitorPage *page(int at)
    {
        QQuickItem *item = screen(at).item("babyMonitor");
        return item ? qobject_cast<BabyMonitorPage *>(item->property("model").value<QObject *>()) : nullptr;
    }

    // Opens the page of `at` with the other node and waits until it is shown.
    BabyMonitorPage *open(int at)
    {
        // Run detached, so the test can go on and use the page while the call that shows it is
        // still under way.
        wendl::runDetached(showBabyMonitor(screen(at).item("first"), QStringLiteral("Peer"), ids[1 - at]),
                           QStringLiteral("baby monitor"));
        BabyMonitorPage *shownPage = nullptr;
        EXPECT_TRUE(runUntil([&] { return (shownPage = page(at)) != nullptr; }));
        // The page object exists before the transition has ended. Waiting for the push as well
        // means that clicks and grabs meet a page at rest.
        EXPECT_TRUE(workUntil([&] { return !screen(at).pushing(); }));
        return shownPage;
    }

    // Reads one field of the page's view as text. A bool comes out as true or false, which is why
    // the tests compare with those words. A missing page or an unknown field gives an empty
    // string, which equals neither of them.
    QString view(int at, const char *field)
    {
        BabyMonitorPage *shown = page(at);
        return shown ? shown->view().value(QString::fromLatin1(field)).toString() : QString();
    }

    // Answers the open safety warning of `at`.
    void answerWarning(int at, bool accept)
    {
        QObject *button = nullptr;
        // The button can exist before it is visible, so both are awaited. The assignment inside
        // the condition leaves the last button found for the click below.
        ASSERT_TRUE(workUntil([&] {
            button = screen(at).object(accept ? "recordingActionConfirm" : "recordingActionCancel");
            return button && button->property("visible").toBool();
        }));
        QObject *message = screen(at).object("recordingActionMessage");
        // Other confirmations use the same object names, so the text and the title are checked
        // before answering: a different dialog would otherwise be accepted in place of the safety
        // warning.
        ASSERT_TRUE(message);
        EXPECT_EQ(message->property("text").toString(), texts->babyMonitorWarning());
        EXPECT_EQ(screen(at).object("recordingActionDialog")->property("semanticLabel").toString(),
                  texts->babyMonitorTitle());
        // Emits the button's signal directly instead of sending a pointer event, so the answer
        // does not depend on where the dialog stands.
        ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
        wendl::test::settle();
    }

    // A's page showing its invitation; returns the invitation's text.
    QString monitorShowingItsCode()
    {
        // Leaves A as the monitor with its page open, waiting for a listener. The text returned is
        // the one drawn on the page, so a test that hands it to B uses what a user could copy.
        BabyMonitorPage *monitor = open(test::a);
        EXPECT_TRUE(monitor);
        click(test::a, "baby-monitor-monitor-here");
        EXPECT_TRUE(runUntil([&] { return view(test::a, "codeShown") == QStringLiteral("true"); }));
        return text(test::a, "baby-monitor-uri");
    }

    // The QR code drawn by the item `name`, read from the window's pixels.
    std::optional<QString> drawnCode(int at, const char *name)
    {
        QQuickItem *item = screen(at).item(name);
        if (!item)
            return std::nullopt;
        // Lets pending layout and drawing finish, as the code is read from the picture of the
        // window and not from the item.
        wendl::test::settle();
        const QImage window = screen(at).window->grabWindow();
        // The grabbed image is in device pixels, the item's rectangle in logical ones. With a
        // ratio of 2, an item at 10, 20 that is 200 wide is cut out at 20, 40 with a width of 400.
        // Rounding the rectangle outwards keeps its edges inside the cut.
        const qreal ratio = window.devicePixelRatio();
        const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        const QImage drawn = window
                                 .copy(QRectF(rect.topLeft() * ratio, rect.size() * ratio).toAlignedRect())
                                 .convertToFormat(QImage::Format_RGBA8888);
        ImagePixels pixels;
        pixels.width = drawn.width();
        pixels.height = drawn.height();
        // Copied row by row, width times four bytes each, so the pixels end up packed whatever the
        // length of the image's lines. The conversion above fixes the byte order to red, green,
        // blue, alpha.
        for (int row = 0; row < drawn.height(); ++row)
            pixels.rgba.append(reinterpret_cast<const char *>(drawn.constScanLine(row)), drawn.width() * 4);
        // Empty if no code can be read from the pixels, the same result as for a missing item.
        return decodeQrPixels(pixels);
    }

    std::shared_ptr<const AppLocalizations> texts;
};

} // namespace

TEST_F(BabyMonitorScreens, AContactWithoutTheEntryGetsOnlyTheMessage)
{
    // Not verified: no entry in the menu, and opening it anyway pushes nothing.
    const int depth = screen(test::a).depth();
    wendl::runDetached(showBabyMonitor(screen(test::a).item("first"), QStringLiteral("Peer"), ids[test::b]),
                       QStringLiteral("baby monitor"));
    // The refusal reaches the user through the messenger attached in SetUp, which collects what it
    // is asked to show.
    ASSERT_TRUE(runUntil([&] { return !devices[test::a].messenger.shown.empty(); }));
    EXPECT_EQ(devices[test::a].messenger.shown.back().text,
              QStringLiteral("This conversation is unavailable right now."));
    EXPECT_EQ(screen(test::a).depth(), depth);
    // The verification is the only thing that happens between the two answers, so it alone turns
    // the offer on.
    EXPECT_FALSE(babyMonitorOffered(node(test::a).services(), ids[test::b]));
    verify();
    EXPECT_TRUE(babyMonitorOffered(node(test::a).services(), ids[test::b]));
}

// The recordings screen as the monitor page opens it, over the node's own store and list.
class MonitorRecordingsScreens : public BabyMonitorScreens {
public:
    void SetUp() override
    {
        BabyMonitorScreens::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function. Without this check
        // the lines below would go on with half-built nodes.
        if (HasFatalFailure())
            return;
        // What the program's graph registers on the bootstrap's channels.
        addMonitorRecordingStorage(node(test::b).services(), mediaChannels, devices[test::b].runner->recordingPermission(),
                                   logging);
        ASSERT_TRUE(node(test::b).services().contains<MonitorRecordingStore>());
        // Without the verification the monitor page, through which these tests reach the
        // recordings, would not open.
        verify();
    }

    LoggingService logging{false};
    // Separate from the device's own channels: recording and preview of B run over these, and
    // holdNative can exchange what answers on them during a test.
    std::shared_ptr<platform::InProcessPlatformChannels> mediaChannels =
        std::make_shared<platform::InProcessPlatformChannels>();
    // Only B is given a store by SetUp, so the tests call this with test::b.
    MonitorRecordingStore &store(int at) { return node(at).services().read<MonitorRecordingStore>(); }

    // A closed recording of `at` with the other node, finished in its store: a second of sound
    // from the writer, or 3 s of sound and pictures from this platform's recorder.
    std::optional<MonitorRecording> recorded(int at, MonitorRecordingKind kind = MonitorRecordingKind::audio)
    {
        std::optional<MonitorRecording> done;
        const auto make = [&]() -> QCoro::Task<> {
            // The lease reserves the recording in the store for the other node as its peer. The
            // callback is asked whether to go on and agrees at all times here.
            const MonitorRecordingStore::LeasePtr lease = co_await store(at).prepare(kind, ids[1 - at], [] { return true; });
            const std::shared_ptr<MonitorRecordingOutput> output = lease->output();
            // No recorder is running by the time the store asks for the stop, because the file is
            // written completely below. All that is left to do is to confirm that the output is
            // closed.
            lease->bindNativeStop([output]() -> QCoro::Task<> {
                output->confirmNativeClosed();
                co_return;
            });
            // The path the store chose for the file; the writer and the recorder are both pointed
            // at it.
            const QString path = output->claimNativeOutput();
            // Both helpers report success. On a failure the coroutine returns before completing
            // the lease, done stays empty, and the check at the end reports it.
            if (kind == MonitorRecordingKind::audioVideo ? !test::recordLive(true, path, std::chrono::seconds(3))
                                                         : !test::writeRecording(test::MediaWriter::gstreamer, false, path))
                co_return;
            // Completing turns the written file into a recording of the store, and only that
            // result is handed out.
            done = co_await store(at).complete(lease);
        };
        // The longer limit covers the kind with pictures, whose recorder runs for three seconds of
        // its own. The result may still be empty after a failure, so callers assert it.
        EXPECT_EQ(finish(make(), std::chrono::seconds(120)), std::nullopt);
        EXPECT_TRUE(done);
        return done;
    }

    // Works like page() for the recordings screen: null once that screen is gone.
    MonitorRecordingsPage *recordings(int at)
    {
        QQuickItem *item = screen(at).item("monitorRecordings");
        return item ? qobject_cast<MonitorRecordingsPage *>(item->property("model").value<QObject *>()) : nullptr;
    }

    // Opens the monitor page of `at`, then its recordings link; waits for the first pass.
    MonitorRecordingsPage *openRecordings(int at)
    {
        // Goes through the monitor page, so two pages lie above the starting depth afterwards, and
        // one Back leads to the monitor page.
        EXPECT_TRUE(open(at));
        EXPECT_TRUE(runUntil([&] { return view(at, "recordingsLinkShown") == QStringLiteral("true"); }));
        click(at, "baby-monitor-recordings");
        MonitorRecordingsPage *shown = nullptr;
        // The controller appears before its first pass has ended. Waiting for the end of loading
        // means the rows are complete when the caller counts them, and waiting for the push means
        // they can be clicked.
        EXPECT_TRUE(workUntil([&] {
            shown = recordings(at);
            return shown && shown->controller() && !shown->controller()->loading() && !screen(at).pushing();
        }));
        return shown;
    }

    // Runs `sql` with its one parameter `value` on B's database.
    void exec(const QString &sql, const QString &value)
    {
        // The two strings are parameters of the coroutine and not captures, so they live in its
        // frame across the awaits. The inner lambda may refer to them because its run is awaited
        // before that frame ends.
        const auto task = [](DatabaseService &database, QString sql, QString value) -> QCoro::Task<> {
            const std::shared_ptr<Database> opened = co_await database.database();
            co_await opened->run([&](SqliteConnection &connection) { connection.run(SqlText::oneOff(sql), {value}); });
        };
        ASSERT_EQ(finish(task(node(test::b).database(), sql, value)), std::nullopt);
    }
    // This platform's native side of B's media channel behind a gate: while `opening` is set, the
    // preview's opens wait for it, as they do while a long recording's digest is checked.
    struct HeldNative {
        // A second set of channels behind the ones B uses: requests arrive on mediaChannels, pass
        // answerHeld and are answered here by the platform's real handler.
        platform::InProcessPlatformChannels channels;
        std::shared_ptr<void> native;
        // Set and not completed, it holds new opens. Left empty, it lets them pass.
        std::optional<wendl::Completer<void>> opening;
        // Drops the handler first, while the gate and the channels it answers on still exist.
        ~HeldNative() { native.reset(); }
    };
    static QCoro::Task<QVariant> answerHeld(std::shared_ptr<HeldNative> held, QString method, QVariant arguments)
    {
        // Only the opening of a preview waits; other calls are passed on even while the gate is
        // shut. The shared pointer is taken by value, so the channels and the gate outlive the
        // wait.
        if (held->opening && method == platform::MediaPluginChannel::method(QStringLiteral("PreviewOpen"))) {
            wendl::Future<void> opened = held->opening->future();
            co_await std::move(opened);
        }
        // Sends the same call with the same arguments on to the inner channels and returns their
        // answer, so the caller sees no difference apart from the delay.
        const QString channel = QString::fromLatin1(platform::MediaPluginChannel::kChannel);
        auto answer = held->channels.invokeMethod(channel, std::move(method), std::move(arguments));
        co_return co_await std::move(answer);
    }
    std::shared_ptr<HeldNative> holdNative()
    {
        // Exchanges the handler of B's channel for one that goes through the gate. It has to be
        // called before the preview is opened, because a call already made is not held. The
        // handler keeps its own reference, so the held parts live as long as it may be called,
        // even if the test drops its pointer.
        auto held = std::make_shared<HeldNative>();
        held->native = platform::answerMediaPluginInProcess(held->channels, devices[test::b].runner->recordingPermission());
        mediaChannels->setNativeHandler(QString::fromLatin1(platform::MediaPluginChannel::kChannel),
                                        [held](QString method, QVariant arguments) {
                                            return answerHeld(held, std::move(method), std::move(arguments));
                                        });
        return held;
    }

    // Presses one of the two buttons of whichever confirmation is open, without looking at its
    // text. The safety warning goes through answerWarning, which checks the words first.
    void answer(int at, bool confirm)
    {
        QObject *button = nullptr;
        ASSERT_TRUE(workUntil([&] {
            button = screen(at).object(confirm ? "recordingActionConfirm" : "recordingActionCancel");
            return button && button->property("visible").toBool();
        }));
        ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
        wendl::test::settle();
    }
};

TEST_F(MonitorRecordingsScreens, TheLinkOpensTheListInstalledForTheScreenAndBackGivesItBack)
{
    // Taken before anything is opened: the monitor page adds one to it and the recordings screen
    // another one, so one above it after Back means the monitor page is on top again.
    const int depth = screen(test::b).depth();
    MonitorRecordingsPage *page = openRecordings(test::b);
    ASSERT_TRUE(page);
    AppServices &services = node(test::b).services();
    // The list is registered only for as long as its screen is open. While it is, the registry and
    // the page share one object, so other parts of the node act on the list the user sees.
    ASSERT_TRUE(services.contains<MonitorRecordingsController>());
    EXPECT_EQ(services.readShared<MonitorRecordingsController>(), page->controller());
    EXPECT_TRUE(shown(test::b, "monitor-recordings-empty").toBool());
    EXPECT_EQ(text(test::b, "monitor-recordings-empty"), texts->babyMonitorNoRecordings());

    click(test::b, "monitor-recordings-back");
    // Waits for the transition too; the registration is looked up only after the screen has really
    // gone.
    ASSERT_TRUE(workUntil([&] { return !recordings(test::b) && !screen(test::b).pushing(); }));
    EXPECT_FALSE(services.contains<MonitorRecordingsController>());
    // Back on the monitor page, whose link still shows.
    EXPECT_EQ(screen(test::b).depth(), depth + 1);
    EXPECT_EQ(view(test::b, "recordingsLinkShown"), QStringLiteral("true"));
}

TEST_F(MonitorRecordingsScreens, DeleteAsksFirstAndTheRowGoesWithTheRecording)
{
    // Two recordings, so that the deletion can be seen to take the one whose button was pressed
    // and to leave the other.
    const std::optional<MonitorRecording> kept = recorded(test::b);
    const std::optional<MonitorRecording> gone = recorded(test::b);
    ASSERT_TRUE(kept && gone);
    MonitorRecordingsPage *page = openRecordings(test::b);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->rows().size(), 2);
    // Newest first: the second recording heads the list.
    ASSERT_EQ(page->rows().at(0).toMap().value(QStringLiteral("id")).toString(), gone->id());
    // Each card is headed by the name of the device it was recorded from.
    const QVariantMap summary = page->rows().at(0).toMap().value(QStringLiteral("summary")).toMap();
    EXPECT_TRUE(summary.value(QStringLiteral("nameHeading")).toBool());
    EXPECT_FALSE(summary.value(QStringLiteral("heading")).toString().isEmpty());

    // Cancel keeps it.
    click(test::b, "monitor-recording-delete");
    answer(test::b, false);
    // Deleting stays set while the question is open. Once it is off, the declined deletion has run
    // its course and the row count means something.
    EXPECT_TRUE(workUntil([&] { return !page->deleting(); }));
    EXPECT_EQ(page->rows().size(), 2);

    click(test::b, "monitor-recording-delete");
    answer(test::b, true);
    // The row, the deletion and the reload of the list end at different moments. Only when all
    // three are through is the list in its final state.
    ASSERT_TRUE(workUntil([&] {
        return page->rows().size() == 1 && !page->deleting() && !page->controller()->loading();
    }));
    EXPECT_EQ(page->rows().at(0).toMap().value(QStringLiteral("id")).toString(), kept->id());
    EXPECT_FALSE(page->failed());
    // The store has let it go too.
    std::optional<MonitorRecordingPage> left;
    // The lambda is called at once and its closure lives until the whole expression ends, that is
    // until finish has returned. That is why this coroutine may use captures.
    ASSERT_EQ(finish([&]() -> QCoro::Task<> { left = co_await store(test::b).recentPage(); }()), std::nullopt);
    ASSERT_EQ(left->recordings.size(), 1u);
    EXPECT_EQ(left->recordings.at(0).id(), kept->id());
    // Removes the remaining recording again; that it succeeds also shows that the deletion did not
    // touch it.
    EXPECT_EQ(finish(store(test::b).remove(*kept)), std::nullopt);
}

TEST_F(MonitorRecordingsScreens, PlayOpensThePreviewWhichBackGivesBackToTheList)
{
    const std::optional<MonitorRecording> recording = recorded(test::b);
    ASSERT_TRUE(recording);
    MonitorRecordingsPage *list = openRecordings(test::b);
    ASSERT_TRUE(list);
    const int depth = screen(test::b).depth();
    click(test::b, "monitor-recording-play");

    MonitorRecordingPreviewPage *preview = nullptr;
    ASSERT_TRUE(workUntil([&] {
        QQuickItem *item = screen(test::b).item("monitorRecordingPreview");
        preview = item ? qobject_cast<MonitorRecordingPreviewPage *>(item->property("model").value<QObject *>())
                       : nullptr;
        return preview != nullptr;
    }));
    // Waits for either outcome, so a preview that fails ends the wait at once and is reported by
    // the next line instead of by a timeout.
    ASSERT_TRUE(workUntil([&] { return preview->controller() || preview->failed(); }));
    ASSERT_TRUE(preview->controller());
    ASSERT_TRUE(workUntil([&] { return !preview->busy() && !screen(test::b).pushing(); }));
    ASSERT_FALSE(preview->failed());
    ASSERT_FALSE(preview->controller()->error());
    ASSERT_TRUE(preview->controller()->loaded());
    AppServices &services = node(test::b).services();
    // Like the list, the preview is registered while its page is open, and the wait after Back
    // includes its removal.
    EXPECT_TRUE(services.contains<MonitorRecordingPreview>());
    EXPECT_EQ(preview->controller()->selected()->id(), recording->id());
    EXPECT_EQ(shown(test::b, "monitor-preview-keep").toBool(), true);
    EXPECT_EQ(shown(test::b, "monitor-preview-player").toBool(), true);
    // The list's rows wait while the preview is open.
    EXPECT_FALSE(list->rows().at(0).toMap().value(QStringLiteral("deleteEnabled")).toBool());

    click(test::b, "monitor-preview-back");
    // The page disappears first and the preview is released afterwards. The list may touch the
    // recording only when both are done.
    ASSERT_TRUE(workUntil([&] {
        return !screen(test::b).item("monitorRecordingPreview") && !screen(test::b).pushing()
               && !services.contains<MonitorRecordingPreview>();
    }));
    EXPECT_EQ(screen(test::b).depth(), depth);
    // The list reads its rows again after the preview, because the recording could have been kept
    // or deleted there. Its delete button, off during the preview, must be usable again.
    ASSERT_TRUE(workUntil([&] { return list->rows().size() == 1 && !list->controller()->loading(); }));
    EXPECT_TRUE(list->rows().at(0).toMap().value(QStringLiteral("deleteEnabled")).toBool());
    EXPECT_EQ(finish(store(test::b).remove(*recording)), std::nullopt);
}

class MonitorRecordingsShots : public MonitorRecordingsScreens,
                               public ::testing::WithParamInterface<const char16_t *> {
public:
    const char16_t *locale() const override { return GetParam(); }
    // The name joins the view and the locale, as in monitor_recordings_ar.png, so the runs of the
    // two parameters do not overwrite each other's pictures.
    QString shot(const char *view) const
    {
        return QStringLiteral("monitor_%1_%2.png").arg(QString::fromLatin1(view), QString::fromUtf16(GetParam()));
    }
    bool rightToLeft() const { return QString::fromUtf16(GetParam()) == QStringLiteral("ar"); }
    // The screen as it stands, in the light and then the dark appearance.
    void grabBoth(const char *view)
    {
        // The mirrored layout is checked once, in the light appearance, since the colours do not
        // move anything.
        screen(test::b).grab(shot(view));
        if (rightToLeft()) {
            test::expectMirrored(*screen(test::b).window);
        }
        ThemeController *theme = ThemeController::of(*screen(test::b).engine);
        // Finishing the transition right away keeps the picture from showing colours halfway
        // between the two appearances. The same pair of calls below returns to light, so the next
        // picture starts from a known state.
        theme->setStoredAppearance(ThemeMode::dark, false);
        theme->finishTransition();
        screen(test::b).grab(shot((std::string(view) + "_dark").c_str()));
        theme->setStoredAppearance(ThemeMode::light, false);
        theme->finishTransition();
    }
};

// The recordings screen with one recording and its preview page, as PNGs, mirrored in Arabic and
// in the dark appearance.
TEST_P(MonitorRecordingsShots, TheListAndThePreviewAreDrawn)
{
    const std::optional<MonitorRecording> recording = recorded(test::b);
    ASSERT_TRUE(recording);
    MonitorRecordingsPage *list = openRecordings(test::b);
    ASSERT_TRUE(list);
    // The note about unreadable recordings and the second row belong to the next test; one intact
    // recording is enough here.
    ASSERT_TRUE(workUntil([&] { return list->rows().size() == 1; }));
    // The card is headed by the device's Latin name, on the card's own side in both directions.
    EXPECT_EQ(shown(test::b, "recordingSummaryName", "effectiveHorizontalAlignment").toInt(),
              rightToLeft() ? Qt::AlignRight : Qt::AlignLeft);
    grabBoth("recordings");

    click(test::b, "monitor-recording-play");
    MonitorRecordingPreviewPage *preview = nullptr;
    ASSERT_TRUE(workUntil([&] {
        QQuickItem *item = screen(test::b).item("monitorRecordingPreview");
        preview = item ? qobject_cast<MonitorRecordingPreviewPage *>(item->property("model").value<QObject *>())
                       : nullptr;
        // Waits until the recording is loaded, the page idle and the transition over, so the
        // picture shows the player ready for use and not one of its intermediate states.
        return preview && preview->controller() && preview->controller()->loaded() && !preview->busy()
               && !screen(test::b).pushing();
    }));
    grabBoth("recording_preview");
    click(test::b, "monitor-preview-back");
    ASSERT_TRUE(workUntil([&] { return !screen(test::b).item("monitorRecordingPreview") && !screen(test::b).pushing(); }));
    EXPECT_EQ(finish(store(test::b).remove(*recording)), std::nullopt);
}

// The list beside a recording whose stored row was damaged, then the preview of a recording with
// pictures from this platform's recorder: waiting for images while it opens, then playing, its
// picture shown and its time line moving; as PNGs, mirrored in Arabic and in the dark appearance.
TEST_P(MonitorRecordingsShots, TheUnreadableNoteAndAPlayingVideoAreDrawn)
{
    const std::optional<MonitorRecording> sound = recorded(test::b);
    // One second on the lab's clock between the recordings gives them different creation times.
    // With the newest first, the one with pictures then heads the list for certain.
    pump(std::chrono::seconds(1));
    const std::optional<MonitorRecording> damaged = recorded(test::b);
    pump(std::chrono::seconds(1));
    const std::optional<MonitorRecording> video = recorded(test::b, MonitorRecordingKind::audioVideo);
    ASSERT_TRUE(sound && damaged && video);
    // Half its stored record is left.
    exec(QStringLiteral("UPDATE feature_records SET data = substr(data, 1, length(data) / 2) WHERE namespace LIKE "
                        "'monitor_recordings_v1:%' AND id = ?"),
         damaged->id());

    MonitorRecordingsPage *list = openRecordings(test::b);
    ASSERT_TRUE(list);
    // Three recordings were made and two rows are expected: the damaged one has no row and shows
    // up only through the note. It does not keep the others from being listed.
    ASSERT_EQ(list->rows().size(), 2);
    ASSERT_EQ(list->rows().at(0).toMap().value(QStringLiteral("id")).toString(), video->id());
    EXPECT_TRUE(shown(test::b, "monitor-recordings-unreadable").toBool());
    EXPECT_EQ(text(test::b, "monitor-recordings-unreadable"), texts->babyMonitorRecordUnreadable());
    grabBoth("recordings_unreadable");

    // The preview while the native side still opens the recording.
    const std::shared_ptr<HeldNative> held = holdNative();
    // The gate has to be shut before Play is pressed, as only an open that finds it shut will
    // wait.
    held->opening.emplace();
    click(test::b, "monitor-recording-play");
    MonitorRecordingPreviewPage *preview = nullptr;
    // Waits for the state in between, with the page on the screen and the recording not open yet.
    // On a timeout the message prints the whole view of the page, or says that there was none.
    ASSERT_TRUE(workUntil([&] {
        QQuickItem *item = screen(test::b).item("monitorRecordingPreview");
        preview = item ? qobject_cast<MonitorRecordingPreviewPage *>(item->property("model").value<QObject *>())
                       : nullptr;
        return preview && preview->controller() && !screen(test::b).pushing()
               && shown(test::b, "monitor-preview-waiting").toBool();
    }, kMediaWaitMs)) << (preview ? QJsonDocument::fromVariant(preview->view()).toJson().toStdString() : "no page");
    EXPECT_EQ(text(test::b, "monitor-preview-waiting"), texts->babyMonitorVideoWaiting());
    // The waiting text and the image exclude each other: no empty picture is drawn before there is
    // a frame.
    EXPECT_FALSE(shown(test::b, "monitor-preview-image").toBool());
    screen(test::b).grab(shot("recording_preview_waiting"));
    held->opening->complete();

    // Opened after the page was shown: its view hears of the end of the opening without a poll,
    // whose clock stands still here.
    const std::shared_ptr<MonitorRecordingPreview> controller = preview->controller();
    // A loaded recording is not enough. The page's drawn progress and play button have to follow
    // as well, which shows that the page was told of the change.
    ASSERT_TRUE(workUntil([&] {
        return controller->loaded() && !shown(test::b, "monitor-preview-progress").toBool()
               && shown(test::b, "monitor-preview-toggle", "enabled").toBool();
    }, kMediaWaitMs)) << QJsonDocument::fromVariant(preview->view()).toJson().toStdString();
    ASSERT_FALSE(preview->failed());
    click(test::b, "monitor-preview-toggle");
    auto *image = qobject_cast<ReceivedVideoView *>(screen(test::b).item("monitor-preview-image"));
    ASSERT_TRUE(image);
    // Polled on the lab's clock while it plays in real time.
    QElapsedTimer playing;
    playing.start();
    // Position alone would not prove a picture. The condition also asks for a decoded image, a
    // visible item and a frame it has taken over, while the preview still plays.
    const auto pastASecond = [&] {
        return controller->playing() && controller->position() >= std::chrono::seconds(1) && controller->image()
               && image->isVisible() && image->hasFrame();
    };
    // Each round moves the lab's clock by one poll interval, which lets the position be read, and
    // then gives the player up to 100 ms of real time. The loop ends early when the recording has
    // played out, because its position cannot get any further.
    while (!pastASecond() && !controller->completed() && playing.elapsed() < kMediaWaitMs) {
        pump(SelectedRecordingPreviewOutput::pollInterval);
        workUntil(pastASecond, 100);
    }
    // Checked once more, since the loop also ends on completion and on the time limit. The message
    // tells how far the playback came.
    ASSERT_TRUE(pastASecond()) << "at " << controller->position().count() << " us";
    EXPECT_FALSE(shown(test::b, "monitor-preview-waiting").toBool());
    // The size of the pictures the platform's recorder produced, which the view must hand on
    // unscaled.
    EXPECT_EQ(image->image().size(), QSize(640, 480));
    EXPECT_GT(preview->view().value(QStringLiteral("sliderValue")).toDouble(), 0);
    grabBoth("recording_preview_video");

    click(test::b, "monitor-preview-back");
    ASSERT_TRUE(workUntil([&] {
        return !screen(test::b).item("monitorRecordingPreview") && !screen(test::b).pushing()
               && !node(test::b).services().contains<MonitorRecordingPreview>();
    }, kMediaWaitMs));
    // Removes the two recordings that can still be read.
    for (const std::optional<MonitorRecording> &kept : {sound, video})
        EXPECT_EQ(finish(store(test::b).remove(*kept)), std::nullopt);
}

// The function at the end names each run after its locale, so a failure ends in /en or /ar where
// the default would only give a number.
INSTANTIATE_TEST_SUITE_P(Locales, MonitorRecordingsShots, ::testing::Values(u"en", u"ar"),
                         [](const ::testing::TestParamInfo<const char16_t *> &info) {
                             return QString::fromUtf16(info.param).toStdString();
                         });

TEST_F(BabyMonitorScreens, TheListenerJoinsThePastedInvitationAndLeavingEndsBothSides)
{
    verify();
    // The text comes from A's page and is pasted into B's below, so the two pages share nothing
    // but what a user could carry over.
    const QString uri = monitorShowingItsCode();
    BabyMonitorPage *monitor = page(test::a);
    ASSERT_TRUE(monitor && monitor->runtime());
    // The code drawn, the code shown as text and the invitation are one: the drawn code read back
    // by the decoder from the window's pixels.
    EXPECT_EQ(uri, monitor->runtime()->controller()->invitation()->qr().encode());
    EXPECT_EQ(screen(test::a).item("baby-monitor-qr")->property("text").toString(), uri);
    EXPECT_EQ(drawnCode(test::a, "baby-monitor-qr"), uri);
    // No session has started yet, so the monitor's bar cancels instead of stopping.
    EXPECT_EQ(view(test::a, "stopLabel"), texts->cancel());

    BabyMonitorPage *listener = open(test::b);
    ASSERT_TRUE(listener);
    EXPECT_EQ(view(test::b, "mainView"), QStringLiteral("roleChoice"));
    click(test::b, "baby-monitor-listen-here");
    EXPECT_EQ(view(test::b, "mainView"), QStringLiteral("invitationEntry"));

    // Cancelling the warning changes nothing.
    listener->setInvitationText(QStringLiteral("  ") + uri + QStringLiteral("\n"));
    // The spaces before the code and the line break behind it do not count: the pasted text still
    // gets as far as the warning, and the second attempt joins with the very same text.
    click(test::b, "baby-monitor-join");
    answerWarning(test::b, false);
    // After the refusal there must be no runtime, no error and no blocked button, so the user can
    // simply press again.
    ASSERT_TRUE(workUntil([&] { return !listener->busy(); }));
    EXPECT_FALSE(listener->runtime());
    EXPECT_EQ(view(test::b, "pageErrorText"), QString());
    EXPECT_EQ(view(test::b, "actionsEnabled"), QStringLiteral("true"));

    // Accepted: the listener joins and the monitor's code goes away.
    click(test::b, "baby-monitor-join");
    answerWarning(test::b, true);
    // The runtime can be there while the page still works on joining. Both conditions together
    // mark the end of the step.
    ASSERT_TRUE(workUntil([&] { return listener->runtime() && !listener->busy(); }));
    EXPECT_EQ(view(test::b, "pageErrorText"), QString());
    EXPECT_EQ(view(test::b, "mainView"), QStringLiteral("pairing"));
    // A learns of the listener from a message, so its page follows some time after B's.
    ASSERT_TRUE(runUntil([&] { return view(test::a, "codeShown") == QStringLiteral("false"); }));

    // Back on the monitor closes its session, pops the page and ends the listener's.
    const std::shared_ptr<BabyMonitorRuntime> monitorRuntime = monitor->runtime();
    click(test::a, "baby-monitor-back");
    ASSERT_TRUE(workUntil([&] { return page(test::a) == nullptr; }));
    EXPECT_FALSE(node(test::a).services().contains<BabyMonitorRuntime>());
    // The registry has let the runtime go. The pointer taken before Back keeps the object alive so
    // that its final stage can still be read.
    EXPECT_EQ(monitorRuntime->controller()->control().stage(), BabyMonitorStage::closed);
    // B has not pressed anything: its session ends because A's closing reaches it. It reads as
    // stopped and not as a lost connection, and with everything released the bar disappears.
    ASSERT_TRUE(runUntil([&] { return view(test::b, "endedText") == texts->babyMonitorStopped(); }));
    EXPECT_EQ(view(test::b, "mainView"), QStringLiteral("ended"));
    EXPECT_EQ(view(test::b, "stopShown"), QStringLiteral("false"));
}

TEST_F(BabyMonitorScreens, AFailingCloseShowsTheErrorAndTheNextBackTriesAgain)
{
    verify();
    const QString uri = monitorShowingItsCode();
    BabyMonitorPage *listener = open(test::b);
    ASSERT_TRUE(listener);
    click(test::b, "baby-monitor-listen-here");
    listener->setInvitationText(uri);
    click(test::b, "baby-monitor-join");
    answerWarning(test::b, true);
    ASSERT_TRUE(workUntil([&] { return listener->runtime() && !listener->busy(); }));
    // The failures set below act on the release of the tray item, so the item has to be there
    // first.
    ASSERT_TRUE(workUntil([&] { return devices[test::b].runner->presentation().has_value(); }))
        << "the listener's tray item shows";

    // The tray refuses to let its item go, to the session's own stop and to the close after it:
    // the page stays with the error.
    devices[test::b].runner->releaseFailures = 2;
    // Two refusals use up the two attempts behind this one Back. The third attempt, made by the
    // next Back, then finds nothing in its way.
    click(test::b, "baby-monitor-back");
    ASSERT_TRUE(workUntil([&] { return view(test::b, "pageErrorText") == texts->error_generic(); }))
        << (page(test::b) ? "still shown" : "popped");
    // It has to be the same page object and not a new one, with the pop still blocked, yet no
    // longer busy. Otherwise the user could neither leave nor try again.
    EXPECT_EQ(page(test::b), listener);
    EXPECT_FALSE(listener->canPop());
    EXPECT_FALSE(listener->busy());
    EXPECT_TRUE(devices[test::b].runner->presentation().has_value());

    // The next back closes it and pops.
    click(test::b, "baby-monitor-back");
    ASSERT_TRUE(workUntil([&] { return page(test::b) == nullptr; }));
    EXPECT_FALSE(node(test::b).services().contains<BabyMonitorRuntime>());
    EXPECT_FALSE(devices[test::b].runner->presentation().has_value()) << "the tray item went";
    EXPECT_TRUE(devices[test::b].indicators->current() == nullptr) << "the indicator was given back";
}

TEST_F(BabyMonitorScreens, CodesThatAreNotThisContactsInvitationAreRefused)
{
    verify();
    BabyMonitorPage *listener = open(test::b);
    ASSERT_TRUE(listener);
    click(test::b, "baby-monitor-listen-here");
    const QString invalid = texts->babyMonitorInvalidCode();

    // Malformed or not an invitation: refused before the warning.
    for (const QString &code : {QStringLiteral("not a code"), QStringLiteral("https://example.org/?v=1"),
                                QStringLiteral("wendloper://monitor?v=2&from=x&id=y")}) {
        // One plain text, one address of another scheme and one of the right scheme with another
        // version. Each is rejected by its form alone.
        listener->setInvitationText(code);
        click(test::b, "baby-monitor-join");
        // Read directly after the click, without waiting: these refusals happen within the press
        // itself, so no dialog is built and the page does not become busy.
        EXPECT_EQ(view(test::b, "pageErrorText"), invalid) << code.toStdString();
        EXPECT_EQ(screen(test::b).object("recordingActionConfirm"), nullptr);
        EXPECT_FALSE(listener->busy());
    }

    // Well formed but from someone else: refused by the installation, after the warning.
    const wendl::BabyMonitorQr foreign(QStringLiteral("someone-else"),
                                       wendl::base64UrlEncode(QByteArray(wendl::InventoryIds::idBytes, '\x07')));
    // The id has the proper length, so this code passes the check of its form and the warning
    // comes up. That it belongs to someone else is found out only while the session is prepared.
    listener->setInvitationText(foreign.encode());
    click(test::b, "baby-monitor-join");
    answerWarning(test::b, true);
    ASSERT_TRUE(workUntil([&] { return !listener->busy(); }));
    EXPECT_EQ(view(test::b, "pageErrorText"), invalid);
    EXPECT_FALSE(listener->runtime());
    // The page stays at the entry and keeps no runtime, so another code can be tried at once.
    EXPECT_EQ(view(test::b, "mainView"), QStringLiteral("invitationEntry"));
    EXPECT_FALSE(node(test::b).services().contains<BabyMonitorRuntime>());
}

TEST_F(BabyMonitorScreens, BackWhilePreparingRetiresThePreparationThenPops)
{
    verify();
    // The gate must be in place before the page is opened. The preparation asks for the video
    // codecs and then stays in the middle of its work for as long as the test wants.
    devices[test::a].engine->videoGate.emplace();
    BabyMonitorPage *monitor = open(test::a);
    ASSERT_TRUE(monitor);
    click(test::a, "baby-monitor-monitor-here");
    // The page is busy as soon as the button is pressed, before the preparation has got anywhere.
    ASSERT_TRUE(monitor->busy());
    EXPECT_TRUE(shown(test::a, "baby-monitor-progress").toBool());
    click(test::a, "baby-monitor-back");
    // The close waits for the preparation: the page stays until the runtime it obtains is closed.
    pump(std::chrono::seconds(1));
    EXPECT_EQ(page(test::a), monitor);
    EXPECT_FALSE(monitor->canPop());
    devices[test::a].engine->videoGate->complete();
    ASSERT_TRUE(workUntil([&] { return page(test::a) == nullptr; }));
    // The runtime came into being after Back was pressed and is closed by the page on its way out,
    // together with the indicator it had taken.
    EXPECT_FALSE(node(test::a).services().contains<BabyMonitorRuntime>());
    EXPECT_TRUE(devices[test::a].indicators->current() == nullptr) << "the indicator was given back";
}

namespace {

// What the detector of a microphone reads: 16-bit little-endian PCM of one value.
QByteArray pcm(int samples, qint16 value)
{
    QByteArray bytes;
    // The low byte goes first. The value 300 is 0x012C and gives the bytes 2C 01; -32768 gives 00
    // 80. The masks keep the sign bits of a negative value out of the bytes.
    for (int n = 0; n < samples; ++n) {
        bytes.append(char(value & 0xff));
        bytes.append(char((value >> 8) & 0xff));
    }
    return bytes;
}

// Every recorder the nodes make is the one the test feeds.
class FedRecorder final : public AudioRecorder {
public:
    // A node wants a recorder object of its own each time, while the test needs one place to push
    // samples into. So each wrapper is new and forwards everything to the same shared fake, whose
    // record of calls then covers all of them.
    explicit FedRecorder(std::shared_ptr<FakeAudioRecorder> fed) : fed_(std::move(fed)) {}
    QCoro::Task<bool> hasPermission() override { return fed_->hasPermission(); }
    QCoro::Task<> start(AudioRecordSettings settings, QString path) override
    {
        return fed_->start(std::move(settings), std::move(path));
    }
    QCoro::Task<std::shared_ptr<AudioChunkStream>> startStream(AudioRecordSettings settings) override
    {
        return fed_->startStream(std::move(settings));
    }
    QCoro::Task<std::optional<QString>> stop() override { return fed_->stop(); }
    QCoro::Task<> dispose() override { return fed_->dispose(); }

private:
    std::shared_ptr<FakeAudioRecorder> fed_;
};

class FixedBattery final : public BatterySource {
public:
    // The 15 percent are what the listener's battery line has to show at the end of the
    // calibration test.
    QCoro::Task<BatteryReading> read() override { co_return BatteryReading{.percent = 15, .charging = false}; }
    QCoro::Task<> dispose() override { co_return; }
};

// A and B linked only over the router hub, so the monitor sends noise alerts; A's microphone is
// what the test feeds, and A reports 15% battery.
class BabyMonitorCalibrationScreens : public BabyMonitorScreens,
                                      public ::testing::WithParamInterface<const char16_t *> {
public:
    // Runs before SetUp creates the nodes, so they are built with this recorder and without
    // discovery on the LAN. The microphone has its value by then, because member initializers run
    // before the body of the constructor.
    BabyMonitorCalibrationScreens()
    {
        audioRecorder = [fed = microphone] { return std::make_unique<FedRecorder>(fed); };
        lanDiscovery = false;
    }
    const char16_t *locale() const override { return GetParam(); }
    // The route over the hub must exist before the pairing, which travels over it.
    bool link() override
    {
        hubLink(test::a, test::b);
        return meshPair(test::b, test::a);
    }
    void SetUp() override
    {
        BabyMonitorScreens::SetUp();
        AppServices &services = node(test::a).services();
        // A source that is already registered has to be removed before the fixed one can be added.
        // This comes after the base SetUp, as the node does not exist earlier.
        if (services.contains<BatterySource>())
            ASSERT_EQ(finish(services.remove<BatterySource>()), std::nullopt);
        services.add(std::shared_ptr<BatterySource>(std::make_shared<FixedBattery>()));
    }

    // True only if the page's decision and the drawn button agree that Confirm can be pressed.
    // Settling first lets the samples just pushed reach both.
    bool confirmable()
    {
        wendl::test::settle();
        return view(test::a, "confirmEnabled") == QStringLiteral("true")
               && shown(test::a, "baby-monitor-confirm-calibration", "enabled").toBool();
    }

    // Shared with the recorder factory made in the constructor, so samples pushed here come out of
    // whatever recorder the node has started.
    std::shared_ptr<FakeAudioRecorder> microphone = std::make_shared<FakeAudioRecorder>();
};

} // namespace

TEST_P(BabyMonitorCalibrationScreens, StartCalibrateAndTheLiveViews)
{
    verify();
    const QString uri = monitorShowingItsCode();
    BabyMonitorPage *monitor = page(test::a);
    BabyMonitorPage *listener = open(test::b);
    ASSERT_TRUE(monitor && listener);
    click(test::b, "baby-monitor-listen-here");
    listener->setInvitationText(uri);
    click(test::b, "baby-monitor-join");
    answerWarning(test::b, true);
    ASSERT_TRUE(workUntil([&] { return listener->runtime() && !listener->busy(); }));
    // Only the monitor can start. The listener's action keeps waiting, although both are paired by
    // now.
    ASSERT_TRUE(runUntil([&] { return view(test::a, "pairingAction") == QStringLiteral("start"); }));
    EXPECT_EQ(view(test::b, "pairingAction"), QStringLiteral("waiting"));

    // Started after the warning: without a local route the session sends noise alerts, so the
    // detector is calibrated first.
    click(test::a, "baby-monitor-start");
    answerWarning(test::a, true);
    // On a timeout the message lists both sides of the question: the page's state and the
    // session's, with the calls the recorder has received. A delivery printed as 9 means that none
    // was chosen yet.
    ASSERT_TRUE(runUntil([&] { return view(test::a, "mainView") == QStringLiteral("calibration"); }, std::chrono::seconds(60)))
        << view(test::a, "pageErrorText").toStdString() << " " << view(test::a, "mainView").toStdString() << " stage "
        << int(monitor->runtime()->controller()->control().stage()) << " delivery "
        << int(monitor->runtime()->controller()->control().delivery().value_or(wendl::BabyMonitorDelivery(9)))
        << " recorder " << microphone->calls.join(u' ').toStdString() << " busy " << monitor->busy();
    ASSERT_TRUE(microphone->running());
    EXPECT_FALSE(confirmable()) << "nothing measured";
    // The detector measures whole frames of 320 samples: six are 1920, seven 2240.
    const int frame = wendl::BabyMonitorNoise::frameLength;
    // Five frames are 1600 samples, and the 319 after them do not fill a sixth, so they do not
    // count yet. The single sample that follows completes it at 1920, still short of the 2048 that
    // Confirm needs. The seventh frame brings 2240.
    microphone->push(pcm(5 * frame, 300));
    microphone->push(pcm(frame - 1, 300));
    EXPECT_FALSE(confirmable()) << "five frames and a part";
    microphone->push(pcm(1, 300));
    EXPECT_FALSE(confirmable()) << "1920 samples";
    microphone->push(pcm(frame, 300));
    EXPECT_TRUE(confirmable()) << "2240 samples";
    // A full-scale frame keeps Confirm off, however quiet the rest, until the measurement restarts.
    microphone->push(pcm(frame, -32768));
    // The lowest 16-bit value is full scale, and a peak of 1.0 is refused by the page's decision
    // however many samples there are.
    EXPECT_FALSE(confirmable()) << "full scale";
    // Eight more quiet frames do not help: the peak belongs to the whole measurement and not to
    // its latest part.
    microphone->push(pcm(8 * frame, 300));
    EXPECT_FALSE(confirmable()) << "full scale earlier";
    // Restarting clears the count along with the peak, so Confirm stays off until seven new
    // frames, 2240 samples, have come in.
    click(test::a, "baby-monitor-recalibrate");
    EXPECT_FALSE(confirmable()) << "restarted";
    microphone->push(pcm(7 * frame, 300));
    ASSERT_TRUE(confirmable());
    click(test::a, "baby-monitor-confirm-calibration");
    // The confirmation takes both sides live, and B hears of it from A, so the two pages are
    // awaited together.
    ASSERT_TRUE(runUntil([&] {
        return view(test::a, "mainView") == QStringLiteral("live") && view(test::b, "mainView") == QStringLiteral("live");
    }));
    EXPECT_EQ(view(test::b, "liveText"), texts->babyMonitorNoiseOnly());

    // The threshold slider runs from the calibrated floor to full scale, its value spoken as a
    // percent of the locale.
    const std::shared_ptr<wendl::BabyMonitorNoise> noise = monitor->runtime()->input()->noise();
    // The floor exists only after the calibration; the slider's lower end below is compared with
    // this very value.
    ASSERT_TRUE(noise && noise->floor());
    QQuickItem *slider = screen(test::a).item("baby-monitor-threshold");
    ASSERT_TRUE(slider && slider->isVisible());
    EXPECT_DOUBLE_EQ(slider->property("from").toDouble(), *noise->floor());
    EXPECT_DOUBLE_EQ(slider->property("to").toDouble(), 1.0);
    // Setting the value from code does not count as a move by the user, so the signal is sent as
    // well. It is what carries the new threshold to the detector.
    slider->setProperty("value", 0.4);
    ASSERT_TRUE(QMetaObject::invokeMethod(slider, "moved"));
    wendl::test::settle();
    EXPECT_DOUBLE_EQ(noise->threshold().value_or(0), 0.4);
    // The slider has to stay where it was put after the page redraws itself from the detector, and
    // not jump back to the earlier threshold.
    EXPECT_EQ(slider->property("value").toDouble(), 0.4);
    const QString spoken = view(test::a, "thresholdSpoken");
    // The exact form of the percentage is compared in English only. The digits 40 are expected in
    // both languages, as Arabic is written with the same digits here.
    if (QString::fromUtf16(GetParam()) == QStringLiteral("en"))
        EXPECT_EQ(spoken, QStringLiteral("40%"));
    EXPECT_TRUE(spoken.contains(QStringLiteral("40"))) << spoken.toStdString();

    // The listener reads the monitor's battery in the locale's digits; the monitor, with no
    // report from the listener, shows no battery line.
    ASSERT_TRUE(runUntil([&] { return !view(test::b, "batteryText").isEmpty(); }, std::chrono::seconds(60)));
    // The application writes Arabic with ASCII digits.
    EXPECT_EQ(text(test::b, "baby-monitor-battery"), QString::fromUtf16(GetParam()) == QStringLiteral("ar")
                                                        ? QStringLiteral("البطارية: 15٪")
                                                        : QStringLiteral("Battery: 15%"));
    EXPECT_TRUE(shown(test::b, "baby-monitor-battery").toBool());
    // The direction matters: A shows no line for its own battery, and none for B's, which has not
    // reported one.
    EXPECT_EQ(view(test::a, "batteryText"), QString());
    EXPECT_FALSE(shown(test::a, "baby-monitor-battery").toBool());
    screen(test::a).grab(QStringLiteral("baby_monitor_calibrated_monitor_%1.png").arg(QString::fromUtf16(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Locales, BabyMonitorCalibrationScreens, ::testing::Values(u"en", u"ar"),
                         [](const ::testing::TestParamInfo<const char16_t *> &info) {
                             return QString::fromUtf16(info.param).toStdString();
                         });

namespace {

// Real media engines on loopback: A's camera is GStreamer's test picture and its microphone a
// test tone; B plays what it hears into nothing. A monitors with pictures, B listens.
class BabyMonitorVideoScreens : public BabyMonitorScreens {
public:
    std::shared_ptr<platform::MediaEngine> engineFor(int n) override
    {
        // Restricts both engines to the loopback address, so the media connection stays inside the
        // machine and does not depend on its network.
        const QStringList loopback{QStringLiteral("127.0.0.1")};
        // The monitor produces and the listener consumes. Sources marked as live deliver at the
        // pace of a real device instead of as fast as they can, and B's sink takes the sound
        // without needing an audio device.
        if (n == test::a)
            return std::make_shared<platform::GstMediaEngine>(platform::GstMediaSources{
                .audio = QStringLiteral("audiotestsrc is-live=true wave=sine freq=440 volume=0.2"),
                .video = QStringLiteral("videotestsrc is-live=true"),
                .localAddresses = loopback});
        return std::make_shared<platform::GstMediaEngine>(
            platform::GstMediaSources{.audioOutput = QStringLiteral("fakesink"), .localAddresses = loopback});
    }

    bool seen(int at, const char *field, const char *value)
    {
        return view(at, field) == QString::fromLatin1(value);
    }

    // Both pages live, A sending pictures.
    void startLive()
    {
        // Brings the two pages to a live session with pictures by the same presses a user makes.
        // The order is fixed: the code, the join, the choice of pictures, then the start. A failed
        // ASSERT only leaves this function, so callers have to check for failures before going on.
        verify();
        BabyMonitorPage *monitor = open(test::a);
        ASSERT_TRUE(monitor);
        click(test::a, "baby-monitor-monitor-here");
        ASSERT_TRUE(workUntil([&] { return seen(test::a, "codeShown", "true"); }, kMediaWaitMs));
        const QString uri = text(test::a, "baby-monitor-uri");
        BabyMonitorPage *listener = open(test::b);
        ASSERT_TRUE(listener);
        click(test::b, "baby-monitor-listen-here");
        listener->setInvitationText(uri);
        click(test::b, "baby-monitor-join");
        answerWarning(test::b, true);
        ASSERT_TRUE(workUntil([&] { return listener->runtime() && !listener->busy(); }, kMediaWaitMs));
        // Pictures can be chosen once the listener has joined over the LAN.
        ASSERT_TRUE(workUntil([&] { return seen(test::a, "videoEnabled", "true"); }, kMediaWaitMs));
        QQuickItem *pictures = screen(test::a).item("baby-monitor-video-switch");
        ASSERT_TRUE(pictures && pictures->isVisible());
        // Toggling from code changes the switch without sending the signal for a press by the
        // user, so both are invoked: the first for the state, the second to tell the page.
        ASSERT_TRUE(QMetaObject::invokeMethod(pictures, "toggle"));
        ASSERT_TRUE(QMetaObject::invokeMethod(pictures, "toggled"));
        ASSERT_TRUE(monitor->runtime()->videoChosen());
        // Choosing pictures starts work of its own. Start is pressed only when the action is
        // offered and the page accepts presses again.
        ASSERT_TRUE(workUntil([&] { return seen(test::a, "pairingAction", "start") && seen(test::a, "actionsEnabled", "true"); },
                              kMediaWaitMs));
        click(test::a, "baby-monitor-start");
        answerWarning(test::a, true);
        // Here the limit counts real time, since two media engines have to connect first. A
        // failure prints the error A shows.
        ASSERT_TRUE(workUntil([&] { return seen(test::a, "mainView", "live") && seen(test::b, "mainView", "live"); },
                              kMediaWaitMs))
            << view(test::a, "pageErrorText").toStdString();
        ASSERT_TRUE(seen(test::b, "videoPanelShown", "true"));
    }

    // The sound bytes B has received, read as its controller reads them; -1 without a reading.
    qint64 heard()
    {
        // Needs B's page with a running session. Each call starts a new reading and waits for it,
        // so successive values can be compared.
        const std::shared_ptr<platform::LocalAudioPeer> peer = page(test::b)->runtime()->controller()->listenerPeer();
        const wendl::Future<std::optional<platform::LocalAudioBytes>> read = peer->receivedAudioBytes();
        // A timeout, an error and an empty reading all become -1, which is lower than any real
        // count.
        if (!workUntil([&] { return read.isReady(); }, kMediaWaitMs) || read.hasError() || !read.result())
            return -1;
        return read.result()->bytes;
    }

    // One second of the lab's clock, then real time until more sound has arrived, so that the
    // clock never outruns the media that keeps the session alive.
    void second()
    {
        const qint64 before = heard();
        pump(std::chrono::seconds(1));
        QElapsedTimer waited;
        waited.start();
        // The condition handed to workUntil never holds, which turns it into 20 ms of ordinary
        // work before the next reading. If the sound has stopped altogether, the time limit ends
        // the loop.
        while (heard() <= before && waited.elapsed() < kMediaWaitMs)
            workUntil([] { return false; }, 20);
    }
    // Seconds of the lab's clock, each as above, until `done` (the controller counts frames on its
    // clock's ticks).
    bool secondsUntil(const std::function<bool()> &done, int limit = 120)
    {
        // Looks before each step, so nothing is waited for when the condition already holds, and
        // looks once more after the last one. The limit counts seconds of the lab's clock, not
        // real time.
        for (int step = 0; step < limit && !done(); ++step)
            second();
        return done();
    }
    // What the listener's panel is made of, for a failure's message.
    std::string panelState()
    {
        // Read from the inputs rather than from the view, to show why the panel decided as it did.
        // An unset confirmation prints as -1, apart from 0 and 1, and the ten arguments fill the
        // markers in the order of their numbers.
        const BabyMonitorPageInputs in = page(test::b)->inputs();
        const BabyMonitorVideoInputs &v = in.video;
        return QStringLiteral("wanted %1 confirmed %2 pending %3 fresh %4 stale %5 ended %6 image %7 failed %8 "
                              "foreground %9 stage %10")
            .arg(v.wanted)
            .arg(v.confirmed ? int(*v.confirmed) : -1)
            .arg(v.pending)
            .arg(v.videoFresh)
            .arg(v.videoStale)
            .arg(v.videoEnded)
            .arg(v.hasImage)
            .arg(v.videoFailed)
            .arg(v.foreground)
            .arg(int(in.stage))
            .toStdString();
    }
};

} // namespace

TEST_F(BabyMonitorVideoScreens, ShowVideoWaitsForTheReplyAndAFrameAndAStalledCameraReadsUnavailable)
{
    startLive();
    // A failed step inside startLive does not end this test by itself, and the lines below rely on
    // both pages being live.
    ASSERT_FALSE(HasFailure());
    // Taken while both pages are up, so each side's half of the negotiation can be read directly
    // and compared with what the listener's page says.
    const std::shared_ptr<BabyMonitorRuntime> monitor = page(test::a)->runtime();
    const std::shared_ptr<BabyMonitorRuntime> listener = page(test::b)->runtime();
    auto *image = qobject_cast<ReceivedVideoView *>(screen(test::b).item("baby-monitor-video-image"));
    ASSERT_TRUE(image);
    // The listener asks for pictures with the session.
    ASSERT_TRUE(secondsUntil([&] { return seen(test::b, "imageShown", "true"); })) << panelState();

    // Leaving the resumed state hides the pictures and withdraws the request, which the monitor
    // applies.
    node(test::b).application.setResumed(false);
    wendl::test::settle();
    // The picture is hidden at once by B itself, without waiting for the monitor's agreement.
    EXPECT_TRUE(seen(test::b, "imageShown", "false"));
    EXPECT_FALSE(listener->videoNegotiation()->wanted());
    // Until the monitor has applied the withdrawal it may go on sending, so its own state is
    // awaited and not just B's wish.
    ASSERT_TRUE(workUntil([&] { return !monitor->videoNegotiation()->applied(); }, kMediaWaitMs));
    // Coming back does not ask for the pictures again. The panel returns to its button, and seeing
    // the camera takes another press by the user.
    node(test::b).application.setResumed(true);
    ASSERT_TRUE(workUntil([&] { return view(test::b, "panelButtonLabel") == texts->babyMonitorShowVideo(); },
                          kMediaWaitMs));
    EXPECT_TRUE(seen(test::b, "imageShown", "false"));
    EXPECT_FALSE(image->isVisible());

    // "Show video": waiting for the monitor's reply and for a first picture, then the picture.
    QQuickItem *toggle = screen(test::b).item("baby-monitor-video-toggle");
    // The button is used through its signal below, so its being visible and enabled is checked
    // here first.
    ASSERT_TRUE(toggle && toggle->isVisible() && toggle->isEnabled());
    ASSERT_TRUE(QMetaObject::invokeMethod(toggle, "clicked"));
    // Read directly after the press, before the monitor's reply can have been handled: the wish
    // shows at once in the label, with both waiting texts beside it.
    EXPECT_EQ(view(test::b, "panelText"), texts->babyMonitorVideoWaiting());
    EXPECT_EQ(view(test::b, "panelPendingText"), texts->pairingWaiting());
    EXPECT_EQ(view(test::b, "panelButtonLabel"), texts->babyMonitorHideVideo());
    wendl::test::settle();
    EXPECT_EQ(text(test::b, "baby-monitor-video-status"), texts->babyMonitorVideoWaiting());
    // Frames are counted on the ticks of the controller's clock, so this wait has to move the
    // lab's clock along with the real media.
    ASSERT_TRUE(secondsUntil([&] { return seen(test::b, "imageShown", "true"); })) << panelState();
    EXPECT_TRUE(monitor->videoNegotiation()->applied());
    EXPECT_EQ(view(test::b, "panelText"), QString());
    EXPECT_EQ(view(test::b, "panelPendingText"), QString());
    ASSERT_TRUE(workUntil([&] { return image->isVisible() && image->hasFrame(); }, kMediaWaitMs));
    // The size of the test camera's pictures, which arrive at B unchanged.
    EXPECT_EQ(image->image().size(), QSize(640, 480));
    screen(test::b).grab(QStringLiteral("baby_monitor_received_video_en.png"));

    // The monitor's camera stalls without a word to the listener: once 30 s of the lab's clock
    // pass without a new frame the picture gives way to the notice, the button stays, and the
    // sound goes on.
    const wendl::Future<void> stalled = monitor->input()->peer()->setVideoSending(false);
    // The switch is thrown on the monitor's media connection and not through the negotiation, so
    // its end has to be awaited before time is counted.
    ASSERT_TRUE(workUntil([&] { return stalled.isReady(); }, kMediaWaitMs));
    ASSERT_FALSE(stalled.hasError());
    const QString unavailable = texts->babyMonitorVideoPaused();
    // The limit of 180 steps leaves room beyond the 30 seconds after which a picture counts as
    // stale. Each step also waits for more sound, so the session itself is not taken for lost
    // meanwhile.
    EXPECT_TRUE(secondsUntil([&] { return view(test::b, "panelText") == unavailable; }, 180)) << panelState();
    EXPECT_TRUE(seen(test::b, "imageShown", "false"));
    EXPECT_FALSE(image->isVisible());
    // B still wants the video and the monitor has not refused, so the button keeps offering to
    // hide it; only the picture is gone.
    EXPECT_EQ(view(test::b, "panelButtonLabel"), texts->babyMonitorHideVideo());
    EXPECT_TRUE(shown(test::b, "baby-monitor-video-toggle").toBool());
    EXPECT_TRUE(seen(test::a, "mainView", "live") && seen(test::b, "mainView", "live"));
    EXPECT_EQ(view(test::b, "liveText"), texts->babyMonitorListening());
}

namespace {

// The recording block's field `field` on the page of `at`.
QVariant recordField(BabyMonitorPage *page, const char *field)
{
    // The recording block is a map inside the page's view. A missing page or field gives an
    // invalid QVariant, which reads as false or as an empty text.
    return page ? page->view().value(QStringLiteral("record")).toMap().value(QString::fromLatin1(field)) : QVariant();
}

// Scrolls the page's body of `screen` so that the item `name` is in sight.
void scrollTo(test::MeshScreenLab &lab, int at, const char *name)
{
    QQuickItem *body = lab.screen(at).item("baby-monitor-body");
    QQuickItem *item = lab.screen(at).item(name);
    // A view without the item is left where it is; the checks that follow then report what is
    // missing.
    if (!body || !item)
        return;
    auto *content = body->property("contentItem").value<QQuickItem *>();
    // Measured in the scrolled content, so the result does not depend on the present scroll
    // position. The 24 leave a margin above the item.
    const qreal top = item->mapToItem(content, QPointF(0, 0)).y() - 24;
    // The furthest the body can scroll, and never below zero, because content shorter than the
    // body would give a negative limit and clamp needs its bounds in order. With content of 900 in
    // a body of 600 the limit is 300, so an item at 424, wanted at 400, stops at 300.
    const qreal most = std::max<qreal>(0, body->property("contentHeight").toReal() - body->height());
    body->setProperty("contentY", std::clamp<qreal>(top, 0, most));
    wendl::test::settle();
}

} // namespace

// B records the sound it hears from its page over the real engines: the consent notice, declined
// then confirmed; the progress on both pages and the elapsed time on the page's ticker; the stop,
// the check and the summary; Play asking before it ends the session; Keep, then Delete.
TEST_F(BabyMonitorVideoScreens, ThePageRecordsOnlyAfterConsentAndEndsInTheSummary)
{
    // What the program's graph registers for B: the store, its recorder on the runner's channels.
    static LoggingService logging{false};
    // The shared_ptr is built on an empty owner and only points at the device's channels. It keeps
    // nothing alive, so the services using it must be gone before the device is.
    addMonitorRecordingStorage(node(test::b).services(),
                               std::shared_ptr<platform::PlatformChannels>(std::shared_ptr<void>(),
                                                                           &devices[test::b].channels),
                               devices[test::b].runner->recordingPermission(), logging);
    ASSERT_TRUE(node(test::b).services().contains<MonitorRecordingStore>());
    // The store and its recorder answer on the device's channels: both go before them, after the pages.
    const auto released = qScopeGuard([this] {
        // Runs on every way out, including a failed ASSERT. The order matters: first the pages,
        // which close their sessions, then any runtime left over, then the store, and last the
        // channels it answers on.
        for (int n = 0; n < 2; ++n) {
            if (BabyMonitorPage *open = page(n)) {
                open->back();
                EXPECT_TRUE(workUntil([&] { return !page(n); }, kMediaWaitMs));
            }
            if (node(n).services().contains<BabyMonitorRuntime>())
                finish(node(n).services().remove<BabyMonitorRuntime>());
        }
        AppServices &services = node(test::b).services();
        if (services.contains<MonitorRecordingStore>())
            finish(services.remove<MonitorRecordingStore>());
        finish(services.remove<MonitorRecordingChannels>());
    });
    startLive();
    ASSERT_FALSE(HasFailure());
    BabyMonitorPage *listener = page(test::b);
    BabyMonitorPage *monitor = page(test::a);
    // The recording session belongs to the listener's runtime; the monitor's has none, as it only
    // shows that it is being recorded.
    const std::shared_ptr<MonitorRecordingSession> session = listener->runtime()->recordingSession();
    ASSERT_TRUE(session);
    EXPECT_FALSE(monitor->runtime()->recordingSession());
    // True if the device shows its tray item and that item carries a recording mark. Both devices
    // are asked, because both people have to be able to see the recording.
    const auto trayMarked = [&](int at) {
        const auto &presentation = devices[at].runner->presentation();
        return presentation && presentation->recordingToken.has_value();
    };
    // The monitor never offers to record.
    EXPECT_FALSE(shown(test::a, "baby-monitor-record-sound").toBool());
    EXPECT_FALSE(shown(test::a, "baby-monitor-record-video").toBool());
    // Offered once the received sound can be recorded, which the page reads on the runtime's ticks.
    ASSERT_TRUE(secondsUntil([&] { return shown(test::b, "baby-monitor-record-sound").toBool(); }));
    EXPECT_TRUE(recordField(listener, "recordSoundShown").toBool());

    const QString notice = QStringLiteral(
        "Record only with the agreement of the people concerned and in accordance with the law. Received sound stays "
        "on this device; both phones show a recording indicator.");
    // Compares the text before pressing, because the consent, the deletion and the end of the
    // session for a preview are asked in the same dialog.
    const auto answer = [&](bool confirm, const QString &message) {
        QObject *button = nullptr;
        ASSERT_TRUE(workUntil([&] {
            button = screen(test::b).object(confirm ? "recordingActionConfirm" : "recordingActionCancel");
            return button && button->property("visible").toBool();
        }));
        EXPECT_EQ(screen(test::b).object("recordingActionMessage")->property("text").toString(), message);
        ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
        wendl::test::settle();
    };

    // Declined: nothing starts.
    click(test::b, "baby-monitor-record-sound");
    // Off directly after the press, so a second press cannot open a second notice. It comes back
    // on once the notice is declined.
    EXPECT_FALSE(shown(test::b, "baby-monitor-record-sound", "enabled").toBool()) << "off while the notice is open";
    answer(false, notice);
    ASSERT_TRUE(workUntil([&] { return shown(test::b, "baby-monitor-record-sound", "enabled").toBool(); }));
    // Declining leaves no trace: no attempt in the session, no status on the page and no mark in
    // either tray.
    EXPECT_FALSE(session->attempt());
    EXPECT_EQ(recordField(listener, "statusText").toString(), QString());
    EXPECT_FALSE(trayMarked(test::b) || trayMarked(test::a));

    // Confirmed: preparing, then recording on both pages.
    QStringList statuses;
    // The context of the connection. Declared after the list, it is destroyed before it, which
    // cuts the connection first. The guard above runs later still, so the changes made while
    // closing the pages no longer reach the list.
    QObject watching;
    QObject::connect(listener, &BabyMonitorPage::changed, &watching, [&] {
        const QString status = recordField(listener, "statusText").toString();
        if (statuses.isEmpty() || statuses.back() != status)
            statuses << status;
    });
    click(test::b, "baby-monitor-record-sound");
    // Waits until the dialog reports itself opened, so the picture does not catch its entrance.
    ASSERT_TRUE(workUntil([&] {
        QObject *dialog = screen(test::b).object("recordingActionDialog");
        return dialog && dialog->property("opened").toBool();
    }));
    screen(test::b).grab(QStringLiteral("baby_monitor_record_live_consent_en.png"));
    answer(true, notice);
    // The session is live before the page says so. The state is awaited first, with the session's
    // error as the message, then the page's text.
    ASSERT_TRUE(workUntil([&] { return session->state() == wendl::BabyMonitorCaptureState::active; }, kMediaWaitMs))
        << wendl::test::errorText(session->lastError()).toStdString();
    ASSERT_TRUE(workUntil([&] { return recordField(listener, "statusText") == texts->babyMonitorRecording(); }));
    EXPECT_TRUE(statuses.contains(QStringLiteral("Preparing to record…"))) << statuses.join(u'|').toStdString();
    EXPECT_EQ(text(test::b, "baby-monitor-record-status"), QStringLiteral("Recording in progress"));
    EXPECT_TRUE(shown(test::b, "baby-monitor-record-stop").toBool());
    EXPECT_FALSE(shown(test::b, "baby-monitor-record-sound").toBool());
    // The mark on A comes from a message by B, so it follows the start of the recording with a
    // delay.
    ASSERT_TRUE(workUntil([&] { return recordField(monitor, "indicated").toBool(); }, kMediaWaitMs));
    EXPECT_TRUE(shown(test::a, "baby-monitor-record-indicated").toBool());
    EXPECT_TRUE(trayMarked(test::a) && trayMarked(test::b));

    // Each second of the page's clock redraws the elapsed time.
    EXPECT_EQ(text(test::b, "baby-monitor-record-elapsed"), QStringLiteral("0:00"));
    // Exactly one second passes per round, and the text must follow each of them: 0:01, 0:02,
    // 0:03.
    for (int passed = 1; passed <= 3; ++passed) {
        second();
        EXPECT_EQ(text(test::b, "baby-monitor-record-elapsed"), QStringLiteral("0:0%1").arg(passed));
    }
    scrollTo(*this, test::b, "baby-monitor-record");
    screen(test::b).grab(QStringLiteral("baby_monitor_record_live_running_en.png"));

    // Stopped: the check, then the summary with its three actions; the starts wait for a decision.
    statuses.clear();
    click(test::b, "baby-monitor-record-stop");
    ASSERT_TRUE(workUntil([&] { return recordField(listener, "completedShown").toBool(); }, kMediaWaitMs))
        << wendl::test::errorText(session->lastError()).toStdString();
    // The check of the file shows only in the list, since the page has already moved on to the
    // summary.
    EXPECT_TRUE(statuses.contains(QStringLiteral("Checking the recording…"))) << statuses.join(u'|').toStdString();
    EXPECT_EQ(recordField(listener, "statusText").toString(), QString());
    EXPECT_EQ(recordField(listener, "failureText").toString(), QString());
    ASSERT_TRUE(session->completed());
    EXPECT_EQ(session->completed()->state(), MonitorRecordingState::ready);
    for (const char *name : {"baby-monitor-record-keep", "baby-monitor-record-play", "baby-monitor-record-delete"})
        EXPECT_TRUE(shown(test::b, name).toBool()) << name;
    EXPECT_FALSE(shown(test::b, "baby-monitor-record-sound").toBool());
    EXPECT_FALSE(shown(test::b, "baby-monitor-record-stop").toBool());
    // No limit text, as the user ended the recording. The message would name the recorder's reason
    // and the length, to tell a recording that ran into a limit.
    EXPECT_EQ(recordField(listener, "limitText").toString(), QString())
        << "ended by the recorder's "
        << localMonitorRecordingCompletionName(session->completion().value_or(LocalMonitorRecordingCompletion::byteLimit))
               .toStdString()
        << " after " << session->completed()->durationMs().value_or(-1) << " ms";
    ASSERT_TRUE(workUntil([&] { return !recordField(monitor, "indicated").toBool(); }, kMediaWaitMs));
    scrollTo(*this, test::b, "baby-monitor-record");
    screen(test::b).grab(QStringLiteral("baby_monitor_record_live_finished_en.png"));

    // Play during the live session asks first; declining keeps the session and opens nothing.
    click(test::b, "baby-monitor-record-play");
    // The preview would end the monitoring, so the question has to come first, and a no must leave
    // the session live and the page where it is.
    answer(false, texts->babyMonitorPreviewStops());
    ASSERT_TRUE(workUntil([&] { return recordField(listener, "actionsEnabled").toBool(); }));
    EXPECT_TRUE(seen(test::b, "mainView", "live"));
    EXPECT_FALSE(screen(test::b).item("monitorRecordingPreview"));

    // Kept: Keep goes and the starts come back.
    click(test::b, "baby-monitor-record-keep");
    // Only the recording's state changes; it remains the session's completed recording, so the
    // card stays while the starts return.
    ASSERT_TRUE(workUntil([&] { return session->completed() && session->completed()->state() == MonitorRecordingState::retained; },
                          kMediaWaitMs));
    ASSERT_TRUE(workUntil([&] { return recordField(listener, "actionsEnabled").toBool(); }));
    EXPECT_FALSE(shown(test::b, "baby-monitor-record-keep").toBool());
    EXPECT_TRUE(shown(test::b, "baby-monitor-record-sound").toBool());

    // Deleted after the confirmation: the block and the store lose it.
    const QString id = session->completed()->id();
    click(test::b, "baby-monitor-record-delete");
    answer(true, texts->babyMonitorRecordDelete());
    ASSERT_TRUE(workUntil([&] { return !session->completed(); }, kMediaWaitMs));
    EXPECT_FALSE(shown(test::b, "baby-monitor-record-summary").toBool());
    // The session forgetting the recording is not enough, so the store is read as well and must
    // not list the id any more.
    std::optional<MonitorRecordingPage> left;
    EXPECT_EQ(finish([&]() -> QCoro::Task<> { left = co_await session->store().recentPage(); }()), std::nullopt);
    ASSERT_TRUE(left);
    for (const MonitorRecording &row : left->recordings)
        EXPECT_NE(row.id(), id);
    EXPECT_TRUE(seen(test::b, "mainView", "live"));

    // The account's store going first leaves the page drawn, without its recordings link.
    ASSERT_EQ(finish(node(test::b).services().remove<MonitorRecordingStore>()), std::nullopt);
    // The session can tell that its store is gone. The page takes its link away and stays live
    // instead of failing on the next redraw.
    EXPECT_FALSE(session->hasStore());
    EXPECT_TRUE(seen(test::b, "recordingsLinkShown", "false"));
    EXPECT_TRUE(seen(test::b, "mainView", "live"));
}

namespace {

class BabyMonitorShots : public BabyMonitorScreens, public ::testing::WithParamInterface<const char16_t *> {
public:
    const char16_t *locale() const override { return GetParam(); }
    // One picture per view and locale, as in baby_monitor_warning_ar.png.
    QString shot(const char *view) const
    {
        return QStringLiteral("baby_monitor_%1_%2.png").arg(QString::fromLatin1(view), QString::fromUtf16(GetParam()));
    }
};

} // namespace

// The page's views as PNGs, mirrored in Arabic: role choice, the refused code, the monitor's code,
// the warning, the listener's pairing and the ended view.
TEST_P(BabyMonitorShots, EachViewIsDrawn)
{
    verify();
    BabyMonitorPage *listener = open(test::b);
    ASSERT_TRUE(listener);
    screen(test::b).grab(shot("role_choice"));
    // Arabic mirrors the page: the back button sits on the right.
    QQuickItem *back = screen(test::b).item("baby-monitor-back");
    // Compares the left edge of the button with the middle of the window, which separates the two
    // directions without depending on exact margins.
    const bool right = back->mapToScene(QPointF(0, 0)).x() > screen(test::b).window->width() / 2;
    EXPECT_EQ(right, QString::fromUtf16(GetParam()) == QStringLiteral("ar"));
    // The heading is the peer's Latin name, on the page's own side in both directions.
    EXPECT_EQ(shown(test::b, "baby-monitor-peer", "effectiveHorizontalAlignment").toInt(),
              right ? Qt::AlignRight : Qt::AlignLeft);
    click(test::b, "baby-monitor-listen-here");
    listener->setInvitationText(QStringLiteral("not a code"));
    // Refused within the press, so the error can be read and drawn without waiting.
    click(test::b, "baby-monitor-join");
    EXPECT_EQ(view(test::b, "pageErrorText"), texts->babyMonitorInvalidCode());
    screen(test::b).grab(shot("invalid_code"));

    const QString uri = monitorShowingItsCode();
    screen(test::a).grab(shot("pairing"));
    listener->setInvitationText(uri);
    click(test::b, "baby-monitor-join");
    // Waits for the button first and then for the end of the animation, because the picture comes
    // before the answer; answerWarning alone would press as soon as the button is visible.
    ASSERT_TRUE(workUntil([&] {
        QObject *button = screen(test::b).object("recordingActionConfirm");
        return button && button->property("visible").toBool();
    }));
    // The dialog's entrance animation has ended once it reports itself opened.
    ASSERT_TRUE(workUntil([&] {
        QObject *dialog = screen(test::b).object("recordingActionDialog");
        return dialog && dialog->property("opened").toBool();
    }));
    screen(test::b).grab(shot("warning"));
    answerWarning(test::b, true);
    ASSERT_TRUE(workUntil([&] { return listener->runtime() && !listener->busy(); }));
    screen(test::b).grab(shot("listener_pairing"));
    // A leaves, and B's page shows the end without a press on B.
    click(test::a, "baby-monitor-back");
    ASSERT_TRUE(runUntil([&] { return view(test::b, "endedText") == texts->babyMonitorStopped(); }));
    screen(test::b).grab(shot("ended"));
}

namespace {

using Inputs = wendloper::BabyMonitorPageInputs;

// Inputs of a live session with live audio for the given role. The runtime flag is set without a
// runtime behind it, which is enough for drawing, since the page is fed these inputs directly.
Inputs liveInputs(wendl::BabyMonitorRole role)
{
    Inputs in;
    in.runtime = true;
    in.role = role;
    in.stage = BabyMonitorStage::active;
    in.delivery = wendl::BabyMonitorDelivery::liveAudio;
    return in;
}

} // namespace

// The views a session reaches once started, each drawn from the inputs that decide it, in the
// light and the dark theme; then the deletion dialog and a recording's card.
TEST_P(BabyMonitorShots, TheSessionViewsAreDrawn)
{
    verify();
    BabyMonitorPage *shown = open(test::b);
    ASSERT_TRUE(shown);
    ThemeController *theme = ThemeController::of(*screen(test::b).engine);
    const QString localeName = QString::fromUtf16(GetParam());
    // The page draws what its runtime source reads; the page's own state stays its own.
    const std::shared_ptr<BabyMonitorPorts> ports = node(test::b).services().readShared<BabyMonitorPorts>();
    // Stands in for the source the page reads, so states that are hard to reach with two nodes,
    // such as a lost route or an interrupted recording, can be drawn at will.
    const auto source = std::make_shared<FakeBabyMonitorRuntimeSource>();
    // The exchange puts the fake in and hands back the former source in one step. It is kept for
    // restore, because the page has to read the real one again before it is closed.
    const std::shared_ptr<const BabyMonitorRuntimeSource> reader = std::exchange(ports->runtimeSource, source);
    // Called by hand further down and once more by the guard at the end. The second call sets the
    // same source again, so it does no harm, and the guard covers a test that stops early.
    const auto restore = [&] {
        ports->runtimeSource = reader;
        shown->focusChanged();
    };
    const auto restored = qScopeGuard(restore);
    // Draws one state in both appearances. The inputs have to be in place before the page is told
    // to redraw, and settling comes before scrolling, as the position of an item is known only
    // after the layout. It ends in the light appearance for the next call.
    const auto draw = [&](const char *name, Inputs in, const char *sight = nullptr) {
        source->inputs = std::move(in);
        // A redraw reads the source again.
        shown->focusChanged();
        wendl::test::settle();
        if (sight)
            scrollTo(*this, test::b, sight);
        screen(test::b).grab(shot(name));
        theme->setStoredAppearance(ThemeMode::dark, false);
        theme->finishTransition();
        screen(test::b).grab(shot((std::string(name) + "_dark").c_str()));
        theme->setStoredAppearance(ThemeMode::light, false);
        theme->finishTransition();
    };

    Inputs calibration = liveInputs(wendl::BabyMonitorRole::monitor);
    calibration.awaitingCalibration = true;
    // 4096 samples and a peak of 0.2 lie within the limits for a calibration, so the picture shows
    // Confirm enabled.
    calibration.detector = BabyMonitorDetectorInputs{.calibrating = true, .samples = 4096, .peak = 0.2};
    draw("calibration", calibration);
    EXPECT_TRUE(shown->view().value(QStringLiteral("confirmEnabled")).toBool());

    Inputs monitor = liveInputs(wendl::BabyMonitorRole::monitor);
    // Floor and threshold are set and nothing is being measured, which is the calibrated state
    // that brings the slider onto the page.
    monitor.detector = BabyMonitorDetectorInputs{.floor = 0.12, .threshold = 0.4};
    monitor.noiseLevel = 0.25;
    draw("live_monitor", monitor);
    QQuickItem *slider = screen(test::b).item("baby-monitor-threshold");
    ASSERT_TRUE(slider && slider->isVisible());
    EXPECT_DOUBLE_EQ(slider->property("from").toDouble(), 0.12);
    EXPECT_DOUBLE_EQ(slider->property("value").toDouble(), 0.4);

    Inputs listener = liveInputs(wendl::BabyMonitorRole::listener);
    listener.remoteBattery = 15;
    listener.videoNegotiated = true;
    // The video is wanted and confirmed but has no image yet, so the panel is drawn waiting and
    // needs no real frame.
    listener.video = BabyMonitorVideoInputs{.negotiation = true, .wanted = true, .confirmed = true, .applied = true,
                                            .foreground = true};
    draw("live_listener", listener);
    // The application writes Arabic with ASCII digits.
    EXPECT_EQ(text(test::b, "baby-monitor-battery"),
              localeName == QStringLiteral("ar") ? QStringLiteral("البطارية: 15٪") : QStringLiteral("Battery: 15%"));
    EXPECT_TRUE(screen(test::b).item("baby-monitor-video-panel")->isVisible());

    Inputs alarm = liveInputs(wendl::BabyMonitorRole::listener);
    alarm.delivery = wendl::BabyMonitorDelivery::noiseAlerts;
    // The alarm together with the delivery by noise alerts brings up the button to acknowledge it,
    // which the line below looks for.
    alarm.noiseAlarm = true;
    draw("sound_detected", alarm);
    EXPECT_TRUE(screen(test::b).item("baby-monitor-acknowledge")->isVisible());

    Inputs lost = liveInputs(wendl::BabyMonitorRole::listener);
    lost.stage = BabyMonitorStage::closed;
    // A lost route is drawn only for a released session; without the release the page would speak
    // of stopping or of an error.
    lost.released = true;
    lost.end = wendl::BabyMonitorEnd::routeLost;
    draw("connection_lost", lost);
    EXPECT_EQ(view(test::b, "endedText"), texts->babyMonitorLinkLost());

    // The recording block: running, finished at a limit, interrupted.
    Inputs running = liveInputs(wendl::BabyMonitorRole::listener);
    // 75 seconds appear as 1:15.
    running.recording = BabyMonitorRecordInputs{.state = wendl::BabyMonitorCaptureState::active,
                                                .elapsed = std::chrono::seconds(75)};
    draw("record_running", running, "baby-monitor-record");
    EXPECT_EQ(text(test::b, "baby-monitor-record-elapsed"), QStringLiteral("1:15"));
    Inputs finished = liveInputs(wendl::BabyMonitorRole::listener);
    MonitorRecordingFields done;
    done.id = wendl::base64UrlEncode(QByteArray(wendl::InventoryIds::idBytes, '\x06'));
    done.account = QStringLiteral("account");
    done.peer = ids[test::a];
    done.createdAt = MonitorRecordingTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 28).time_since_epoch()
                                          + std::chrono::hours(14) + std::chrono::minutes(3));
    done.reservedBytes = 1'000'000;
    done.state = MonitorRecordingState::ready;
    done.closedBytes = 48'000;
    done.bytes = 48'000;
    done.durationMs = 3'000;
    done.sha256 = QString(64, u'a');
    // Finished at a limit: the card, the note about the limit and all three actions have to fit on
    // the page together.
    finished.recording = BabyMonitorRecordInputs{.state = wendl::BabyMonitorCaptureState::closed,
                                                 .completed = MonitorRecording(done),
                                                 .limited = true};
    draw("record_finished", finished, "baby-monitor-record");
    EXPECT_EQ(text(test::b, "baby-monitor-record-limit"), texts->babyMonitorRecordLimitReached());
    for (const char *name : {"baby-monitor-record-keep", "baby-monitor-record-play", "baby-monitor-record-delete"})
        EXPECT_TRUE(screen(test::b).item(name)->isVisible()) << name;
    Inputs interrupted = liveInputs(wendl::BabyMonitorRole::listener);
    // An attempt with an error that can still be kept. Here the actions are keep, retry and
    // discard, each with its own button apart from those of a finished recording.
    interrupted.recording = BabyMonitorRecordInputs{.state = wendl::BabyMonitorCaptureState::closed,
                                                    .attempt = true,
                                                    .lastError = true,
                                                    .canKeepInterrupted = true};
    draw("record_interrupted", interrupted, "baby-monitor-record");
    EXPECT_EQ(text(test::b, "baby-monitor-record-failure"), texts->babyMonitorRecordInterrupted());
    for (const char *name :
         {"baby-monitor-record-keep-interrupted", "baby-monitor-record-retry", "baby-monitor-record-discard-interrupted"})
        EXPECT_TRUE(screen(test::b).item(name)->isVisible()) << name;
    Inputs recorded = liveInputs(wendl::BabyMonitorRole::monitor);
    // The monitor's side of a recording has nothing but the mark, so no recording inputs are
    // needed.
    recorded.recordingIndicated = true;
    draw("record_indicated", recorded, "baby-monitor-record");
    // From here on the page reads its own source again, as the dialogs below are shown over the
    // page as it really is.
    restore();


    // The deletion dialog over the page; closed unanswered it answers no.
    QCoro::Task<bool> asking = confirmRecordingDeletion(screen(test::b).item("babyMonitor"), *texts);
    std::optional<bool> answer;
    // The task and the place for its result are parameters and not captures: the closure is gone
    // as soon as the call returns, while the coroutine goes on. The answer is written by
    // reference, so it is awaited below before the variable goes out of scope.
    wendl::runDetached([](QCoro::Task<bool> task, std::optional<bool> &out) -> QCoro::Task<> {
        out = co_await std::move(task);
    }(std::move(asking), answer), QStringLiteral("deletion"));
    ASSERT_TRUE(workUntil([&] {
        QObject *button = screen(test::b).object("recordingActionCancel");
        return button && button->property("visible").toBool();
    }));
    // The dialog's entrance animation has ended once it reports itself opened.
    ASSERT_TRUE(workUntil([&] {
        QObject *dialog = screen(test::b).object("recordingActionDialog");
        return dialog && dialog->property("opened").toBool();
    }));
    screen(test::b).grab(shot("deletion_dialog"));
    // The always shown scroll bar keeps off the buttons, on either side.
    const auto sceneRect = [&](const char *name) {
        auto *item = qobject_cast<QQuickItem *>(screen(test::b).object(name));
        return item ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) : QRectF();
    };
    const QRectF bar = sceneRect("recordingActionScrollBar");
    // An empty rectangle intersects nothing, so without this check a missing scroll bar would pass
    // the comparison unnoticed.
    ASSERT_FALSE(bar.isEmpty());
    for (const char *button : {"recordingActionConfirm", "recordingActionCancel"})
        EXPECT_FALSE(bar.intersects(sceneRect(button))) << button;
    ASSERT_TRUE(QMetaObject::invokeMethod(screen(test::b).object("recordingActionCancel"), "clicked"));
    ASSERT_TRUE(workUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);

    // A kept recording's card on the page.
    MonitorRecordingFields fields;
    fields.id = wendl::base64UrlEncode(QByteArray(wendl::InventoryIds::idBytes, '\x05'));
    fields.account = QStringLiteral("account");
    fields.peer = ids[test::a];
    fields.createdAt = MonitorRecordingTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 28).time_since_epoch()
                                            + std::chrono::hours(14) + std::chrono::minutes(3));
    fields.reservedBytes = 1'000'000;
    fields.state = MonitorRecordingState::ready;
    fields.closedBytes = 48'000;
    fields.bytes = 48'000;
    fields.durationMs = 65'000;
    fields.sha256 = QString(64, u'a');
    // Built by the screen's own engine, so the card sees the same theme, types and language as the
    // page around it.
    QQmlComponent component(screen(test::b).engine.get(),
                            QUrl(QStringLiteral("qrc:/Wendloper/qml/widgets/babyphone/RecordingSummary.qml")));
    // The summary is made by the same functions the page uses, and the context of the page is
    // handed in for names the card looks up there. The unique_ptr stays the owner.
    std::unique_ptr<QObject> card(component.createWithInitialProperties(
        {{QStringLiteral("summary"), recordingSummaryMap(recordingSummary(MonitorRecording(fields),
                                                                          QStringLiteral("Peer"), localeName, *texts))},
         {QStringLiteral("width"), 360}},
        QQmlEngine::contextForObject(screen(test::b).item("babyMonitor"))));
    // A component that failed to load gives no object, and the reason is in its error string.
    ASSERT_TRUE(card) << component.errorString().toStdString();
    auto *cardItem = qobject_cast<QQuickItem *>(card.get());
    // Sets where the card is drawn, not who owns it; it leaves the page when the pointer goes out
    // of scope.
    cardItem->setParentItem(screen(test::b).item("baby-monitor-body"));
    // Below the page's own content.
    cardItem->setPosition(QPointF(24, 420));
    wendl::test::settle();
    screen(test::b).grab(shot("recording_summary"));

    // The consent notice over the page.
    {
        QCoro::Task<bool> consent =
            recordingActionDialog(screen(test::b).item("babyMonitor"), texts->babyMonitorRecord(),
                                  texts->babyMonitorRecordNotice());
        // Receives the answer of the notice in the same way as the deletion above: empty while the
        // question is open, false after Cancel.
        std::optional<bool> agreed;
        wendl::runDetached([](QCoro::Task<bool> task, std::optional<bool> &out) -> QCoro::Task<> {
            out = co_await std::move(task);
        }(std::move(consent), agreed), QStringLiteral("consent"));
        ASSERT_TRUE(workUntil([&] {
            QObject *dialog = screen(test::b).object("recordingActionDialog");
            return dialog && dialog->property("opened").toBool();
        }));
        screen(test::b).grab(shot("record_consent"));
        theme->setStoredAppearance(ThemeMode::dark, false);
        theme->finishTransition();
        screen(test::b).grab(shot("record_consent_dark"));
        theme->setStoredAppearance(ThemeMode::light, false);
        theme->finishTransition();
        ASSERT_TRUE(QMetaObject::invokeMethod(screen(test::b).object("recordingActionCancel"), "clicked"));
        ASSERT_TRUE(workUntil([&] { return agreed.has_value(); }));
        EXPECT_FALSE(*agreed);
        // The answer arrives before the dialog has left the screen. Waiting for that keeps the
        // test from taking the page down underneath a closing dialog.
        ASSERT_TRUE(workUntil([&] {
            QObject *dialog = screen(test::b).object("recordingActionDialog");
            return !dialog || !dialog->property("visible").toBool();
        }));
    }
}

// Runs each test of the fixture once per locale, with the locale as the suffix of its name.
INSTANTIATE_TEST_SUITE_P(Locales, BabyMonitorShots, ::testing::Values(u"en", u"ar"),
                         [](const ::testing::TestParamInfo<const char16_t *> &info) {
                             return QString::fromUtf16(info.param).toStdString();
                         });
