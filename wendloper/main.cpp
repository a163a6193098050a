// The app library's one exported entry point, called by the runner with the engine and window it
// hosts. For now it mounts the start-up screen.

#include "app/host/app_host.h"
#include "platform/foreground_probe.h"

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

namespace {

Q_LOGGING_CATEGORY(lcEntry, "wendloper.entry")

const QUrl kStartupScreen(QStringLiteral("qrc:/Wendloper/qml/StartupScreen.qml"));

} // namespace

extern "C" Q_DECL_EXPORT int wendl_app_main(const WendlAppHost *host)
{
    if (!host || host->version != kWendlAppHostVersion || !host->engine || !host->window) {
        qCCritical(lcEntry) << "Unusable application host";
        return 1;
    }
    QQuickStyle::setStyle(QStringLiteral("Material"));
    host->window->setTitle(QStringLiteral("Wendloper"));
    // The foreground probe recognises the main window by this name.
    host->window->setObjectName(QLatin1String(wendloper::platform::kMainWindowName));

    QQmlComponent component(host->engine, kStartupScreen);
    QObject *object = component.create();
    auto *root = qobject_cast<QQuickItem *>(object);
    if (!root) {
        qCCritical(lcEntry).noquote() << "Start-up screen failed to load:" << component.errorString();
        delete object;
        return 2;
    }
    QQuickItem *content = host->window->contentItem();
    root->setParent(host->window);
    root->setParentItem(content);
    root->setSize(content->size());
    QObject::connect(content, &QQuickItem::widthChanged, root, [root, content] { root->setWidth(content->width()); });
    QObject::connect(content, &QQuickItem::heightChanged, root, [root, content] { root->setHeight(content->height()); });
    return 0;
}
