// The Around me tab on a whole node: the selector, the people list's filter buttons from the
// device list's filters, the in-person hint while contacts are restricted, the public area below
// Messages, and People again whenever the people counter moves.
#include "controller/devices_controller.h"
#include "service/shell/app_ui.h"
#include "testing/fake_contact_access.h"
#include "view/pages/home/around_me_page.h"
#include "wendloper/view/mesh_screen_lab.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::a;

// Shows the page of a single node in a window. A test calls mount first; visible and model depend
// on it.
class AroundMeScreens : public test::MeshScreenLab {
protected:
    void mount(const char16_t *locale = u"en")
    {
        // The node comes first, then the scope over its services, then the page that reads them
        // through the scope.
        add();
        scope = std::make_unique<AppServiceContext>(node(a).services());
        window.mount(*scope,
                     "AroundMePage { objectName: \"aroundMe\"; width: 420; height: 760; active: true }",
                     locale, &node(a).ui);
        wendl::test::settle();
        model = qobject_cast<AroundMePageModel *>(window.item("aroundMe")->property("model").value<QObject *>());
        ASSERT_TRUE(model);
    }
    // Takes the page down while the scope and the node it reads still exist.
    void TearDown() override { window.unmount(); }

    // isVisible is false as well when a parent is hidden, and an item that does not exist also
    // gives false, so a negative check does not tell these cases apart.
    bool visible(const char *name)
    {
        QQuickItem *item = window.item(name);
        return item && item->isVisible();
    }

    std::unique_ptr<AppServiceContext> scope;
    test::StackWindow window;
    AroundMePageModel *model = nullptr;
};

TEST_F(AroundMeScreens, FiltersResetMessagesAndThePeopleCounter)
{
    mount();
    DevicesController &devices = node(a).services().read<DevicesController>();
    EXPECT_TRUE(visible("around-me-filter"));
    EXPECT_FALSE(visible("around-me-reset")) << "no filter active";
    // The filter is set on the controller and the page has to follow; the reset below goes the
    // other way, from the page's button to the controller.
    devices.toggleGenderFilter(Gender::female);
    wendl::test::settle();
    EXPECT_TRUE(visible("around-me-reset"));
    window.grab(QStringLiteral("around-me-en.png"));
    QMetaObject::invokeMethod(window.item("around-me-reset"), "clicked");
    wendl::test::settle();
    EXPECT_TRUE(devices.bindableGenderFilter().value().isEmpty());
    EXPECT_FALSE(visible("around-me-reset"));

    QMetaObject::invokeMethod(window.item("around-me-section-1"), "clicked");
    wendl::test::settle();
    EXPECT_EQ(model->section(), 1);
    QQuickItem *area = window.item("publicAreaPage");
    ASSERT_TRUE(area);
    EXPECT_TRUE(area->property("embedded").toBool());
    EXPECT_FALSE(visible("around-me-filter")) << "filters belong to People";

    // A request to show the people nearby selects People.
    AppUi &ui = node(a).ui;
    // The counter's change is the request, whatever its value. One is added because setting a
    // bindable property to the value it already has notifies nobody.
    ui.bindableDevicesTabRequests().setValue(ui.devicesTabRequests() + 1);
    EXPECT_EQ(model->section(), 0);

    // The keyboard up: no selector, the public area compact.
    model->setScreenHeight(300);
    // With 250 of 300 taken by the keyboard, 50 remain for the page.
    model->setKeyboardInset(250);
    wendl::test::settle();
    EXPECT_FALSE(model->selectorShown());
    EXPECT_TRUE(area->property("compact").toBool());
}

TEST_F(AroundMeScreens, RestrictedContactsShowTheInPersonHintAndNoFilters)
{
    mount(u"ar");
    // The restriction is set and later lifted with the page mounted, so the hint and the filters
    // have to swap without a new mount.
    ASSERT_EQ(finish(node(a).contactAccess.setRestricted(true)), std::nullopt);
    wendl::test::settle();
    EXPECT_TRUE(visible("around-me-restricted"));
    EXPECT_FALSE(visible("around-me-filter"));
    EXPECT_FALSE(visible("around-me-people-list"));
    window.grab(QStringLiteral("around-me-restricted-ar.png"));
    ASSERT_EQ(finish(node(a).contactAccess.setRestricted(false)), std::nullopt);
    wendl::test::settle();
    EXPECT_TRUE(visible("around-me-filter"));
    window.grab(QStringLiteral("around-me-ar.png"));
}

} // namespace
} // namespace wendloper
