// On Linux the main window holds the foreground when it is the focus window, active, not
// minimised, and the application state is active.

#include "platform/foreground_probe.h"

#include <QGuiApplication>
#include <QWindow>

namespace wendloper::platform {
namespace {

class QtForegroundProbe final : public ForegroundProbe {
public:
    bool hasForegroundFocus() noexcept override
    {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())
            || QGuiApplication::applicationState() != Qt::ApplicationActive) {
            return false;
        }
        QWindow *window = QGuiApplication::focusWindow();
        return window && window->objectName() == QLatin1String(kMainWindowName) && window->isActive()
            && window->isVisible() && window->visibility() != QWindow::Minimized;
    }
};

} // namespace

std::unique_ptr<ForegroundProbe> createSystemForegroundProbe()
{
    return std::make_unique<QtForegroundProbe>();
}

} // namespace wendloper::platform
