// NicknameText: the sanitized nickname in its own direction, in C++ and as the QML element; and the
// list row that shows people's text as plain characters.
#include "view/widgets/nickname_text_helper.h"

#include "support/printers.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace wendloper {
namespace {

// Reads up to the terminating zero. A character outside the basic plane, such as U+1F600, is two
// units in the literal and is taken over as such.
QString u16(const char16_t *text)
{
    return QString::fromUtf16(text);
}

TEST(NicknameTextHelper, ShowsTheSanitizedNicknameInTheDirectionOfItsFirstStrongCharacter)
{
    struct Case {
        const char *name;
        QString nickname;
        QString text;
        bool rightToLeft;
    };
    // Digits, spaces and emoji have no strong direction. "12 " before Hebrew is therefore skipped
    // and the text runs right to left, although a Latin x follows. "Ali" before Arabic settles it
    // the other way, and a text with no strong character falls back to left to right. The length
    // is cut after 80 UTF-16 units, so 90 letters become 80.
    const Case cases[] = {
        {"latin", u16(u"  Mira  "), u16(u"Mira"), false},
        {"arabic", u16(u"\u0645\u0631\u064A\u0645"), u16(u"\u0645\u0631\u064A\u0645"), true},
        {"hebrew after digits and marks", u16(u"12 \u05E9\u05E8\u05D4 x"), u16(u"12 \u05E9\u05E8\u05D4 x"), true},
        {"latin before arabic", u16(u"Ali \u0639\u0644\u064A"), u16(u"Ali \u0639\u0644\u064A"), false},
        // The override is dropped before the direction is taken.
        {"override stripped", u16(u"\u202Eabc"), u16(u"abc"), false},
        {"no strong character", u16(u"123 \U0001F600"), u16(u"123 \U0001F600"), false},
        {"cut at 80 units", QString(90, QLatin1Char('n')), QString(80, QLatin1Char('n')), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const NicknameTextHelper::Display shown = NicknameTextHelper::display(c.nickname);
        EXPECT_EQ(shown.text, c.text);
        EXPECT_EQ(shown.rightToLeft, c.rightToLeft);
    }

    // The cases above use the static function; the object adds the change signal. It starts left
    // to right, so the Hebrew name gives one change and the Latin name a second.
    NicknameTextHelper helper;
    int changes = 0;
    QObject::connect(&helper, &NicknameTextHelper::rightToLeftChanged, [&] { ++changes; });
    helper.setNickname(u16(u"\u05D3\u05E0\u05D4"));
    EXPECT_TRUE(helper.rightToLeft());
    // The leading space and the trailing tab are both trimmed.
    helper.setNickname(QStringLiteral(" Dana\t"));
    EXPECT_EQ(helper.text(), QStringLiteral("Dana"));
    EXPECT_FALSE(helper.rightToLeft());
    EXPECT_EQ(changes, 2);
}

TEST(NicknameText, TheQmlElementShowsTheHelpersTextAndAlignsToItsStart)
{
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // The doubled backslashes leave the escapes for the QML engine to decode, so the source handed
    // over is plain ASCII. The nickname then starts with an override and spaces, which must be
    // gone from the shown text.
    component.setData("import QtQuick\nimport Wendloper\n"
                      "NicknameText { objectName: 'name'; width: 200; elide: Text.ElideRight; "
                      "nickname: '\\u202E  \\u0645\\u0631\\u064A\\u0645  ' }\n",
                      QUrl(QStringLiteral("qrc:/Wendloper/nickname_test.qml")));
    // The component creates the object without a parent, so the test owns it; it is declared after
    // the engine and is destroyed first.
    std::unique_ptr<QObject> label(component.create());
    ASSERT_NE(label, nullptr) << component.errorString().toStdString();
    EXPECT_EQ(label->property("text").toString(), u16(u"\u0645\u0631\u064A\u0645"));
    EXPECT_TRUE(label->property("rightToLeft").toBool());
    // The alignment is read as a number, since QML's Text uses the Qt::AlignmentFlag values.
    EXPECT_EQ(label->property("horizontalAlignment").toInt(), int(Qt::AlignRight));
    EXPECT_EQ(label->property("elide").toInt(), 1); // passed through: Text.ElideRight

    // A new nickname on the living element has to move both text and alignment, so neither may be
    // fixed at creation.
    label->setProperty("nickname", QStringLiteral("Mira"));
    EXPECT_EQ(label->property("text").toString(), QStringLiteral("Mira"));
    EXPECT_EQ(label->property("horizontalAlignment").toInt(), int(Qt::AlignLeft));
}

// A row's title and subtitle are shown as the characters they are: no markup is read, and an
// image reference in them loads nothing.
TEST(ReflowListTile, ShowsItsTitleAndSubtitleAsPlainCharacters)
{
    // A local server stands in for the image host. Without a given port the system picks a free
    // one, which is then written into the image reference, so a load of it would arrive here.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const QString image = QStringLiteral("<img src=\"http://127.0.0.1:%1/a.png\">").arg(server.serverPort());
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // The plain Text beside the tile is the measure: with PlainText it is known to read no markup.
    component.setData("import QtQuick\nimport Wendloper\n"
                      "Item { width: 400; height: 200\n"
                      "  ReflowListTile { objectName: 'tile'; width: 400 }\n"
                      "  Text { objectName: 'plain'; textFormat: Text.PlainText }\n"
                      "}\n",
                      QUrl(QStringLiteral("qrc:/Wendloper/reflow_tile_test.qml")));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    auto *tile = root->findChild<QQuickItem *>(QStringLiteral("tile"));
    ASSERT_NE(tile, nullptr);
    // Each text has a formatting tag and an image, so either kind of markup would show, in the
    // width or at the server.
    tile->setProperty("title", QStringLiteral("<b>x</b>") + image);
    tile->setProperty("subtitle", QStringLiteral("<i>y</i>") + image);
    auto *title = root->findChild<QQuickItem *>(QStringLiteral("reflowTitle"));
    auto *subtitle = root->findChild<QQuickItem *>(QStringLiteral("reflowSubtitle"));
    auto *plain = root->findChild<QQuickItem *>(QStringLiteral("plain"));
    ASSERT_NE(title, nullptr);
    ASSERT_NE(subtitle, nullptr);
    for (QQuickItem *label : {title, subtitle}) {
        // The same characters in a plain text of the same font take the same width: a tag read as
        // markup would have vanished and left the text narrower.
        plain->setProperty("font", label->property("font"));
        plain->setProperty("text", label->property("text"));
        // Rules out that the widths agree only because both are zero.
        EXPECT_GT(label->implicitWidth(), 0);
        EXPECT_DOUBLE_EQ(label->implicitWidth(), plain->implicitWidth());
    }
    // The wait runs the event loop, giving a request time to reach the server. Nothing accepts
    // connections here, so one that came would still be pending.
    QTest::qWait(300);
    EXPECT_FALSE(server.hasPendingConnections());
}

} // namespace
} // namespace wendloper
