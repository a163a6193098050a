// The message bubble over the real messaging stack of device "a" talking to "b": its action gate,
// copy, open, delete and retry; then on the chat page offscreen: colours, the Arabic mirror, the
// accessibility action and a transfer's status line. Screenshots in English and Arabic.
#include "view/pages/chat/chat_bubble_model.h"
#include "view/pages/chat/chat_bubble_ports.h"
#include "view/pages/chat/chat_page_model.h"
#include "view/pages/chat/chat_route.h"
#include "view/pages/chat/message_actions_container.h"

#include "app/shell/stack_navigator.h"
#include "controller/app_service_context.h"
#include "controller/controller_log.h"
#include "controller/locale_controller.h"
#include "controller/messages_controller.h"
#include "controller/theme_controller.h"
#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"
#include "media/media_exceptions.h"
#include "platform/application_state.h"
#include "service/attachments/attachment_names.h"
#include "service/messaging/message_files.h"
#include "service/transfers/file_transfer_state.h"
#include "testing/fake_chat_ports.h"
#include "testing/fake_file_opener.h"
#include "testing/fake_preference_store.h"
#include "testing/messaging_pair.h"
#include "wendloper/view/contacts_stack.h"
#include "wendloper/view/window_picture.h"

#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "support/temp_dir.h"

#include "safety/express_message.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDir>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <QCoro/QCoroFuture>

#include <gtest/gtest.h>

using namespace wendloper;
using wendl::test::run;
using wendl::test::settle;

namespace {

// An SOS sender that holds a batch for the listed messages; its dialog waits for `gate` and then
// throws `failure` when one is set.
class FakeSosEnding final : public SosEnding {
public:
    // Unique ids of messages that count as having an open batch. A test can empty the list in
    // mid-run, and the next question about a batch then gets no answer.
    QStringList batches;
    QStringList shown;
    // Holds a callable that throws instead of an exception object, so each test step picks its own
    // exception type while the dialog's coroutine stays the same.
    std::function<void()> failure;
    std::optional<QFuture<void>> gate;

    std::optional<QString> batchForReference(const QString &uniqueId) const override
    {
        // The batch id differs from the message id by its prefix, so a caller that passed the
        // message id on to the dialog by mistake would show up in `shown`.
        return batches.contains(uniqueId) ? std::optional<QString>(QStringLiteral("batch-") + uniqueId) : std::nullopt;
    }
    QCoro::Task<> showSosEnd(QObject *, QString batchId) override
    {
        // Recorded before the wait and before any failure, so a dialog that later throws still
        // counts as shown.
        shown.append(batchId);
        if (gate) {
            // The coroutine keeps its own handle to the future while it is suspended; a test may
            // reset `gate` in the meantime without touching this wait.
            QFuture<void> waiting = *gate;
            co_await waiting;
        }
        if (failure) {
            failure();
        }
    }
};

// Records what a bubble hands over for a report. The expectations sit inside the fake, so a wrong
// kind or an author id that disagrees with the content fails whichever test triggered the report.
class FakeContentReporting final : public ContentReporting {
public:
    std::vector<ReportedContent> reported;
    QCoro::Task<> showContentReport(QObject *, ReportedContent content, QString kind, QString authorId, bool) override
    {
        EXPECT_EQ(kind, QStringLiteral("private"));
        EXPECT_EQ(authorId, content.author.id);
        reported.push_back(std::move(content));
        co_return;
    }
};

// The shown texts below `root` that hold a symbol character (emoji, dingbats, arrows, shapes,
// enclosed letters), by class, objectName and text: a glyph drawn in a text slot where an icon of
// the icon font belongs. The icon font's own names are words and pass.
QStringList symbolTexts(QQuickItem &root)
{
    QStringList found;
    const auto symbol = [](char32_t code) {
        // ASCII has to leave first: "+", "<", "=" and "|" are in Unicode's math symbol category
        // and would otherwise be flagged in ordinary text.
        if (code < 0x80) {
            return false;
        }
        // The category alone is not enough. "✓" (U+2713) is Symbol_Other, but "①" (U+2460) counts
        // as a number and is caught only by the first range; emoji skin tone modifiers are caught
        // only by the second.
        const QChar::Category category = QChar::category(code);
        return category == QChar::Symbol_Other || category == QChar::Symbol_Math
               || (code >= 0x2190 && code <= 0x2BFF) || (code >= 0x1F000 && code <= 0x1FAFF);
    };
    // The lambda receives itself as `self`, because a lambda held in an `auto` variable cannot
    // name itself in its own body.
    const auto walk = [&](const auto &self, QQuickItem &item) -> void {
        // Item visibility in Qt Quick includes the parents', so below a hidden item there is
        // nothing shown and the whole branch can be skipped.
        if (!item.isVisible()) {
            return;
        }
        // The text classes are matched by name, as their headers are private to Qt Quick.
        const bool text = item.inherits("QQuickText") || item.inherits("QQuickTextEdit")
                          || item.inherits("QQuickTextInput");
        // A type defined in Icon.qml gets a generated class name that begins with "Icon_".
        // Renaming that type would make its items count as plain text here.
        const bool icon = QByteArray(item.metaObject()->className()).startsWith("Icon_");
        if (text && !icon) {
            const QString shown = item.property("text").toString();
            // The check needs whole code points. An emoji such as U+1F600 is stored as two
            // surrogate halves, and neither half on its own would match the category or the
            // ranges.
            const QList<uint> codes = shown.toUcs4();
            if (std::any_of(codes.begin(), codes.end(), [&](uint code) { return symbol(char32_t(code)); })) {
                // One `arg` call with all three values replaces the markers in a single pass, so a
                // "%1" inside the shown text stays as it is.
                found.append(QStringLiteral("%1 \"%2\": %3")
                                 .arg(QString::fromLatin1(item.metaObject()->className()), item.objectName(), shown));
            }
        }
        for (QQuickItem *child : item.childItems()) {
            self(self, *child);
        }
    };
    walk(walk, root);
    return found;
}

// Fixture shared by the model tests and the page tests. Declaration order matters: `dir` must
// exist before `pair` is created in it, `pair` before the references `a` and `b`, and `state`
// before `ui`. The engine, window and navigator stay null in tests that don't call `openChat`.
struct ChatBubbleTest : ::testing::Test {
    wendl::test::TempDir dir;
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    MessagingDevice &a = pair->a;
    MessagingDevice &b = pair->b;
    ApplicationState state;
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>(state);
    FakeChatMessenger messenger;
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakeFileOpener> opener = std::make_shared<FakeFileOpener>();
    std::shared_ptr<FakeSosEnding> sos = std::make_shared<FakeSosEnding>();
    std::shared_ptr<const AppLocalizations> en = lookupAppLocalizations(u"en");
    // Set in the constructor from `addMessagesController`; the fixture keeps a plain pointer and
    // doesn't delete it.
    MessagesController *controller = nullptr;
    // The engine's root context is given this object's raw pointer, so it has to outlive the
    // engine.
    std::unique_ptr<AppServiceContext> scope;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<StackNavigator> navigator;

    ChatBubbleTest()
    {
        state.setResumed(true);
        AppServices &services = a.services();
        // SosEnding, ContentReporting and AttachmentNotices are not registered here. Tests that
        // need them add them, and others check what a bubble does without them.
        services.add<PreferenceStore>(std::make_shared<FakePreferenceStore>());
        services.add(unowned(state));
        services.add(ui);
        ui->attachMessenger(&messenger);
        services.add<Clipboard>(clipboard);
        services.add<FileOpener>(opener);
        services.add<ChatTransport>(std::make_shared<FakeChatTransport>());
        services.add<MessageNotifications>(std::make_shared<FakeMessageNotifications>());
        // The controller is given the pair's clock, the same one the tests use to stamp their
        // messages.
        controller = wendloper::test::addMessagesController(services, pair->time);
        scope = std::make_unique<AppServiceContext>(services);
    }
    // Tears down from the outside in: the UI lets go of its attachments, then the navigator goes,
    // which refers to items of the window, then the window, whose objects came from the engine,
    // then the engine. The messaging pair closes last, when no QML object is left to use it.
    ~ChatBubbleTest() override
    {
        ui->detach();
        navigator.reset();
        window.reset();
        engine.reset();
        run(pair->close());
    }

    // Builds a bubble model without any QML, with English texts. The message is a copy, so later
    // changes to the caller's message don't reach the model; the caller owns the result.
    std::unique_ptr<ChatBubbleModel> bubble(Message message, std::vector<Message> updates = {})
    {
        auto model = std::make_unique<ChatBubbleModel>();
        model->attach(a.services(), en);
        model->setMessage(std::move(message), std::move(updates));
        return model;
    }
    // Makes an incoming message from "b" that is not stored yet. An empty text serves the file
    // tests, which set the type, file name and path on the result, after `normalize()` has already
    // run.
    Message received(QString text, QString id = {})
    {
        Message message(pair->time.now(), QStringLiteral("b"), QStringLiteral("Bob"), false, QStringLiteral("a"),
                        QStringLiteral("A"), std::move(id));
        message.message = std::move(text);
        message.status = MessageStatus::delivered;
        message.normalize();
        return message;
    }
    // Saves a message in the database of "a" and returns it as it was passed in, not as read back,
    // so the test keeps the unique id for its lookups.
    Message stored(Message message)
    {
        EXPECT_TRUE(run(a.repository().saveMessage(message)));
        return message;
    }
    // Flattens each notice to "title | text" so that a whole sequence can be compared at once.
    // Notices pile up during a test; clear `messenger.shown` where a step needs a fresh list.
    QStringList snacks() const
    {
        QStringList out;
        for (const SnackBar &bar : messenger.shown) {
            out.append(bar.title + QStringLiteral(" | ") + bar.text);
        }
        return out;
    }
    // Asks the model again on each call and keeps its order, so the tests can check both which
    // actions are offered and where they stand.
    QStringList actionNames(const ChatBubbleModel &model) const
    {
        QStringList out;
        for (const OfferedAction &action : model.actions()) {
            out.append(messageActionName(action.action));
        }
        return out;
    }

    // The chat page with "b" in a 420 × 760 window, as the application opens it.
    void openChat(const char16_t *locale = u"en", int width = 420)
    {
        // Qt Quick Controls takes its style when the controls are first loaded, so this has to
        // come before the component below is compiled.
        QQuickStyle::setStyle(QStringLiteral("Material"));
        engine = std::make_unique<QQmlEngine>();
        // The locale belongs to this engine and is set before anything is created, so the page's
        // first layout is already translated and mirrored. A new engine needs it again.
        LocaleController::of(*engine)->setLocale(AppLocale(locale));
        AppServiceContext::provide(*engine->rootContext(), scope.get());
        QQmlComponent component(engine.get());
        // The mirroring is set on the stack and inherited by its children, so pages pushed later
        // follow the locale too. The URL gives the inline source a base for resolving relative
        // names.
        component.setData(QStringLiteral("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                                         "ApplicationWindow { width: %1; height: 760; visible: true\n"
                                         "  NavigatorStack { id: stack; anchors.fill: parent\n"
                                         "    LayoutMirroring.enabled: Localization.rightToLeft\n"
                                         "    LayoutMirroring.childrenInherit: true\n"
                                         "    initialItem: Item {} } }\n")
                              .arg(width)
                              .toUtf8(),
                          QUrl(QStringLiteral("qrc:/Wendloper/chat_bubble_test.qml")));
        // The cast gives null both when the component fails to compile and when its root is no
        // window; the error text printed below helps with the first case.
        window.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_NE(window, nullptr) << component.errorString().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The navigator looks up its stack by name, so the window has to exist by now. Attaching
        // it must come before the chat is opened, because the call below gets only `ui` to
        // navigate with.
        navigator = std::make_unique<StackNavigator>(*window->contentItem(), *item("navigator"));
        ui->attachNavigator(navigator.get());
        // The namespace is needed: an unqualified `openChat` would find this member function and
        // not the application's.
        wendloper::openChat(*ui, Device::fromNearby(0, QString(), Gender::unspecified, QStringLiteral("b"), false,
                                                    QString(), QStringLiteral("Bob")));
        // Both conditions count. The controller may have switched to "b" while the stack is still
        // sliding the page in, and positions or colours read during that transition would be
        // wrong.
        EXPECT_TRUE(pair->waitFor([&] {
            return controller->currentDeviceId() == QStringLiteral("b") && item("navigator")
                   && !item("navigator")->property("busy").toBool();
        }));
        pair->waitForDeliveries();
        settle();
    }
    // Anywhere in the window, the overlay of sheets and dialogs included.
    QQuickItem *item(const QString &name) const
    {
        // Null when no window is open or nothing has that name, so it can be polled while the page
        // is still being built.
        return window ? wendl::test::findItem(window->contentItem(), name) : nullptr;
    }
    QQuickItem *item(const char *name) const { return item(QString::fromLatin1(name)); }
    // Null until the list has created the row. A row outside the visible part may not exist at
    // all, so wait for it with `waitForBubbles` first.
    QQuickItem *bubbleItem(const Message &message) const { return item(QStringLiteral("bubble-") + message.uniqueId); }
    // The model is a plain QObject child of the bubble or of one of its ancestors, so it is not
    // among the visual children. The walk goes upwards and looks only at direct children: a
    // recursive search from a shared ancestor such as the list could return another row's model.
    ChatBubbleModel *bubbleModel(const Message &message) const
    {
        QQuickItem *found = bubbleItem(message);
        for (QQuickItem *up = found; up; up = up->parentItem()) {
            if (auto *model = up->findChild<ChatBubbleModel *>(QString(), Qt::FindDirectChildrenOnly)) {
                return model;
            }
        }
        return nullptr;
    }
    // Tells whether each message got a bubble before the wait ran out. It checks that the items
    // exist, not that they are visible.
    bool waitForBubbles(const std::vector<Message> &messages)
    {
        return pair->waitFor([&] {
            return std::all_of(messages.begin(), messages.end(), [&](const Message &m) { return bubbleItem(m); });
        });
    }
    // Lets pending work and a little time pass before the picture is taken, then saves it in the
    // screenshot folder, which is created on demand. The file is only written, not compared; the
    // checks use the returned image.
    QImage grab(const QString &name)
    {
        settle();
        QTest::qWait(50);
        const QImage image = test::redrawnGrab(*window);
        const QString folder = QStringLiteral(WENDL_SCREENSHOT_DIR);
        EXPECT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(image.save(QDir(folder).filePath(name))) << name.toStdString();
        return image;
    }
    // The colour at a point of `item`, in the grabbed image's device pixels.
    QColor sample(const QImage &image, QQuickItem *at, QPointF point) const
    {
        // Scene coordinates are logical, the image is in device pixels. At a ratio of 2, the scene
        // point (100, 50) is read from pixel (200, 100).
        const QPointF scene = at->mapToScene(point) * window->devicePixelRatio();
        return image.pixelColor(scene.toPoint());
    }
};

TEST_F(ChatBubbleTest, OneActionAtATimeAndFailuresEndTheBusyState)
{
    a.services().add<SosEnding>(sos);
    Message own(pair->time.now(), QStringLiteral("a"), QStringLiteral("A"), true, QStringLiteral("b"),
                QStringLiteral("Bob"));
    own.message = QStringLiteral("help");
    own.sos = true;
    own.normalize();
    // Keyed by the id the message has after `normalize()`, which is also the one the bubble
    // receives.
    sos->batches.append(own.uniqueId);
    auto model = bubble(own);
    EXPECT_EQ(actionNames(*model).first(), QStringLiteral("endSos"));

    QPromise<void> gate;
    // A started but unfinished promise keeps the fake dialog suspended, which leaves the busy
    // state open for inspection.
    gate.start();
    sos->gate = gate.future();
    // A QCoro task runs at once up to its first suspension, so the model is already busy when this
    // call returns and no event loop is needed before the checks.
    QCoro::Task<> ending = model->selectNow(MessageAction::endSos);
    EXPECT_TRUE(model->busy());
    EXPECT_TRUE(model->menuActions().isEmpty());
    EXPECT_FALSE(model->menuAllowed());
    // A second action while the first runs is ignored.
    run(model->selectNow(MessageAction::copy));
    EXPECT_TRUE(clipboard->copied.isEmpty());
    gate.finish();
    run(std::move(ending));
    EXPECT_FALSE(model->busy());
    // The dialog was opened once, with the batch id the sender returned and not with the message
    // id.
    EXPECT_EQ(sos->shown, QStringList{QStringLiteral("batch-") + own.uniqueId});
    sos->gate.reset();

    // A file too large for the slow route gets the limit notice with its size, else the generic one.
    sos->failure = [] { throw FastRouteRequiredException(300'000, 262'144); };
    run(model->selectNow(MessageAction::endSos));
    EXPECT_FALSE(model->busy());
    // The exception's own text must not reach the user; the notice below carries the generic
    // wording.
    sos->failure = [] { throw wendl::StateError(QStringLiteral("SOS sender closed")); };
    run(model->selectNow(MessageAction::endSos));
    EXPECT_FALSE(model->busy());
    // Both failures left exactly one notice each, in order. The size in the first is the file's
    // 300'000, not the second number of the exception.
    EXPECT_EQ(snacks(), (QStringList{QStringLiteral("File too large for Bluetooth | ")
                                         + attachmentFastLinkLabel(300'000, *en),
                                     QStringLiteral("Error | Something went wrong. Please try again.")}));
    EXPECT_TRUE(attachmentFastLinkLabel(300'000, *en).contains(attachmentSizeLabel(300'000, *en)));
    // With the notice dialogs registered, they show the limit.
    auto notices = std::make_shared<FakeAttachmentNotices>();
    // Registered after the model was attached, and still used: the model looks for the notices
    // when a failure happens, not once at the start.
    a.services().add<AttachmentNotices>(notices);
    sos->failure = [] { throw FastRouteRequiredException(400'000, 262'144); };
    run(model->selectNow(MessageAction::endSos));
    // A new size, 400'000, tells this failure from the earlier one. It is the file's size that the
    // notice receives.
    EXPECT_EQ(notices->limits, std::vector<std::int64_t>{400'000});
    EXPECT_FALSE(model->busy());

    // Without the SOS sender's batch there is nothing to end.
    sos->batches.clear();
    EXPECT_FALSE(actionNames(*model).contains(QStringLiteral("endSos")));
}

TEST_F(ChatBubbleTest, EndSosAndReportNeedTheirServices)
{
    Message own(pair->time.now(), QStringLiteral("a"), QStringLiteral("A"), true, QStringLiteral("b"),
                QStringLiteral("Bob"));
    own.message = QStringLiteral("help");
    own.sos = true;
    own.normalize();
    // No SOS sender registered: never offered, even for an open SOS of our own.
    EXPECT_EQ(actionNames(*bubble(own)), (QStringList{"copy", "info", "delete"}));
    Message incoming = received(QString());
    incoming.messageType = MessageType::file;
    incoming.fileName = QStringLiteral("photo.jpg");
    // With no text there is nothing to copy, and with no file path neither open nor save is
    // offered.
    EXPECT_EQ(actionNames(*bubble(incoming)), (QStringList{"info", "delete"}));
    auto reporting = std::make_shared<FakeContentReporting>();
    a.services().add<ContentReporting>(reporting);
    // With the service present, report appears between info and delete.
    auto model = bubble(incoming);
    EXPECT_EQ(actionNames(*model), (QStringList{"info", "report", "delete"}));
    run(model->selectNow(MessageAction::report));
    ASSERT_EQ(reporting->reported.size(), 1u);
    const ReportedContent &content = reporting->reported.front();
    EXPECT_EQ(content.id, incoming.uniqueId);
    // No text: the file's name is reported.
    EXPECT_EQ(content.text, QStringLiteral("photo.jpg"));
    EXPECT_EQ(content.author.id, QStringLiteral("b"));
    EXPECT_EQ(content.author.name, QStringLiteral("Bob"));
    // The message carries only the sender's id and name, so the report falls back to "unspecified"
    // and no age.
    EXPECT_EQ(content.author.gender, QStringLiteral("unspecified"));
    EXPECT_FALSE(content.author.hasAge);
}

TEST_F(ChatBubbleTest, CopyTakesTheReadersPhraseAndTheWholeLocationText)
{
    Message express = received(QStringLiteral("Necesito agua"));
    express.express = 3;
    auto model = bubble(express);
    EXPECT_EQ(model->bodyText(), QStringLiteral("I need water"));
    run(model->selectNow(MessageAction::copy));
    const wendl::SharedLocation point(488'566'000, 23'522'000);
    // The message text is "Here" plus the location in words, for readers that can't show a
    // location. The bubble displays just "Here", while copy takes the full text, so here the
    // clipboard and the body differ on purpose.
    Message located = received(point.withFallback(QStringLiteral("Here")));
    located.location = point;
    model = bubble(located);
    EXPECT_EQ(model->bodyText(), QStringLiteral("Here"));
    run(model->selectNow(MessageAction::copy));
    EXPECT_EQ(clipboard->copied, (QStringList{QStringLiteral("I need water"), point.withFallback(QStringLiteral("Here"))}));
    EXPECT_EQ(snacks().first(), QStringLiteral("Success | Message copied"));
    // Copies at once, without a task to run, and takes the bare coordinates without the note.
    model->copyLocation();
    EXPECT_EQ(clipboard->copied.last(), point.coordinates());
}

TEST_F(ChatBubbleTest, OpenHandsOnlyReceivedDocumentsToThePlatformAsLocalFileUrls)
{
    // The name and the first bytes both decide. "notes.txt" is refused when it begins with "#!"
    // and opens with plain words; "report.pdf" is refused for its ELF head although "doc.pdf"
    // opens. The "\x7F" stands in a literal of its own because the "E" after it would be read as
    // another hex digit, and the explicit lengths keep bytes after a zero.
    const struct {
        const char *name;
        QByteArray head;
        bool opens;
    } cases[] = {
        {"a.exe", "MZ\x90", false},
        {"run.sh", "echo hi\n", false},
        {"notes.txt", "#!/bin/sh\nrm -rf ~\n", false},
        {"tool", QByteArray("\x7F" "ELF\x02\x01\x01\x00", 8), false},
        {"x.lnk", "L\0\0\0", false},
        {"doc.pdf", "%PDF-1.7\n", true},
        {"report.pdf", QByteArray("\x7F" "ELF\x02\x01\x01", 7), false},
        {"notes.txt", "plain words", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.file(QString::fromLatin1(c.name));
        QFile file(path);
        // Opening for writing truncates, so the second "notes.txt" replaces the first one's
        // content.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.head);
        // Closing flushes the bytes to disk before the bubble looks at the file.
        file.close();
        Message message = received(QString());
        message.messageType = MessageType::file;
        message.fileName = QString::fromLatin1(c.name);
        message.filePath = path;
        auto model = bubble(message);
        // Open is offered for each of these files; the refusal comes only when the action runs.
        EXPECT_EQ(actionNames(*model), (QStringList{"open", "save", "info", "delete"}));
        opener->opened.clear();
        messenger.shown.clear();
        run(model->selectNow(MessageAction::open));
        EXPECT_FALSE(model->busy());
        if (c.opens) {
            ASSERT_EQ(opener->opened.size(), 1u);
            EXPECT_TRUE(opener->opened.front().isLocalFile());
            EXPECT_EQ(opener->opened.front().toLocalFile(), path);
            EXPECT_TRUE(messenger.shown.empty());
        } else {
            EXPECT_TRUE(opener->opened.empty());
            EXPECT_EQ(snacks(), QStringList{QStringLiteral("Error | Unable to open this file.")});
        }
    }
    // The platform refusing a document shows the same notice.
    opener->succeeds = false;
    messenger.shown.clear();
    Message document = received(QString());
    document.messageType = MessageType::file;
    document.fileName = QStringLiteral("doc.pdf");
    // Reuses the "doc.pdf" written in the loop above. It passes the content check, so the only
    // thing left to fail is the opener.
    document.filePath = dir.file(QStringLiteral("doc.pdf"));
    // The temporary model lives until the end of the whole statement, and `run` has finished the
    // action by then.
    run(bubble(document)->selectNow(MessageAction::open));
    EXPECT_EQ(snacks(), QStringList{QStringLiteral("Error | Unable to open this file.")});
}

TEST_F(ChatBubbleTest, DeleteRemovesTheRowFromListAndDatabaseAtOnce)
{
    const Message kept = stored(received(QStringLiteral("keep")));
    const Message gone = stored(received(QStringLiteral("gone")));
    // Loads the list from the database, so the two rows have to be stored before it.
    run(controller->openChatWith(QStringLiteral("b")));
    ASSERT_EQ(controller->messages().size(), 2);
    // This bubble is not part of any page. It reaches the list through the shared services, and
    // the row is gone as soon as the action ends, with no further wait.
    run(bubble(gone)->selectNow(MessageAction::deleteMessage));
    ASSERT_EQ(controller->messages().size(), 1);
    EXPECT_EQ(controller->messages().front().uniqueId, kept.uniqueId);
    EXPECT_FALSE(run(a.repository().getMessageByUniqueId(gone.uniqueId)));
    EXPECT_TRUE(messenger.shown.empty());
}

// The draft is only known to the bubble; it was neither stored nor listed. The first retry has to
// create the row as well as send it.
TEST_F(ChatBubbleTest, RetryingAListOnlyDraftStoresAndSendsItOnce)
{
    Message draft(pair->time.now(), QStringLiteral("a"), QStringLiteral("A"), true, QStringLiteral("b"),
                  QStringLiteral("Bob"));
    draft.message = QStringLiteral("again");
    draft.status = MessageStatus::failed;
    draft.normalize();
    auto model = bubble(draft);
    EXPECT_TRUE(model->retryShown());
    run(model->retryNow());
    // The first retry has already run to its end, so this is a real second attempt. It must add no
    // second row on either device.
    run(model->retryNow());
    // The send ends before "b" has necessarily stored the message, so its database is read only
    // after the deliveries are through.
    pair->waitForDeliveries();
    const auto onA = run(a.database().getMessagesForChat(QStringLiteral("a"), QStringLiteral("b"), 100));
    const auto onB = run(b.database().getMessagesForChat(QStringLiteral("b"), QStringLiteral("a"), 100));
    ASSERT_EQ(onA.size(), 1u);
    ASSERT_EQ(onB.size(), 1u);
    EXPECT_EQ(onB.front().message, QStringLiteral("again"));
    EXPECT_FALSE(model->busy());
}

TEST_F(ChatBubbleTest, AnIntegrityFailureWithdrawsTheRetry)
{
    Message file(pair->time.now(), QStringLiteral("a"), QStringLiteral("A"), true, QStringLiteral("b"),
                 QStringLiteral("Bob"));
    file.messageType = MessageType::file;
    file.fileName = QStringLiteral("map.pdf");
    file.status = MessageStatus::failed;
    file.normalize();
    auto model = bubble(file);
    EXPECT_TRUE(model->retryShown());
    // The flags are keyed by unique id, and each call replaces the whole map. The model follows
    // the change without a new `setMessage`, and an entry of false counts the same as no entry.
    a.files().integrityFailures().setValue(MessageFiles::FlagMap{{file.uniqueId, true}});
    EXPECT_FALSE(model->retryShown());
    a.files().integrityFailures().setValue(MessageFiles::FlagMap{{file.uniqueId, false}});
    EXPECT_TRUE(model->retryShown());
}

TEST_F(ChatBubbleTest, ColoursPlacementAndScreenshots)
{
    run(controller->openChatWith(QStringLiteral("b")));
    Message openSos = received(QStringLiteral("Help, I am stuck"));
    openSos.sos = true;
    Message endedSos = received(QStringLiteral("Earlier alarm"));
    endedSos.sos = true;
    const Message markup = received(QStringLiteral("<b>x</b><img src=\"file:///etc/hostname\">"));
    // The author's closing update marks the SOS as ended when it is stored.
    Message closing = received(QStringLiteral("Found shelter"));
    closing.sosUpdate = wendl::AuthorUpdate{endedSos.uniqueId, wendl::AuthorUpdateStatus::resolved};
    // The order matters: `closing` refers to `endedSos` by its id, so that message has to be
    // stored first.
    for (const Message &message : {openSos, endedSos, markup, closing}) {
        stored(message);
    }
    openChat();
    run(controller->onSendMessage(QStringLiteral("On my way"), QStringLiteral("b"), QStringLiteral("Bob")));
    // The newest message is at the front of the list; the assertion after it guards against
    // picking up a received one.
    const Message sent = controller->messages().front();
    ASSERT_TRUE(sent.sent);
    ASSERT_TRUE(waitForBubbles({sent, openSos, endedSos, markup}));
    const QImage image = grab(QStringLiteral("chat_bubbles_en.png"));

    // The sent bubble starts at the palette's sent colour and shades darker towards its end.
    QQuickItem *sentBubble = bubbleItem(sent);
    // Two pixels inside the edge and in the middle of the width, where the rounded corners don't
    // reach.
    const QColor top = sample(image, sentBubble, QPointF(sentBubble->width() / 2, 2));
    const QColor bottom = sample(image, sentBubble, QPointF(sentBubble->width() / 2, sentBubble->height() - 2));
    // Adds up the differences of the three channels, because the shading has already begun two
    // pixels down. A sampled (28, 60, 170) against (30, 64, 175) gives 2 + 4 + 5 = 11 and passes.
    EXPECT_LE(std::abs(top.red() - 0x1E) + std::abs(top.green() - 0x40) + std::abs(top.blue() - 0xAF), 12)
        << top.name().toStdString();
    EXPECT_LT(bottom.lightness(), top.lightness());
    const QVariantMap colors = ThemeController::of(*engine)->colors();
    ASSERT_FALSE(colors.isEmpty());
    const QColor alarm = colors.value(QStringLiteral("errorContainer")).value<QColor>();
    const QColor surface = colors.value(QStringLiteral("surface")).value<QColor>();
    // These two comparisons are exact, so the sampled point has to lie on plain background. A
    // layout change that moves text or an icon there would break them without any change of
    // colour.
    EXPECT_EQ(sample(image, bubbleItem(openSos), QPointF(30, bubbleItem(openSos)->height() / 2)), alarm);
    EXPECT_EQ(sample(image, bubbleItem(endedSos), QPointF(30, bubbleItem(endedSos)->height() / 2)), surface);
    EXPECT_TRUE(bubbleModel(openSos)->mayBeDelayed());
    EXPECT_FALSE(bubbleModel(endedSos)->mayBeDelayed());
    const auto delayedOf = [&](const Message &m) {
        return wendl::test::findItem(bubbleItem(m), QStringLiteral("bubble-delayed"));
    };
    EXPECT_TRUE(delayedOf(openSos)->isVisible());
    EXPECT_FALSE(delayedOf(endedSos)->isVisible());
    // The ended SOS shows its closing update under the body.
    QQuickItem *final = wendl::test::findItem(bubbleItem(endedSos), QStringLiteral("bubble-update-0"));
    ASSERT_TRUE(final);
    // The line shows the app's own wording for the status, not the "Found shelter" that the author
    // typed.
    EXPECT_EQ(wendl::test::findItem(final, QStringLiteral("author-update-body"))->property("text").toString(),
              QStringLiteral("Situation resolved"));

    // Peer text is drawn as it came, never as markup.
    QQuickItem *text = wendl::test::findItem(bubbleItem(markup), QStringLiteral("bubble-text"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->property("text").toString(), markup.message);
    // 0 is Qt's PlainText. With automatic detection, the tags in this message would make Qt render
    // it as rich text and try to load the image.
    EXPECT_EQ(text->property("textFormat").toInt(), 0);

    // Outgoing at the end of the row, incoming at its start; the bubble keeps within its maximum.
    EXPECT_GT(sentBubble->mapToScene(QPointF(0, 0)).x(), bubbleItem(markup)->mapToScene(QPointF(0, 0)).x());
    const double available = bubbleModel(sent)->availableWidth();
    EXPECT_GT(available, 300);
    // For an available width of 400 the bubble may take (400 - 24) × 0.85 = 319.6.
    EXPECT_DOUBLE_EQ(bubbleModel(sent)->maximumWidth(), (available - 24) * 0.85);
    EXPECT_LE(sentBubble->width(), bubbleModel(sent)->maximumWidth());
    // The incoming bubble's status line is hidden; the outgoing one shows it.
    EXPECT_FALSE(wendl::test::findItem(bubbleItem(markup), QStringLiteral("bubble-status"))->isVisible());
    EXPECT_TRUE(wendl::test::findItem(sentBubble, QStringLiteral("bubble-status"))->isVisible());
}

// Regression: the status line and the author updates drew text glyphs handed by the model ("✓",
// "✎") where the icon font's icons belong.
TEST_F(ChatBubbleTest, StatusLinesAndAuthorUpdatesDrawIconsAndReadAsWords)
{
    run(controller->openChatWith(QStringLiteral("b")));
    // `own` is filled in the order of this table, and the loop further down pairs the two by
    // index.
    const struct {
        MessageStatus status;
        const char *icon;
    } statuses[] = {
        {MessageStatus::pending, "schedule"},       {MessageStatus::sending, "more_horiz"},
        {MessageStatus::sent, "done"},              {MessageStatus::delivered, "done_all"},
        {MessageStatus::read, "check_circle"},      {MessageStatus::failed, "error_outline"},
        {MessageStatus::downloading, "downloading"}, {MessageStatus::relayed, "hub"},
        {MessageStatus::cancelled, "stop_circle"},
    };
    std::vector<Message> own;
    for (const auto &c : statuses) {
        Message message(pair->time.now(), QStringLiteral("a"), QStringLiteral("A"), true, QStringLiteral("b"),
                        QStringLiteral("Bob"));
        message.message = QStringLiteral("Status ") + QString::number(int(c.status));
        message.status = c.status;
        message.normalize();
        own.push_back(stored(message));
    }
    // An open SOS with the author's information, and one the author closed.
    Message openSos = received(QStringLiteral("Help, I am stuck"));
    openSos.sos = true;
    Message endedSos = received(QStringLiteral("Earlier alarm"));
    endedSos.sos = true;
    Message info = received(QStringLiteral("Still waiting at the bridge"));
    // An info update leaves its SOS open, a resolved one closes it; the two are expected to show
    // different icons below.
    info.sosUpdate = wendl::AuthorUpdate{openSos.uniqueId, wendl::AuthorUpdateStatus::info};
    Message closing = received(QStringLiteral("Found shelter"));
    closing.sosUpdate = wendl::AuthorUpdate{endedSos.uniqueId, wendl::AuthorUpdateStatus::resolved};
    for (const Message &message : {openSos, endedSos, info, closing}) {
        stored(message);
    }

    for (const char16_t *locale : {u"en", u"ar"}) {
        SCOPED_TRACE(QString::fromUtf16(locale).toStdString());
        // On the second pass the first window is still open. The UI drops its navigator first so
        // that it holds no pointer to a deleted one, then the parts go in the same order as in the
        // destructor. The stored messages stay and are shown again.
        if (window) {
            ui->attachNavigator(nullptr);
            navigator.reset();
            window.reset();
            engine.reset();
        }
        openChat(locale);
        // Every bubble at once, for the walk and the picture.
        window->resize(420, 1500);
        // Nine own messages and two SOS make eleven bubbles. The two updates are looked for inside
        // their SOS bubbles.
        std::vector<Message> all = own;
        all.push_back(openSos);
        all.push_back(endedSos);
        ASSERT_TRUE(waitForBubbles(all));
        settle();
        const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(locale);
        for (std::size_t i = 0; i < own.size(); ++i) {
            SCOPED_TRACE(int(statuses[i].status));
            QQuickItem *status = wendl::test::findItem(bubbleItem(own[i]), QStringLiteral("bubble-status"));
            ASSERT_TRUE(status && status->isVisible());
            QQuickItem *icon = wendl::test::findItem(status, QStringLiteral("status-icon"));
            ASSERT_TRUE(icon);
            EXPECT_EQ(icon->property("name").toString(), QString::fromLatin1(statuses[i].icon));
            // A screen reader has to get the status in words of the page's language; the icon's
            // name must not be what it reads.
            QAccessibleInterface *node = QAccessible::queryAccessibleInterface(status);
            ASSERT_TRUE(node);
            EXPECT_EQ(node->text(QAccessible::Name), statusLineText(statuses[i].status, *texts));
        }
        for (const auto &[sosMessage, name] : {std::pair{openSos, "edit"}, std::pair{endedSos, "check_circle"}}) {
            QQuickItem *update = wendl::test::findItem(bubbleItem(sosMessage), QStringLiteral("bubble-update-0"));
            ASSERT_TRUE(update) << name;
            EXPECT_EQ(wendl::test::findItem(update, QStringLiteral("author-update-icon"))->property("name").toString(),
                      QString::fromLatin1(name));
        }

        // Compared as text and not by count, so a failure prints the class, name and content of
        // each offending item.
        EXPECT_EQ(symbolTexts(*item("chat")).join(u'\n').toStdString(), "");
        grab(QStringLiteral("chat_statuses_%1.png").arg(QString::fromUtf16(locale)));
        ThemeController *theme = ThemeController::of(*engine);
        theme->setPlatformDark(true);
        // Ends the colour change at once, so the picture shows the final dark palette and not a
        // mixture.
        theme->finishTransition();
        grab(QStringLiteral("chat_statuses_%1_dark.png").arg(QString::fromUtf16(locale)));
        theme->setPlatformDark(false);
        theme->finishTransition();
    }
}

TEST_F(ChatBubbleTest, TappingTheFileRowOpensThroughTheBubble)
{
    const QString path = dir.file(QStringLiteral("paper.pdf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The content has to match the extension, or the bubble would refuse to open the file.
    file.write("%PDF-1.7\n");
    file.close();
    Message message = received(QString());
    message.messageType = MessageType::file;
    message.fileName = QStringLiteral("paper.pdf");
    message.filePath = path;
    const Message shown = stored(message);
    openChat();
    ASSERT_TRUE(waitForBubbles({shown}));
    QQuickItem *row = wendl::test::findItem(bubbleItem(shown), QStringLiteral("file-row"));
    ASSERT_TRUE(row);
    ASSERT_TRUE(row->isEnabled());
    // Emits the row's own signal instead of simulating a mouse press, so the check doesn't depend
    // on where the row lies. The call fails if the row has no such signal.
    ASSERT_TRUE(QMetaObject::invokeMethod(row, "clicked"));
    // The click leaves no task to run, so the result has to be polled.
    ASSERT_TRUE(pair->waitFor([&] { return !opener->opened.empty(); }));
    EXPECT_EQ(opener->opened, std::vector<QUrl>{QUrl::fromLocalFile(path)});
}

TEST_F(ChatBubbleTest, ArabicPutsOutgoingBubblesAtTheLeft)
{
    const Message incoming = stored(received(QStringLiteral("مرحبا")));
    openChat(u"ar");
    run(controller->onSendMessage(QStringLiteral("أنا قادم"), QStringLiteral("b"), QStringLiteral("Bob")));
    const Message sent = controller->messages().front();
    ASSERT_TRUE(waitForBubbles({sent, incoming}));
    QQuickItem *out = bubbleItem(sent);
    QQuickItem *in = bubbleItem(incoming);
    // Scene coordinates grow to the right even in a mirrored layout, so the smaller x really is
    // the bubble further left.
    EXPECT_LT(out->mapToScene(QPointF(0, 0)).x(), in->mapToScene(QPointF(0, 0)).x());
    // The menu button sits on the inner side of each bubble: right of the outgoing one.
    QQuickItem *menu = item(QStringLiteral("bubble-menu-") + sent.uniqueId);
    ASSERT_TRUE(menu);
    EXPECT_GT(menu->mapToScene(QPointF(0, 0)).x(), out->mapToScene(QPointF(0, 0)).x());
    EXPECT_EQ(menu->width(), 48);
    // Its items are the offered actions by name; an own message cannot be reported.
    QStringList names;
    for (const QVariant &entry : bubbleModel(sent)->menuActions()) {
        names.append(entry.toMap().value(QStringLiteral("name")).toString());
    }
    EXPECT_EQ(names, (QStringList{"copy", "info", "delete"}));
    // Picks the action by name, as the menu does, and returns before it has finished; hence the
    // wait, which `selectNow` doesn't need.
    bubbleModel(sent)->select(QStringLiteral("copy"));
    EXPECT_TRUE(pair->waitFor([&] { return !clipboard->copied.isEmpty(); }));
    EXPECT_EQ(clipboard->copied, QStringList{QStringLiteral("أنا قادم")});
    // The message may still be moving from sent to delivered, so the expected text is derived from
    // the model's present status and not from a fixed one.
    EXPECT_EQ(bubbleModel(sent)->statusText(),
              statusLineText(bubbleModel(sent)->statusLine().status, *lookupAppLocalizations(u"ar")));
    grab(QStringLiteral("chat_bubbles_ar.png"));
}

TEST_F(ChatBubbleTest, TheAccessibilityActionOpensTheActionSheet)
{
    const Message incoming = stored(received(QStringLiteral("hello")));
    openChat();
    ASSERT_TRUE(waitForBubbles({incoming}));
    QQuickItem *container = bubbleItem(incoming);
    ASSERT_TRUE(qobject_cast<MessageActionsContainer *>(container));
    // Goes through Qt's accessibility interface, the same way a screen reader reaches the bubble.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(container);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("hello"));
    QAccessibleActionInterface *actions = accessible->actionInterface();
    ASSERT_TRUE(actions);
    ASSERT_EQ(actions->actionNames(), QStringList{QAccessibleActionInterface::showMenuAction()});
    EXPECT_EQ(actions->localizedActionName(QAccessibleActionInterface::showMenuAction()), QStringLiteral("Show menu"));
    actions->doAction(QAccessibleActionInterface::showMenuAction());
    // The sheet opens asynchronously. The item is looked up before its visibility is read because
    // it doesn't exist until then.
    ASSERT_TRUE(pair->waitFor([&] { return item("bubble-sheet-delete") && item("bubble-sheet-delete")->isVisible(); }));
    // The message is incoming, but no reporting service is registered in this test.
    EXPECT_TRUE(item("bubble-sheet-report") == nullptr);
    EXPECT_TRUE(item("bubble-sheet-copy"));
    // Choosing delete removes the message at once.
    ASSERT_TRUE(QMetaObject::invokeMethod(item("bubble-sheet-delete"), "clicked"));
    EXPECT_TRUE(pair->waitFor([&] { return controller->messages().isEmpty(); }));
    EXPECT_FALSE(run(a.repository().getMessageByUniqueId(incoming.uniqueId)));
}

TEST_F(ChatBubbleTest, ProgressUpdatesLeaveTheRowAloneWhileTheStatusLineFollowsTheTransfer)
{
    Message file = received(QString());
    file.messageType = MessageType::file;
    file.fileName = QStringLiteral("map.pdf");
    file.status = MessageStatus::pending;
    stored(file);
    openChat();
    ASSERT_TRUE(waitForBubbles({file}));
    QQuickItem *before = bubbleItem(file);
    ChatBubbleModel *model = bubbleModel(file);
    ASSERT_TRUE(model);
    // For an incoming message without a running transfer there is no status line, even though this
    // one is pending.
    EXPECT_FALSE(model->statusVisible());
    ChatPageModel *page = wendl::test::findItem(window->contentItem(), QStringLiteral("chat"))
                              ->findChild<ChatPageModel *>(QStringLiteral("chatModel"));
    ASSERT_TRUE(page);
    // The starting point is taken after the bubble is on screen, so the page's own loading doesn't
    // count as a change.
    const int revision = page->revision();
    int rowChanges = 0;
    QObject::connect(model, &ChatBubbleModel::changed, model, [&] { ++rowChanges; });
    int statusChanges = 0;
    QObject::connect(model, &ChatBubbleModel::statusChanged, model, [&] { ++statusChanges; });

    auto transfer = std::make_shared<FileTransferState>(MessageStatus::downloading, file.uniqueId, pair->time.now());
    // The transfer is tied to the message by its unique id. The status line follows at once; the
    // checks below run without an event loop in between.
    a.files().fileTransfers().setValue(MessageFiles::TransferMap{{file.uniqueId, transfer}});
    EXPECT_TRUE(model->statusVisible());
    EXPECT_EQ(model->statusText(), QStringLiteral("Receiving"));
    // A thousand steps from 0.001 to 1.0, as a real transfer would report them.
    for (int i = 1; i <= 1'000; ++i) {
        transfer->progress().setValue(i / 1'000.0);
    }
    // Gives deferred signals a chance to arrive, so a late row change would be counted too.
    settle();
    // Changes the transfer itself, not the map, so the model has to be watching the state object
    // as well.
    transfer->status().setValue(MessageStatus::failed);
    EXPECT_EQ(model->statusText(), QStringLiteral("Failed"));
    // One change for the transfer's appearance and one for its failure; the thousand progress
    // steps added none.
    EXPECT_EQ(statusChanges, 2);
    EXPECT_EQ(rowChanges, 0);
    EXPECT_EQ(page->revision(), revision);
    // The same pointers as before show that the list did not rebuild the row.
    EXPECT_EQ(bubbleItem(file), before);
    EXPECT_EQ(bubbleModel(file), model);
}

} // namespace
