// The menus, sheets and dialogs of the group chat page, the appearance sheet of the settings page
// and a contact's moment menu, opened over their pages on whole nodes of the mesh lab: a PNG of
// each in light, dark, Arabic and dark Arabic.
#include "controller/settings_controller.h"
#include "view/pages/groups/group_actions.h"
#include "view/pages/moments/moments.h"
#include "view/pages/root/qml_page_builder.h"
#include "wendloper/view/page_popups_lab.h"

#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "service/moments/contact_moments.h"
#include "service/shell/appearance_service.h"
#include "service/moments/moment_audience.h"
#include "service/social/sociable_feature_runtime.h"
#include "features/social/social_profile_control.h"
#include "transport/groups/group_links_transport.h"
#include "transport/hub/transport_service.h"

#include <QDate>

#include <algorithm>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;

using test::PagePopup;
using test::itemStartingWith;

// The first group bubble below `item` written by the other member.
QQuickItem *othersBubble(QQuickItem *item)
{
    // Depth first, in child order, so the bubble found is the earliest one in the item tree. The
    // model is looked for among direct children only; a deeper search would make the first
    // ancestor that holds a bubble somewhere below pass for the bubble itself.
    for (QQuickItem *child : item->childItems()) {
        QObject *model = child->findChild<QObject *>(QStringLiteral("group-bubble-model"), Qt::FindDirectChildrenOnly);
        if (child->isVisible() && model && !model->property("mine").toBool()) {
            return child;
        }
        if (QQuickItem *found = othersBubble(child)) {
            return found;
        }
    }
    return nullptr;
}

QQuickItem *othersBubble(test::StackWindow &screen)
{
    // Null both without a window and without a matching bubble, so callers can poll this while the
    // post is still on its way.
    return screen.window ? othersBubble(screen.window->contentItem()) : nullptr;
}

QObject *bubbleModelOf(QQuickItem *bubble)
{
    // Uses the same direct-child lookup as othersBubble(), so a bubble found there has its model
    // found here too.
    return bubble ? bubble->findChild<QObject *>(QStringLiteral("group-bubble-model"), Qt::FindDirectChildrenOnly)
                  : nullptr;
}

// The members dialog, opened by its button as the user opens it.
QObject *openMembers(test::StackWindow &screen)
{
    // A dialog that is already open is returned as it is, which lets the member menu's entry call
    // this again without a second click. A missing dialog gives null and nothing is clicked.
    QObject *dialog = screen.object("group-members-dialog");
    if (dialog && !dialog->property("opened").toBool()) {
        QQuickItem *button = screen.item("group-chat-members");
        // Invoking the signal by name runs the button's own click handler without a mouse
        // position. invokeMethod() answers false when the object has no such method, and that ends
        // in null as well.
        if (!button || !QMetaObject::invokeMethod(button, "clicked")) {
            return nullptr;
        }
    }
    return dialog;
}

// Each entry pairs a name with a way to open the popup that returns its object, or null when a
// step on the way failed. The entries run in this order, and the two that go through openMembers()
// leave the members dialog open, so the test closes it between entries.
const PagePopup kGroupPopups[] = {
    test::triggered("group-menu", "group-chat-menu", "group-chat-menu-popup"),
    {"group-members", openMembers},
    // The other member's menu, over the members dialog.
    {"group-member-menu",
     [](test::StackWindow &screen) -> QObject * {
         QObject *dialog = openMembers(screen);
         // The button sits in the dialog, so the dialog has to be open first. A Qt Quick popup
         // reports `opened` only once its enter transition has ended.
         if (!dialog || !QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 10'000)) {
             return nullptr;
         }
         QQuickItem *button = itemStartingWith(screen.window->contentItem(), QStringLiteral("group-member-menu-"));
         if (!button || !QMetaObject::invokeMethod(button, "clicked")) {
             return nullptr;
         }
         // Looked up below the clicked button and not in the whole window, so the menu belongs to
         // the member whose button was pressed.
         return button->findChild<QObject *>(QStringLiteral("group-member-actions"));
     },
     nullptr, nullptr, true},
    {"group-bubble-sheet",
     [](test::StackWindow &screen) -> QObject * {
         QQuickItem *bubble = othersBubble(screen);
         // The null check has to come first: bubbleModelOf() gives null for a null bubble, and a
         // method can't be invoked on that.
         if (!bubble || !QMetaObject::invokeMethod(bubbleModelOf(bubble), "openActions")) {
             return nullptr;
         }
         return bubble->findChild<QObject *>(QStringLiteral("group-bubble-sheet"));
     }},
    {"group-bubble-info",
     [](test::StackWindow &screen) -> QObject * {
         QQuickItem *bubble = othersBubble(screen);
         // The arguments are matched by type name at run time; if `select` took other types, the
         // call would answer false and the entry would return null instead of failing to compile.
         if (!bubble || !QMetaObject::invokeMethod(bubbleModelOf(bubble), "select", Q_ARG(QString, QStringLiteral("info")),
                                                   Q_ARG(QObject *, bubble))) {
             return nullptr;
         }
         return bubble->findChild<QObject *>(QStringLiteral("group-bubble-info"));
     }},
};

// A moment's menu on the contact's moments page.
const PagePopup kMomentPopups[] = {
    {"moment-menu",
     [](test::StackWindow &screen) -> QObject * {
         // The one of the moment the contact shared, not the own one.
         QQuickItem *page = screen.item("contactMomentsPage");
         auto *model = page ? page->property("model").value<QObject *>() : nullptr;
         QQuickItem *button = nullptr;
         // Takes the first row not marked as own and builds the button's name from its id: a row
         // with id "7" leads to "moment-menu:7". Without a page or a model the list is empty, the
         // button stays null and the entry returns null.
         for (const QVariant &row : model ? model->property("moments").toList() : QVariantList()) {
             if (!row.toMap().value(QStringLiteral("own")).toBool()) {
                 button = screen.item(qPrintable(QStringLiteral("moment-menu:") + row.toMap().value(QStringLiteral("id")).toString()));
                 break;
             }
         }
         if (!button || !QMetaObject::invokeMethod(button, "clicked")) {
             return nullptr;
         }
         return button->findChild<QObject *>(QStringLiteral("moment-menu-list"));
     },
     nullptr, nullptr, true},
};

// The fixture for all tests here: two paired nodes, addressed by the indices `en` and `ar`, and
// helpers that drive them through the real services. Helpers returning a bool, an id or a pointer
// report failure by that value, so the test has to assert on it.
class GroupPopupsScreens : public test::PagePopupsLab {
public:
    // The lab's two screens, adults with the terms accepted (sociable too when asked), paired once
    // all is in place: a session announces sociable support only when it opens, and moments go
    // over a Bluetooth link only.
    void SetUp() override
    {
        // The nodes are added in the order of the indices `en` and `ar`, which the rest of the
        // fixture uses to address them.
        for (const char16_t *locale : {u"en", u"ar"}) {
            AppServices &services = addWithScreen(false, locale).services();
            // The node just added is the last one, so its index is the size less one.
            messages[size() - 1] = test::addMessagesController(services, time);
        }
        for (int at : {en, ar}) {
            ASSERT_EQ(finish(node(at).policy().agree()), std::nullopt);
            ASSERT_EQ(finish(node(at).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
            node(at).application.setResumed(true);
            if (withSociable()) {
                node(at).loginController().bindableUsername().setValue(QStringLiteral("Node-%1").arg(QChar(u'A' + at)));
                sociable(at);
            }
        }
        // One kind of link per test, chosen by withSociable(). TearDown() asks the same question
        // to take the right link down, so the answer must not change during a test.
        if (withSociable()) {
            bleLink(en, ar);
        } else {
            hubLink(en, ar);
        }
        ASSERT_TRUE(meshPair(en, ar));
    }
    // Read by SetUp() and TearDown(), which GoogleTest calls on the finished object, so an
    // override in a derived fixture takes effect.
    virtual bool withSociable() const { return false; }
    void TearDown() override
    {
        // The pages leave before the windows go, as they do when the user goes back.
        for (int at : {en, ar}) {
            QVariant ignored;
            QMetaObject::invokeMethod(screen(at).item("navigator"), "popToFirst", Q_RETURN_ARG(QVariant, ignored));
            // The result isn't checked: a pop that doesn't end in time still lets the rest of the
            // teardown run.
            workUntil([&] { return !screen(at).pushing(); });
        }
        wendl::test::settle();
        // The Bluetooth case takes down its own link and doesn't go through the base TearDown(); a
        // step added there reaches only the tests on the hub link.
        if (withSociable()) {
            hub->disconnect(bleLinkId(en, ar));
        } else {
            PagePopupsLab::TearDown();
        }
    }

    TransportService &t(int at) { return node(at).service(); }

    // A group of the English node's with the Arabic one, joined by both.
    QString joinedGroup()
    {
        // The shared future can be polled with isReady() while runUntil() keeps both nodes
        // working.
        wendl::Future<PrivateGroup> created =
            wendl::share(t(en).groupLinks().createGroup(QStringLiteral("Crew"), t(en).groupLinks().groupContacts()));
        if (!runUntil([&] { return created.isReady(); }) || created.hasError()) {
            return {};
        }
        const QString id = created.result().id;
        // The order matters: the Arabic node can decide only on a group it already knows, and only
        // after its yes can both sides count two joined members. The last wait reads groupById()
        // without a check because both nodes hold the group by then. A step that fails gives an
        // empty id.
        if (!runUntil([&] { return t(ar).safety().groupById(id).has_value(); }, 60s) ||
            finish(t(ar).groupLinks().decideGroup(id, true)) != std::nullopt ||
            !runUntil([&] { return t(en).safety().groupById(id)->joined.size() == 2 &&
                                   t(ar).safety().groupById(id)->joined.size() == 2; },
                      60s)) {
            return {};
        }
        return id;
    }
    bool post(int author, const QString &groupId, const QString &text)
    {
        // True means that the author's own post ended without an error, not that the other node
        // has it; the test waits for the bubble separately.
        wendl::Future<QString> posted = wendl::share(t(author).groupLinks().postGroup(groupId, text, GroupPostOptions()));
        return runUntil([&] { return posted.isReady(); }) && !posted.hasError();
    }
    // `page` pushed on `at`'s screen, its push ended.
    bool opened(int at, PageBuilder builder, const char *page)
    {
        // Finding the page isn't enough, as it can already be in the tree while the push still
        // runs.
        node(at).ui.open(std::move(builder));
        return workUntil([&] { return screen(at).item(page) && !screen(at).pushing(); });
    }

    // Each popup checked on both screens, then what it left open closed.
    template<typename Popups>
    void checkEach(const Popups &popups, const std::function<void(int at)> &after = {})
    {
        // Popups go to checkAll() one at a time, so that `after` can clean up on both screens
        // before the next one opens.
        for (const PagePopup &popup : popups) {
            SCOPED_TRACE(popup.name);
            checkAll(std::vector<PagePopup>{popup});
            for (int at : {en, ar}) {
                if (after) {
                    after(at);
                }
            }
        }
    }
    // Sociable mode on with the moment runtime ready.
    void sociable(int at)
    {
        // moments() is asserted only after the install, and the mode is switched on last, once the
        // runtime reports ready.
        node(at).installSociable();
        ASSERT_TRUE(node(at).moments());
        ASSERT_EQ(finish(node(at).moments()->ready()), std::nullopt);
        ASSERT_EQ(setSociableMode(at, true), std::nullopt);
    }
    // `at` shares `text` with the other node.
    bool share(int at, const QString &text)
    {
        // The audience is picked by matching the other node's own contact id against the
        // candidates. With the one contact found, the plan holds exactly one choice; no match
        // leaves none, and the moment isn't published.
        const QString to = node(other(at)).contactIdOfSelf();
        MomentAudienceSelection selection(node(at).services().readShared<SociableFeatureRuntime>());
        for (const MomentAudienceChoicePtr &choice : selection.candidates()) {
            if (choice->audience().id() == to) {
                selection.toggle(choice);
            }
        }
        const std::shared_ptr<MomentAudiencePlan> plan = selection.confirm();
        if (!plan || plan->choices().size() != 1) {
            ADD_FAILURE() << "the contact is not offered as an audience";
            return false;
        }
        const auto gesture = std::make_shared<SocialProfileAction>([] { return true; });
        wendl::Future<bool> done = wendl::share(node(at).moments()->publish(gesture, plan, text));
        // result() is read only after the future is ready and without an error.
        return runUntil([&] { return done.isReady(); }, 30s) && !done.hasError() && done.result();
    }
    // The moments `at` holds from the other node.
    int received(int at)
    {
        // Reads one page of the store afresh on each call, so it can be polled. A failed read
        // gives -1, which can't be mistaken for an empty store's 0.
        wendl::Future<MomentPage> page = wendl::share(node(at).moments()->store().page(std::nullopt, true, false));
        if (!runUntil([&] { return page.isReady(); }) || page.hasError()) {
            return -1;
        }
        const QString from = node(other(at)).contactIdOfSelf();
        // Kept in a local so that begin() and end() come from the same vector.
        const std::vector<StoredMoment> items = page.result().items;
        return int(std::count_if(items.begin(), items.end(),
                                 [&](const StoredMoment &moment) { return moment.content.author == from; }));
    }
    // The model of the page on top of `at`'s stack when it is `page`.
    template<typename Model>
    Model *onTopModel(int at, const char *page)
    {
        // Looked up anew on each call, since the top page changes while a push runs. A different
        // page, or a model of another type, gives null, so callers poll until they get a pointer.
        auto *top = qobject_cast<QQuickItem *>(screen(at).item("navigator")->property("currentItem").value<QObject *>());
        return top && top->objectName() == QLatin1String(page)
                   ? qobject_cast<Model *>(top->property("model").value<QObject *>())
                   : nullptr;
    }
    static int other(int at) { return at == en ? ar : en; }

    void expectNoNodeError()
    {
        // ADD_FAILURE() doesn't stop the test, so every recent error of both nodes is listed.
        for (int at : {en, ar}) {
            for (const AppError &error : node(at).errors().recentErrors()) {
                ADD_FAILURE() << "node " << at << ": " << error.message.toStdString();
            }
        }
    }
};

TEST_F(GroupPopupsScreens, TheGroupChatPagesPopups)
{
    const QString id = joinedGroup();
    ASSERT_FALSE(id.isEmpty()) << "no group";
    // Both members post because each screen needs a bubble by the other one: the English screen
    // opens its sheet on this post, the Arabic screen on the next.
    ASSERT_TRUE(post(ar, id, QStringLiteral("\u0646\u0644\u062a\u0642\u064a \u0639\u0646\u062f \u0627\u0644\u0628\u062d\u064a\u0631\u0629")));
    ASSERT_TRUE(post(en, id, QStringLiteral("Meet at the lake")));
    for (int at : {en, ar}) {
        ASSERT_TRUE(opened(at, groupChatPageBuilder(id), "groupChatPage")) << "the group did not open";
        ASSERT_TRUE(runUntil([&] { return othersBubble(screen(at)) != nullptr; })) << "no post from the other member";
    }
    // Waits on `visible` and not on `opened`: a closing popup stays visible until its exit
    // transition ends, and the next entry needs the dialog gone.
    checkEach(kGroupPopups, [&](int at) {
        QObject *members = screen(at).object("group-members-dialog");
        if (members && members->property("visible").toBool()) {
            QMetaObject::invokeMethod(members, "close");
            EXPECT_TRUE(workUntil([&] { return !members->property("visible").toBool(); }, 10'000));
        }
    });
    expectNoNodeError();
}

TEST_F(GroupPopupsScreens, TheAppearanceSheet)
{
    for (int at : {en, ar}) {
        // The settings controller and the appearance service the program's graph registers.
        AppServices &services = node(at).services();
        // Checked because the next statement dereferences it.
        ASSERT_NE(node(at).setup.preferences, nullptr);
        services.add(std::make_shared<AppearanceService>(*node(at).setup.preferences));
        auto settings = std::make_shared<SettingsController>(services);
        services.add(settings);
        settings->onInit();
        wendl::Future<void> ready = settings->ready();
        // The page opens only after the settings have loaded. The wait that follows is for the
        // "appearance-choice" item inside the page, not for the page's own name.
        ASSERT_TRUE(runUntil([&] { return ready.isReady(); }));
        ASSERT_TRUE(opened(at,
                           qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/settings/SettingsPage.qml"),
                                          QStringLiteral("settings")),
                           "appearance-choice"))
            << "no settings page";
    }
    checkAll(std::vector<PagePopup>{test::declared("appearance", "appearanceSheet")});
    expectNoNodeError();
}

class MomentPopupsScreens : public GroupPopupsScreens {
public:
    // Makes the inherited SetUp() set a username, turn on sociable mode and pair over Bluetooth.
    bool withSociable() const override { return true; }
};

TEST_F(MomentPopupsScreens, AContactsMomentMenu)
{
    ASSERT_TRUE(share(ar, QStringLiteral("\u0639\u0644\u0649 \u0627\u0644\u0634\u0627\u0637\u0626")));
    ASSERT_TRUE(share(en, QStringLiteral("At the lake")));
    for (int at : {en, ar}) {
        // Both moments have to arrive before a page is opened: received() goes from 0 to 1 when
        // the other node's moment is stored.
        ASSERT_TRUE(runUntil([&] { return received(at) == 1; }, 30s)) << "no moment from the other node";
        // Nothing waits for this call's end; the test follows it by polling for the page it brings
        // up.
        wendl::runDetached(showMoments(screen(at).item("first"), node(at).services().readShared<ContactMomentRuntime>()), QStringLiteral("moments"));
        MomentPeoplePageModel *people = nullptr;
        // The lambda assigns the outer pointer, so it is set when the wait succeeds. The null
        // check comes before loading() and the count because early polls still find another page
        // on top.
        ASSERT_TRUE(runUntil([&] {
            return (people = onTopModel<MomentPeoplePageModel>(at, "momentPeoplePage")) && !people->loading() &&
                   people->people().size() == 1;
        }));
        people->openPerson(node(other(at)).contactIdOfSelf(), people->generation());
        ContactMomentsPageModel *contact = nullptr;
        // Two moments, one from each node, so the popup's entry has an own row to skip and a
        // contact's row to pick.
        ASSERT_TRUE(runUntil([&] {
            return (contact = onTopModel<ContactMomentsPageModel>(at, "contactMomentsPage")) && !contact->loading() &&
                   contact->moments().size() == 2;
        })) << "the own moment and the contact's";
        // The popup is opened over a page at rest, so the push has to end on each screen first.
        ASSERT_TRUE(workUntil([&] { return !screen(at).pushing(); }));
    }
    checkAll(kMomentPopups);
    expectNoNodeError();
}

} // namespace
} // namespace wendloper
