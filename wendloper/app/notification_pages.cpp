#include "app/app_log.h"
#include "app/notification_controller.h"
#include "view/pages/chat/chat_route.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

namespace wendloper {
namespace {

// The named stand-in of a page this program does not build yet.
PageBuilder routePage(QString name, QString objectName)
{
    return [name, objectName](QObject *parent) -> QObject * {
        QQmlEngine *engine = qmlEngine(parent);
        if (!engine) {
            return nullptr;
        }
        QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Wendloper/qml/app/RoutePage.qml")));
        QObject *page = component.isReady()
                            ? component.createWithInitialProperties(
                                  {{QStringLiteral("name"), name}, {QStringLiteral("objectName"), objectName}},
                                  qmlContext(parent))
                            : nullptr;
        if (!page) {
            qCWarning(lcApp).noquote() << "The page" << name << "failed to load:" << component.errorString();
            return nullptr;
        }
        page->setParent(parent);
        return page;
    };
}

} // namespace

NotificationPages defaultNotificationPages()
{
    return NotificationPages{
        [](const Device &peer) { return chatPageBuilder(peer); },
        [](const QString &) { return routePage(QStringLiteral("GroupChatPage"), QStringLiteral("groupChatPage")); },
        [](const std::optional<QString> &) {
            return routePage(QStringLiteral("PublicAreaPage"), QStringLiteral("publicAreaPage"));
        },
        [] { return routePage(QStringLiteral("EmergencyPage"), QStringLiteral("emergencyPage")); }};
}

} // namespace wendloper
