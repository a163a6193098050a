/*
 * Connects a chat page model handed over from QML to the pairing dialogs. Assigning the chat
 * replaces two callbacks in the model's hooks, and these open their dialogs over this item as
 * detached tasks.
 */
#include "view/pages/pairing/chat_pairing_hooks.h"

#include "view/pages/chat/chat_page_model.h"
#include "view/pages/pairing/pairing_dialog.h"

#include "core/async.h"

namespace wendloper {

ChatPairingHooks::ChatPairingHooks(QQuickItem *parent) : QQuickItem(parent) {}

QObject *ChatPairingHooks::chat() const
{
    return chat_.data();
}

void ChatPairingHooks::setChat(QObject *chat)
{
    auto *model = qobject_cast<ChatPageModel *>(chat);
    if (model == chat_) {
        return;
    }
    chat_ = model;
    if (model) {
        // Works on a copy of the current hooks, so whatever else is set there survives when the
        // whole set is written back.
        ChatPageHooks hooks = model->hooks();
        // The model may call its hooks after this item is gone.
        QPointer<QQuickItem> screen(this);
        hooks.openRequest = [screen](const PeerConnectionRequest &request) {
            if (screen) {
                wendl::runDetached(showPairingDialog(screen.data(), request), QStringLiteral("Showing a pairing request"));
            }
        };
        hooks.verify = [screen](const QString &peerId) {
            if (screen) {
                wendl::runDetached(explainVerification(screen.data(), peerId),
                                   QStringLiteral("Offering an in-person verification"));
            }
        };
        model->setHooks(std::move(hooks));
    }
    Q_EMIT chatChanged();
}

} // namespace wendloper
