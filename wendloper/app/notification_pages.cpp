/*
 * Supplies the builders that turn a tapped notification into a page: chat, group, public area and
 * emergency. Nothing is loaded when a builder is made; loading waits until the builder is called
 * with a parent object. The group page is made here from a generic QML page, the others by shared
 * builders.
 */
#include "app/app_log.h"
#include "app/notification_controller.h"
#include "view/pages/area/public_area_page.h"
#include "view/pages/chat/chat_route.h"
#include "view/pages/root/qml_page_builder.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

namespace wendloper {

PageBuilder namedStandInPage(QString name, QString objectName)
{
    // The names are captured by value because the builder may run after this function has
    // returned.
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
        // The new object arrives without a parent and belongs to the caller; from here `parent`
        // deletes it.
        page->setParent(parent);
        return page;
    };
}

NotificationPages defaultNotificationPages()
{
    return NotificationPages{
        [](const Device &peer) { return chatPageBuilder(peer); },
        [](const QString &) { return namedStandInPage(QStringLiteral("GroupChatPage"), QStringLiteral("groupChatPage")); },
        [](const std::optional<QString> &postId) {
            // A missing post id reaches the page as an empty string.
            return qmlPageBuilder(QString::fromLatin1(kPublicAreaPageUrl), QStringLiteral("The public area page"),
                                  {{QStringLiteral("embedded"), false},
                                   {QStringLiteral("postId"), postId.value_or(QString())}});
        },
        [] {
            return qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/safety/EmergencyPage.qml"),
                                  QStringLiteral("emergency page"), {{QStringLiteral("standalone"), true}});
        }};
}

} // namespace wendloper
