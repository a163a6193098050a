// The device card, the blocked-users page and the filter sheet offscreen over the real devices
// and messages controllers and block list of messaging device "a" (peer "b", "Bob"); and the
// storage notice over the real stored contact policy. Screenshots in English and Arabic.
#include "view/pages/contacts/blocked_users_page_model.h"
#include "view/pages/contacts/contact_decisions.h"
#include "view/pages/contacts/contact_policy_attention_model.h"
#include "view/pages/contacts/contacts_route.h"
#include "view/pages/contacts/device_card_model.h"
#include "view/pages/contacts/filter_modal_model.h"
#include "view/widgets/device_value.h"

#include "controller/app_service_context.h"
#include "controller/controller_log.h"
#include "controller/devices_controller.h"
#include "controller/locale_controller.h"
#include "controller/messages_controller.h"
#include "platform/application_state.h"
#include "service/account/age_gate_service.h"
#include "service/account/device_age_record_store.h"
#include "service/account/stored_contact_access.h"
#include "service/contacts/blacklist_service.h"
#include "service/contacts/trusted_peers_service.h"
#include "testing/fake_chat_ports.h"
#include "testing/fake_contact_access.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_transport_ports.h"
#include "testing/messaging_pair.h"
#include "wendloper/view/contacts_stack.h"
#include "wendloper/view/stack_window_fixture.h"

#include "core/time_source.h"
#include "features/social/nickname_rules.h"
#include "support/accessible_tree.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QEasingCurve>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlListReference>
#include <qqml.h>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Id of the pair's other device. The offline set, the block list, the trusted list, the stored
// history and bob() use this same id, so a change made through one of them shows on the card.
const QString kBob = QStringLiteral("b");

// Each test gets its own pair, stores and window. Members are built in declaration order and
// destroyed in reverse, so dir exists before the pair that works in it, state before the ui made
// from it, and the window goes before the things it shows.
struct ContactScreensTest : ::testing::Test {
    wendl::test::TempDir dir;
    // run() drives the asynchronous create() to its end, so later initializers can already use the
    // pair.
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    // A reference into *pair, so it has to be declared after pair and must not be used once pair
    // is gone.
    MessagingDevice &a = pair->a;
    std::shared_ptr<FakePreferenceStore> preferences = std::make_shared<FakePreferenceStore>();
    ApplicationState state;
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>(state);
    FakeChatMessenger messenger;
    std::shared_ptr<FakeContactAccess> access = std::make_shared<FakeContactAccess>();
    FakeTransportLogin login{QStringLiteral("a"), QStringLiteral("A")};
    // These four are plain pointers to objects held by the service registry of a. The constructor
    // fills them in, and the fixture must not delete them.
    BlacklistService *blocks = nullptr;
    TrustedPeersService *trusted = nullptr;
    DevicesController *devices = nullptr;
    MessagesController *controller = nullptr;
    std::unique_ptr<AppServiceContext> scope;
    wendloper::test::StackWindow screen;

    // Fills the registry in steps: the stores, ui and access first, then the contact services,
    // then the messages controller, which is handed the whole registry. The scope comes last, over
    // the filled registry, and each mount() uses it.
    ContactScreensTest()
    {
        state.setResumed(true);
        AppServices &services = a.services();
        services.add<PreferenceStore>(preferences);
        // state is a plain member that the fixture itself destroys, so the registry must not own
        // it.
        services.add(unowned(state));
        services.add(ui);
        // Messages the screens show to the user end up in messenger.shown, where the tests count
        // and read them.
        ui->attachMessenger(&messenger);
        services.add<ContactAccessService>(access);
        const wendloper::test::ContactsStack contacts =
            wendloper::test::addContactsStack(services, *preferences, login, a, pair->time);
        trusted = contacts.trusted;
        blocks = contacts.blocks;
        devices = contacts.devices;
        controller = wendloper::test::addMessagesController(services, pair->time);
        scope = std::make_unique<AppServiceContext>(services);
    }
    // The page goes first, while the controllers its models read still work; only then is the pair
    // closed, and run() waits for that to finish.
    ~ContactScreensTest() override
    {
        screen.unmount();
        run(pair->close());
    }

    void mount(const QByteArray &body, const char16_t *locale = u"en")
    {
        // The window gets the same ui that is in the registry, so a page opened through it, as
        // openBlockedUsers(*ui) does, is pushed onto this window's stack.
        screen.mount(*scope, body, locale, ui.get());
    }
    // A card for `peer` on the first page.
    DeviceCardModel *mountCard(const Device &peer, bool compact, const char16_t *locale = u"en")
    {
        // Width follows the page, so layout checks and click points depend on the window's width
        // and not on the card's content.
        mount("      DeviceCard { objectName: \"card\"; width: parent.width }\n", locale);
        QQuickItem *card = item("card");
        if (!card) {
            return nullptr;
        }
        card->setProperty("device", deviceToVariant(peer));
        card->setProperty("compact", compact);
        // Lets the bindings and queued work that follow from both properties finish before the
        // model is read.
        settle();
        // The model belongs to the card and lives no longer than it does. The result is null when
        // the card or its model is missing, so callers assert on it before use.
        return card->findChild<DeviceCardModel *>(QStringLiteral("deviceCardModel"));
    }
    QQuickItem *item(const char *name) const { return screen.item(name); }
    int pages() const { return screen.depth(); }
    // Marks the peer as not connected. Without this bob() counts as online: the menu test's first
    // card offers "disconnect" before nearby() is called. It only changes the set and announces
    // nothing, so call it before mounting or follow it with setDevices(), as nearby() does.
    void offline(const QString &id) { a.connections.unregistered.insert(id); }
    // Nearby means discovered but not connected, so both steps are needed: the id leaves the
    // connected peers and the device enters the list. The list is replaced as a whole, so earlier
    // entries are gone.
    void nearby(const Device &peer)
    {
        offline(peer.id);
        devices->setDevices({peer});
        settle();
    }
    // Saves one delivered message from b to a straight into the repository of a, with no transport
    // involved. Call it before the card is used. A failed ASSERT here ends this helper alone, not
    // the test that called it.
    void storeHistory(const QString &text)
    {
        Message message(pair->time.now(), kBob, QStringLiteral("Bob"), false, QStringLiteral("a"),
                        QStringLiteral("A"));
        message.message = text;
        message.status = MessageStatus::delivered;
        // Emptied before normalize(), so that call works on a message without an id.
        message.uniqueId.clear();
        message.normalize();
        ASSERT_TRUE(run(a.repository().saveMessage(message)));
    }
};

// The peer as discovery would report it. With the defaults the gender is unspecified and the age
// is 0, which counts as no age: the blocked-users page hides its age label for it.
Device bob(Gender gender = Gender::unspecified, int age = 0)
{
    return Device::fromNearby(age, QStringLiteral("mesh:b"), gender, kBob, false,
                              QString::fromLatin1(Device::kMeshServiceId), QStringLiteral("Bob"));
}

// Offline and without stored messages there is nothing to open, so exactly one message appears and
// the stack keeps its single page.
TEST_F(ContactScreensTest, TappingAnOfflineCardWithoutHistoryOnlyTellsThatThePeerIsUnreachable)
{
    offline(kBob);
    DeviceCardModel *card = mountCard(bob(), true);
    ASSERT_TRUE(card);
    run(card->openConversation());
    settle();
    // An ASSERT, because the next lines index shown[0] and must not run on an empty list.
    ASSERT_EQ(messenger.shown.size(), 1u);
    EXPECT_EQ(messenger.shown[0].title, QStringLiteral("Device Offline"));
    // The expected text passes the name through isolatedNickname() as well, since the name is
    // shown isolated from the sentence around it; a plain "Bob" would not compare equal.
    EXPECT_EQ(messenger.shown[0].text, wendl::isolatedNickname(u"Bob") + QStringLiteral(" is not reachable."));
    EXPECT_EQ(pages(), 1);
}

// Differs from the offline case just in the device being in the discovered list: the history is
// missing here too, yet no message is shown and no page is pushed.
TEST_F(ContactScreensTest, TappingANearbyCardWithoutHistoryAsksForAConnectionAndOpensNothing)
{
    nearby(bob());
    DeviceCardModel *card = mountCard(bob(), false);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->status(), DeviceStatus::nearby);
    run(card->openConversation());
    settle();
    EXPECT_TRUE(messenger.shown.empty());
    EXPECT_EQ(pages(), 1);
}

// Stored history is what turns the tap on an unreachable peer from a message into a chat page. The
// test also follows that page through its enter and exit transitions.
TEST_F(ContactScreensTest, TappingAnOfflineCardWithHistoryOpensTheChat)
{
    offline(kBob);
    storeHistory(QStringLiteral("earlier"));
    DeviceCardModel *card = mountCard(bob(), true);
    ASSERT_TRUE(card);
    // A real click, so the card's own input handling is covered and not just the model. The point
    // is 200 across and 30 down inside the card, turned into window coordinates.
    QTest::mouseClick(screen.window.get(), Qt::LeftButton, {}, item("card")->mapToScene(QPointF(200, 30)).toPoint());
    // Opening is asynchronous, as history is looked up first, so the test waits for the page to
    // appear.
    EXPECT_TRUE(pair->waitFor([&] { return item("chat") != nullptr; }));
    EXPECT_TRUE(messenger.shown.empty());
    // It fades in over the card's page and leaves the same way: 200 ms, linear.
    QQuickItem *stack = item("navigator");
    // Returns the transition's animation if it is the sole one and is a linear 200 ms opacity
    // change, and null otherwise, so one ASSERT_TRUE checks the whole shape. With no transition
    // set, the list reference is invalid, the loop is skipped and the result is null as well.
    const auto fade = [&](const char *transition) -> QObject * {
        auto *chosen = stack->property(transition).value<QObject *>();
        // A transition builds its animations when first run.
        if (chosen) {
            qmlExecuteDeferred(chosen);
        }
        const QQmlListReference list(chosen, "animations");
        QList<QObject *> animations;
        for (qsizetype i = 0; list.isValid() && i < list.count(); ++i) {
            animations.append(list.at(i));
        }
        // The count is tested first, so animations[0] is not touched when the list is empty.
        return animations.size() == 1 && animations[0]->property("property") == QStringLiteral("opacity") &&
                       animations[0]->property("duration") == 200 &&
                       animations[0]->property("easing").value<QEasingCurve>().type() == QEasingCurve::Linear
                   ? animations[0]
                   : nullptr;
    };
    ASSERT_TRUE(fade("pushEnter"));
    // The target value is read apart from the shape because it differs by direction: 1 for the
    // page coming in, 0 for the page going out.
    EXPECT_EQ(fade("pushEnter")->property("to").toDouble(), 1.0);
    // Opacity is somewhere between 0 and 1 while the push runs, so the exact comparison below has
    // to wait for its end.
    EXPECT_TRUE(pair->waitFor([&] { return !screen.pushing(); }));
    EXPECT_EQ(item("chat")->opacity(), 1.0);
    ASSERT_TRUE(fade("popExit"));
    EXPECT_EQ(fade("popExit")->property("to").toDouble(), 0.0);
    // A QML function without declared types returns a QVariant, so the call needs a matching
    // return slot. The value is not used; the stack's depth shows whether the pop happened.
    QVariant popped;
    QMetaObject::invokeMethod(stack, "popPage", Q_RETURN_ARG(QVariant, popped));
    EXPECT_TRUE(pair->waitFor([&] { return !screen.pushing() && pages() == 1; }));
}

// Walks one card through the choices for its second line: an empty preview gives the status, a
// filled one is shown itself, and the full card shows the status.
TEST_F(ContactScreensTest, TheCompactCardShowsItsPreviewOrElseTheStatus)
{
    DeviceCardModel *card = mountCard(bob(), true);
    ASSERT_TRUE(card);
    QQuickItem *subtitle = item("deviceCardSubtitle");
    item("card")->setProperty("preview", QString());
    settle();
    EXPECT_EQ(subtitle->property("text").toString(), card->statusText());
    EXPECT_FALSE(card->statusText().isEmpty());
    item("card")->setProperty("preview", QStringLiteral("see you"));
    settle();
    EXPECT_EQ(subtitle->property("text").toString(), QStringLiteral("see you"));
    // The preview still holds "see you" here, so this shows that the full card ignores it, not
    // that it was cleared.
    item("card")->setProperty("compact", false);
    settle();
    EXPECT_EQ(subtitle->property("text").toString(), card->statusText());

    // Restricted, and not added in person (no transport knows the peer).
    access->bindableRestricted().setValue(true);
    settle();
    EXPECT_EQ(subtitle->property("text").toString(), QStringLiteral("Not added in person"));
}

// One card model is taken through three states in place: online, nearby, then away and trusted.
// The menu is read again after each change, since menu() returns a list by value and the earlier
// copies do not follow.
TEST_F(ContactScreensTest, TheMenuOffersConnectionEntriesByStatusAndUntrustOnlyForATrustedPeer)
{
    DeviceCardModel *card = mountCard(bob(), false);
    ASSERT_TRUE(card);
    const QStringList online = card->menu();
    EXPECT_TRUE(online.contains(QStringLiteral("disconnect")));
    EXPECT_TRUE(online.contains(QStringLiteral("chat")));
    EXPECT_FALSE(online.contains(QStringLiteral("connect")));
    EXPECT_FALSE(online.contains(QStringLiteral("untrust")));
    EXPECT_FALSE(online.contains(QStringLiteral("profile")));
    EXPECT_TRUE(online.contains(QStringLiteral("report")));

    nearby(bob());
    const QStringList near = card->menu();
    EXPECT_TRUE(near.contains(QStringLiteral("connect")));
    EXPECT_FALSE(near.contains(QStringLiteral("disconnect")));
    EXPECT_FALSE(near.contains(QStringLiteral("chat")));

    // The id is still in the unregistered set from nearby(), so emptying the device list leaves
    // the peer neither connected nor nearby, and both connection entries disappear.
    devices->setDevices({});
    run(trusted->add(kBob));
    settle();
    const QStringList away = card->menu();
    EXPECT_FALSE(away.contains(QStringLiteral("connect")));
    EXPECT_FALSE(away.contains(QStringLiteral("disconnect")));
    EXPECT_TRUE(away.contains(QStringLiteral("untrust")));

    // The menu as the button opens it.
    QQuickItem *button = item("deviceCardMenu");
    ASSERT_TRUE(button);
    // Emits the button's signal directly, so position and size play no part. Each opened entry is
    // named "deviceCardMenu-" plus its key from menu().
    QMetaObject::invokeMethod(button, "clicked");
    settle();
    EXPECT_TRUE(item("deviceCardMenu-untrust"));
    EXPECT_FALSE(item("deviceCardMenu-connect"));
}

// Choosing "block" just opens the dialog; the block list changes on accept. Both answers are tried
// on the same card, cancel first, so the accept also shows that a cancelled request can be
// repeated.
TEST_F(ContactScreensTest, BlockingAnAnonymousPeerShowsItsHintAndCancellingBlocksNothing)
{
    DeviceCardModel *card = mountCard(bob(), false);
    ASSERT_TRUE(card);
    card->choose(QStringLiteral("block"));
    settle();
    QObject *dialog = screen.object("contactConfirmDialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->property("text").toString(),
              QStringLiteral("This blocks the current anonymous profile. It may appear again after its identifier "
                             "changes."));
    EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Block"));
    QMetaObject::invokeMethod(dialog, "reject");
    settle();
    EXPECT_FALSE(blocks->isBlacklisted(kBob));

    card->choose(QStringLiteral("block"));
    settle();
    // Looked up again, because the dialog found before was the rejected one and may no longer be
    // the one on screen.
    dialog = screen.object("contactConfirmDialog");
    ASSERT_TRUE(dialog);
    QMetaObject::invokeMethod(dialog, "accept");
    // Accepting starts a save that finishes later, so the block list is polled and not read at
    // once.
    EXPECT_TRUE(pair->waitFor([&] { return blocks->isBlacklisted(kBob); }));
}

TEST_F(ContactScreensTest, RemovingMessagesAsksFirstAndClearsTheConversation)
{
    // Stored before the card is mounted, so there is a conversation to clear; with none, the final
    // wait would succeed without any deletion.
    storeHistory(QStringLiteral("to go"));
    DeviceCardModel *card = mountCard(bob(), false);
    ASSERT_TRUE(card);
    card->choose(QStringLiteral("remove_messages"));
    settle();
    QObject *dialog = screen.object("contactConfirmDialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Clear"));
    EXPECT_EQ(dialog->property("text").toString(),
              QStringLiteral("Delete all messages in this conversation? This cannot be undone."));
    QMetaObject::invokeMethod(dialog, "accept");
    // Each poll runs a full history lookup to its end, and the wait is over when that lookup finds
    // nothing.
    EXPECT_TRUE(pair->waitFor([&] { return !run(controller->hasConversationHistory(kBob)); }));
}

// Compares left edges in window coordinates. In a right-to-left layout the avatar has the largest
// x, the name comes next and the menu button has the smallest. Gender and age are given so that
// both marks have something to show.
TEST_F(ContactScreensTest, TheFullCardIsMirroredInArabic)
{
    offline(kBob);
    DeviceCardModel *card = mountCard(bob(Gender::female, 27), false, u"ar");
    ASSERT_TRUE(card);
    const QPointF avatar = item("deviceCardAvatar")->mapToScene(QPointF(0, 0));
    const QPointF name = item("deviceCardName")->mapToScene(QPointF(0, 0));
    const QPointF menu = item("deviceCardMenu")->mapToScene(QPointF(0, 0));
    EXPECT_GT(avatar.x(), name.x());
    EXPECT_GT(name.x(), menu.x());
    EXPECT_TRUE(item("deviceCardGender")->isVisible());
    EXPECT_TRUE(item("deviceCardAge")->isVisible());
    screen.grab(QStringLiteral("device_card_ar.png"));
}

TEST_F(ContactScreensTest, TheFullCardInEnglish)
{
    DeviceCardModel *card = mountCard(bob(Gender::male, 31), false);
    ASSERT_TRUE(card);
    // Set on the QML card and read back from the model below, so the check covers the way from
    // property to model as well as the wording for 3.
    item("card")->setProperty("unreadCount", 3);
    settle();
    EXPECT_LT(item("deviceCardAvatar")->mapToScene(QPointF(0, 0)).x(),
              item("deviceCardName")->mapToScene(QPointF(0, 0)).x());
    EXPECT_EQ(item("deviceCardAge")->property("text").toString(), QStringLiteral("31 years old"));
    EXPECT_EQ(card->unreadText(), QStringLiteral("3 unread messages"));
    screen.grab(QStringLiteral("device_card_en.png"));
}

// Covers both kinds of row: "ghost" is blocked but matches no device and falls back to its id,
// while b is in the device list and gets a name, a gender mark and details.
TEST_F(ContactScreensTest, BlockedUsersShowTheirDeviceOrTheRawIdAndUnblockAtOnce)
{
    run(blocks->add(QStringLiteral("ghost")));
    run(blocks->add(kBob));
    devices->setDevices({bob(Gender::other, 0)});
    // An empty first page is enough, as the page under test is pushed on top of it through ui.
    mount("");
    openBlockedUsers(*ui);
    settle();
    EXPECT_TRUE(pair->waitFor([&] { return item("blocked-ghost") && item("blocked-b"); }));

    BlockedUsersPageModel *model =
        item("blockedUsersPage")->findChild<BlockedUsersPageModel *>(QStringLiteral("blockedUsersModel"));
    ASSERT_TRUE(model);
    const QVariantList rows = model->rows();
    // The size is asserted before rows are indexed. The checks rely on row order, which here is
    // the order of blocking: ghost, then b.
    ASSERT_EQ(rows.size(), 2);
    const QVariantMap ghost = rows[0].toMap();
    EXPECT_FALSE(ghost.value(QStringLiteral("found")).toBool());
    EXPECT_EQ(ghost.value(QStringLiteral("name")).toString(), QStringLiteral("ghost"));
    const QVariantMap found = rows[1].toMap();
    EXPECT_TRUE(found.value(QStringLiteral("found")).toBool());
    EXPECT_EQ(found.value(QStringLiteral("name")).toString(), QStringLiteral("Bob"));
    EXPECT_EQ(found.value(QStringLiteral("genderMark")).toInt(), int(GenderMark::Person));
    EXPECT_EQ(found.value(QStringLiteral("age")).toInt(), 0);

    // The raw id alone: no avatar, no details; the found one has its "ID: " line.
    QQuickItem *ghostRow = item("blocked-ghost");
    EXPECT_FALSE(wendl::test::findItem(ghostRow, QStringLiteral("blockedAvatar"))->isVisible());
    EXPECT_FALSE(wendl::test::findItem(ghostRow, QStringLiteral("blockedDetails"))->isVisible());
    QQuickItem *bobRow = item("blocked-b");
    EXPECT_EQ(wendl::test::findItem(bobRow, QStringLiteral("blockedId"))->property("text").toString(),
              QStringLiteral("ID: b"));
    EXPECT_FALSE(wendl::test::findItem(bobRow, QStringLiteral("blockedAge"))->isVisible());
    screen.grab(QStringLiteral("blocked_users_en.png"));

    // A refused save leaves the row; an accepted one removes it at once.
    preferences->setFailWrites(true);
    model->unblock(QStringLiteral("ghost"));
    settle();
    EXPECT_TRUE(blocks->isBlacklisted(QStringLiteral("ghost")));
    EXPECT_EQ(model->rows().size(), 2);
    preferences->setFailWrites(false);
    // Uses the row item found earlier, so that item has to survive the refused save. This time the
    // request goes through the row's button and not through the model.
    QMetaObject::invokeMethod(wendl::test::findItem(ghostRow, QStringLiteral("unblock")), "clicked");
    EXPECT_TRUE(pair->waitFor([&] { return model->rows().size() == 1; }));
    EXPECT_FALSE(blocks->isBlacklisted(QStringLiteral("ghost")));
}

TEST_F(ContactScreensTest, AnEmptyBlockListSaysSo)
{
    mount("");
    openBlockedUsers(*ui);
    EXPECT_TRUE(pair->waitFor([&] { return item("noBlockedUsers") != nullptr; }));
    EXPECT_TRUE(item("noBlockedUsers")->isVisible());
    EXPECT_EQ(item("noBlockedUsers")->property("text").toString(), QStringLiteral("No users are currently blocked."));
}

// There is no confirm step: after each model call the controller's filter is read directly. Reset
// is then checked twice, on the controller's values and on the controls that display them.
TEST_F(ContactScreensTest, TheFilterSheetAppliesEveryChoiceAtOnceAndResetRestoresTheDefaults)
{
    mount("      FilterModal { objectName: \"sheet\" }\n");
    QObject *sheet = screen.object("sheet");
    ASSERT_TRUE(sheet);
    QMetaObject::invokeMethod(sheet, "open");
    settle();
    auto *model = sheet->findChild<FilterModalModel *>(QStringLiteral("filterModel"));
    ASSERT_TRUE(model);

    model->statusChip(int(DeviceStatus::online), true);
    EXPECT_EQ(devices->bindableStatusFilter().value(), DeviceStatus::online);
    // Unchecking the active status chip clears that filter back to all.
    model->statusChip(int(DeviceStatus::online), false);
    EXPECT_EQ(devices->bindableStatusFilter().value(), DeviceStatus::all);

    model->typeChip(int(DeviceType::trusted), true);
    // The type chips behave differently: unchecking the active one changes nothing, so the filter
    // stays at trusted.
    model->typeChip(int(DeviceType::trusted), false);
    EXPECT_EQ(devices->bindableTypeFilter().value(), DeviceType::trusted);

    // Gender is a set, not a single choice, so the second toggle adds to the first, and the result
    // is compared in the order of toggling.
    model->toggleGender(QStringLiteral("female"));
    model->toggleGender(QStringLiteral("other"));
    model->applySort(int(SortCriteria::nameDesc));
    settle();
    EXPECT_EQ(model->genderFilter(), (QStringList{QStringLiteral("female"), QStringLiteral("other")}));
    EXPECT_TRUE(item("gender-female")->property("checked").toBool());
    EXPECT_EQ(item("sort-name-desc")->property("current").toBool(), true);

    QMetaObject::invokeMethod(item("filterReset"), "clicked");
    settle();
    EXPECT_TRUE(devices->bindableGenderFilter().value().isEmpty());
    EXPECT_EQ(devices->bindableStatusFilter().value(), DeviceStatus::all);
    EXPECT_EQ(devices->bindableTypeFilter().value(), DeviceType::all);
    EXPECT_EQ(devices->bindableSortCriteria().value(), SortCriteria::none);
    EXPECT_FALSE(item("gender-female")->property("checked").toBool());
    EXPECT_TRUE(item("type-0")->property("checked").toBool());
    // The name is streamed into the failure text, since the loop would otherwise not tell which
    // arrow was still marked.
    for (const char *arrow : {"sort-age-asc", "sort-age-desc", "sort-name-asc", "sort-name-desc"}) {
        EXPECT_FALSE(item(arrow)->property("current").toBool()) << arrow;
    }
}

// The storage notice over the real stored policy, whose stored value cannot be read.
struct StorageNoticeTest : ::testing::Test {
    // Declared first because the gate's record store and the access object both read it, so it has
    // to outlive them.
    FakePreferenceStore preferences;
    // A fixed noon on 14 June 2025, so the gate's answer for the 1990-01-01 record does not depend
    // on the day the test runs.
    wendl::ManualTimeSource clock{wendl::Timestamp::fromDateTime(QDateTime(QDate(2025, 6, 14), QTime(12, 0)))};
    std::unique_ptr<AgeGateService> gate;
    std::shared_ptr<StoredContactAccess> access;
    AppServices services;
    std::unique_ptr<AppServiceContext> scope;
    wendloper::test::StackWindow screen;

    StorageNoticeTest()
    {
        preferences.put(QString::fromLatin1(DeviceAgeRecordStore::kKey), QStringLiteral("1990-01-01"));
        // The setting is a boolean, as the later put of false shows. The text "yes" is present but
        // cannot be read as one, which makes the load fail.
        preferences.put(QString::fromLatin1(StoredContactAccess::kInPersonOnlyKey), QStringLiteral("yes"));
        gate = std::make_unique<AgeGateService>(DeviceAgeRecordStore(preferences), clock);
        gate->onInit();
        access = std::make_shared<StoredContactAccess>(preferences, *gate);
        // Registration starts the load.
        services.add<ContactAccessService>(access);
        // Waits for the first load to end, even though it ends in failure, so the test starts from
        // a settled storageFailed().
        run(access->ready());
        scope = std::make_unique<AppServiceContext>(services);
    }
    // Taken down from the top: the page, then the access object that uses the gate, then the gate
    // itself.
    ~StorageNoticeTest() override
    {
        screen.unmount();
        run(access->onClose());
        run(gate->onClose());
    }
    QQuickItem *item(const char *name) const { return screen.item(name); }
};

TEST_F(StorageNoticeTest, AnUnreadablePolicyCoversTheScreenUntilARetryReadsIt)
{
    ASSERT_TRUE(access->storageFailed());
    // The covered button records what reaches it: a click adds 1 and a key press adds 10. A total
    // of 0 means nothing got through, and a total of 10 or more would point to the key.
    screen.mount(*scope, "      ContactPolicyAttention { anchors.fill: parent\n"
                                  "        Button { objectName: \"under\"; text: \"Accept and continue\"; property int presses: 0\n"
                                  "          anchors.fill: parent; focus: true; onClicked: presses++\n"
                                  "          Keys.onPressed: presses += 10 } }\n");
    ASSERT_TRUE(screen.window);
    QQuickItem *notice = item("contactPolicyNotice");
    QQuickItem *under = item("under");
    ASSERT_TRUE(notice && under);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_FALSE(under->isEnabled());
    EXPECT_EQ(item("storageUnavailableTitle")->property("text").toString(), QStringLiteral("Storage unavailable"));

    // Neither a click on the page nor a key reaches it.
    QTest::mouseClick(screen.window.get(), Qt::LeftButton, {}, QPoint(30, 30));
    QTest::keyClick(screen.window.get(), Qt::Key_Space);
    settle();
    EXPECT_EQ(under->property("presses").toInt(), 0);
    // The button asked for focus in its markup, so this shows that the notice takes keyboard focus
    // away from it as well.
    EXPECT_FALSE(under->hasActiveFocus());
    // Regression: a screen reader still met the covered page's enabled button, whose press did nothing.
    const auto readerMeets = [&](const QString &name) {
        return !wendl::test::shownNamed(wendl::test::accessibleNodes(*screen.window), name).empty();
    };
    EXPECT_FALSE(readerMeets(QStringLiteral("Accept and continue")));
    EXPECT_TRUE(readerMeets(QStringLiteral("Retry")));
    screen.grab(QStringLiteral("contact_policy_attention_en.png"));

    // Still unreadable: the notice stays and the button is usable again.
    QQuickItem *retry = item("retryAction");
    auto *model = item("contactPolicyAttention")->findChild<ContactPolicyAttentionModel *>();
    ASSERT_TRUE(retry && model);
    std::vector<std::pair<bool, bool>> seen; // (retrying, button enabled) at each change
    // Records both values inside the signal, because the short retrying phase is already over when
    // run() returns and could not be seen afterwards.
    QObject::connect(model, &ContactPolicyAttentionModel::changed, retry,
                     [&] { seen.emplace_back(model->retrying(), retry->isEnabled()); });
    run(model->retryNow());
    settle();
    // At least two changes are needed to see a start and an end. Just the first and last are
    // compared, so extra signals in between do no harm.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), std::make_pair(true, false));
    EXPECT_EQ(seen.back(), std::make_pair(false, true));
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(retry->isEnabled());

    // A real boolean replaces the text, so the next retry can read the policy. Storing it does not
    // lift the notice by itself; the click on the button does.
    preferences.put(QString::fromLatin1(StoredContactAccess::kInPersonOnlyKey), false);
    QMetaObject::invokeMethod(retry, "clicked");
    EXPECT_TRUE(wendl::test::waitInEventLoop([&] { return !notice->isVisible(); }, 5000));
    EXPECT_TRUE(under->isEnabled());
    EXPECT_TRUE(readerMeets(QStringLiteral("Accept and continue")))
        << wendl::test::describe(wendl::test::accessibleNodes(*screen.window));
    // The same point as the blocked click before. The total is now exactly 1, so this click
    // arrived and none of the earlier input was delivered late.
    QTest::mouseClick(screen.window.get(), Qt::LeftButton, {}, QPoint(30, 30));
    settle();
    EXPECT_EQ(under->property("presses").toInt(), 1);
}

} // namespace
