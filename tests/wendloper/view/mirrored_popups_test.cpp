// Sheets and dialogs in the program's frame: in Arabic they read right to left like the page
// under them (their rows, their text and the order of their buttons), with PNGs in the light and
// dark appearances and in Arabic for a person to look at.
#include "controller/app_service_context.h"
#include "controller/theme_controller.h"
#include "service/core/app_services.h"
#include "wendloper/view/mirrored_layout.h"
#include "wendloper/view/stack_window_fixture.h"

#include "support/async_test_support.h"

#include <QTest>

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

struct PopupCase {
    const char *name;
    QByteArray qml;
    // The popup's objectName, and two buttons that sit start then end in English.
    const char *popup;
    const char *first;
    const char *second;
};

const PopupCase kPopups[] = {
    {"new-sheet", "NewConversationSheet { groupsShown: true }", "new-conversation-sheet", nullptr, nullptr},
    {"date-picker",
     "TextDatePicker { pickerTitle: Localization.texts.birthDateLabel; unreadableText: 'e.g. 02032001';"
     " firstDate: new Date(1905, 5, 1); lastDate: new Date(2025, 5, 1) }",
     "textDatePicker", "date-picker-cancel", "date-picker-ok"},
    {"alert", "AlertDialogBox { title: Localization.texts.safetyTitle; text: Localization.texts.safetyNoGroups }", "alertDialogBox",
     nullptr, nullptr},
    {"no-groups", "SafetyNoGroupsDialog {}", "safetyNoGroupsDialog", "safetyNoGroupsCancel", "safetyNoGroupsOpen"},
};

class MirroredPopups : public ::testing::TestWithParam<PopupCase> {
protected:
    AppServices services;
    AppServiceContext scope{services};
    StackWindow screen;

    // The popup of the case, open in `locale`.
    QObject *open(const char16_t *locale, bool dark)
    {
        screen.unmount();
        screen.mount(scope, GetParam().qml, locale);
        if (dark) {
            ThemeController *theme = ThemeController::of(*screen.engine);
            theme->setPlatformDark(true);
            theme->finishTransition();
        }
        QObject *popup = screen.object(GetParam().popup);
        if (!popup || !QMetaObject::invokeMethod(popup, "open")) {
            return nullptr;
        }
        return QTest::qWaitFor([&] { return popup->property("opened").toBool(); }) ? popup : nullptr;
    }
    double sceneX(const char *name) const { return screen.item(name)->mapToScene(QPointF(0, 0)).x(); }
};

TEST_P(MirroredPopups, InArabicThePopupReadsRightToLeftAndTurnsItsButtonOrder)
{
    const PopupCase &c = GetParam();
    for (const char16_t *locale : {u"en", u"ar"}) {
        for (const bool dark : {false, true}) {
            const QString mode = QString::fromUtf16(locale) + (dark ? QStringLiteral("-dark") : QString());
            SCOPED_TRACE(mode.toStdString());
            ASSERT_NE(open(locale, dark), nullptr);
            wendl::test::settle();
            if (locale[0] == u'a') {
                expectMirrored(*screen.window);
            }
            if (c.first) {
                ASSERT_TRUE(screen.item(c.first) && screen.item(c.second));
                EXPECT_EQ(sceneX(c.first) < sceneX(c.second), locale[0] == u'e');
            }
            screen.grab(QStringLiteral("popup-%1-%2.png").arg(QLatin1String(c.name), mode));
        }
    }
}

// The check itself: a Latin name left at the start of its own script in a mirrored page is found;
// the same name aligned to the layout's start, or inside a part that reads left to right on
// purpose, is not.
TEST(LeftHeldItems, FindsTextThatKeepsItsScriptsAlignmentAgainstTheLayout)
{
    AppServices services;
    AppServiceContext scope{services};
    const struct {
        const char *name;
        QByteArray qml;
        int found;
    } cases[] = {
        {"natural alignment", "Label { width: 300; text: 'Node-B' }", 1},
        {"aligned to the start", "Label { width: 300; text: 'Node-B'; horizontalAlignment: Text.AlignLeft }", 0},
        {"left to right on purpose",
         "Item { width: 300; height: 40; LayoutMirroring.enabled: false\n"
         "  Label { width: 300; text: '192.168.1.10'; horizontalAlignment: Text.AlignLeft } }",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StackWindow screen;
        screen.mount(scope, c.qml, u"ar");
        wendl::test::settle();
        EXPECT_EQ(leftHeldItems(*screen.window).size(), c.found) << leftHeldItems(*screen.window).join(u'\n').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Popups, MirroredPopups, ::testing::ValuesIn(kPopups),
                         [](const ::testing::TestParamInfo<PopupCase> &info) {
                             QByteArray name(info.param.name);
                             name.replace('-', '_');
                             return name.toStdString();
                         });

} // namespace
} // namespace wendloper::test
