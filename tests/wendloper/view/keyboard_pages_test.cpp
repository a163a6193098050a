// The pages a user reaches most, on a whole node under its home page, driven by Tab alone: every
// control is reached, shows whole with the focus ring around it, is reached again by Shift+Tab in
// the opposite order, and reads with a name and a role. Tab follows the reading direction along a
// row, the ring stands out from the page, and a pushed page goes back by the arrow key that
// points back. One page in Arabic and one in the dark appearance too.
#include "controller/theme_controller.h"
#include "model/device.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "view/pages/area/public_area_page.h"
#include "view/pages/chat/chat_route.h"
#include "view/pages/groups/group_actions.h"
#include "view/pages/pairing/connection_panel.h"
#include "view/pages/pairing/in_person_route.h"
#include "view/pages/root/qml_page_builder.h"
#include "wendloper/view/keyboard_walk.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "support/accessible_tree.h"
#include "support/async_test_support.h"

#include "transport/groups/group_links_transport.h"
#include "transport/hub/transport_service.h"
#include "transport/ports/transport_ports.h"

#include <QDate>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

namespace wendloper {
namespace {

constexpr int a = test::a;
constexpr int b = test::b;

class KeyboardPages;

struct WalkCase {
    const char *name;
    // Opens the page; the item whose controls Tab must reach, or null when it did not open.
    std::function<QQuickItem *(KeyboardPages &lab)> open;
    const char16_t *locale = u"en";
    bool dark = false;
};

void PrintTo(const WalkCase &walk, std::ostream *out) { *out << walk.name; }

class KeyboardPages : public test::MeshScreenLab, public ::testing::WithParamInterface<WalkCase> {
public:
    void SetUp() override
    {
        addWithScreen(false, GetParam().locale, "HomePage { routeOnTop: true; anchors.fill: parent }");
        if (GetParam().dark) {
            ThemeController *theme = ThemeController::of(*screen(a).engine);
            theme->setPlatformDark(true);
            theme->finishTransition();
        }
        add();
        hubLink(a, b);
        ASSERT_TRUE(meshPair(a, b));
        for (int index : {a, b}) {
            ASSERT_EQ(finish(node(index).policy().agree()), std::nullopt);
            ASSERT_EQ(finish(node(index).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
        }
        node(a).application.setResumed(true);
        node(a).loginController().bindableUsername().setValue(QStringLiteral("Ann"));
    }
    void TearDown() override
    {
        // The pages leave before the window goes, as they do when the user goes back.
        QVariant ignored;
        QMetaObject::invokeMethod(screen(a).item("navigator"), "popToFirst", Q_RETURN_ARG(QVariant, ignored));
        workUntil([&] { return !screen(a).pushing(); });
        wendl::test::settle();
        hub->disconnect(hubLinkId(a, b));
    }

    // The home page's tab `index`, once its page shows.
    QQuickItem *homeTab(int index, const char *page)
    {
        QObject *home = screen(a).object("homeModel");
        if (!home || !QMetaObject::invokeMethod(home, "select", Q_ARG(int, index))) {
            return nullptr;
        }
        QQuickItem *shown = nullptr;
        workUntil([&] {
            shown = screen(a).item(page);
            return shown && shown->isVisible() && shown->width() > 0;
        });
        return shown;
    }
    // The page `open` pushed, once its push ended.
    QQuickItem *pushed(const std::function<void()> &open)
    {
        open();
        if (!runUntil([&] { return screen(a).depth() == 2; }, std::chrono::seconds(5)) ||
            !workUntil([&] { return !screen(a).pushing(); })) {
            return nullptr;
        }
        return screen(a).item("navigator")->property("currentItem").value<QQuickItem *>();
    }
    Device peer()
    {
        return Device::fromNearby(0, QString(), Gender::unspecified, node(b).contactIdOfSelf(), true, QString(),
                                  QStringLiteral("Bea"));
    }
    // A group of A's with B, joined by both.
    QString group()
    {
        TransportService &owner = node(a).service();
        wendl::Future<PrivateGroup> created =
            wendl::share(owner.groupLinks().createGroup(QStringLiteral("Crew"), owner.groupLinks().groupContacts()));
        if (!runUntil([&] { return created.isReady(); }) || created.hasError()) {
            return {};
        }
        const QString id = created.result().id;
        TransportService &guest = node(b).service();
        if (!runUntil([&] { return guest.safety().groupById(id).has_value(); }, std::chrono::seconds(60)) ||
            finish(guest.groupLinks().decideGroup(id, true)) != std::nullopt) {
            return {};
        }
        runUntil([&] { return owner.safety().groupById(id)->joined.size() == 2; }, std::chrono::seconds(60));
        return id;
    }

    std::optional<wendl::Future<void>> panelClosed;
};

QQuickItem *openSettings(KeyboardPages &lab)
{
    QQuickItem *page = lab.homeTab(3, "settings-tab");
    if (!page) {
        return nullptr;
    }
    lab.screen(a).item("settings-profile")->setProperty("expanded", true);
    for (const char *tile : {"settings-permissions-tile", "settings-contacts-security-tile", "settings-advanced-tile",
                             "settings-statistics-tile", "settings-about-tile"}) {
        lab.screen(a).item(tile)->setProperty("expanded", true);
    }
    wendl::test::settle();
    return page;
}

QQuickItem *openChatPage(KeyboardPages &lab)
{
    return lab.pushed([&] { openChat(lab.node(a).ui, lab.peer()); });
}

const WalkCase kWalks[] = {
    {"around_me", [](KeyboardPages &lab) { return lab.homeTab(1, "around-me-tab"); }},
    {"emergency", [](KeyboardPages &lab) { return lab.homeTab(2, "emergency-tab"); }},
    {"settings", openSettings},
    {"settings_dark", openSettings, u"en", true},
    {"chat", openChatPage},
    {"chat_ar", openChatPage, u"ar"},
    {"group_chat",
     [](KeyboardPages &lab) -> QQuickItem * {
         const QString id = lab.group();
         return id.isEmpty() ? nullptr : lab.pushed([&] { lab.node(a).ui.open(groupChatPageBuilder(id)); });
     }},
    {"public_area",
     [](KeyboardPages &lab) {
         return lab.pushed([&] {
             lab.node(a).ui.open(qmlPageBuilder(QString::fromLatin1(kPublicAreaPageUrl),
                                                QStringLiteral("The public area page"),
                                                {{QStringLiteral("embedded"), false}}));
         });
     }},
    {"in_person_add", [](KeyboardPages &lab) { return lab.pushed([&] { openInPersonAdd(lab.node(a).ui); }); }},
    {"connection_panel",
     [](KeyboardPages &lab) -> QQuickItem * {
         lab.panelClosed = wendl::share(showConnectionPanel(lab.screen(a).item("first")));
         QObject *popup = nullptr;
         lab.runUntil([&] {
             static_cast<void>(lab.screen(a).window->grabWindow());
             popup = lab.screen(a).object("connectionPanel");
             return popup && popup->property("opened").toBool();
         });
         return popup ? qobject_cast<QQuickItem *>(popup->property("contentItem").value<QObject *>()) : nullptr;
     }},
};

TEST_P(KeyboardPages, TabReachesEveryControlWithItsRingAndShiftTabWalksBackAndEachReadsWithANameAndRole)
{
    QQuickWindow &window = *screen(a).window;
    // As under a screen reader: every control takes its role.
    QAccessible::setActive(true);
    QQuickItem *page = GetParam().open(*this);
    ASSERT_TRUE(page) << "the page did not open";
    const std::vector<test::FocusStop> stops = test::tabAround(window);
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(window.activeFocusItem(), stops.front().item) << "Tab stopped going round:\n" << test::describe(stops);
    for (const test::FocusStop &stop : stops) {
        SCOPED_TRACE(stop.item->objectName().toStdString());
        EXPECT_TRUE(stop.inView);
        EXPECT_TRUE(stop.ringAround);
    }
    EXPECT_EQ(test::unreached(*page, stops).join(u'\n').toStdString(), "") << test::describe(stops);
    EXPECT_EQ(test::unnamedStops(stops).join(u'\n').toStdString(), "");

    std::vector<test::FocusStop> back = test::tabAround(window, test::TabDirection::backward);
    std::reverse(back.begin(), back.end());
    std::vector<QQuickItem *> forwardItems;
    std::vector<QQuickItem *> backItems;
    for (const test::FocusStop &stop : stops) {
        forwardItems.push_back(stop.item);
    }
    for (const test::FocusStop &stop : back) {
        backItems.push_back(stop.item);
    }
    EXPECT_EQ(backItems, forwardItems) << "Tab:\n" << test::describe(stops) << "\nShift+Tab:\n" << test::describe(back);

    EXPECT_EQ(wendl::test::unnamedControls(wendl::test::accessibleNodes(window)), "");
    const bool rightToLeft = std::u16string_view(GetParam().locale) == u"ar";
    EXPECT_EQ(test::againstReading(stops, rightToLeft).join(u'\n').toStdString(), "") << test::describe(stops);

    // The ring stands out from the page around it (3:1, as for any focus indicator), at the
    // first stop that leaves room above it.
    double contrast = 0;
    for (int i = 0; i < 8 && contrast == 0; ++i) {
        contrast = test::ringContrast(window, window.grabWindow());
        if (contrast == 0) {
            QTest::keyClick(&window, Qt::Key_Tab);
            wendl::test::settle();
            static_cast<void>(window.grabWindow());
        }
    }
    EXPECT_GE(contrast, 3.0);
    screen(a).grab(QStringLiteral("keyboard_%1.png").arg(QString::fromLatin1(GetParam().name)));

    // A pushed page goes back by the arrow that points back, and not by the other one.
    if (screen(a).depth() == 2) {
        QTest::keyClick(&window, rightToLeft ? Qt::Key_Left : Qt::Key_Right, Qt::AltModifier);
        wendl::test::settle();
        EXPECT_EQ(screen(a).depth(), 2);
        QTest::keyClick(&window, rightToLeft ? Qt::Key_Right : Qt::Key_Left, Qt::AltModifier);
        EXPECT_TRUE(workUntil([&] { return screen(a).depth() == 1 && !screen(a).pushing(); }));
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, KeyboardPages, ::testing::ValuesIn(kWalks),
                         [](const ::testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace wendloper
