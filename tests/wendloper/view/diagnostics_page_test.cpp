// The connection health screen and the battery notice: their decisions as tables, and the screen
// offscreen over a real transport stack and the real recorder, in one and two columns.

#include "app/graph/transport_view_ports.h"
#include "view/pages/diagnostics/diagnostics_page_decisions.h"
#include "view/pages/diagnostics/diagnostics_page_model.h"
#include "view/pages/diagnostics/diagnostics_route.h"
#include "view/widgets/battery_status_notice_model.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "service/core/app_services.h"
#include "service/diagnostics/field_diagnostics_service.h"
#include "testing/fake_chat_ports.h"
#include "testing/fake_save_dialog.h"
#include "testing/transport_test_stack.h"
#include "wendloper/view/stack_window_fixture.h"

#include "core/errors.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::run;

namespace {

std::shared_ptr<const AppLocalizations> english()
{
    return lookupAppLocalizations(u"en");
}

// At 699 one tile takes the whole width. From 700 two tiles share what is left after 12 pixels
// between them: (700 - 12) / 2 = 344 and (900 - 12) / 2 = 444.
TEST(DiagnosticsDecisions, TilesFlowInTwoColumnsFrom700Pixels)
{
    EXPECT_FALSE(decideDiagnosticsTiles(699).twoColumns);
    EXPECT_DOUBLE_EQ(decideDiagnosticsTiles(699).tileWidth, 699);
    EXPECT_TRUE(decideDiagnosticsTiles(700).twoColumns);
    EXPECT_DOUBLE_EQ(decideDiagnosticsTiles(700).tileWidth, 344);
    EXPECT_DOUBLE_EQ(decideDiagnosticsTiles(900).tileWidth, 444);
}

// Sets just the three inputs that decide the buttons. The measurements keep their defaults.
FieldTestInputs testInputs(bool running, bool exporting, int rows)
{
    FieldTestInputs inputs;
    inputs.running = running;
    inputs.exporting = exporting;
    inputs.rowCount = rows;
    return inputs;
}

TEST(DiagnosticsDecisions, TheFieldTestButtonsAndLines)
{
    struct Case {
        const char *name;
        FieldTestInputs inputs;
        const char *toggle;
        bool toggleEnabled;
        bool exportEnabled;
        bool busy;
    };
    // The toggle's text follows the running flag alone, so it still reads "Stop recording" during
    // an export, although the button is disabled then. Exporting needs at least one row and no
    // export under way.
    const std::vector<Case> cases{
        {"idle without rows", testInputs(false, false, 0), "Start a new test", true, false, false},
        {"idle with the last test", testInputs(false, false, 3), "Start a new test", true, true, false},
        {"running", testInputs(true, false, 1), "Stop recording", true, true, false},
        {"exporting", testInputs(true, true, 5), "Stop recording", false, false, true},
    };
    for (const Case &c : cases) {
        const FieldTestView view = decideFieldTest(c.inputs, *english());
        EXPECT_EQ(view.toggleText, QString::fromUtf8(c.toggle)) << c.name;
        EXPECT_EQ(view.toggleIcon, c.inputs.running ? QStringLiteral("stop") : QStringLiteral("play")) << c.name;
        EXPECT_EQ(view.toggleEnabled, c.toggleEnabled) << c.name;
        EXPECT_EQ(view.exportEnabled, c.exportEnabled) << c.name;
        // Reset shares the condition of export: it needs rows, and it must not clear them while
        // they are being written.
        EXPECT_EQ(view.resetEnabled, c.exportEnabled) << c.name;
        EXPECT_EQ(view.exportBusy, c.busy) << c.name;
    }

    FieldTestInputs measured;
    measured.bytesSent = 1234567;
    measured.bytesReceived = 0;
    measured.delivered = 2;
    measured.medianMilliseconds = 1500;
    measured.bridgeBattery = 42;
    // Numbers are grouped in thousands in both lines, and a count of zero bytes is still printed
    // as 0.
    FieldTestView view = decideFieldTest(measured, *english());
    EXPECT_EQ(view.bytesLine, QString::fromUtf8("BLE (ATT): 1,234,567 B sent · 0 B received"));
    EXPECT_EQ(view.deliveryLine, QString::fromUtf8("Private messages: 2 delivered · median 1,500 ms"));
    EXPECT_EQ(view.batteryLine, QStringLiteral("Battery: 42%"));
    // Default inputs hold no measurement, so the delivery and battery lines become sentences
    // instead of showing zeros.
    view = decideFieldTest(FieldTestInputs{}, *english());
    EXPECT_EQ(view.deliveryLine, QStringLiteral("No delivery measured yet"));
    EXPECT_EQ(view.batteryLine, QStringLiteral("Measurement unavailable"));
}

TEST(BatteryNoticeDecisions, ShownOnlyWhileSavingOnALowOrCriticalBattery)
{
    struct Case {
        BatteryBand band;
        RuntimePowerMode mode;
        const char *title; // empty: hidden
        bool critical;
    };
    // Two conditions must meet: a low or critical band, and one of the two saving modes. The title
    // and the critical flag then follow the band and not the mode, so a low battery in
    // ultraLowPower still reads "Energy saving".
    const std::vector<Case> cases{
        {BatteryBand::low, RuntimePowerMode::powerSaver, "Energy saving", false},
        {BatteryBand::critical, RuntimePowerMode::ultraLowPower, "Very low battery", true},
        {BatteryBand::low, RuntimePowerMode::ultraLowPower, "Energy saving", false},
        {BatteryBand::normal, RuntimePowerMode::powerSaver, "", false},
        {BatteryBand::low, RuntimePowerMode::performance, "", false},
        {BatteryBand::critical, RuntimePowerMode::balanced, "", false},
        {BatteryBand::unknown, RuntimePowerMode::powerSaver, "", false},
    };
    for (const Case &c : cases) {
        const BatteryNoticeView view = decideBatteryNotice(c.band, c.mode, *english());
        const QString title = QString::fromUtf8(c.title);
        EXPECT_EQ(view.shown, !title.isEmpty()) << c.title;
        // Checked for hidden rows too: a notice that is not shown must have an empty title.
        EXPECT_EQ(view.title, title);
        EXPECT_EQ(view.critical, c.critical) << c.title;
        if (view.shown) {
            EXPECT_EQ(view.accessibleLabel,
                      title + QStringLiteral(". Discovery runs less often to save battery. Ongoing conversations continue."));
        }
    }
}

// A saver whose dialog fails.
class FailingSaveDialog final : public SaveDialog {
public:
    QCoro::Task<std::optional<QString>> chooseSavePath(QString, QString) override
    {
        // The co_return below makes this function a coroutine, so the error is kept in the task
        // and reaches the caller when it awaits the result. In a plain function it would leave the
        // call itself.
        wendl::raise<wendl::StateError>("Dialog unavailable");
        co_return std::nullopt;
    }
};

// Members are destroyed in reverse order, so the screen goes before the scope, the services and
// the platform it was built over. Keep new members that the screen uses above it.
struct DiagnosticsPageTest : ::testing::Test {
    TransportTestPlatform platform;
    std::unique_ptr<TransportTestStack> stack;
    ApplicationState state;
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>(state);
    FakeChatMessenger messenger;
    std::shared_ptr<FakeSaveDialog> saver = std::make_shared<FakeSaveDialog>();
    // Runs on the platform's clock, the same one the page gets as its time source, so a test moves
    // both with one advance.
    std::shared_ptr<FieldDiagnosticsService> recorder = std::make_shared<FieldDiagnosticsService>(platform.time);
    AppServices services;
    std::unique_ptr<AppServiceContext> scope;
    wendloper::test::StackWindow screen;

    DiagnosticsPageTest()
    {
        state.setResumed(true);
        stack = run(TransportTestStack::create(platform));
        run(stack->service->initialize());
        // Registered as the graph registers it: the service and the pages' ports over it.
        const std::shared_ptr<TransportService> transport = unowned(*stack->service);
        services.add(transport);
        addTransportViewPorts(services, transport);
        services.add(recorder);
        services.add(ui);
        // The fixture holds the state by value, so the registry gets a pointer that must not
        // delete it. The same goes for the transport service and the clock.
        services.add(unowned(state));
        // The type is named explicitly so that the clock is registered as a TimeSource and not
        // under its concrete class.
        services.add<wendl::TimeSource>(unowned<wendl::TimeSource>(platform.time));
        ui->attachMessenger(&messenger);
        scope = std::make_unique<AppServiceContext>(services);
    }
    ~DiagnosticsPageTest() override
    {
        // The page has to be gone before the transport service it reads from shuts down.
        screen.unmount();
        run(stack->service->shutdown());
    }
    // The page over the saver, or over `dialog` when given.
    void mount(int width, std::shared_ptr<SaveDialog> dialog = nullptr)
    {
        // The saver is registered once per test. A second mount in the same test keeps the first
        // one, and a dialog passed to it then has no effect.
        if (!services.contains<SaveDialog>()) {
            services.add<SaveDialog>(dialog ? dialog : saver);
        }
        screen.mount(*scope, "", u"en", ui.get());
        screen.window->resize(width, 900);
        openDiagnostics(*ui);
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return page() != nullptr; }, 5000));
        // Waits for the push to end as well, so that widths and clicks concern a page at rest.
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !screen.pushing(); }, 5000));
    }
    // Returns null until the page item exists, which is what mount() waits on.
    DiagnosticsPageModel *page() const
    {
        QQuickItem *found = screen.item("diagnosticsPage");
        return found ? found->findChild<DiagnosticsPageModel *>(QStringLiteral("diagnosticsModel")) : nullptr;
    }
    QQuickItem *item(const char *name) const { return screen.item(name); }
    // Emits the signal directly, without a mouse event. A disabled button would emit it too, so
    // the tests check isEnabled() separately.
    void click(const char *name) { QMetaObject::invokeMethod(item(name), "clicked"); }
};

TEST_F(DiagnosticsPageTest, OneAndTwoColumnsAndTheRecorderControls)
{
    // Takes both sides of the breakpoint. Each pass unmounts its page, so the second one is built
    // at its own width and not resized into it.
    for (int width : {699, 700}) {
        mount(width);
        DiagnosticsPageModel *model = page();
        EXPECT_EQ(model->twoColumns(), width >= 700) << width;
        EXPECT_EQ(item("diagnostic-bluetooth")->width(), width >= 700 ? 344.0 : 699.0);
        EXPECT_EQ(item("diagnostic-bluetooth-number")->property("text").toString(), QStringLiteral("0"));
        EXPECT_EQ(item("fieldTestDelivery")->property("text").toString(), QStringLiteral("No delivery measured yet"));
        EXPECT_EQ(item("fieldTestBattery")->property("text").toString(), QStringLiteral("Measurement unavailable"));
        EXPECT_TRUE(item("field-toggle")->isEnabled());
        EXPECT_FALSE(item("field-export")->isEnabled()); // no rows yet
        EXPECT_FALSE(item("field-reset")->isEnabled());
        screen.grab(QStringLiteral("diagnostics-%1.png").arg(width));
        screen.unmount();
    }
}

TEST_F(DiagnosticsPageTest, StartStopAndExportToTheSaver)
{
    const wendl::test::TempDir folder;
    // The path the fake dialog hands back as the user's choice.
    saver->answer = folder.file(QStringLiteral("out.csv"));
    mount(700);
    click("field-toggle");
    EXPECT_TRUE(recorder->running());
    EXPECT_TRUE(page()->running());
    EXPECT_TRUE(item("field-toggle")->property("text").toString().endsWith(QStringLiteral("Stop recording")));
    // Starting a recording writes its first row, so export becomes available at once.
    EXPECT_TRUE(item("field-export")->isEnabled());
    screen.grab(QStringLiteral("diagnostics-running.png"));
    click("field-toggle");
    EXPECT_FALSE(recorder->running());

    // Runs the task itself instead of clicking, so the test can wait for the export to end.
    run(page()->_export());
    ASSERT_EQ(saver->requests.size(), 1);
    EXPECT_EQ(saver->requests[0], (std::pair{QStringLiteral("Export CSV"), QStringLiteral("Wendloper-test.csv")}));
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return QFile::exists(*saver->answer); }, 30000));
    QFile file(*saver->answer);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The recording has stopped, so asking the recorder again gives the same rows that went into
    // the file.
    EXPECT_EQ(file.readAll(), recorder->exportCsv().toUtf8());
    EXPECT_TRUE(messenger.shown.empty());
    EXPECT_TRUE(item("field-export")->isEnabled());

    click("field-reset");
    EXPECT_EQ(recorder->rowCount(), 0);
    EXPECT_FALSE(item("field-export")->isEnabled());
}

TEST_F(DiagnosticsPageTest, AFailingSaverShowsTheGenericError)
{
    mount(420, std::make_shared<FailingSaveDialog>());
    // Creates the one row that must still be there after the failed export.
    recorder->start();
    // The task ends normally: the page turns the dialog's error into a message, and the exception
    // does not come out of the export.
    run(page()->_export());
    ASSERT_EQ(messenger.shown.size(), 1u);
    EXPECT_EQ(messenger.shown[0].title, QStringLiteral("Error"));
    // The user sees the general text. The "Dialog unavailable" of the exception must not show up
    // here.
    EXPECT_EQ(messenger.shown[0].text, QStringLiteral("Something went wrong. Please try again."));
    EXPECT_FALSE(page()->exportBusy());
    EXPECT_EQ(recorder->rowCount(), 1); // the recording stays
}

TEST_F(DiagnosticsPageTest, RedrawsEveryThreeSecondsOnlyInTheForeground)
{
    mount(420);
    DiagnosticsPageModel *model = page();
    // Mounting may already have redrawn the page, so the checks count from here and not from zero.
    int redraws = model->redraws();
    platform.time.advance(DiagnosticsPageModel::kRedrawInterval);
    EXPECT_EQ(model->redraws(), redraws + 1);
    state.setResumed(false);
    redraws = model->redraws();
    // Three intervals pass in the background without a redraw.
    platform.time.advance(DiagnosticsPageModel::kRedrawInterval * 3);
    EXPECT_EQ(model->redraws(), redraws);
    state.setResumed(true);
    // Coming back redraws once, without the clock moving. The three missed intervals are not made
    // up for.
    EXPECT_EQ(model->redraws(), redraws + 1);
}

} // namespace
