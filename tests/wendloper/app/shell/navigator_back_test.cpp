// The application's page stack going back by keyboard: Escape, Backspace and Alt with the arrow
// that points back press the back control of the page on top, wherever one is shown; an open
// popup takes Escape first, a text field keeps Backspace, and a page without a back control stays.
#include "controller/locale_controller.h"

#include "support/async_test_support.h"
#include "support/quick_items.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace wendloper {
namespace {

using wendl::test::findItem;
using wendl::test::settle;

// The pages the tests push: one with the shared back control and a text field with a menu, one
// with a back control of its own that counts its presses, and one without any.
constexpr char kStack[] = R"(
import QtQuick
import QtQuick.Controls
import Wendloper
ApplicationWindow {
    width: 420; height: 640; visible: true
    AppFrame {
        anchors.fill: parent
        NavigatorStack {
            id: stack
            anchors.fill: parent
            initialItem: Item { objectName: "first" }
        }
    }
    function pushShared() { stack.push(shared) }
    function pushOwn() { stack.push(own) }
    function pushBare() { stack.push(bare) }
    Component {
        id: shared
        Page {
            objectName: "shared"
            header: ToolBar { PageBackButton { objectName: "sharedBack" } }
            TextField {
                objectName: "field"
                text: "abc"
                Menu { id: menu; objectName: "fieldMenu"; MenuItem { text: "x" } }
                function openMenu() { menu.open() }
            }
        }
    }
    Component {
        id: own
        Page {
            id: ownPage
            objectName: "own"
            property int presses: 0
            header: ToolBar {
                ToolButton { objectName: "ownBack"; text: "<"; onClicked: ownPage.presses++ }
            }
        }
    }
    Component {
        id: bare
        Page { objectName: "bare" }
    }
}
)";

// Mounts the window described by kStack, pushes pages by calling its QML functions, sends real key
// events and reads the resulting stack depth. Each test calls mount first, because the other
// helpers all work on window_, and then push and press, which wait for the stack's transition to
// end before they return. The engine and the window are shared through the fixture, and the window
// must go before the engine that created its objects.
class NavigatorBack : public ::testing::Test {
protected:
    // The Qt Quick Controls style has to be set before the first control is loaded, so this runs
    // once ahead of all tests in the suite.
    static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    // Resetting an empty pointer does nothing, so a test may call this itself and the framework
    // can still call it again afterwards.
    void TearDown() override
    {
        window_.reset();
        engine_.reset();
        settle();
    }

    void mount(const char16_t *locale)
    {
        engine_ = std::make_unique<QQmlEngine>();
        // The locale is in place before any page is created, so the layout direction is right from
        // the first binding on.
        LocaleController::of(*engine_)->setLocale(AppLocale(locale));
        QQmlComponent component(engine_.get());
        component.setData(kStack, QUrl(QStringLiteral("qrc:/Wendloper/navigator_back_test.qml")));
        // create() hands ownership to the caller. The cast gives null both when creation failed
        // and when the root is not a window, and the assertion then prints the component's errors.
        window_.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_NE(window_, nullptr) << component.errorString().toStdString();
        window_->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    }

    void push(const char *which)
    {
        // The name must be one of the functions on the root of kStack, such as "pushShared", since
        // the call is resolved at run time.
        QMetaObject::invokeMethod(window_.get(), which);
        // busy stays true while the page transition runs, and reading the depth or sending a key
        // before it ends would make the result depend on timing.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !stack()->property("busy").toBool(); }));
        settle();
    }
    // Presses `key` and waits until the stack is still again.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(window_.get(), key, modifiers);
        settle();
        ASSERT_TRUE(QTest::qWaitFor([this] { return !stack()->property("busy").toBool(); }));
    }

    // kStack gives the stack only an id, so this lookup relies on the objectName "navigator" being
    // set by NavigatorStack itself.
    QQuickItem *stack() const { return findItem(window_->contentItem(), QStringLiteral("navigator")); }
    int depth() const { return stack()->property("depth").toInt(); }
    QQuickItem *item(const char *name) const { return findItem(window_->contentItem(), QString::fromLatin1(name)); }

    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> window_;
};

TEST_F(NavigatorBack, EachBackKeyPopsAPageThatShowsTheSharedBackControl)
{
    struct Case {
        const char *name;
        const char16_t *locale;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool pops;
    };
    // The arrow that points back depends on the layout direction: Left in the "en" rows, Right in
    // the mirrored "ar" rows. The opposite arrow must leave the page alone, while Escape works in
    // both directions.
    const Case cases[] = {
        {"Escape", u"en", Qt::Key_Escape, Qt::NoModifier, true},
        {"Backspace", u"en", Qt::Key_Backspace, Qt::NoModifier, true},
        {"Alt+Left", u"en", Qt::Key_Left, Qt::AltModifier, true},
        {"Alt+Right points forward", u"en", Qt::Key_Right, Qt::AltModifier, false},
        {"mirrored Alt+Right", u"ar", Qt::Key_Right, Qt::AltModifier, true},
        {"mirrored Alt+Left points forward", u"ar", Qt::Key_Left, Qt::AltModifier, false},
        {"mirrored Escape", u"ar", Qt::Key_Escape, Qt::NoModifier, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mount(c.locale);
        push("pushShared");
        // The initial page counts as well, so one push gives a depth of 2 and a pop brings it back
        // to 1.
        ASSERT_EQ(depth(), 2);
        ASSERT_TRUE(item("sharedBack")->isVisible());
        // The stack has to expose the very button that is shown, not merely some control.
        ASSERT_EQ(stack()->property("backControl").value<QObject *>(), item("sharedBack"));
        press(c.key, c.modifiers);
        EXPECT_EQ(depth(), c.pops ? 1 : 2);
        // mount replaces engine_ before window_, so without this call the next round would destroy
        // the engine while its old window still exists.
        TearDown();
    }
}

TEST_F(NavigatorBack, TheSharedBackControlIsHiddenOnTheFirstPageAndPopsWhenClicked)
{
    mount(u"en");
    push("pushShared");
    QQuickItem *back = item("sharedBack");
    ASSERT_NE(back, nullptr);
    QQuickItem *arrow = back->property("contentItem").value<QQuickItem *>();
    ASSERT_NE(arrow, nullptr);
    EXPECT_EQ(arrow->property("name").toString(), QStringLiteral("arrow_back"));
    // Compares the scene positions of the icon's left and right edges. With a width of 24 they lie
    // 24 apart in rising order; a mirrored icon would give them in falling order, so this shows
    // that "en" leaves the arrow unflipped.
    EXPECT_LT(arrow->mapToScene(QPointF(0, 0)).x(), arrow->mapToScene(QPointF(arrow->width(), 0)).x());
    QMetaObject::invokeMethod(back, "clicked");
    // Waits for the depth as well as for busy, because busy alone is also false before the pop has
    // begun.
    ASSERT_TRUE(QTest::qWaitFor([this] { return depth() == 1 && !stack()->property("busy").toBool(); }));
    // The first page has none, so the keys leave it alone.
    EXPECT_EQ(stack()->property("backControl").value<QObject *>(), nullptr);
    press(Qt::Key_Escape);
    EXPECT_EQ(depth(), 1);
}

TEST_F(NavigatorBack, AFocusedFieldKeepsBackspaceAndAnOpenPopupTakesEscapeFirst)
{
    mount(u"en");
    push("pushShared");
    QQuickItem *field = item("field");
    // Without active focus in the field, Backspace would go to the stack and pop the page, as in
    // the key table above.
    field->forceActiveFocus();
    ASSERT_TRUE(field->hasActiveFocus());
    press(Qt::Key_Backspace);
    // "abc" loses its last letter, which shows that the key reached the field, and the depth below
    // shows that it went no further.
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("ab"));
    EXPECT_EQ(depth(), 2);

    QMetaObject::invokeMethod(field, "openMenu");
    // A Menu is a popup and not a visual item, so findItem, which returns items, cannot yield it;
    // the search goes through the QObject tree instead.
    QObject *menu = window_->findChild<QObject *>(QStringLiteral("fieldMenu"));
    ASSERT_NE(menu, nullptr);
    // opened turns true only after the opening transition has finished, so Escape meets a popup
    // that is fully open.
    ASSERT_TRUE(QTest::qWaitFor([menu] { return menu->property("opened").toBool(); }));
    press(Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([menu] { return !menu->property("visible").toBool(); }));
    // One Escape does one thing: it closed the menu and left both pages on the stack.
    EXPECT_EQ(depth(), 2);
    // With the popup closed, Escape goes back even from the field.
    field->forceActiveFocus();
    press(Qt::Key_Escape);
    EXPECT_EQ(depth(), 1);
}

TEST_F(NavigatorBack, TheKeysPressAPagesOwnBackControlAndLeaveAPageWithoutOne)
{
    mount(u"en");
    push("pushOwn");
    // The handler of ownBack only counts and never pops. A depth still at 2 after two keys
    // therefore shows that the stack leaves the decision to the control.
    press(Qt::Key_Escape);
    press(Qt::Key_Left, Qt::AltModifier);
    // The page's own control decides: this one counts and stays.
    EXPECT_EQ(item("own")->property("presses").toInt(), 2);
    EXPECT_EQ(depth(), 2);

    push("pushBare");
    ASSERT_EQ(depth(), 3);
    // The page underneath still has its own control, but only the page on top counts, so the stack
    // reports none.
    EXPECT_EQ(stack()->property("backControl").value<QObject *>(), nullptr);
    press(Qt::Key_Escape);
    press(Qt::Key_Backspace);
    EXPECT_EQ(depth(), 3);
}

} // namespace
} // namespace wendloper
