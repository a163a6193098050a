// Every screen test fails on a QML or Qt Quick warning: a binding loop, a script error, a layout
// or mirroring complaint. The lines still reach the handler installed before this one.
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

// The fixtures set the style before each mount; once the first engine imported the controls, Qt
// says the call comes too late, which is about the fixtures and not about any page.
bool repeatedStyleChoice(const QString &message)
{
    return message.contains(QLatin1String("QQuickStyle::setStyle() must be called before loading QML"));
}

QtMessageHandler previousHandler = nullptr;
thread_local bool inside = false;

void failOnQmlWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!inside && type != QtDebugMsg && type != QtInfoMsg && fromQml(context, message) &&
        !repeatedStyleChoice(message)) {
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

class QmlWarningsFail : public ::testing::Environment {
public:
    void SetUp() override { previousHandler = qInstallMessageHandler(&failOnQmlWarning); }
    void TearDown() override { qInstallMessageHandler(previousHandler); }
};

[[maybe_unused]] ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new QmlWarningsFail);

} // namespace
