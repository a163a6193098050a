/*
 * Drives ErrorHandlerService and LoggingService through their public calls and through the
 * process-wide hooks they work with. An error is stored, counted, logged and broadcast, and
 * serious ones also reach the messenger after a delay, so tests let pending events run with
 * settle() before they look at deferred results. The Qt message handler and the detached task
 * handler are shared by the whole process, which is why several tests check or restore them before
 * they end.
 */
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "platform/application_state.h"
#include "service/shell/error_handler_service.h"
#include "service/core/logging_service.h"

#include "support/async_test_support.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;

namespace {

// The unnamed namespace keeps this class apart from the one of the same name in app_ui_test.cpp,
// which gives other answers. Here it mainly makes the UI count as mounted. Its default theme is
// what the snack bar colours are compared with.
struct FakeNavigator final : AppNavigator {
    QObject root;
    QObject *rootContext() const override { return const_cast<QObject *>(&root); }
    AppTheme theme() const override { return {}; }
    std::optional<QLocale> locale() const override { return std::nullopt; }
    wendl::Future<QVariant> push(PageBuilder) override { return wendl::Future<QVariant>::ready(QVariant()); }
};

struct FakeMessenger final : AppMessenger {
    std::vector<SnackBar> shown;
    void show(const SnackBar &snackBar) override { shown.push_back(snackBar); }
};

// Builds the service with the collaborators it needs. The services container is declared after the
// clock, log, state and fakes, because what it holds uses them. The handler pointer is borrowed
// from that container and must not be used once the services have been reset.
struct Handler {
    wendl::ManualTimeSource time;
    std::vector<std::pair<LogLevel, QString>> logged;
    LoggingService logging{true, [this](LogLevel level, const QString &entry) { logged.emplace_back(level, entry); }};
    ApplicationState state;
    FakeNavigator navigator;
    FakeMessenger messenger;
    AppServices services;
    ErrorHandlerService *handler = nullptr;

    Handler()
    {
        // AppUi goes in first because the error handler takes its feedback function from it.
        AppUi &ui = services.add(std::make_shared<AppUi>(state));
        ui.attachNavigator(&navigator);
        ui.attachMessenger(&messenger);
        handler = &services.add(std::make_shared<ErrorHandlerService>(services, logging, time, errorFeedbackOf(ui)));
    }
    // The reset runs to its end while every other member is still alive, so closing services can
    // still log or use the clock. Tests that reset the services themselves make this the second
    // reset.
    ~Handler() { wendl::test::run(services.reset()); }

    AppError error(ErrorCategory category, ErrorSeverity severity, QString message = QStringLiteral("boom"))
    {
        // The timestamp comes from the manual clock, so it moves only when a test advances it.
        return AppError{std::move(message), severity, category, std::nullopt, std::nullopt, time.now()};
    }
};

} // namespace

TEST(ErrorHandlerService, KeepsTheLastHundredErrors)
{
    Handler h;
    // Of the messages "0" to "100", the 101st pushes out the oldest, leaving "1" to "100".
    // Advancing the clock gives each error a timestamp of its own.
    for (int i = 0; i < 101; ++i) {
        h.handler->handleError(h.error(ErrorCategory::messaging, ErrorSeverity::low, QString::number(i)));
        h.time.advance(1ms);
    }
    const QList<AppError> stored = h.handler->recentErrors();
    ASSERT_EQ(stored.size(), 100);
    EXPECT_EQ(stored.front().message, QStringLiteral("1"));
    EXPECT_EQ(h.handler->getErrorStatistics().value(ErrorCategory::messaging), 100);
    // The statistics hold an entry for nine categories although just one occurred, so a count of
    // zero is listed rather than left out.
    EXPECT_EQ(h.handler->getErrorStatistics().size(), 9);
    const QList<AppError> recent = h.handler->getRecentErrors();
    ASSERT_EQ(recent.size(), 3);
    // The two lists run in opposite directions: recentErrors() starts with the oldest stored
    // error, "1", and getRecentErrors() with the newest, "100", and stops at three by default.
    EXPECT_EQ(recent.front().message, QStringLiteral("100"));
}

TEST(ErrorHandlerService, RecentErrorsWithTwoStoredGivesTwo)
{
    Handler h;
    h.handler->handleError(h.error(ErrorCategory::ui, ErrorSeverity::low));
    h.handler->handleError(h.error(ErrorCategory::ui, ErrorSeverity::low));
    // With fewer errors than the default of three, the list is simply shorter.
    EXPECT_EQ(h.handler->getRecentErrors().size(), 2);
}

TEST(ErrorHandlerService, DatabaseErrorTakesTheCallersOperationAndIsLoggedWithItsContext)
{
    Handler h;
    std::vector<AppError> broadcast;
    QObject::connect(h.handler, &ErrorHandlerService::errorHandled, [&](const AppError &e) { broadcast.push_back(e); });
    // The operation is given twice, as "insert" and as "caller" in the context. The entry from the
    // context wins, and "table" is kept beside it.
    h.handler->handleDatabaseError(QStringLiteral("disk full"), QStringLiteral("insert"),
                                   wendl::Json{{"operation", "caller"}, {"table", "messages"}});
    ASSERT_EQ(broadcast.size(), 1u);
    const AppError &e = broadcast[0];
    EXPECT_EQ(e.message, QStringLiteral("Database Error: disk full"));
    EXPECT_EQ(e.severity, ErrorSeverity::high);
    EXPECT_EQ(e.category, ErrorCategory::database);
    EXPECT_EQ(*e.context, (wendl::Json{{"operation", "caller"}, {"table", "messages"}}));
    ASSERT_FALSE(h.logged.empty());
    EXPECT_EQ(h.logged.back().first, LogLevel::error);
    // A substring check leaves the rest of the log line open, but it pins the message, the
    // separator and the compact JSON form of the context.
    EXPECT_TRUE(h.logged.back().second.contains(
        QStringLiteral("Database Error: disk full | Context: {\"operation\":\"caller\",\"table\":\"messages\"}")));
}

TEST(ErrorHandlerService, TextForm)
{
    const AppError e{QStringLiteral("Link lost"), ErrorSeverity::high, ErrorCategory::bluetooth, std::nullopt,
                     std::nullopt, wendl::Timestamp::parseIsoOrThrow(u"2024-01-31T13:34:56.123456", {})};
    // The text keeps all six fractional digits of the timestamp and says nothing of the two empty
    // optionals.
    EXPECT_EQ(e.toString(), QStringLiteral("AppError{message: Link lost, severity: ErrorSeverity.high, "
                                           "category: ErrorCategory.bluetooth, timestamp: 2024-01-31T13:34:56.123456}"));
}

TEST(ErrorHandlerService, FeedbackOnlyForSeriousErrorsWithATextAfterTheNextFrame)
{
    Handler h;
    // The service has to rethrow or otherwise unpack the pointer to get at the text: the stored
    // message is the bare "Link closed". Medium severity is logged as a warning, not as an error.
    h.handler->handleException(std::make_exception_ptr(wendl::StateError(QStringLiteral("Link closed"))));
    h.handler->handleError(h.error(ErrorCategory::ui, ErrorSeverity::high));
    wendl::test::settle();
    EXPECT_TRUE(h.messenger.shown.empty()) << "medium network and high ui errors show nothing";
    EXPECT_EQ(h.handler->recentErrors().front().message, QStringLiteral("Link closed"));
    EXPECT_EQ(h.handler->recentErrors().front().severity, ErrorSeverity::medium);
    EXPECT_EQ(h.logged.front().first, LogLevel::warning);

    h.handler->handleDatabaseError(QStringLiteral("locked"), QStringLiteral("update"));
    // Feedback is deferred, so right after the call the messenger is still empty, and the snack
    // bar appears once settle() has let pending work run. It shows a general text, while the
    // detail "locked" does not appear in it.
    EXPECT_TRUE(h.messenger.shown.empty()) << "shown only after the next frame";
    wendl::test::settle();
    ASSERT_EQ(h.messenger.shown.size(), 1u);
    EXPECT_EQ(h.messenger.shown[0].title, QStringLiteral("Error"));
    EXPECT_EQ(h.messenger.shown[0].text, QStringLiteral("Unable to save data. Please try again."));
    EXPECT_EQ(h.messenger.shown[0].backgroundColor, AppTheme{}.error);
    EXPECT_EQ(h.messenger.shown[0].textColor, AppTheme{}.onError);

    // Without a mounted UI the feedback is dropped, not queued.
    h.services.read<AppUi>().detach();
    h.handler->handleEncryptionError(QStringLiteral("bad key"), wendl::Json::object());
    wendl::test::settle();
    // The count stays at the one earlier snack bar. The encryption error was raised after the
    // detach, so there was no UI to show it.
    EXPECT_EQ(h.messenger.shown.size(), 1u);
}

TEST(ErrorHandlerService, CatchesQtCriticalsAndDetachedTaskErrorsThenRestoresTheHooks)
{
    // Qt offers no getter for the current message handler. Installing a null one returns it, and
    // the next line puts it straight back.
    const QtMessageHandler before = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(before);
    {
        Handler h;
        qCritical("Scene graph failed");
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without a coroutine keyword, the exception would leave the call itself instead of ending
        // up in the task. The lambda captures nothing, so the task may outlive it.
        wendl::runDetached([]() -> QCoro::Task<> {
            throw wendl::StateError(QStringLiteral("Session closed"));
            co_return;
        }(), QStringLiteral("refresh"));
        wendl::test::settle();
        ASSERT_EQ(h.handler->recentErrors().size(), 2);
        // The source decides the category: a qCritical message is filed under ui, an exception
        // from a detached task under system with critical severity.
        EXPECT_EQ(h.handler->recentErrors()[0].category, ErrorCategory::ui);
        EXPECT_EQ(h.handler->recentErrors()[0].message, QStringLiteral("Scene graph failed"));
        EXPECT_EQ(h.handler->recentErrors()[1].category, ErrorCategory::system);
        EXPECT_EQ(h.handler->recentErrors()[1].severity, ErrorSeverity::critical);
        EXPECT_EQ(h.handler->recentErrors()[1].message, QStringLiteral("Session closed"));

        // This shared pointer keeps the service alive past the reset, so the closed object can
        // still be called. The borrowed h.handler alone would not ensure that.
        std::shared_ptr<ErrorHandlerService> kept = h.services.readShared<ErrorHandlerService>();
        wendl::test::run(h.services.reset());
        EXPECT_FALSE(wendl::detachedErrorHandler()) << "the logging default is back";
        const QtMessageHandler after = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(after);
        // Closing must put back the exact handler found before the service was built, not just
        // Qt's default.
        EXPECT_EQ(after, before);
        kept->handleError(h.error(ErrorCategory::ui, ErrorSeverity::low));
        EXPECT_EQ(kept->recentErrors().size(), 2) << "a closed service ignores errors";
    }
}

// A binding loop in the privacy dialog once showed a new user "Total Errors 1" on the statistics
// page: layout warnings go to the log only, while a script error of a page still counts.
TEST(ErrorHandlerService, QmlLayoutWarningsAreNotCountedAsErrors)
{
    Handler h;
    // Each message has the same level, category, file and line, so the service can tell layout
    // warnings from script errors by the text alone. Passing it through "%s" keeps a percent sign
    // in it from being read as a format.
    const auto qmlWarning = [](const char *text) {
        QMessageLogger("qrc:/Wendloper/qml/pages/settings/SettingsPage.qml", 532, nullptr, "qml").warning("%s", text);
    };
    qmlWarning("QML PrivacyDialog: Binding loop detected for property \"implicitHeight\"");
    qmlWarning("QML Label: Detected anchors on an item that is managed by a layout. This is undefined behavior; "
               "use Layout.alignment instead.");
    qmlWarning("QML Item: Possible anchor loop detected on horizontal anchor.");
    wendl::test::settle();
    EXPECT_TRUE(h.handler->recentErrors().isEmpty());
    // Sent at the same warning level as the three before it, yet this one is stored and counted
    // under ui.
    qmlWarning("TypeError: Cannot read property 'model' of null");
    wendl::test::settle();
    ASSERT_EQ(h.handler->recentErrors().size(), 1);
    EXPECT_EQ(h.handler->getErrorStatistics().value(ErrorCategory::ui), 1);
}

TEST(ErrorHandlerService, HooksReplacedBySomeoneElseAreLeftAlone)
{
    Handler h;
    bool called = false;
    // Takes the place of the hook the service installed, so at reset the service finds a handler
    // that is not its own.
    wendl::setDetachedErrorHandler([&](const QString &, std::exception_ptr) { called = true; });
    wendl::test::run(h.services.reset());
    ASSERT_TRUE(wendl::detachedErrorHandler());
    // The empty arguments don't matter here. The call just proves which handler is installed,
    // since this one sets the flag.
    wendl::detachedErrorHandler()(QString(), nullptr);
    EXPECT_TRUE(called);
    // The handler is global and refers to the local variable called, so it must be removed before
    // the test returns.
    wendl::setDetachedErrorHandler({});
}

// A category of its own, whose debug output the tests turn on and off.
QLoggingCategory logTest("wendl.logtest");

// Every message Qt is handed while it is alive, formatted as Qt's default handler writes it.
struct CapturedMessages {
    // Static because Qt takes a plain function pointer: the lambda below cannot capture the object
    // and needs storage it can reach without one. All instances share the list, and each new one
    // clears it.
    static inline std::vector<std::pair<QtMsgType, QString>> lines;
    QtMessageHandler previous;
    CapturedMessages()
    {
        lines.clear();
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            lines.emplace_back(type, qFormatLogMessage(type, context, text));
        });
    }
    // Puts back the handler found at construction, so nested captures have to end in reverse
    // order.
    ~CapturedMessages() { qInstallMessageHandler(previous); }
};

TEST(LoggingService, ReleaseBuildWritesWarningsAndErrorsAndDebugOnlyWhenItsCategoryAsks)
{
    std::vector<QString> written;
    const Logger::Sink sink = [&](LogLevel, const QString &entry) { written.push_back(entry); };
    // False selects the release behaviour: warnings and above are written, while debug entries
    // depend on whether their category has debug output enabled.
    LoggingService release(false, sink);
    release.logger().fatal(QStringLiteral("x"));
    const Logger service = release.createLogger(QStringLiteral("MessageService"), logTest);
    service.warning(QStringLiteral("y"));
    service.error(QStringLiteral("z"));
    // Set explicitly both ways, so the result does not hinge on the category's default or on
    // logging rules in the environment.
    logTest.setEnabled(QtDebugMsg, false);
    service.debug(QStringLiteral("hidden"));
    logTest.setEnabled(QtDebugMsg, true);
    service.debug(QStringLiteral("asked for"));
    EXPECT_EQ(written, (std::vector<QString>{QStringLiteral("[fatal] Wendloper: x"),
                                             QStringLiteral("[warning] MessageService: y"),
                                             QStringLiteral("[error] MessageService: z"),
                                             QStringLiteral("[debug] MessageService: asked for")}));

    written.clear();
    LoggingService development(true, sink);
    // With the category off, the development logger writes the debug entry all the same. In the
    // release logger the same setting hid it.
    logTest.setEnabled(QtDebugMsg, false);
    development.createLogger(QStringLiteral("MessageService"), logTest).debug(QStringLiteral("d"));
    logTest.setEnabled(QtDebugMsg, true);
    EXPECT_EQ(written, (std::vector<QString>{QStringLiteral("[debug] MessageService: d")}));
}

TEST(LoggingService, TheDefaultSinkHandsEntriesToQtUnderTheirCategory)
{
    CapturedMessages captured;
    // An empty sink selects the default path, which passes entries to Qt under the given category.
    const Logger logger(QStringLiteral("Bootstrap"), false, {}, logTest);
    logger.warning(QStringLiteral("w"));
    logger.fatal(QStringLiteral("f"));
    logTest.setEnabled(QtDebugMsg, false);
    logger.debug(QStringLiteral("hidden"));
    logTest.setEnabled(QtDebugMsg, true);
    // A fatal entry goes out as QtCriticalMsg, because Qt ends the process after a QtFatalMsg. The
    // "wendl.logtest: " prefix is added by qFormatLogMessage, so these strings rely on Qt's
    // default message pattern.
    const std::vector<std::pair<QtMsgType, QString>> expected{
        {QtWarningMsg, QStringLiteral("wendl.logtest: [warning] Bootstrap: w")},
        {QtCriticalMsg, QStringLiteral("wendl.logtest: [fatal] Bootstrap: f")},
    };
    // The whole list is compared, so the hidden debug entry must be absent, and a stray Qt message
    // during the capture would fail the test too.
    EXPECT_EQ(CapturedMessages::lines, expected);
}
