/*
 * Feeds the resumed property from Qt's application state, first by reading it, then by signal.
 */
#include "platform/application_state.h"

#include <QGuiApplication>

namespace wendloper {

ApplicationState::ApplicationState(QObject *parent) : QObject(parent) {}

void ApplicationState::followApplication()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    // Without a GUI application, resumed keeps its value.
    if (!app) {
        return;
    }
    // The signal reports only later changes.
    setResumed(QGuiApplication::applicationState() == Qt::ApplicationActive);
    connect(app, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { setResumed(state == Qt::ApplicationActive); });
}

} // namespace wendloper
