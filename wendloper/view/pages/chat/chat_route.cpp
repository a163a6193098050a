#include "view/pages/chat/chat_route.h"

#include "view/pages/root/pages_log.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

namespace wendloper {

PageBuilder chatPageBuilder(const Device &peer, ChatEntry entry)
{
    return [peer, entry](QObject *parent) -> QObject * {
        QQmlEngine *engine = qmlEngine(parent);
        if (!engine) {
            qCWarning(lcPages) << "The chat page needs a QML parent";
            return nullptr;
        }
        QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Wendloper/qml/pages/chat/ChatPage.qml")));
        // A component that failed to compile cannot create anything.
        if (!component.isReady()) {
            qCWarning(lcPages).noquote() << "The chat page failed to load:" << component.errorString();
            return nullptr;
        }
        const QVariantMap properties{{QStringLiteral("peerId"), peer.id},
                                     {QStringLiteral("peerName"), peer.username},
                                     {QStringLiteral("endpointId"), peer.endpointId},
                                     {QStringLiteral("pushTransition"),
                                      entry == ChatEntry::fade ? QStringLiteral("fade") : QString()}};
        QObject *page = component.createWithInitialProperties(properties, qmlContext(parent));
        if (!page) {
            qCWarning(lcPages).noquote() << "The chat page failed to load:" << component.errorString();
            return nullptr;
        }
        page->setParent(parent);
        return page;
    };
}

wendl::Future<QVariant> openChat(AppUi &ui, const Device &peer, ChatEntry entry)
{
    return ui.open(chatPageBuilder(peer, entry));
}

} // namespace wendloper
