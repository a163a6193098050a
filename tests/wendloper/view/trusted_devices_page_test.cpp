// The saved-contacts page offscreen over a real transport stack "a" that knows stacks "c"
// (verified) and "d" (not verified) as contacts, on the in-memory platform; the contact actions
// and the erasure text on their own.
#include "app/graph/transport_view_ports.h"
#include "view/pages/contacts/contact_actions.h"
#include "view/pages/contacts/contacts_route.h"
#include "view/pages/contacts/trusted_devices_page_model.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "repository/sqlite_connection.h"
#include "service/core/app_services.h"
#include "service/storage/database_service.h"
#include "testing/fake_chat_ports.h"
#include "testing/fake_history_participants.h"
#include "testing/transport_test_stack.h"
#include "wendloper/transport/hub/contact_stacks_fixture.h"
#include "wendloper/view/stack_window_fixture.h"

#include "core/errors.h"
#include "crypto/random.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"

#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Drives the saved-contacts page in a real window and checks what it shows against what the
// transport underneath answers. The constructor builds stack a and registers its service, the view
// ports and the ui in one service set, and the page is mounted from a context over that set. A
// test that needs contacts calls befriend() first, then mount(), which returns once the page is
// found and its push has ended. From there it acts through the page's model or straight on the
// transport, waits in the event loop until the contact is free again, and reads rows and items
// anew. The last test needs neither window nor transport and checks only how the erasure text is
// put together.
struct TrustedDevicesTest : ::testing::Test {
    // The first stack runs on this platform and the later ones borrow its clock. It is declared
    // before the stacks so that it is destroyed after them.
    TransportTestPlatform platform;
    std::vector<std::unique_ptr<TransportTestPlatform>> others;
    std::vector<std::unique_ptr<TransportTestStack>> stacks;
    ApplicationState state;
    // Built from `state`, so `state` has to stay declared above it.
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>(state);
    FakeChatMessenger messenger;
    AppServices services;
    std::unique_ptr<AppServiceContext> scope;
    wendloper::test::StackWindow screen;
    // Points at the first entry of `stacks`. The vector holds the stacks by pointer, so adding
    // more of them does not move this one.
    TransportTestStack *a = nullptr;

    TrustedDevicesTest()
    {
        // Has to be the first add(): only the stack added while the list is empty gets the
        // fixture's own platform.
        a = &add(QStringLiteral("a"), QStringLiteral("Ada"));
        // Registered as the graph registers it: the service and the pages' ports over it.
        const std::shared_ptr<TransportService> transport = unowned(*a->service);
        services.add(transport);
        addTransportViewPorts(services, transport);
        services.add(ui);
        ui->attachMessenger(&messenger);
        // Created last, when the transport, its ports and the ui are already among the services.
        scope = std::make_unique<AppServiceContext>(services);
    }
    ~TrustedDevicesTest() override
    {
        // The page goes first, so that none of its items is still showing a transport that is
        // being shut down. The shutdowns are then run to their end while every platform is still
        // alive.
        screen.unmount();
        for (auto &stack : stacks) {
            run(stack->service->shutdown());
        }
    }
    // A stack with an identity of its own (a platform of its own) on the shared clock.
    TransportTestStack &add(const QString &id, const QString &name)
    {
        // The first stack takes the fixture's platform and each later one gets a new platform from
        // `others`. That list holds pointers as well, so `on` stays valid when the list grows.
        TransportTestPlatform *on = &platform;
        if (!stacks.empty()) {
            others.push_back(std::make_unique<TransportTestPlatform>());
            on = others.back().get();
            on->sharedTime = &platform.time;
        }
        stacks.push_back(run(TransportTestStack::create(*on)));
        TransportTestStack &stack = *stacks.back();
        // The login is filled in between create() and initialize(), so that the service starts
        // with this id and name already in place.
        stack.login.id = id;
        stack.login.name = name;
        run(stack.service->initialize());
        return stack;
    }
    // "c" (Cleo) verified and "d" (Dan) not verified, both ways.
    void befriend()
    {
        // Both references stay good after the second add(), because growing `stacks` moves only
        // the pointers to the stacks.
        TransportTestStack &c = add(QStringLiteral("c"), QStringLiteral("Cleo"));
        TransportTestStack &d = add(QStringLiteral("d"), QStringLiteral("Dan"));
        // Two rounds with two bindings each: a to c and c to a as verified, then a to d and d to a
        // as not verified.
        for (auto [other, verified] : {std::pair{&c, true}, std::pair{&d, false}}) {
            // Drawn once per pair and used for both directions, so the two sides of a contact hold
            // the same secret while c and d hold different ones.
            const QByteArray secret = wendl::crypto::randomBytes(32);
            contact_stacks::ContactStacksTest::bindOne(*a, *other, secret, verified);
            contact_stacks::ContactStacksTest::bindOne(*other, *a, secret, verified);
        }
        settle();
    }
    void mount(const char16_t *locale = u"en")
    {
        screen.mount(*scope, "", locale, ui.get());
        openTrustedDevices(*ui);
        // The page is opened asynchronously. Without this wait the tests would use page() while it
        // is still null.
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return page() != nullptr; }, 5000));
        // The page can be found while it is still sliding in, so the end of the push is awaited
        // separately before visibility is checked.
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !screen.pushing(); }, 5000));
    }
    QQuickItem *item(const char *name) const { return screen.item(name); }
    TrustedDevicesPageModel *page() const
    {
        // Null until the page item exists. mount() polls for that, and the tests use the result
        // unchecked only after mount().
        QQuickItem *found = item("trustedDevicesPage");
        return found ? found->findChild<TrustedDevicesPageModel *>(QStringLiteral("trustedDevicesModel")) : nullptr;
    }
    QVariantMap row(const QString &id) const
    {
        for (const QVariant &row : page()->rows()) {
            if (row.toMap().value(QStringLiteral("id")).toString() == id) {
                return row.toMap();
            }
        }
        // An id without a row gives an empty map, whose values read as false and as empty strings.
        // A check for a true flag or a certain key therefore also proves that the row is there.
        return {};
    }
    QObject *dialog() const { return screen.object("contactConfirmDialog"); }
    int dialogs() const
    {
        // Counts all dialogs of that name below the window's content, where dialog() gives just
        // one, so a dialog opened twice shows up as 2.
        return int(
            screen.window->contentItem()->findChildren<QObject *>(QStringLiteral("contactConfirmDialog")).size());
    }
    // One stored message between a and `peer` in a's own database.
    std::unique_ptr<SqliteConnection> openDatabase()
    {
        // a's own database is awaited first; only then is a second connection opened on the file
        // in a's folder.
        run(a->database->database());
        return SqliteConnection::open(QDir(a->folder.path()).filePath(DatabaseService::fileName()));
    }
    std::int64_t messagesWith(SqliteConnection &db, const QString &peer)
    {
        // Matches the peer as sender or as receiver, which is why the same id is bound twice.
        return db.integer(QStringLiteral("SELECT COUNT(*) FROM messages WHERE fromDeviceId = ? OR toDeviceId = ?"),
                          {peer, peer});
    }
};

// No befriend() here, so a has no contacts: the empty state must be visible and the list hidden,
// not merely without rows.
TEST_F(TrustedDevicesTest, WithoutContactsThePageShowsItsEmptyState)
{
    mount();
    EXPECT_TRUE(page()->empty());
    EXPECT_TRUE(item("contactsEmpty")->isVisible());
    EXPECT_EQ(item("contactsEmptyTitle")->property("text").toString(), QStringLiteral("No saved contacts yet"));
    EXPECT_FALSE(item("trustedDevicesList")->isVisible());
}

TEST_F(TrustedDevicesTest, ContactsShowTheirVerificationStateSwitchAndAction)
{
    befriend();
    mount();
    // The rows are checked twice, first as the model's data and then as the items drawn from it. c
    // is verified and gets a switch and "untrust"; d is not and gets no switch and "resetPairing".
    EXPECT_FALSE(page()->empty());
    EXPECT_TRUE(item("recognitionLifetimeHint"));
    const QVariantMap cleo = row(QStringLiteral("c"));
    EXPECT_EQ(cleo.value(QStringLiteral("stateKey")).toString(), QStringLiteral("verifiedContact"));
    EXPECT_TRUE(cleo.value(QStringLiteral("showsSwitch")).toBool());
    EXPECT_TRUE(cleo.value(QStringLiteral("switchOn")).toBool());
    EXPECT_EQ(cleo.value(QStringLiteral("actionKey")).toString(), QStringLiteral("untrust"));
    const QVariantMap dan = row(QStringLiteral("d"));
    EXPECT_EQ(dan.value(QStringLiteral("stateKey")).toString(), QStringLiteral("unverifiedContact"));
    EXPECT_FALSE(dan.value(QStringLiteral("showsSwitch")).toBool());
    EXPECT_EQ(dan.value(QStringLiteral("actionKey")).toString(), QStringLiteral("resetPairing"));
    QQuickItem *danRow = item("contact-d");
    ASSERT_TRUE(danRow);
    EXPECT_EQ(wendl::test::findItem(danRow, QStringLiteral("contactState"))->property("text").toString(),
              QStringLiteral("Not verified"));
    // The switch item exists in d's row too; it is hidden, not left out.
    EXPECT_FALSE(wendl::test::findItem(danRow, QStringLiteral("recognitionSwitch"))->isVisible());
    EXPECT_EQ(wendl::test::findItem(danRow, QStringLiteral("contactAction"))->property("text").toString(),
              QStringLiteral("Reset pairing"));

    // Recognition turned off by the user: the switch is off.
    page()->setRecognition(QStringLiteral("c"), false);
    // The model's call returns before the transport has taken the choice. The contact stays busy
    // until then, and settle() lets the redraw that follows run.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !page()->busy(QStringLiteral("c")); }, 5000));
    settle();
    EXPECT_FALSE(a->service->recognitionEnabled(QStringLiteral("c")));
    EXPECT_FALSE(row(QStringLiteral("c")).value(QStringLiteral("switchOn")).toBool());
    EXPECT_FALSE(wendl::test::findItem(item("contact-c"), QStringLiteral("recognitionSwitch"))
                     ->property("checked")
                     .toBool());
}

TEST_F(TrustedDevicesTest, ARecognitionChoiceMadeElsewhereRedrawsTheSwitch)
{
    befriend();
    mount();
    QQuickItem *recognition = wendl::test::findItem(item("contact-c"), QStringLiteral("recognitionSwitch"));
    ASSERT_TRUE(recognition);
    // The switch has to start on, or finding it off below would prove nothing.
    ASSERT_TRUE(recognition->property("checked").toBool());
    // As the device card or the chat page would: straight on the transport, not through this page.
    run(a->service->setRecognition(QStringLiteral("c"), false));
    settle();
    // Looked up again instead of using `recognition`, so the check also holds if the change
    // rebuilt the row.
    EXPECT_FALSE(wendl::test::findItem(item("contact-c"), QStringLiteral("recognitionSwitch"))
                     ->property("checked")
                     .toBool());
    // Back on, the switch shows what the transport now answers.
    run(a->service->setRecognition(QStringLiteral("c"), true));
    settle();
    // The expected value is read from the transport and not fixed to true: what counts is that the
    // switch and the transport agree.
    EXPECT_EQ(wendl::test::findItem(item("contact-c"), QStringLiteral("recognitionSwitch"))
                  ->property("checked")
                  .toBool(),
              a->service->recognitionEnabled(QStringLiteral("c")));
}

TEST_F(TrustedDevicesTest, UntrustingKeepsTheConversationAndLeavesTheContactNotVerified)
{
    befriend();
    std::unique_ptr<SqliteConnection> db = openDatabase();
    // Sent by a to c, so messagesWith() finds it through the receiver's column.
    db->prepare(QStringLiteral("INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, "
                               "fromDisplayName, message, dateTime, uniqueId, createdAt, updatedAt, isRead, status) "
                               "VALUES (1, 'c', 'Cleo', 'a', 'Ada', 'kept', '2025-06-14T12:00:00.000000Z', 'u1', "
                               "'2025-06-14T12:00:00.000000Z', '2025-06-14T12:00:00.000000Z', 1, 'sent')"))
        .run();
    ASSERT_EQ(messagesWith(*db, QStringLiteral("c")), 1);
    mount();

    // The same call serves both kinds of contact. c is verified, so the dialog is titled
    // "Untrust".
    page()->reset(QStringLiteral("c"));
    settle();
    ASSERT_TRUE(dialog());
    EXPECT_EQ(dialog()->property("title").toString(), QStringLiteral("Untrust"));
    // The open dialog keeps c busy and its row disabled. d stays enabled, as the mark is kept per
    // contact.
    EXPECT_FALSE(row(QStringLiteral("c")).value(QStringLiteral("enabled")).toBool());
    EXPECT_TRUE(row(QStringLiteral("d")).value(QStringLiteral("enabled")).toBool());
    // A second tap while the first runs does nothing.
    page()->reset(QStringLiteral("c"));
    settle();
    EXPECT_EQ(dialogs(), 1);

    // Called by name, because the dialog is known here only as a QObject.
    QMetaObject::invokeMethod(dialog(), "accept");
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !a->service->hasVerifiedIdentity(QStringLiteral("c")); },
                                             5000));
    // The identity can be gone while the action is still finishing, and the row is enabled only
    // when the contact is free, so both are awaited.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !page()->busy(QStringLiteral("c")); }, 5000));
    const QVariantMap cleo = row(QStringLiteral("c"));
    EXPECT_EQ(cleo.value(QStringLiteral("stateKey")).toString(), QStringLiteral("unverifiedContact"));
    EXPECT_EQ(cleo.value(QStringLiteral("actionKey")).toString(), QStringLiteral("resetPairing"));
    EXPECT_TRUE(cleo.value(QStringLiteral("enabled")).toBool());
    // The message written before untrusting is still counted, and the empty messenger below shows
    // that no error was reported.
    EXPECT_EQ(messagesWith(*db, QStringLiteral("c")), 1);
    EXPECT_TRUE(messenger.shown.empty());
}

TEST_F(TrustedDevicesTest, CancellingAResetChangesNothingAndFreesTheContact)
{
    befriend();
    mount();
    page()->reset(QStringLiteral("d"));
    settle();
    ASSERT_TRUE(dialog());
    // d is not verified, so the same call asks about a reset here.
    EXPECT_EQ(dialog()->property("text").toString(),
              QStringLiteral("Reset this connection? Your history is kept. A new conversation request will be needed."));
    QMetaObject::invokeMethod(dialog(), "reject");
    // Rejecting has to end the guarded action too; otherwise d's row would stay disabled.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !page()->busy(QStringLiteral("d")); }, 5000));
    EXPECT_TRUE(a->service->hasKnownIdentity(QStringLiteral("d")));
}

TEST_F(TrustedDevicesTest, AFailedActionShowsTheGenericErrorAndUnmarksTheContact)
{
    mount();
    // Hides the fixture's window of the same name within this test. The QPointer becomes null if
    // the page item is destroyed.
    QPointer<QQuickItem> screen = item("trustedDevicesPage");
    // The co_return is never reached, but it makes the lambda a coroutine, so the error is stored
    // in the task and raised when that is awaited, not at the call.
    const auto failing = []() -> QCoro::Task<> {
        throw wendl::StateError(QStringLiteral("Pairing revoked"));
        co_return;
    };
    // The action handles the error itself, so run() does not throw here. "x" is no contact: the
    // guard needs nothing but a key to mark.
    run(page()->guarded(QStringLiteral("x"), [&]() { return performContactAction(services, screen, failing); }));
    ASSERT_EQ(messenger.shown.size(), 1u);
    // The user sees the general text, not the "Pairing revoked" carried by the error.
    EXPECT_EQ(messenger.shown[0].text, QStringLiteral("Something went wrong. Please try again."));
    EXPECT_FALSE(page()->busy(QStringLiteral("x")));

    // The guard passes a failure on once the contact is free again.
    EXPECT_THROW(run(page()->guarded(QStringLiteral("x"), failing)), wendl::StateError);
    EXPECT_FALSE(page()->busy(QStringLiteral("x")));

    // Once the screen is gone, a failure shows nothing.
    run(performContactAction(services, QPointer<QQuickItem>(), failing));
    // Still the one message from the first failure: the null pointer stands for a page that is
    // gone.
    EXPECT_EQ(messenger.shown.size(), 1u);
}

TEST(HistoryErasureExplanation, AddsTheArrivalWarningOnlyForAnActiveCheckIn)
{
    const auto texts = lookupAppLocalizations(u"en");
    const QString text = texts->clearConversationConfirm();
    AppServices services;
    // With no arrival participant registered the text comes back unchanged.
    EXPECT_EQ(historyErasureExplanation(services, *texts, text, QStringLiteral("b")), text);

    QStringList log;
    auto arrival = std::make_shared<FakeArrivalRuntime>(log);
    // Registered under the interface type, which is how the explanation can find it. With no
    // active peer it still adds nothing.
    services.add<ArrivalHistoryParticipant>(arrival);
    EXPECT_EQ(historyErasureExplanation(services, *texts, text, QStringLiteral("b")), text);
    arrival->activePeers = {QStringLiteral("b")};
    // The warning follows the original text after one blank line.
    const QString warned = text + QStringLiteral("\n\n") + texts->arrivalClearWarning();
    EXPECT_EQ(historyErasureExplanation(services, *texts, text, QStringLiteral("b")), warned);
    EXPECT_EQ(historyErasureExplanation(services, *texts, text, QStringLiteral("c")), text);
    // Without a peer the question covers every conversation, so the check-in with b is enough for
    // the warning, while asking about c alone gives the plain text.
    EXPECT_EQ(historyErasureExplanation(services, *texts, text), warned);
}

} // namespace
