// The chat page's menus, sheets and dialogs, opened over the page on whole nodes of the mesh lab:
// a PNG of each in light, dark, Arabic and dark Arabic.
#include "view/pages/chat/chat_route.h"
#include "wendloper/view/page_popups_lab.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;

using test::declared;
using test::triggered;
using test::PagePopup;
using test::firstBubble;
using test::bubbleModel;
using test::itemStartingWith;

// Describes how each popup of the chat page is opened, then has checkAll go through that table on
// the English and the Arabic node. The entries that carry their own lambda reach their popup
// through the first chat bubble, so a message must be on the page before the table is used. The
// test therefore opens the chat and sends one message on both nodes first. Errors that the nodes
// recorded are read last, after the popups have been opened and closed.
const PagePopup kChatPopups[] = {
    triggered("chat-menu", "chat-menu", "chat-menu-popup"),
    declared("chat-clear", "chat-clear-dialog", "chat-clear-cancel", "chat-clear-confirm"),
    declared("chat-block", "chat-block-dialog", "chat-block-cancel", "chat-block-confirm"),
    declared("chat-attach", "chat-attach-menu"),
    {"bubble-menu",
     [](test::StackWindow &screen) -> QObject * {
         QQuickItem *bubble = firstBubble(screen);
         QQuickItem *button = itemStartingWith(bubble, QStringLiteral("bubble-menu-"));
         // A missing bubble ends here too, since itemStartingWith answers null for a null root.
         // Past this check the bubble can be dereferenced.
         if (!button || !QMetaObject::invokeMethod(button, "clicked")) {
             return nullptr;
         }
         return bubble->findChild<QObject *>(QStringLiteral("bubble-menu-list"));
     },
     nullptr, nullptr, true},
    {"bubble-sheet",
     [](test::StackWindow &screen) -> QObject * {
         QQuickItem *bubble = firstBubble(screen);
         if (!bubble || !QMetaObject::invokeMethod(bubble, "showContextMenu")) {
             return nullptr;
         }
         return bubble->findChild<QObject *>(QStringLiteral("bubble-sheet"));
     }},
    {"bubble-info",
     [](test::StackWindow &screen) -> QObject * {
         QQuickItem *bubble = firstBubble(screen);
         QObject *model = bubbleModel(bubble);
         // bubbleModel passes a null bubble on as a null model, so one check covers both.
         if (!model || !QMetaObject::invokeMethod(model, "select", Q_ARG(QString, QStringLiteral("info")))) {
             return nullptr;
         }
         return bubble->findChild<QObject *>(QStringLiteral("bubble-info"));
     }},
};

using PagePopupsScreens = test::PagePopupsLab;

TEST_F(PagePopupsScreens, TheChatPagesPopups)
{
    for (int at : {en, ar}) {
        openChat(node(at).ui, peerOf(at));
        ASSERT_TRUE(onTop(at)) << "the chat did not open";
        ASSERT_FALSE(finish(messages[at]->onSendMessage(QStringLiteral("Meet at the lake"), peerOf(at).id,
                                                       peerOf(at).username)));
        // The message being sent does not mean that its bubble has been built. Without this wait
        // the three bubble entries could answer null, which the lab reports as "did not open".
        ASSERT_TRUE(runUntil([&] { return firstBubble(screen(at)) != nullptr; }));
    }
    checkAll(kChatPopups);
    for (int at : {en, ar}) {
        for (const AppError &error : node(at).errors().recentErrors()) {
            // Does not end the loop, so the remaining errors of both nodes are reported as well.
            ADD_FAILURE() << "node " << at << ": " << error.message.toStdString();
        }
    }
}

} // namespace
} // namespace wendloper
