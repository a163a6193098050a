// The chat page holding messages both ways, in Latin and Arabic letters, on two whole nodes of the
// mesh lab: a PNG in light, dark, Arabic and dark Arabic, and each body standing where it reads:
// in Arabic at the bubble's start edge whatever its script, in English in its own direction.
#include "view/pages/chat/chat_route.h"
#include "wendloper/view/page_pictures.h"
#include "wendloper/view/page_popups_lab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace wendloper {
namespace {

using test::bubbleModel;

// Every laid-out chat bubble below `item`, in the order of the list.
void bubblesBelow(QQuickItem *item, std::vector<QQuickItem *> &found)
{
    for (QQuickItem *child : item->childItems()) {
        if (!child->isVisible()) {
            continue;
        }
        if (bubbleModel(child)) {
            found.push_back(child);
        } else {
            bubblesBelow(child, found);
        }
    }
}

QQuickItem *bodyOf(QQuickItem *bubble)
{
    return bubble->findChild<QQuickItem *>(QStringLiteral("bubble-text"));
}

// Where the body's text stands within its item, from its first to its last character.
QRectF inkOf(QQuickItem *body)
{
    const int length = body->property("length").toInt();
    QRectF first;
    QRectF last;
    QMetaObject::invokeMethod(body, "positionToRectangle", Q_RETURN_ARG(QRectF, first), Q_ARG(int, 0));
    QMetaObject::invokeMethod(body, "positionToRectangle", Q_RETURN_ARG(QRectF, last), Q_ARG(int, length));
    return QRectF(QPointF(std::min(first.x(), last.x()), 0), QPointF(std::max(first.x(), last.x()), 1));
}

bool arabicScript(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.script() == QChar::Script_Arabic; });
}

struct Sent {
    int from;
    const char *text;
};

// Short bodies, so that the footer makes the bubble wider than its text.
const Sent kConversation[] = {
    {test::PagePopupsLab::en, "Hi"},
    {test::PagePopupsLab::ar, "مرحبا"},
    {test::PagePopupsLab::en, "Meet at the lake at six?"},
    {test::PagePopupsLab::ar, "نعم، سأكون هناك"},
    {test::PagePopupsLab::ar, "OK"},
};

using ChatMessagesScreens = test::PagePopupsLab;

TEST_F(ChatMessagesScreens, BothWaysInLatinAndArabicEachBodyStandsWhereItReads)
{
    for (int at : {en, ar}) {
        openChat(node(at).ui, peerOf(at));
        ASSERT_TRUE(onTop(at)) << "the chat did not open";
    }
    const auto bubbles = [&](int at) {
        std::vector<QQuickItem *> found;
        bubblesBelow(screen(at).window->contentItem(), found);
        return found;
    };
    std::size_t count = 0;
    for (const Sent &sent : kConversation) {
        const int to = sent.from == en ? ar : en;
        ASSERT_FALSE(finish(messages[sent.from]->onSendMessage(QString::fromUtf8(sent.text), peerOf(sent.from).id,
                                                              peerOf(sent.from).username)));
        ++count;
        ASSERT_TRUE(runUntil([&] { return bubbles(sent.from).size() == count && bubbles(to).size() == count; }))
            << sent.text;
    }

    for (int at : {en, ar}) {
        SCOPED_TRACE(at == en ? "en" : "ar");
        wendl::test::settle();
        std::size_t roomy = 0;
        for (QQuickItem *bubble : bubbles(at)) {
            QQuickItem *body = bodyOf(bubble);
            ASSERT_NE(body, nullptr);
            const QString text = body->property("text").toString();
            SCOPED_TRACE(text.toStdString());
            const QRectF ink = inkOf(body);
            if (body->width() - ink.width() > 4) {
                ++roomy;
            }
            if (at == ar || arabicScript(text)) {
                EXPECT_NEAR(ink.right(), body->width(), 2) << "the body does not start at the bubble's right";
            } else {
                EXPECT_NEAR(ink.left(), 0, 2) << "the body does not start at the bubble's left";
            }
        }
        EXPECT_GT(roomy, 0u) << "no bubble is wider than its text: the alignment shows nothing";
        test::grabPageModes(*screen(at).window, *screen(at).engine, QStringLiteral("chat_messages"),
                            at == en ? QStringLiteral("en") : QStringLiteral("ar"));
    }
    for (int at : {en, ar}) {
        for (const AppError &error : node(at).errors().recentErrors()) {
            ADD_FAILURE() << "node " << at << ": " << error.message.toStdString();
        }
    }
}

} // namespace
} // namespace wendloper
