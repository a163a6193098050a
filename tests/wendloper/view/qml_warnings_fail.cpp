// Every screen test fails on a QML or Qt Quick warning: a binding loop, a script error, a layout
// or mirroring complaint. The lines still reach the handler installed before this one. A whole
// node's error handler takes the QML errors it catches into that node's log instead: the watch
// reads every node's log too.
#include "testing/test_node.h"

#include <QByteArray>
#include <QMessageLogContext>
#include <QString>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

bool fromQml(const QMessageLogContext &context, const QString &message)
{
    const QByteArray category(context.category ? context.category : "");
    const QByteArray file(context.file ? context.file : "");
    if (category == "qml" || category == "js" || category.startsWith("qt.qml") || category.startsWith("qt.quick") ||
        file.endsWith(".qml")) {
        return true;
    }
    // The error handler's record of a QML warning it caught names the QML source it came from.
    return message.contains(QLatin1String(".qml:"));
}

// Lines that tell of no fault of a page: the fixtures set the style before each mount, and once
// the first engine imported the controls Qt says the call comes too late; a picture a peer sent
// that does not decode is reported by Qt's image reader while the page shows it as unavailable.
bool expected(const QString &message)
{
    return message.contains(QLatin1String("QQuickStyle::setStyle() must be called before loading QML")) ||
           message.contains(QLatin1String("QML QQuickImage: Error decoding:"));
}

QtMessageHandler previousHandler = nullptr;
thread_local bool inside = false;

void failOnQmlWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!inside && type != QtDebugMsg && type != QtInfoMsg && fromQml(context, message) &&
        !expected(message)) {
        inside = true;
        ADD_FAILURE() << "QML warning: " << message.toStdString();
        inside = false;
    }
    if (previousHandler) {
        previousHandler(type, context, message);
    } else {
        const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
        std::fprintf(stderr, "%s\n", line.constData());
    }
}

// An entry of a node's error handler that records a QML error names the QML source it came from.
void failOnCaughtQmlWarning(const QString &entry)
{
    if (entry.contains(QLatin1String(".qml:")) && !expected(entry)) {
        ADD_FAILURE() << "QML warning in a node's log: " << entry.toStdString();
    }
}

class QmlWarningsFail : public ::testing::Environment {
public:
    void SetUp() override
    {
        previousHandler = qInstallMessageHandler(&failOnQmlWarning);
        wendloper::TestNode::setLogWatch(&failOnCaughtQmlWarning);
    }
    void TearDown() override
    {
        wendloper::TestNode::setLogWatch({});
        qInstallMessageHandler(previousHandler);
    }
};

// Each test starts under the watch: a hook a test installed and its services did not hand back
// (a message watch put away after the error handler it wrapped) would otherwise keep the watch
// out of every later test.
class WatchEveryTest : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override { qInstallMessageHandler(&failOnQmlWarning); }
};

[[maybe_unused]] ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new QmlWarningsFail);
[[maybe_unused]] const bool listening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new WatchEveryTest);
    return true;
}();

} // namespace
