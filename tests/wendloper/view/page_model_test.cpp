// The attach helper of models that QML builds: the scope's services reach the attach, and a
// missing scope or a failing attach is logged at the level asked and never leaves the call.
#include "view/widgets/page_model.h"

#include "controller/app_service_context.h"
#include "service/core/app_services.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>

#include <optional>
#include <utility>
#include <vector>

namespace wendloper {
namespace {

// Calls PageModel::attach with an object inside a provided QML context and with one outside it,
// then compares the services that reached the callback and the lines that were logged. CapturedLog
// takes the place of Qt's process-wide message handler while it lives. The handler is a plain
// function pointer without an object, so the lines are kept in a static vector. A CapturedLog is
// built for each case, and its end empties that vector for the next one.
Q_LOGGING_CATEGORY(lcPageModelTest, "wendl.pagemodeltest")

struct Line {
    QtMsgType type;
    QString text;
    // Lets whole vectors of lines be compared, so a wrong level, a wrong text and an extra line
    // all fail.
    friend bool operator==(const Line &, const Line &) = default;
};

// The lines of the test's category while alive.
class CapturedLog {
public:
    CapturedLog() { previous_ = qInstallMessageHandler(&CapturedLog::handle); }
    ~CapturedLog()
    {
        // The earlier handler goes back first, so nothing more is collected once the shared lines
        // are emptied.
        qInstallMessageHandler(previous_);
        lines.clear();
    }

    static inline std::vector<Line> lines;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        // The category can be null, and QByteArray compares its characters instead of the pointer.
        if (context.category && QByteArray(context.category) == "wendl.pagemodeltest") {
            lines.push_back({type, text});
        }
    }

    QtMessageHandler previous_ = nullptr;
};

TEST(PageModel, AttachesInItsScopeAndLogsWhatFails)
{
    AppServices services;
    // The scope refers to the services and the engine's context to the scope; locals are destroyed
    // in reverse, so each goes before what it uses.
    AppServiceContext scope(services);
    QQmlEngine engine;
    AppServiceContext::provide(*engine.rootContext(), &scope);
    QObject inScope;
    QQmlEngine::setContextForObject(&inScope, engine.rootContext());
    QObject outside;

    struct Case {
        const char *name;
        QObject *item;
        bool throws;
        PageModel::Failure failure;
        std::optional<Line> logged;
    };
    const std::vector<Case> cases = {
        {"attached in its scope", &inScope, false, PageModel::Failure::critical, std::nullopt},
        {"no scope", &outside, false, PageModel::Failure::critical,
         Line{QtCriticalMsg, QStringLiteral("Failed to attach: StateError: No application services were provided")}},
        {"a failed attach, as a warning", &inScope, true, PageModel::Failure::warning,
         Line{QtWarningMsg, QStringLiteral("Failed to attach: StateError: Session closed")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        AppServices *reached = nullptr;
        EXPECT_NO_THROW(PageModel::attach(
            c.item, lcPageModelTest, "Failed to attach:",
            [&](AppServices &given) {
                reached = &given;
                if (c.throws) {
                    wendl::raise<wendl::StateError>("Session closed");
                }
            },
            c.failure));
        // The callback stores the address before it throws, so the failing case must reach the
        // services too.
        EXPECT_EQ(reached, c.item == &inScope ? &services : nullptr);
        if (c.logged) {
            EXPECT_EQ(CapturedLog::lines, std::vector<Line>{*c.logged});
        } else {
            EXPECT_TRUE(CapturedLog::lines.empty());
        }
    }
}

} // namespace
} // namespace wendloper
