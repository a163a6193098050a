// The menus and sheets of cards (a device card, a public area post, a Bitchat room post), the
// Bitchat private page's actions sheet and the check-ins page's extend menu and confirmation,
// opened over their pages on whole nodes of the mesh lab: a PNG of each in light, dark, Arabic
// and dark Arabic.
#include "view/pages/area/public_area_page.h"
#include "view/pages/bitchat/bitchat_private_page.h"
#include "view/pages/bitchat/bitchat_room_page.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/pages/safety/arrival_check_ins.h"
#include "view/pages/safety/arrival_text.h"
#include "view/widgets/device_value.h"

#include "l10n/generated/app_localizations.h"
#include "platform/foreground_gate.h"
#include "repository/database.h"
#include "service/account/age_gate_service.h"
#include "service/account/login_controller.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/bitchat/bitchat_public_room.h"
#include "testing/fake_foreground_probe.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "wendloper/view/bitchat_private_port_fake.h"
#include "wendloper/view/page_popups_lab.h"

#include "features/social/social_profile_action.h"
#include "support/quick_items.h"

#include <QQmlComponent>

#include <gtest/gtest.h>

#include <map>

namespace wendloper {
namespace {

using namespace std::chrono_literals;

using test::PagePopup;
using test::triggered;

// Opens the menus, sheets and the confirmation over their pages on an English and an Arabic node,
// and hands them to the lab's popup walk as PagePopup values. A test first brings both screens to
// the same state (a card created, a post arrived, a trip made, a port filled), then describes how
// to open its popup from a given screen, with null as the answer when a step on the way is
// missing. checkWhole() runs the walk and opens the menus once more to measure their entries, so
// an opener has to work repeatedly on the same page. The room test has a fixture of its own,
// because its nodes need more set up before any page opens.
class CardPopupsScreens : public test::PagePopupsLab {
public:
    // Fails on anything a node logged as an error.
    void expectNoNodeErrors()
    {
        // The failure is not fatal, so the errors of both nodes are reported and not just the
        // first one.
        for (int at : {en, ar}) {
            for (const AppError &error : node(at).errors().recentErrors()) {
                ADD_FAILURE() << "node " << at << ": " << error.message.toStdString();
            }
        }
    }
    // Each popup as the popup walk checks it, then opened once more on both screens: every entry
    // shows its whole label.
    void checkWhole(const std::vector<PagePopup> &popups)
    {
        checkAll(popups);
        for (const PagePopup &popup : popups) {
            // A popup that names a first button, as the trip's confirmation does with
            // arrivalConfirmNo, has no list of entries to measure.
            if (popup.first) {
                continue; // a dialog
            }
            for (int at : {en, ar}) {
                SCOPED_TRACE(std::string(popup.name) + (at == en ? " en" : " ar"));
                QObject *opened = popup.open(screen(at));
                // An opener that returned null fails here before it is used. The assertion leaves
                // checkWhole() but not the test that called it, whose remaining checks still run.
                ASSERT_TRUE(opened && workUntil([&] { return opened->property("opened").toBool(); }, 10'000));
                std::vector<QQuickItem *> entries;
                // Without a content item the list stays empty and the expectation below fails, so
                // a popup in which nothing was found cannot pass for want of entries.
                if (auto *content = opened->property("contentItem").value<QQuickItem *>()) {
                    test::collectEntries(content, entries);
                }
                EXPECT_FALSE(entries.empty());
                for (QQuickItem *entry : entries) {
                    // The implicit width is what the label asks for, the width is what the menu
                    // gave it. Half a pixel is allowed for rounding: 120.4 in a width of 120
                    // passes, 121 does not.
                    EXPECT_LE(entry->implicitWidth(), entry->width() + 0.5)
                        << "cut: " << entry->property("text").toString().toStdString();
                }
                QMetaObject::invokeMethod(opened, "close");
                // `visible` stays true while the closing transition runs. Waiting for it to drop
                // keeps this popup from overlapping the next one opened.
                EXPECT_TRUE(workUntil([&] { return !opened->property("visible").toBool(); }, 10'000));
            }
        }
    }
    // The visible item named `name` below `root`.
    static QQuickItem *below(QQuickItem *root, const QString &name)
    {
        // An item that exists but is hidden counts as missing, and so does anything below a null
        // root. Callers can therefore pass on the result of a failed lookup without a check of
        // their own.
        QQuickItem *found = root ? wendl::test::findItem(root, name) : nullptr;
        return found && found->isVisible() ? found : nullptr;
    }
};

// The full card of the other node, as the nearby people list shows it, on each screen's first page.
TEST_F(CardPopupsScreens, TheDeviceCardsMenu)
{
    for (int at : {en, ar}) {
        // Built with the screen's own engine and root context, so that the card sees the same
        // singletons, locale and context properties as the pages around it.
        QQmlComponent component(screen(at).engine.get());
        // The source is the string. The URL only gives the component a name for relative paths and
        // error messages.
        component.setData("import Wendloper\nDeviceCard { objectName: \"card\" }",
                          QUrl(QStringLiteral("qrc:/Wendloper/card_popups_device.qml")));
        QQuickItem *first = screen(at).item("first");
        ASSERT_TRUE(first);
        // Initial properties are in place before the component completes, so the card is not first
        // completed without its device.
        auto *card = qobject_cast<QQuickItem *>(component.createWithInitialProperties(
            {{QStringLiteral("device"), deviceToVariant(peerOf(at))}, {QStringLiteral("compact"), false},
             {QStringLiteral("width"), first->width()}},
            screen(at).engine->rootContext()));
        ASSERT_TRUE(card) << component.errorString().toStdString();
        // The parent item puts the card into the scene. The QObject parent on the next line is
        // separate and owns it, so the card is destroyed together with the page.
        card->setParentItem(first);
        card->setParent(first);
        wendl::test::settle();
        ASSERT_TRUE(screen(at).item("deviceCardMenu") && shown(at, "deviceCardMenu").toBool());
    }
    checkWhole(std::vector<PagePopup>{triggered("device-card-menu", "deviceCardMenu", "deviceCardMenuPopup")});
    expectNoNodeErrors();
}

// A post of the other node on each screen's public area page.
TEST_F(CardPopupsScreens, ThePublicAreaCardsMenu)
{
    // Keyed by the screen that looks at the post, not by the node that wrote it.
    std::map<int, QString> theirs;
    // A loop of its own, so that both nodes have agreed before the first of them publishes.
    for (int at : {en, ar}) {
        ASSERT_EQ(finish(node(at).policy().agree()), std::nullopt);
    }
    for (int at : {en, ar}) {
        std::optional<wendl::AreaPost> post;
        // The coroutine captures nothing and takes its data as parameters, because parameters are
        // kept in its frame and captures are not. `out` refers to `post`, which is still in scope
        // when finish() returns.
        ASSERT_EQ(finish([](TransportService &service, QString text, std::optional<wendl::AreaPost> &out) -> QCoro::Task<> {
                      out = co_await service.area().publish(text, std::nullopt, wendl::AreaReach::surroundings, {});
                  }(node(at).service(), at == en ? QStringLiteral("Water at the school") : QStringLiteral("ماء في المدرسة"),
                    post)),
                  std::nullopt);
        ASSERT_TRUE(post);
        // Crosswise: the id of the post written on en is stored under ar, and the other way round.
        theirs[at == en ? ar : en] = post->id();
    }
    for (int at : {en, ar}) {
        node(at).ui.open(qmlPageBuilder(QString::fromLatin1(kPublicAreaPageUrl), QStringLiteral("The public area page"),
                                        {{QStringLiteral("embedded"), false}}));
        ASSERT_TRUE(onTop(at)) << "the public area did not open";
        const QString card = QStringLiteral("area-card-") + theirs[at];
        // The post has to travel from the other node, hence the long limit compared with a wait
        // for something local.
        ASSERT_TRUE(runUntil([&] { return screen(at).item(card.toUtf8().constData()) != nullptr; }, 30s))
            << "the other node's post did not arrive";
        wendl::test::settle();
    }
    // Each screen opens the menu of the other node's post.
    const auto menuOfTheirs = [&](test::StackWindow &shown) -> QObject * {
        // An opener is given the window alone, so the node is recovered by comparing addresses.
        // That works because screen() returns a reference to the same window each time.
        const int at = &shown == &screen(en) ? en : ar;
        QQuickItem *card = shown.item((QStringLiteral("area-card-") + theirs[at]).toUtf8().constData());
        // A card that was not found makes below() return null, and the function leaves before
        // `card` is used further down.
        QQuickItem *button = below(card, QStringLiteral("area-card-menu"));
        if (!button || !button->isEnabled() || !QMetaObject::invokeMethod(button, "clicked")) {
            return nullptr;
        }
        // A Qt Quick popup is a QObject but not a QQuickItem, so it is looked up among the card's
        // object children and not among its visual ones.
        return card->findChild<QObject *>(QStringLiteral("area-card-actions"));
    };
    checkWhole(std::vector<PagePopup>{{"area-card-menu", menuOfTheirs, nullptr, nullptr, true}});
    expectNoNodeErrors();
}

// Each node's own trip to the other: its extend menu and the page's confirmation.
TEST_F(CardPopupsScreens, TheCheckInsExtendMenuAndConfirmation)
{
    for (int at : {en, ar}) {
        const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(at == en ? u"en" : u"ar");
        // Holds the texts by shared pointer, so the callback stays valid wherever it is kept.
        const auto message = [texts](const wendl::ArrivalCheckIn &trip) { return arrivalMessage(*texts, trip); };
        const Device other = peerOf(at);
        ASSERT_EQ(finish(node(at).arrivals().create(90min, QStringLiteral("Ridge walk"),
                                                    {PrivateTarget{other.id, other.username, std::nullopt}}, message)),
                  std::nullopt);
    }
    for (int at : {en, ar}) {
        openArrivalCheckIns(node(at).ui);
        ASSERT_TRUE(onTop(at)) << "the check-ins page did not open";
        // The page can be on top before the trip's actions are offered, so the wait is for the
        // Extend button to become enabled and not merely for the page.
        ASSERT_TRUE(runUntil([&] { return shown(at, "arrivalExtend", "enabled").toBool(); }, 30s))
            << "the trip's actions are not offered";
        wendl::test::settle();
    }
    checkWhole(std::vector<PagePopup>{
        triggered("arrival-extend", "arrivalExtend", "arrivalExtendMenu"),
        {"arrival-confirm",
         [](test::StackWindow &shown) -> QObject * {
             // Clicking Cancel on the trip does not cancel it but brings up the confirmation,
             // which is the popup under test.
             QQuickItem *cancel = shown.item("arrivalCancel");
             if (!cancel || !QMetaObject::invokeMethod(cancel, "clicked")) {
                 return nullptr;
             }
             return shown.object("arrivalConfirmDialog");
         },
         "arrivalConfirmNo", "arrivalConfirmYes"},
    });
    // The confirmation was opened several times by the checks above. A trip that is still there
    // shows that closing it was not taken for a yes.
    for (int at : {en, ar}) {
        EXPECT_TRUE(node(at).arrivals().current().has_value()) << "closing the confirmation cancelled the trip";
    }
    expectNoNodeErrors();
}

// The private page over a port the test drives, with a message of the other side to act on.
TEST_F(CardPopupsScreens, TheBitchatPrivateActionsSheet)
{
    using namespace test::bitchat_private;
    std::vector<std::shared_ptr<FakePrivatePort>> ports;
    for (int at : {en, ar}) {
        auto port = std::make_shared<FakePrivatePort>();
        // The port gets its account, consent and messages before it is registered and before the
        // page opens, so the page finds the whole conversation from the start.
        port->runInTheRoom();
        port->now.account = QStringLiteral("account");
        port->converse(BitchatPrivateConsent::accepted);
        // The first argument is the row's number. Number 4 is the message the test waits for as
        // bitchat-private-message:4 and later passes to openActions().
        port->thread = {row(3, 1, QStringLiteral("See you at the gate")),
                        row(4, 0, at == en ? QStringLiteral("On my way") : QStringLiteral("أنا في الطريق"))};
        node(at).services().add<BitchatPrivatePort>(port);
        node(at).application.setResumed(true);
        ports.push_back(port);
        openBitchatPrivate(screen(at).item("first"), {kPeer, QStringLiteral("Sam"), kPersona, kNoise});
        ASSERT_TRUE(onTop(at)) << "the private page did not open";
        ASSERT_TRUE(runUntil([&] { return screen(at).item("bitchat-private-message:4") != nullptr; }));
        wendl::test::settle();
    }
    const auto pageModel = [](test::StackWindow &shown) {
        QQuickItem *page = shown.item("bitchatPrivate");
        return page ? qobject_cast<BitchatPrivatePage *>(page->property("model").value<QObject *>()) : nullptr;
    };
    checkWhole(std::vector<PagePopup>{{"bitchat-private-actions", [&](test::StackWindow &shown) -> QObject * {
                                         BitchatPrivatePage *model = pageModel(shown);
                                         if (!model) {
                                             return nullptr;
                                         }
                                         // The sheet is opened through the page's model, without
                                         // imitating a gesture on the message, and is then found
                                         // by its object name.
                                         model->openActions(4);
                                         return shown.object("bitchat-private-actions");
                                     }}});
    expectNoNodeErrors();
}

// Each node with the Bitchat feature on and its room built, holding a post of someone else.
class CardPopupsBitchatRoom : public CardPopupsScreens {
public:
    void SetUp() override
    {
        // Raised before the first node is added, so that both nodes are built with it set.
        bitchat = true;
        for (const char16_t *locale : {u"en", u"ar"}) {
            TestNode &added = addWithScreen(true, locale);
            AppServices &services = added.services();
            ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
            // This probe is local to the loop, and the gate holds it by reference. The copy in the
            // deleter below is what keeps it alive once the iteration ends.
            auto probe = std::make_shared<platform::FakeForegroundProbe>();
            probe->focused = true;
            services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*probe, added.application, time),
                                                         [probe](ForegroundGate *gate) { delete gate; }));
            added.application.setResumed(true);
            ASSERT_EQ(finish(added.policy().agree()), std::nullopt);
            // The birthday is counted back from the node's own day, so the age given is thirty
            // whatever the date of the run.
            ASSERT_EQ(finish(added.ageGate().submit(added.ageGate().today().addYears(-30))), std::nullopt);
            added.loginController().bindableUsername().setValue(QStringLiteral("Ann"));
        }
    }
    void TearDown() override { stopAll(); }

    // Turns the feature on and returns the room once it can be used, or null when there is no
    // runtime or no room. The expectations do not stop the function, so callers have to check the
    // result.
    std::shared_ptr<BitchatPublicRoom> roomOn(int at)
    {
        // Stands for the user's own action: its check answers true whenever it is asked.
        auto gesture = std::make_shared<wendl::SocialProfileAction>([] { return true; });
        EXPECT_EQ(finish(wendl::toTask(node(at).bitchatMode().mode().setEnabled(true, gesture))), std::nullopt);
        BitchatDiscoveryRuntime *runtime = node(at).bitchatRuntime();
        // A running runtime is not enough. post() writes the persona into its rows, so the room
        // must exist and have a persona that is not empty.
        EXPECT_TRUE(runtime && runUntil([&] { return runtime->running() && runtime->room() &&
                                                     !runtime->room()->persona().isEmpty(); }, 30s));
        std::shared_ptr<BitchatPublicRoom> room = runtime ? runtime->room() : nullptr;
        if (room) {
            EXPECT_EQ(finish(wendl::toTask(room->ready())), std::nullopt);
        }
        return room;
    }
    // A post by someone else (fingerprint 1...e), stored as the room stores what it hears.
    void post(int at, const std::shared_ptr<BitchatPublicRoom> &room, const QString &nickname, const QString &body)
    {
        // Sixteen hexadecimal digits padded with zeros, 0000000000000001, followed by 48 times the
        // letter e, make 64 characters. The author column below takes the first sixteen of them.
        const QString fingerprint = QStringLiteral("%1").arg(1, 16, 16, QLatin1Char('0')) + QString(48, QLatin1Char('e'));
        // Taken from the node's database clock, so that the post's time fits the times the node
        // itself records. The post is dated 10000 milliseconds, ten seconds, before it.
        const std::int64_t now = node(at).database().incomingFileNow().millis();
        const auto task = [](DatabaseService &database, std::function<void(SqliteConnection &)> work) -> QCoro::Task<> {
            const std::shared_ptr<Database> opened = co_await database.database();
            co_await opened->run([&](SqliteConnection &connection) { work(connection); });
        };
        // The inner function captures the arguments by reference, which holds because finish()
        // completes the task before this statement ends.
        ASSERT_EQ(finish(task(node(at).database(), [&](SqliteConnection &connection) {
                      // Replaces a row that is already there for this peer, and leaves the peer
                      // neither blocked nor muted, so nothing in this row keeps the post from
                      // being listed.
                      connection.run(QStringLiteral("INSERT OR REPLACE INTO bitchat_peers (account, persona, noise, "
                                                    "nickname, blocked, muted) VALUES (?, ?, ?, ?, 0, 0)"),
                                     {room->account(), room->persona(), fingerprint, nickname});
                      // The message id is the same 64 characters on each call, so a second post in
                      // the same room would need another id to be told apart.
                      connection.run(QStringLiteral("INSERT INTO bitchat_public_messages (account, persona, message_id, "
                                                    "author, nickname, body, recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                                     {room->account(), room->persona(), QString(64, QLatin1Char('1')),
                                      fingerprint.left(16), nickname, body, now - 10000});
                  })),
                  std::nullopt);
    }
};

TEST_F(CardPopupsBitchatRoom, TheRoomCardsMenu)
{
    for (int at : {en, ar}) {
        const std::shared_ptr<BitchatPublicRoom> room = roomOn(at);
        ASSERT_TRUE(room);
        post(at, room, at == en ? QStringLiteral("Bo") : QStringLiteral("\u0633\u0627\u0631\u0629"),
             at == en ? QStringLiteral("Hello from the square") : QStringLiteral("\u0645\u0631\u062D\u0628\u0627"));
        openBitchatRoom(screen(at).item("first"));
        ASSERT_TRUE(onTop(at)) << "the room did not open";
        // The post went straight into the database and not through the room, so the runtime is
        // told to update before the page is expected to show it.
        node(at).bitchatRuntime()->update();
        ASSERT_TRUE(runUntil([&] { return test::itemStartingWith(screen(at).item("bitchatRoom"),
                                                                 QStringLiteral("bitchat-public-message:")) != nullptr; }));
        wendl::test::settle();
    }
    const auto menuOfThePost = [](test::StackWindow &shown) -> QObject * {
        QQuickItem *card = test::itemStartingWith(shown.item("bitchatRoom"), QStringLiteral("bitchat-public-message:"));
        // The names of the button and of its menu are built from the card's own name. The card is
        // looked up again at each opening, so a list item rebuilt in between does no harm.
        QQuickItem *button = card ? below(card, card->objectName() + QStringLiteral("-menu")) : nullptr;
        if (!button || !QMetaObject::invokeMethod(button, "clicked")) {
            return nullptr;
        }
        return card->findChild<QObject *>(card->objectName() + QStringLiteral("-actions"));
    };
    checkWhole(std::vector<PagePopup>{{"bitchat-room-card-menu", menuOfThePost, nullptr, nullptr, true}});
    expectNoNodeErrors();
}

} // namespace
} // namespace wendloper
