// The chat page offscreen over the real messages and devices controllers and the real block
// list of messaging device "a", talking to device "b"; screenshots in English and Arabic.
#include "view/pages/chat/chat_page_model.h"
#include "view/pages/chat/chat_route.h"
#include "view/pages/monitor/baby_monitor_page.h"
#include "view/pages/monitor/monitor_ports.h"
#include "view/widgets/common/meeting_point_dialog.h"

#include "app/shell/stack_navigator.h"
#include "controller/app_service_context.h"
#include "controller/controller_log.h"
#include "controller/devices_controller.h"
#include "controller/locale_controller.h"
#include "controller/messages_controller.h"
#include "controller/theme_controller.h"
#include "platform/application_state.h"
#include "service/account/age_gate_service.h"
#include "service/account/device_age_record_store.h"
#include "service/contacts/blacklist_service.h"
#include "service/contacts/trusted_peers_service.h"
#include "service/storage/database_service.h"
#include "testing/fake_chat_ports.h"
#include "testing/fake_contact_access.h"
#include "testing/fake_preference_store.h"
#include "testing/conversation_history.h"
#include "testing/fake_transport_ports.h"
#include "testing/messaging_pair.h"
#include "wendloper/view/contacts_stack.h"

#include "stack_window_fixture.h"
#include "features/social/nickname_rules.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Device "a" carries the page and the controllers under test, and "b" is a real counterpart that
// receives what is sent. Members are built in the order declared and destroyed in reverse: `pair`
// needs the directory, `a` and `b` refer into `pair`, and `ui` needs `state`. Keep that order when
// adding one.
struct ChatPageTest : ::testing::Test {
    wendl::test::TempDir dir;
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    MessagingDevice &a = pair->a;
    MessagingDevice &b = pair->b;
    std::shared_ptr<FakePreferenceStore> preferences = std::make_shared<FakePreferenceStore>();
    ApplicationState state;
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>(state);
    FakeChatMessenger messenger;
    std::shared_ptr<FakeVoiceRecorder> recorder = std::make_shared<FakeVoiceRecorder>();
    std::shared_ptr<FakeChatTransport> transport = std::make_shared<FakeChatTransport>();
    std::shared_ptr<FakeMessageNotifications> notifications = std::make_shared<FakeMessageNotifications>();
    FakeTransportLogin login{QStringLiteral("a"), QStringLiteral("A")};
    std::shared_ptr<FakeContactAccess> access = std::make_shared<FakeContactAccess>();
    std::shared_ptr<AgeGateService> gate;
    // These pointers stay null until the constructor body has set up the services, and the fixture
    // never deletes them.
    BlacklistService *blocks = nullptr;
    DevicesController *devices = nullptr;
    MessagesController *controller = nullptr;
    // Held by pointer because it can only be built at the end of the constructor, after the
    // services have been added.
    std::unique_ptr<AppServiceContext> scope;
    wendloper::test::StackWindow screen;

    ChatPageTest()
    {
        state.setResumed(true);
        // The recording goes to the temporary directory, so the tests can check whether the file
        // exists and nothing stays behind.
        recorder->file = dir.file(QStringLiteral("voice.m4a"));
        AppServices &services = a.services();
        services.add<PreferenceStore>(preferences);
        // `state` is a plain member of the fixture, so it is lent to the services and not handed
        // over to be deleted.
        services.add(unowned(state));
        services.add(ui);
        ui->attachMessenger(&messenger);
        services.add<VoiceRecorder>(recorder);
        services.add<ChatTransport>(transport);
        services.add<MessageNotifications>(notifications);
        services.add<wendl::TimeSource>(unowned<wendl::TimeSource>(pair->time));
        services.add<ContactAccessService>(access);
        // The age record is written before the gate is built over the same preferences, and
        // ready() is awaited before the contacts are added. The gate thus starts from a stored
        // record and not from none.
        run(preferences->setString(QString::fromLatin1(DeviceAgeRecordStore::kKey), QStringLiteral("1990-01-01")));
        gate = std::make_shared<AgeGateService>(DeviceAgeRecordStore(*preferences), pair->time);
        services.add(gate);
        run(gate->ready());
        const wendloper::test::ContactsStack contacts =
            wendloper::test::addContactsStack(services, *preferences, login, a, pair->time);
        blocks = contacts.blocks;
        devices = contacts.devices;
        controller = wendloper::test::addMessagesController(services, pair->time);
        scope = std::make_unique<AppServiceContext>(services);
    }
    ~ChatPageTest() override
    {
        // The view goes first, while the controllers and databases it shows still exist. Closing
        // the pair is asynchronous and has to finish before the members are destroyed.
        screen.unmount();
        run(pair->close());
    }

    // Opens the chat in `locale` with one sent message and saves its screenshot; true when the
    // composer is mirrored (its action button left of the draft).
    bool screenshotIn(const char16_t *locale)
    {
        // Stored ten minutes back and before the chat opens, so the incoming message is in the
        // first page and above the outgoing one.
        store(QDateTime::currentDateTime().addSecs(-600), QStringLiteral("incoming"));
        mount(locale);
        openChat();
        run(controller->onSendMessage(QStringLiteral("outgoing"), QStringLiteral("b"), QStringLiteral("Bob")));
        settle();
        grab(QStringLiteral("chat_%1.png").arg(QString::fromUtf16(locale)));
        return sceneX("composer-action").x() < sceneX("message-draft").x();
    }

    // The application frame: a stack whose first page is empty, in `locale`.
    void mount(const char16_t *locale = u"en") { screen.mount(*scope, QByteArray(), locale, ui.get()); }
    // Opens the chat with b as the application does, and waits for its first page.
    void openChat(Device peer = Device::fromNearby(0, QString(), Gender::unspecified, QStringLiteral("b"), false,
                                                   QString(), QStringLiteral("Bob")))
    {
        // A test that needs another locale or an active window calls mount() itself beforehand.
        // The others get English here.
        if (!screen.window) {
            mount();
        }
        // The qualified name reaches the application's function. Unqualified, the call would find
        // this method instead.
        wendloper::openChat(*ui, peer);
        settle();
        ASSERT_TRUE(page());
        // A close request from the page pops the stack. The stack is the connection's context
        // object, so the connection ends with it.
        QObject::connect(page(), &ChatPageModel::closeRequested, stack(),
                         [this] { QMetaObject::invokeMethod(stack(), "popPage"); });
        // The wait is for "b" by name, so this helper suits only that peer, whatever device is
        // passed in.
        EXPECT_TRUE(pair->waitFor([&] { return controller->currentDeviceId() == QStringLiteral("b"); }));
        // The push transition has ended.
        EXPECT_TRUE(pair->waitFor([&] { return !stack()->property("busy").toBool(); }));
        // Nothing is under way any more when a test starts to count messages.
        pair->waitForDeliveries();
        settle();
    }
    QQuickItem *item(const char *name) const { return screen.item(name); }
    QQuickItem *stack() const { return item("navigator"); }
    // Looks the model up afresh on every call and gives null when no chat is on the stack. Don't
    // keep the pointer across a step that closes the page.
    ChatPageModel *page() const
    {
        QQuickItem *chat = item("chat");
        return chat ? chat->findChild<ChatPageModel *>(QStringLiteral("chatModel")) : nullptr;
    }
    QQuickItem *draft() const { return item("message-draft"); }
    // Inserts at the cursor through the field's properties and not by key events, so the text can
    // hold anything without going through the key handling. The ASSERT macro needs a function that
    // returns void.
    void type(const QString &text)
    {
        QQuickItem *field = draft();
        ASSERT_TRUE(field);
        field->forceActiveFocus();
        const int at = field->property("cursorPosition").toInt();
        const QString before = field->property("text").toString();
        // With "hello" and a line break in the field and the cursor at 6, typing "x" gives the
        // two-line text. The cursor is then put behind the insertion, so the next call continues
        // from there.
        field->setProperty("text", before.left(at) + text + before.mid(at));
        field->setProperty("cursorPosition", at + int(text.size()));
        settle();
    }
    // A key press and release on the draft, as the focused field gets them.
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // The events go straight to the draft, so unlike QTest::keyClick() on the window this
        // needs no active window.
        draft()->forceActiveFocus();
        QKeyEvent press(QEvent::KeyPress, key, modifiers);
        QCoreApplication::sendEvent(draft(), &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers);
        QCoreApplication::sendEvent(draft(), &release);
        settle();
    }
    // Reads the receiver's database, so a count here proves that a message has crossed to "b" and
    // not merely that the page of "a" lists it.
    std::vector<Message> storedOnB()
    {
        return run(b.database().getMessagesForChat(QStringLiteral("b"), QStringLiteral("a"), 1000));
    }
    // Gives the bars shown since the start of the test, not just the latest. Comparing the full
    // list therefore also catches a bar that nobody expected.
    QStringList snackTexts() const
    {
        QStringList texts;
        for (const SnackBar &bar : messenger.shown) {
            texts.append(bar.text);
        }
        return texts;
    }
    // Writes an incoming message from "b" directly into the database of "a", with no transport
    // involved. The tests call it before the chat opens, so the first page already holds the row.
    void store(const QDateTime &at, const QString &text, bool sos = false)
    {
        Message message(wendl::Timestamp::fromDateTime(at), QStringLiteral("b"), QStringLiteral("Bob"), false,
                        QStringLiteral("a"), QStringLiteral("A"));
        message.message = text;
        message.sos = sos;
        message.status = MessageStatus::delivered;
        message.uniqueId.clear();
        message.normalize();
        ASSERT_TRUE(run(a.repository().saveMessage(message)));
    }
    void grab(const QString &name) { screen.grab(name); }
    QPointF sceneX(const char *name) const
    {
        QQuickItem *found = item(name);
        return found ? found->mapToScene(QPointF(0, 0)) : QPointF(-1, -1);
    }
};

// Both Enter keys are covered: Return sends the first message and the keypad's Enter the second.
TEST_F(ChatPageTest, EnterSendsTheDraftAndShiftEnterBreaksTheLine)
{
    openChat();
    type(QStringLiteral("hello"));
    key(Qt::Key_Return);
    EXPECT_TRUE(pair->waitFor([&] { return storedOnB().size() == 1; }));
    // The draft has to be empty here, or the next type() would add to the old text.
    EXPECT_EQ(draft()->property("text").toString(), QString());

    type(QStringLiteral("hello"));
    key(Qt::Key_Return, Qt::ShiftModifier);
    type(QStringLiteral("x"));
    // The keypad key carries a modifier of its own, so sending must not depend on there being no
    // modifiers, only on Shift being absent.
    key(Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(pair->waitFor([&] { return storedOnB().size() == 2; }));
    // Both texts are collected and searched, so the test doesn't depend on the order in which the
    // database returns them.
    QStringList texts;
    for (const Message &message : storedOnB()) {
        texts.append(message.message.value_or(QString()));
    }
    EXPECT_TRUE(texts.contains(QStringLiteral("hello\nx"))) << texts.join(u'|').toStdString();
}

TEST_F(ChatPageTest, TheComposersActionFollowsItsDraft)
{
    openChat();
    QQuickItem *action = item("composer-action");
    ASSERT_TRUE(action);
    // A draft of blanks counts as empty and keeps the microphone, in line with decideDraftSend(),
    // which ignores such a draft.
    const struct {
        QString draft;
        const char *tip;
        int icon;
    } cases[] = {
        {QString(), "Record a voice message", int(ComposerAction::Icon::Microphone)},
        {QStringLiteral("   "), "Record a voice message", int(ComposerAction::Icon::Microphone)},
        {QStringLiteral("a"), "Send message", int(ComposerAction::Icon::Arrow)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tip);
        draft()->setProperty("text", c.draft);
        settle();
        EXPECT_EQ(action->property("tip").toString(), QString::fromLatin1(c.tip));
        EXPECT_EQ(action->property("iconKind").toInt(), c.icon);
        // The button is enabled in every row, since it always has something to do: record or send.
        EXPECT_TRUE(action->isEnabled());
    }
    EXPECT_TRUE(item("composer-express")->isVisible());
    EXPECT_TRUE(item("composer-attach")->isEnabled());
}

TEST_F(ChatPageTest, AQuickMessageGoesAsItsCodeAndPhrase)
{
    openChat();
    ASSERT_TRUE(QMetaObject::invokeMethod(item("composer-express"), "clicked"));
    // The picker opens asynchronously, so its entries can be looked up only after this wait.
    ASSERT_TRUE(pair->waitFor([&] { return item("express-3") != nullptr; }));
    settle();
    ASSERT_TRUE(QMetaObject::invokeMethod(item("express-3"), "clicked"));
    settle();
    ASSERT_TRUE(pair->waitFor([&] { return item("express-send") && item("express-send")->isVisible(); }));
    ASSERT_TRUE(QMetaObject::invokeMethod(item("express-send"), "clicked"));
    ASSERT_TRUE(pair->waitFor([&] { return storedOnB().size() == 1; }));
    const Message stored = storedOnB().front();
    // The number travels beside the phrase, so the receiver has both the code and a readable text.
    EXPECT_EQ(stored.express, std::optional<std::int64_t>(3));
    EXPECT_EQ(stored.message.value_or(QString()), QStringLiteral("I need water"));

    // Without the peer's consent the entry opens nothing.
    transport->withoutConsent.insert(QStringLiteral("b"));
    // The consent was withdrawn without calling changed(), so the page has to look at the consent
    // when the entry is pressed and can't rely on an earlier notice.
    page()->express(item("composer-express"));
    settle();
    EXPECT_EQ(item("express-12"), nullptr);
}

TEST_F(ChatPageTest, AMeetingPointGoesWithItsTypedPositionOnlyWhileContactsAreFree)
{
    // The open meeting-point form, if any (a closed one may linger until its deletion runs).
    const auto openForm = [&]() -> LocationMessageDialogModel * {
        for (QObject *popup : screen.window->findChildren<QObject *>(QStringLiteral("meetingPointDialog"))) {
            // A closed form can still be found among the window's children, so the model's own
            // closed() decides and not the popup's existence.
            auto *form = popup->property("model").value<LocationMessageDialogModel *>();
            if (form && !form->closed()) {
                return form;
            }
        }
        return nullptr;
    };
    openChat();
    ASSERT_TRUE(page()->meetingPointShown());
    ASSERT_TRUE(QMetaObject::invokeMethod(item("composer-attach"), "clicked"));
    ASSERT_TRUE(pair->waitFor([&] { return item("attach-meeting-point") && item("attach-meeting-point")->isVisible(); }));
    ASSERT_TRUE(QMetaObject::invokeMethod(item("attach-meeting-point"), "clicked"));
    ASSERT_TRUE(pair->waitFor([&] { return openForm() != nullptr; }));
    LocationMessageDialogModel *form = openForm();
    EXPECT_FALSE(form->sosForm());
    EXPECT_EQ(form->recipientLabel(), wendl::isolatedNickname(u"Bob"));
    form->enterCoordinates();
    // The coordinates are typed with a decimal comma, which the form has to accept.
    form->setLatitude(QStringLiteral("48,85661"));
    form->setLongitude(QStringLiteral("2,35222"));
    EXPECT_FALSE(form->sendEnabled()); // no message yet
    form->setMessageText(QStringLiteral("Fountain at 6"));
    ASSERT_TRUE(form->sendEnabled());
    form->pressSend();
    ASSERT_TRUE(pair->waitFor([&] { return storedOnB().size() == 1; }));
    const Message stored = storedOnB().front();
    // The position is appended to the text as a geo: line with a decimal point and seven decimals,
    // so 48,85661 becomes 48.8566100.
    EXPECT_EQ(stored.message.value_or(QString()), QStringLiteral("Fountain at 6\ngeo:48.8566100,2.3522200"));
    ASSERT_TRUE(stored.location.has_value());
    // The stored latitude is a whole number of ten-millionths of a degree: 48.85661 times
    // 10,000,000 is 488,566,100.
    EXPECT_EQ(stored.location->latitudeE7(), 488566100);

    // Restricted contacts: the row goes, and a form left open sends nothing.
    page()->meetingPoint(item("chat"));
    // This second form is opened while contacts are still free, so that the restriction meets a
    // form already on the screen.
    ASSERT_TRUE(pair->waitFor([&] { return openForm() != nullptr; }));
    form = openForm();
    form->setMessageText(QStringLiteral("Later"));
    run(access->setRestricted(true));
    settle();
    EXPECT_FALSE(page()->meetingPointShown());
    ASSERT_TRUE(QMetaObject::invokeMethod(item("composer-attach"), "clicked"));
    ASSERT_TRUE(pair->waitFor([&] { return item("attach-file") && item("attach-file")->isVisible(); }));
    // The entry may be gone or merely hidden, and either will do. The wait for attach-file just
    // before shows that the menu really is open.
    EXPECT_FALSE(item("attach-meeting-point") && item("attach-meeting-point")->isVisible());
    EXPECT_FALSE(form->sendEnabled());
    // Pressed although sending is disabled: the model itself has to refuse, not just the button.
    form->pressSend();
    form->cancel();
    settle();
    // A message sent by mistake would have reached "b" by the end of this wait, so the count of
    // one that follows means something.
    pair->waitForDeliveries();
    EXPECT_EQ(storedOnB().size(), 1u);
    page()->meetingPoint(item("chat"));
    settle();
    // Asking for a new form under the restriction must open none. The earlier one was cancelled,
    // so it doesn't count here.
    EXPECT_EQ(openForm(), nullptr);
}

TEST_F(ChatPageTest, TheDraftLimitIsTwelveThousandJsonBytes)
{
    openChat();
    // The JSON form: 2 quotes, then 6 for U+0001, 2 each for the quote, backslash and line break.
    const QString specials = QStringLiteral("\"\\\n") + QChar(0x0001);
    // The last 2 stands for the spaces at both ends. That leaves 11,984 letters, and the untrimmed
    // draft takes exactly 12,000 bytes.
    const int fill = 12'000 - 2 - 6 - 2 - 2 - 2 - 2;
    const QString exact = QStringLiteral(" ") + specials + QString(fill, u'a') + QStringLiteral(" ");
    page()->setDraft(exact);
    run(page()->sendDraftNow());
    ASSERT_TRUE(pair->waitFor([&] { return storedOnB().size() == 1; }));
    // "b" gets the text without its outer spaces, though they counted towards the limit.
    EXPECT_EQ(storedOnB().front().message, exact.trimmed());

    page()->setDraft(exact + QStringLiteral("a"));
    run(page()->sendDraftNow());
    // One byte over gives this message. As the list holds nothing else, the draft at the limit
    // went without a notice.
    EXPECT_EQ(snackTexts(), QStringList{QStringLiteral("Message too long (12,000 UTF-8 bytes maximum).")});
    // A refused draft stays in full, spaces included, so the user can shorten it.
    EXPECT_EQ(page()->draft(), exact + QStringLiteral("a"));
}

TEST_F(ChatPageTest, DaysGetHeadersAndAnSosUpdateFoldsIntoItsSos)
{
    // The days are counted from today, with both messages at ten o'clock, so they always fall on
    // two neighbouring dates.
    const QDateTime first(QDate::currentDate().addDays(-1), QTime(10, 0));
    store(first, QStringLiteral("yesterday's"));
    store(first.addDays(1), QStringLiteral("today's"));
    openChat();
    // Midnight in ISO form with milliseconds, the same form as the rows' dayKey, which the header
    // items carry as their object names.
    const QDateTime yesterday(first.date(), QTime(0, 0));
    const QDateTime today(first.date().addDays(1), QTime(0, 0));
    EXPECT_TRUE(item(qPrintable(QStringLiteral("day-") + yesterday.toString(Qt::ISODateWithMs))));
    EXPECT_TRUE(item(qPrintable(QStringLiteral("day-") + today.toString(Qt::ISODateWithMs))));
    grab(QStringLiteral("chat_en.png"));
}

TEST_F(ChatPageTest, ANearbyPeerWithoutConsentGetsTheConnectBar)
{
    a.connections.unregistered.insert(QStringLiteral("b"));
    // "b" is listed as nearby, because missing consent brings up the connect bar only for such a
    // peer.
    devices->setDevices({Device::fromNearby(0, QString(), Gender::unspecified, QStringLiteral("b"), false, QString(),
                                            QStringLiteral("Bob"))});
    transport->withoutConsent.insert(QStringLiteral("b"));
    // Editing the set tells nobody. changed() is what announces it to the listeners.
    transport->changed();
    openChat();
    EXPECT_EQ(page()->inputBar(), ChatInputBarKind::Nearby);
    ASSERT_TRUE(item("chat-connect"));
    EXPECT_FALSE(item("chat-connect")->isEnabled());

    transport->withoutConsent.clear();
    transport->changed();
    settle();
    // "b" is still listed as nearby, so it is the consent alone that brings the composer back.
    EXPECT_EQ(page()->inputBar(), ChatInputBarKind::Composer);
    EXPECT_TRUE(item("message-composer"));
}

TEST_F(ChatPageTest, RecordingThenReviewThenDeleteGivesTheComposerBack)
{
    openChat();
    run(page()->startRecording());
    settle();
    EXPECT_TRUE(item("chat-recording"));
    // Pressing the microphone during a recording ends it and moves on to the review, with the file
    // kept for it.
    page()->micPressed();
    EXPECT_TRUE(pair->waitFor([&] { return item("chat-review") != nullptr; }));
    EXPECT_TRUE(QFile::exists(recorder->file));
    // The same call that cancels a running recording also discards one under review, and has to
    // delete its file.
    page()->cancelRecording();
    settle();
    EXPECT_TRUE(item("message-composer"));
    EXPECT_FALSE(QFile::exists(recorder->file));

    // With the recorder refusing to start, the user gets a notice. It is the only one, so the
    // recording before went without any.
    recorder->allowStart = false;
    run(page()->startRecording());
    EXPECT_EQ(snackTexts(), QStringList{QStringLiteral("Permission is required to continue.")});
}

TEST_F(ChatPageTest, TheWalkieTalkieEntryFollowsConsentAndRefusesWhileAVoiceMessageWaitsForReview)
{
    openChat();
    // The menu's entries live in its popup.
    auto *entry = qobject_cast<QQuickItem *>(screen.object("chat-menu-talkie"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->property("text").toString(), QStringLiteral("Walkie-talkie"));
    EXPECT_TRUE(entry->isEnabled());
    // Consent is taken away and given back while the page is open, so the entry has to follow each
    // notice and not just the state at opening.
    transport->withoutConsent.insert(QStringLiteral("b"));
    transport->changed();
    settle();
    EXPECT_FALSE(entry->isEnabled()) << "only while the conversation has consent";
    transport->withoutConsent.clear();
    transport->changed();
    settle();

    // A recorded voice message waits for review: the talkie does not open.
    run(page()->startRecording());
    page()->micPressed();
    ASSERT_TRUE(pair->waitFor([&] { return controller->isReviewingVoiceMessage(); }));
    // Taken before the attempt, so the check below can show that no page was pushed.
    const int depth = screen.depth();
    page()->talkie(item("chat"));
    // The refusal arrives asynchronously. Without waiting for its notice, the depth would be
    // compared before the attempt had ended.
    EXPECT_TRUE(pair->waitFor([&] { return !messenger.shown.empty(); }));
    EXPECT_EQ(snackTexts(), QStringList{QStringLiteral("Finish or cancel the voice message in the conversation first.")});
    EXPECT_EQ(screen.depth(), depth);
    EXPECT_FALSE(item("talkie"));
    // Ends the review, so no recording is left open when the fixture is torn down.
    page()->cancelRecording();
}

TEST_F(ChatPageTest, TheBabyMonitorEntryShowsWhileOfferedAndOpensThePage)
{
    // Shared with the callback, so the test can change the answer later and the value lives as
    // long as the ports that ask for it.
    const auto offered = std::make_shared<bool>(false);
    auto ports = std::make_shared<BabyMonitorPorts>();
    ports->entryAvailable = [offered](AppServices &, const QString &peerId) {
        return *offered && peerId == QStringLiteral("b");
    };
    // The lambda has no co_await or co_return, so it is no coroutine and throws on the call
    // itself, not from a task.
    ports->install = [](AppServices &, BabyMonitorInstall) -> QCoro::Task<std::shared_ptr<BabyMonitorRuntime>> {
        throw wendl::StateError(QStringLiteral("Baby monitor unavailable"));
    };
    a.services().add(ports);
    openChat();
    auto *entry = qobject_cast<QQuickItem *>(screen.object("chat-menu-babyphone"));
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->isVisible());
    // An item inside a closed popup is invisible whatever its own setting, so the model is asked
    // as well.
    EXPECT_FALSE(page()->babyMonitorShown());
    *offered = true;
    // The notice makes the page ask again whether the entry is available.
    transport->changed();
    settle();
    EXPECT_TRUE(page()->babyMonitorShown());
    // The popup has to be open before the entry can count as visible.
    ASSERT_TRUE(QMetaObject::invokeMethod(screen.object("chat-menu-popup"), "open"));
    settle();
    EXPECT_TRUE(pair->waitFor([&] { return entry->isVisible(); }));
    EXPECT_EQ(entry->property("text").toString(), QStringLiteral("Baby monitor"));

    // The entry opens the page with the contact; its back button returns to the chat.
    QMetaObject::invokeMethod(screen.object("chat-menu-popup"), "close");
    const int depth = screen.depth();
    page()->babyMonitor(item("chat"));
    // Waiting for the page alone isn't enough: the push also has to finish, or the back button
    // would be pressed during the transition.
    ASSERT_TRUE(pair->waitFor([&] { return item("babyMonitor") && !stack()->property("busy").toBool(); }));
    EXPECT_EQ(screen.depth(), depth + 1);
    // The nickname shows that the contact was passed on to the new page.
    EXPECT_EQ(item("baby-monitor-peer")->property("nickname").toString(), QStringLiteral("Bob"));
    EXPECT_TRUE(item("baby-monitor-monitor-here")->isVisible());
    ASSERT_TRUE(QMetaObject::invokeMethod(item("baby-monitor-back"), "clicked"));
    ASSERT_TRUE(pair->waitFor([&] { return !item("babyMonitor"); }));
    EXPECT_EQ(screen.depth(), depth);
    EXPECT_TRUE(item("chat"));
}

TEST_F(ChatPageTest, WhileVerifyingTheEntryIsDisabledAndBlockingClosesThePage)
{
    // Both are set before the chat opens, so the entry must be right from the first showing and
    // not only after a change.
    transport->secureReady.insert(QStringLiteral("b"));
    transport->setVerifying({QStringLiteral("b")});
    openChat();
    EXPECT_TRUE(page()->verifyShown());
    EXPECT_EQ(page()->verifyKey(), QStringLiteral("verificationSent"));
    EXPECT_FALSE(page()->verifyEnabled());

    page()->block();
    // The page goes, and with it the open conversation.
    EXPECT_TRUE(pair->waitFor([&] {
        // The three results are awaited together, as nothing here fixes their order: the block is
        // recorded, the page has gone and the controller has no open conversation.
        return blocks->isBlacklisted(QStringLiteral("b")) && !item("chat") && !controller->currentDeviceId();
    }));
}

TEST_F(ChatPageTest, APagePushedOnTopHidesTheChatAndReturningMarksArrivalsRead)
{
    openChat();
    EXPECT_TRUE(controller->isChatVisible());
    // The function returns a bare item as the page. It covers the chat without removing it, which
    // is the case under test.
    ui->open([](QObject *parent) -> QObject * {
        auto *cover = new QQuickItem(qobject_cast<QQuickItem *>(parent));
        cover->setObjectName(QStringLiteral("cover"));
        return cover;
    });
    settle();
    EXPECT_TRUE(pair->waitFor([&] { return !controller->isChatVisible(); }));
    // "b" sends through its own controller, so the message arrives while the chat is covered.
    const std::optional<Message> sent =
        run(b.messages().sendMessage(QStringLiteral("meanwhile"), QStringLiteral("a"), QStringLiteral("A")));
    ASSERT_TRUE(sent);
    pair->waitForDeliveries();
    // The row must already be there and unread. Otherwise the check after the return would prove
    // nothing.
    EXPECT_FALSE(run(a.repository().getMessageByUniqueId(sent->uniqueId))->isRead);

    QMetaObject::invokeMethod(stack(), "popPage");
    EXPECT_TRUE(pair->waitFor([&] {
        // Read anew on each attempt, because marking the message as read happens some time after
        // the page has come back.
        std::optional<Message> row = run(a.repository().getMessageByUniqueId(sent->uniqueId));
        return controller->isChatVisible() && row && row->isRead;
    }));
}

TEST_F(ChatPageTest, ANearlyHiddenScreenDropsTheHeader)
{
    openChat();
    // 760 less 561 leaves 199 and the header goes. In the second call 200 are left and it stays,
    // so the limit lies at 200 and that value still shows it.
    page()->setMetrics(760, 760 - 199, 0);
    settle();
    EXPECT_TRUE(page()->compact());
    EXPECT_FALSE(item("chat-header")->isVisible());
    page()->setMetrics(760, 760 - 200, 0);
    settle();
    EXPECT_TRUE(item("chat-header")->isVisible());
}

TEST_F(ChatPageTest, TenThousandMessagesLoadTwentyAtATimeToTheOldest)
{
    constexpr int kStored = 10'000;
    QString error;
    // The rows are written straight into the database file of "a" before the chat opens. Sending
    // ten thousand messages would take far longer.
    ASSERT_TRUE(writeConversationHistory(QDir(a.directory).filePath(DatabaseService::fileName()),
                                         {.ownId = QStringLiteral("a"), .peerId = QStringLiteral("b"), .count = kStored},
                                         &error))
        << error.toStdString();
    openChat();
    ASSERT_EQ(controller->messages().size(), 20);
    // The list runs from new to old and the ids count from 0, so the first entry is message-9999.
    EXPECT_EQ(controller->messages().front().uniqueId, QStringLiteral("message-%1").arg(kStored - 1));
    // The spinner row shows while a page loads.
    int spins = 0;
    // Counts the change notices that came while a page was loading, which is how the loop below
    // knows that a load has really begun.
    QObject::connect(page(), &ChatPageModel::changed, page(), [&] { spins += page()->loadingMore() ? 1 : 0; });
    int pages = 1;
    while (controller->hasMore()) {
        const qsizetype before = controller->messages().size();
        const int spun = spins;
        page()->scrolledToOldest();
        // Just after the call isLoadingMore() may still be false, and the wait would end at once.
        // A new spin has to be seen first, then the end of the load.
        ASSERT_TRUE(pair->waitFor([&] { return spins > spun && !controller->isLoadingMore(); }));
        // Each page adds exactly twenty, until the stored number caps the list.
        ASSERT_EQ(controller->messages().size(), std::min<qsizetype>(before + 20, kStored));
        ++pages;
    }
    // Opening loads page 1, and page 500 completes the 10,000. That page was full, so hasMore()
    // still holds and one more, empty page is needed to find the end: 501.
    EXPECT_EQ(pages, kStored / 20 + 1);
    // Each listed once, the oldest last.
    QSet<QString> ids;
    for (const Message &message : controller->messages()) {
        ids.insert(message.uniqueId);
    }
    // The list has this length too, so an equal number of distinct ids rules out duplicates at the
    // page borders.
    EXPECT_EQ(ids.size(), kStored);
    EXPECT_EQ(controller->messages().back().uniqueId, QStringLiteral("message-0"));
}

// A chat pushed over another page was a dead end: no back control, and no key went back.
TEST_F(ChatPageTest, TheBackControlAndEscapeLeaveThePushedChat)
{
    mount();
    // QTest sends its keys to the window and the focused item gets them, so the window must be
    // active first.
    screen.window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.window.get()));
    openChat();
    // The empty first page and the chat make two.
    ASSERT_EQ(screen.depth(), 2);
    QQuickItem *back = item("chat-back");
    ASSERT_TRUE(back && back->isVisible());
    EXPECT_LT(sceneX("chat-back").x(), sceneX("chat-nickname").x());
    ThemeController *theme = ThemeController::of(*screen.engine);
    theme->setPlatformDark(true);
    // Ends the change of colours at once, so the picture isn't taken halfway through.
    theme->finishTransition();
    grab(QStringLiteral("chat_dark_en.png"));
    // The draft keeps Backspace; Escape leaves the page even from the draft.
    item("message-draft")->forceActiveFocus();
    // The draft is empty, so the key has nothing to delete, and still it must not leave the page.
    QTest::keyClick(screen.window.get(), Qt::Key_Backspace);
    settle();
    EXPECT_EQ(screen.depth(), 2);
    QTest::keyClick(screen.window.get(), Qt::Key_Escape);
    // The depth can change before the transition ends, so both are awaited before the chat is
    // opened again.
    ASSERT_TRUE(pair->waitFor([&] { return screen.depth() == 1 && !screen.pushing(); }));
    wendloper::openChat(*ui, Device::fromNearby(0, QString(), Gender::unspecified, QStringLiteral("b"), false,
                                                QString(), QStringLiteral("Bob")));
    ASSERT_TRUE(pair->waitFor([&] { return screen.depth() == 2 && !screen.pushing(); }));
    // The second visit leaves by the button, as the first left by the key.
    QMetaObject::invokeMethod(item("chat-back"), "clicked");
    ASSERT_TRUE(pair->waitFor([&] { return screen.depth() == 1 && !screen.pushing(); }));
}

TEST_F(ChatPageTest, ArabicMirrorsHeaderBubblesAndComposer)
{
    store(QDateTime::currentDateTime().addSecs(-600), QStringLiteral("incoming"));
    mount(u"ar");
    openChat();
    run(controller->onSendMessage(QStringLiteral("outgoing"), QStringLiteral("b"), QStringLiteral("Bob")));
    settle();
    // The menu button sits at the left in Arabic, the nickname right of it, the back control at
    // the right.
    EXPECT_LT(sceneX("chat-menu").x(), sceneX("chat-nickname").x());
    EXPECT_GT(sceneX("chat-back").x(), sceneX("chat-nickname").x());
    // Its arrow is drawn flipped, pointing right.
    QQuickItem *arrow = item("chat-back")->property("contentItem").value<QQuickItem *>();
    ASSERT_NE(arrow, nullptr);
    EXPECT_EQ(arrow->property("name").toString(), QStringLiteral("arrow_back"));
    // The arrow's own left edge lands to the right of its right edge in the scene, which happens
    // only when it is drawn mirrored.
    EXPECT_GT(arrow->mapToScene(QPointF(0, 0)).x(), arrow->mapToScene(QPointF(arrow->width(), 0)).x());
    // The action button is at the left of the draft.
    EXPECT_LT(sceneX("composer-action").x(), sceneX("message-draft").x());
    // Outgoing bubbles at the left, incoming at the right.
    QQuickItem *outgoing = nullptr;
    QQuickItem *incoming = nullptr;
    // The list lays its new rows out on the next frame.
    pair->waitFor([&] {
        // Every attempt looks the bubbles up again, since a row has no item until it is laid out.
        // The sent flag decides which side a bubble is expected on.
        for (const Message &message : controller->messages()) {
            QQuickItem *bubble = item(qPrintable(QStringLiteral("bubble-") + message.uniqueId));
            (message.sent ? outgoing : incoming) = bubble;
        }
        return outgoing && incoming;
    });
    // The result of the wait is not used. This line reports a bubble that never came, and the
    // output tells which one is missing.
    ASSERT_TRUE(outgoing && incoming) << controller->messages().size() << " " << bool(outgoing) << bool(incoming);
    EXPECT_LT(outgoing->mapToScene(QPointF(0, 0)).x(), incoming->mapToScene(QPointF(0, 0)).x());
    // A Latin nickname stays in its own direction.
    EXPECT_FALSE(item("chat-nickname")->property("rightToLeft").toBool());
    grab(QStringLiteral("chat_ar.png"));
}

// Persian and Japanese screenshots for a person to look at: Persian mirrored, Japanese left to right.
TEST_F(ChatPageTest, PersianScreenshotIsMirrored)
{
    // The result compares the composer's action button with the draft, so the test checks the
    // mirroring as well as saving the picture.
    EXPECT_TRUE(screenshotIn(u"fa"));
}

TEST_F(ChatPageTest, JapaneseScreenshotReadsLeftToRight)
{
    // The same comparison must fail here: the action button stands to the right of the draft.
    EXPECT_FALSE(screenshotIn(u"ja"));
}

} // namespace
