/*
 * Supplies the page builders a notification can open: a private chat, a group chat, the public
 * area and the emergency page. Each entry is a callable that makes its builder only when invoked,
 * from the arguments given then.
 */
#include "app/shell/app_log.h"
#include "app/notifications/notification_controller.h"
#include "view/pages/area/public_area_page.h"
#include "view/pages/chat/chat_route.h"
#include "view/pages/groups/group_actions.h"
#include "view/pages/root/qml_page_builder.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

namespace wendloper {

NotificationPages defaultNotificationPages()
{
    // The entries are matched by position, so their order must follow the members of
    // NotificationPages.
    return NotificationPages{
        [](const Device &peer) { return chatPageBuilder(peer); },
        [](const QString &groupId) { return groupChatPageBuilder(groupId); },
        [](const std::optional<QString> &postId) {
            // A missing post id is passed on as an empty string, so the page's postId property
            // receives a string in both cases.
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
