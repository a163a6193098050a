// The messages controller over two real messaging devices: device "a" runs the controller with
// recording doubles for notifications, the microphone, the pickers and the notices.
#include "controller/messages_controller.h"

#include "controller/controller_log.h"
#include "controller/settings_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "service/attachments/attachment_names.h"
#include "service/account/community_policy_service.h"
#include "service/storage/feature_store.h"
#include "testing/fake_chat_ports.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_save_dialog.h"
#include "testing/messaging_pair.h"

#include "support/async_test_support.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::test::run;

namespace {

// Each test gets a fresh pair of devices and a controller wired to device a. The temporary
// directory is declared first and so destroyed last, after the devices whose data lies in it.
struct MessagesControllerTest : ::testing::Test {
    wendl::test::TempDir dir;
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    // References into the pair, so they are valid only as long as `pair` holds the same object.
    MessagingDevice &a = pair->a;
    MessagingDevice &b = pair->b;
    std::shared_ptr<FakePreferenceStore> preferences = std::make_shared<FakePreferenceStore>();
    ApplicationState state;
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>(state);
    FakeChatNavigator navigator;
    FakeChatMessenger messenger;
    std::shared_ptr<FakeMessageNotifications> notifications = std::make_shared<FakeMessageNotifications>();
    std::shared_ptr<FakeVoiceRecorder> recorder = std::make_shared<FakeVoiceRecorder>();
    std::shared_ptr<FakeFilePicker> picker = std::make_shared<FakeFilePicker>();
    std::shared_ptr<FakeSaveDialog> saveDialog = std::make_shared<FakeSaveDialog>();
    std::shared_ptr<FakeAttachmentNotices> notices = std::make_shared<FakeAttachmentNotices>();
    // These three do not own anything. The device's services hold the objects, and the constructor
    // sets the pointers after registering them.
    SettingsController *settings = nullptr;
    CommunityPolicyService *policy = nullptr;
    MessagesController *controller = nullptr;

    MessagesControllerTest()
    {
        // Tests start in the foreground. Those about background arrivals switch this off
        // themselves.
        state.setResumed(true);
        recorder->file = dir.file(QStringLiteral("voice.m4a"));
        AppServices &services = a.services();
        services.add<PreferenceStore>(preferences);
        auto community = std::make_shared<CommunityPolicyService>(*preferences, FeatureStore(a.database()));
        services.add(community);
        // Waits for the policy to finish loading, so that no test mutes a peer or receives a
        // message while the load is still running.
        run(community->ready());
        policy = community.get();
        auto settingsController = std::make_shared<SettingsController>(services);
        services.add(settingsController);
        run(settingsController->ready());
        settings = settingsController.get();
        // The state is a plain member of the fixture, so the services get a wrapper that does not
        // delete it.
        services.add(unowned(state));
        services.add(ui);
        // The navigator and the messenger are handed over as raw pointers to members, which is why
        // the destructor detaches the UI again.
        ui->attachNavigator(&navigator);
        ui->attachMessenger(&messenger);
        services.add<MessageNotifications>(notifications);
        services.add<VoiceRecorder>(recorder);
        services.add<FilePicker>(picker);
        services.add<SaveDialog>(saveDialog);
        services.add<AttachmentNotices>(notices);
        // Built after all the doubles above are registered, because the controller receives the
        // services in its constructor.
        auto messages = std::make_shared<MessagesController>(
            services, pair->time, Logger(QStringLiteral("MessagesController"), false, {}, lcController()));
        services.add(messages);
        controller = messages.get();
        // Tests use the older route unless they turn the secure one on.
        a.transport.secureTransport = false;
        // The older route encrypts per device: the pair has exchanged its keys already.
        run(a.encryption().deriveSharedKey(QStringLiteral("b"), run(b.encryption().getPublicKeyJwk())));
        // Each side stores the key under the other's id: a derives for "b" from b's public key,
        // and b derives for "a" from a's. Both calls are needed before messages can pass in both
        // directions.
        run(b.encryption().deriveSharedKey(QStringLiteral("a"), run(a.encryption().getPublicKeyJwk())));
    }
    ~MessagesControllerTest() override
    {
        // The destructor body runs before any member is destroyed, so the doubles are still alive
        // while the UI lets go of them and the devices close.
        ui->detach();
        run(pair->close());
    }

    // `count` texts from `from` to a, stored on a, one second apart, oldest first.
    std::vector<Message> store(int count, const QString &from = QStringLiteral("b"))
    {
        std::vector<Message> stored;
        for (int i = 0; i < count; ++i) {
            // The clock moves before each message, so no two share a time and a later call
            // continues after an earlier one. Newest-first order and retention both depend on
            // these distinct times.
            pair->time.advance(1s);
            Message message(pair->time.now(), from, from.toUpper(), false, QStringLiteral("a"), QStringLiteral("A"));
            message.message = QStringLiteral("text %1").arg(i);
            message.status = MessageStatus::delivered;
            // Clearing the id makes normalize() fill in a new one. The tests find and count rows
            // by that id, so it has to be set before the copy is stored and returned.
            message.uniqueId.clear();
            message.normalize();
            EXPECT_TRUE(run(a.repository().saveMessage(message)));
            stored.push_back(message);
        }
        return stored;
    }
    // The page the chat page shows: open, visible, foreground.
    void openVisible(const QString &peer = QStringLiteral("b"))
    {
        // A message counts as seen only if the chat is visible, its peer is the current one and
        // the app is resumed. The first two are set here before the page loads; the third comes
        // from the fixture.
        controller->setChatVisible(true);
        controller->setCurrentDeviceId(peer);
        run(controller->openChatWith(peer));
    }
    Message sendFromB(const QString &text)
    {
        // Goes through b's real message service rather than writing into a's store, so a handles a
        // true arrival. Deliveries are waited for, and callers can look at a's list directly
        // afterwards.
        std::optional<Message> sent = run(b.messages().sendMessage(text, QStringLiteral("a"), QStringLiteral("A")));
        EXPECT_TRUE(sent);
        pair->waitForDeliveries();
        return *sent;
    }
    // The pointer leads into the controller's own list and may be stale once that list changes.
    // Look the message up again after each step, as the waiting predicates below do, instead of
    // keeping the pointer.
    const Message *listed(const QString &uniqueId) const
    {
        for (const Message &message : controller->messages()) {
            if (message.uniqueId == uniqueId) {
                return &message;
            }
        }
        return nullptr;
    }
    // Reads the row from the store, so that a test can tell a change in the list alone from one
    // that was also saved.
    std::optional<Message> storedOnA(const QString &uniqueId)
    {
        return run(a.repository().getMessageByUniqueId(uniqueId));
    }
    QString sparseFile(const QString &name, qint64 size)
    {
        const QString path = dir.file(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // Resizing sets the length without writing any content. On a file system with sparse
        // files, even the two-gigabyte cases take hardly any time or space.
        EXPECT_TRUE(file.resize(size));
        return path;
    }
    QStringList snackTexts() const
    {
        QStringList texts;
        for (const SnackBar &bar : messenger.shown) {
            texts.append(bar.text);
        }
        return texts;
    }
};

TEST_F(MessagesControllerTest, PagesOfTwentyListEveryMessageOnceAndEndWhenAShortPageComes)
{
    store(20);
    openVisible();
    EXPECT_EQ(controller->messages().size(), 20);
    // A full page cannot show whether anything follows it. With exactly 20 messages the controller
    // still expects more, and only the empty second page ends the paging.
    EXPECT_TRUE(controller->hasMore());
    run(controller->loadMoreMessages());
    EXPECT_EQ(controller->messages().size(), 20);
    EXPECT_FALSE(controller->hasMore());

    // With the first 20 there are now 45 messages, which load as pages of 20, 20 and 5. Opening
    // the chat again starts from the first page, so the running sizes are 20, 40 and 45.
    store(25);
    openVisible();
    std::vector<qsizetype> sizes{controller->messages().size()};
    while (controller->hasMore()) {
        run(controller->loadMoreMessages());
        sizes.push_back(controller->messages().size());
    }
    EXPECT_EQ(sizes, (std::vector<qsizetype>{20, 40, 45}));
    // A set drops repeats. 45 different ids among 45 rows prove that the pages neither overlap nor
    // skip a message.
    QSet<QString> ids;
    for (const Message &message : controller->messages()) {
        ids.insert(message.uniqueId);
    }
    EXPECT_EQ(ids.size(), 45);
    // Newest first.
    EXPECT_GT(controller->messages().first().dateTime.micros(), controller->messages().last().dateTime.micros());
}

TEST_F(MessagesControllerTest, OpeningAnotherConversationWhileAPageLoadsShowsOnlyTheNewOne)
{
    store(3, QStringLiteral("b"));
    store(2, QStringLiteral("c"));
    // A QCoro task starts running when it is called, so both loads are under way before either is
    // awaited. The page for "b" then completes when "c" is already the open conversation and must
    // be discarded.
    QCoro::Task<> first = controller->openChatWith(QStringLiteral("b"));
    QCoro::Task<> second = controller->openChatWith(QStringLiteral("c"));
    run(std::move(first));
    run(std::move(second));
    // Had both pages been kept, the list would hold five messages.
    ASSERT_EQ(controller->messages().size(), 2);
    for (const Message &message : controller->messages()) {
        EXPECT_EQ(message.fromDeviceId, QStringLiteral("c"));
    }
}

TEST_F(MessagesControllerTest, AnArrivalOnScreenIsMarkedReadAndOnlySignalledInTheApp)
{
    openVisible();
    int events = 0;
    // The count shows that an arrival signals once, even though the same message changes again
    // when it is marked read.
    QObject::connect(controller, &MessagesController::events, [&events] { ++events; });
    const Message sent = sendFromB(QStringLiteral("hello"));
    // Marking as read goes on after the delivery is complete, so the test waits for the stored row
    // instead of checking it at once.
    ASSERT_TRUE(pair->waitFor([&] { return storedOnA(sent.uniqueId) && storedOnA(sent.uniqueId)->isRead; }));
    ASSERT_TRUE(listed(sent.uniqueId));
    EXPECT_EQ(listed(sent.uniqueId)->status, MessageStatus::read);
    EXPECT_EQ(events, 1);
    // With the chat on screen the arrival takes the in-app path exactly once, and no system notice
    // is raised for it.
    ASSERT_EQ(notifications->foreground.size(), 1u);
    EXPECT_EQ(notifications->foreground.front().first, sent.uniqueId);
    EXPECT_TRUE(notifications->chatNotices.empty());
    // The read receipt reaches the sender.
    EXPECT_TRUE(pair->waitFor([&] {
        std::optional<Message> row = run(b.repository().getMessageByUniqueId(sent.uniqueId));
        return row && row->status == MessageStatus::read;
    }));
}

TEST_F(MessagesControllerTest, InTheBackgroundArrivalsNotifyStayUnreadAndAreReadOnResume)
{
    openVisible();
    // The chat stays visible and current. Only the application state differs from the test above,
    // so that alone must keep the message unread.
    state.setResumed(false);
    const Message sent = sendFromB(QStringLiteral("while away"));
    ASSERT_TRUE(listed(sent.uniqueId));
    EXPECT_FALSE(listed(sent.uniqueId)->isRead);
    // The notice must carry the sender's id and the message's id as well as the texts, so each
    // field is compared.
    ASSERT_EQ(notifications->chatNotices.size(), 1u);
    const FakeMessageNotifications::ChatNotice &notice = notifications->chatNotices.front();
    EXPECT_EQ(notice.fromDisplayName, QStringLiteral("B"));
    EXPECT_EQ(notice.text, QStringLiteral("while away"));
    EXPECT_EQ(notice.ownDisplayName, QStringLiteral("A"));
    EXPECT_EQ(notice.fromDeviceId, QStringLiteral("b"));
    EXPECT_EQ(notice.uniqueId, sent.uniqueId);
    EXPECT_FALSE(notice.sos);
    EXPECT_TRUE(notifications->foreground.empty());

    // Nothing calls markConversationAsRead here: returning to the foreground must start the
    // reading by itself.
    state.setResumed(true);
    EXPECT_TRUE(pair->waitFor([&] { return listed(sent.uniqueId)->isRead; }));
    // Checked without another wait, so the row must already be saved as read when the list shows
    // it.
    EXPECT_TRUE(storedOnA(sent.uniqueId)->isRead);
}

TEST_F(MessagesControllerTest, AnotherConversationsArrivalIsNotifiedAndNotListed)
{
    // The app is resumed and a chat is visible, but it is the one with "c". A message from "b"
    // must therefore be treated as unseen.
    openVisible(QStringLiteral("c"));
    const Message sent = sendFromB(QStringLiteral("elsewhere"));
    EXPECT_FALSE(listed(sent.uniqueId));
    ASSERT_EQ(notifications->chatNotices.size(), 1u);
    EXPECT_EQ(notifications->chatNotices.front().uniqueId, sent.uniqueId);
}

TEST_F(MessagesControllerTest, ACommunityHiddenArrivalIsListedButNeverReadOrNotified)
{
    // The mute comes first, so the message is already hidden from notices when it arrives.
    run(policy->mute(QStringLiteral("b"), true));
    openVisible();
    const Message sent = sendFromB(QStringLiteral("muted"));
    ASSERT_TRUE(listed(sent.uniqueId));
    // Even an explicit request to read the conversation must pass over a hidden sender's message.
    // The call is awaited to its end, so the unread checks below cannot simply be too early.
    run(controller->markConversationAsRead(QStringLiteral("b")));
    EXPECT_FALSE(listed(sent.uniqueId)->isRead);
    EXPECT_FALSE(storedOnA(sent.uniqueId)->isRead);
    EXPECT_EQ(notifications->total(), 0u);
}

TEST_F(MessagesControllerTest, AnSosUpdateOnlySynchronisesTheSosNotificationEvenWhenThatFails)
{
    openVisible(QStringLiteral("c"));
    // Makes the double's synchronisation fail. The controller handles the message from a signal,
    // where no caller could catch the error, so it has to deal with it itself.
    notifications->failSosSync = true;
    Message update(pair->time.now(), QStringLiteral("b"), QStringLiteral("B"), false, QStringLiteral("a"),
                   QStringLiteral("A"));
    update.message = QStringLiteral("safe now");
    // This field is what turns an otherwise ordinary text into an SOS update. An empty
    // AuthorUpdate is enough, as its presence decides.
    update.sosUpdate = wendl::AuthorUpdate{};
    update.uniqueId.clear();
    update.normalize();
    // Emitted directly on a's service instead of being sent by b, so the test covers only the
    // controller's reaction to the signal.
    Q_EMIT a.messages().incomingMessages(update);
    // Lets the work started by the signal finish; otherwise the zero below could hold merely
    // because nothing had run yet.
    wendl::test::settle();
    ASSERT_EQ(notifications->sosSyncs.size(), 1u);
    EXPECT_EQ(notifications->sosSyncs.front().uniqueId, update.uniqueId);
    // The total leaves synchronisations out: one was recorded just above, yet no ordinary notice
    // was raised.
    EXPECT_EQ(notifications->total(), 0u);
}

TEST_F(MessagesControllerTest, AReceivedFileIsReadOnlyOnceItsFileIsThere)
{
    openVisible();
    Message file(pair->time.now(), QStringLiteral("b"), QStringLiteral("B"), false, QStringLiteral("a"),
                 QStringLiteral("A"));
    file.messageType = MessageType::file;
    file.fileName = QStringLiteral("photo.jpg");
    // The record of a file can arrive before its content. It has this status and no path, and must
    // stay unread although its chat is on screen.
    file.status = MessageStatus::waitingForFile;
    file.uniqueId.clear();
    file.normalize();
    ASSERT_TRUE(run(a.repository().saveMessage(file)));
    // The row was saved behind the controller's back, after the page had loaded. This notice is
    // what brings it into the list.
    a.messages().notifyMessageUpdated(file);
    run(controller->markConversationAsRead(QStringLiteral("b")));
    ASSERT_TRUE(listed(file.uniqueId));
    EXPECT_FALSE(listed(file.uniqueId)->isRead);

    MessageChanges arrived;
    arrived.filePath = dir.file(QStringLiteral("photo.jpg"));
    // The change given is the path alone. Its arrival must lead to the message being read without
    // a second call to markConversationAsRead.
    a.messages().notifyMessageUpdated(file.copyWith(arrived));
    EXPECT_TRUE(pair->waitFor([&] { return listed(file.uniqueId)->isRead; }));
    EXPECT_TRUE(storedOnA(file.uniqueId)->isRead);
}

TEST_F(MessagesControllerTest, RetentionKeepsTheNewestOnlyForAWholeNumber)
{
    const struct {
        const char *policy;
        std::size_t kept;
    } cases[] = {{"unlimited", 60}, {"abc", 60}, {"50", 50}};
    // "abc" is not a whole number and therefore keeps everything, just like "unlimited". "50"
    // drops the ten oldest of the 60 messages.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.policy);
        // Each round starts from an empty conversation. Rows left over from the round before would
        // raise the counts, to 120 instead of 60 in the second.
        run(a.repository().deleteConversation(QStringLiteral("a"), QStringLiteral("b")));
        const std::vector<Message> stored = store(60);
        // The policy is saved after the messages and before the chat opens, so the 60 rows already
        // exist when it takes effect.
        run(settings->saveMessageRetentionPolicy(QString::fromLatin1(c.policy)));
        openVisible();
        // Counts in the database because the controller's list holds only the first page of 20.
        // The limit of 1000 is well above the 60 rows, so it cannot hide a missing deletion.
        const std::vector<Message> left = run(a.database().getMessagesForChat(QStringLiteral("a"), QStringLiteral("b"), 1000));
        EXPECT_EQ(left.size(), c.kept);
        // The newest stays.
        EXPECT_EQ(controller->messages().first().uniqueId, stored.back().uniqueId);
    }
}

TEST_F(MessagesControllerTest, ASendWithMessagingClosedLeavesAListOnlyFailedDraft)
{
    openVisible();
    // Closing the service makes the send fail after the controller has already put its draft in
    // the list.
    run(a.messages().onClose());
    run(controller->onSendMessage(QStringLiteral("lost"), QStringLiteral("b"), QStringLiteral("B")));
    ASSERT_EQ(controller->messages().size(), 1);
    const Message &draft = controller->messages().first();
    EXPECT_EQ(draft.status, MessageStatus::failed);
    EXPECT_EQ(draft.message, QStringLiteral("lost"));
    // The failed draft lives in the list only. Its id must not be found in the store, so nothing
    // there claims that the message was sent.
    EXPECT_FALSE(storedOnA(draft.uniqueId));
}

TEST_F(MessagesControllerTest, ASentTextReplacesItsDraftWithTheStoredCopy)
{
    openVisible();
    run(controller->onSendMessage(QStringLiteral("hi"), QStringLiteral("b"), QStringLiteral("B")));
    // Still one entry: the stored message takes the place of the draft instead of appearing beside
    // it.
    ASSERT_EQ(controller->messages().size(), 1);
    // The id of the listed entry is found in the store, which shows that it is the saved copy and
    // not the draft.
    EXPECT_TRUE(storedOnA(controller->messages().first().uniqueId));
    EXPECT_NE(controller->messages().first().status, MessageStatus::failed);
}

TEST_F(MessagesControllerTest, EachRouteTakesItsLimitAndRefusesOneByteMore)
{
    openVisible();
    // Each limit is tested at its last accepted byte and one byte above. The older route's
    // 33'554'432 is 32 × 1024 × 1024, while the secure route's 2'000'000'000 is a round decimal
    // figure, so the two do not share a unit.
    const struct {
        bool secure;
        qint64 size;
        bool refused;
        qint64 limit;
    } cases[] = {
        {false, 33'554'432, false, 0},
        {false, 33'554'433, true, 33'554'432},
        {true, 2'000'000'000, false, 0},
        {true, 2'000'000'001, true, 2'000'000'000},
    };
    const std::shared_ptr<const AppLocalizations> en = lookupAppLocalizations(u"en");
    // Messaging closed: a file past the controller's limit check fails in the service instead.
    run(a.messages().onClose());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // Notices collect across rounds, and the count below is meant for this round only.
        messenger.shown.clear();
        a.transport.secureTransport = c.secure;
        picker->next = PickedFile{sparseFile(QStringLiteral("big.bin"), c.size), QStringLiteral("big.bin")};
        run(controller->pickAndSendFile(QStringLiteral("b"), QStringLiteral("B")));
        EXPECT_FALSE(controller->isSendingFile());
        const QStringList texts = snackTexts();
        // A refusal shows one notice on either route. An accepted file then fails because
        // messaging is closed: the secure route reports that in a notice, while the older route
        // shows none and leaves a failed entry in the list instead.
        ASSERT_EQ(texts.size(), c.refused ? 1 : (c.secure ? 1 : 0));
        if (c.refused) {
            // The limit in the text is formatted by the same function and catalogue the app has,
            // so the test does not fix how sizes are written.
            EXPECT_EQ(texts.front(), QStringLiteral("The file size limit on this device is ")
                                         + attachmentSizeLabel(c.limit, *en) + QStringLiteral("."));
        } else if (c.secure) {
            EXPECT_EQ(texts.front(), QStringLiteral("Connection failed. Please try again."));
        }
        QFile::remove(dir.file(QStringLiteral("big.bin")));
    }
    // The older route's accepted file stays listed as a failed file of its copy's size.
    bool listedCopy = false;
    for (const Message &message : controller->messages()) {
        listedCopy |= message.messageType == MessageType::file && message.fileSize == 33'554'432
                      && message.status == MessageStatus::failed;
    }
    EXPECT_TRUE(listedCopy);
    // One release for each of the four picks, refused or accepted. A path that returns early
    // without releasing would leave a picked file behind.
    EXPECT_EQ(picker->releases, 4);
}

TEST_F(MessagesControllerTest, FailuresOfTheSecureRouteShowTheirNotices)
{
    openVisible();
    a.transport.secureTransport = true;
    // No fast route to the peer: a file above the Bluetooth limit needs one.
    a.transport.fastRoute = false;
    a.transport.directFastRoute = false;
    // 400'000 bytes lie far below the secure route's size limit, so the controller accepts the
    // file and the failure comes from the missing fast route.
    picker->next = PickedFile{sparseFile(QStringLiteral("mid.bin"), 400'000), QStringLiteral("mid.bin")};
    run(controller->pickAndSendFile(QStringLiteral("b"), QStringLiteral("B")));
    pair->waitForDeliveries();
    // Exactly one limit notice is recorded, and its value equals the size of the picked file.
    EXPECT_EQ(notices->limits, (std::vector<std::int64_t>{400'000}));

    // An unreadable image.
    QFile bad(dir.file(QStringLiteral("bad.png")));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // The text starts like a PNG file but holds no image data, so decoding fails although both
    // name and beginning look right.
    bad.write("\x89PNG not really");
    bad.close();
    picker->next = PickedFile{bad.fileName(), QStringLiteral("bad.png")};
    run(controller->pickAndSendImage(QStringLiteral("b"), QStringLiteral("B")));
    pair->waitForDeliveries();
    // The image fails while it is being prepared. That has a notice of its own, and the sending
    // state must be cleared afterwards or later picks would be ignored.
    EXPECT_EQ(notices->imagePreparation, 1);
    EXPECT_FALSE(controller->isSendingFile());
}

namespace {

// Replaces the dialog that asks whether to send the original video. It answers at once with a set
// value and counts the questions; the default `false` stands for a cancel.
class AnsweringVideoConfirmation final : public OriginalVideoConfirmation {
public:
    bool answer = false;
    int asked = 0;
    QCoro::Task<bool> confirmOriginalVideo() override
    {
        ++asked;
        co_return answer;
    }
};

} // namespace

TEST_F(MessagesControllerTest, AVideoAsksForTheOriginalFirstAndACancelSendsNothing)
{
    openVisible();
    a.transport.secureTransport = true;
    auto confirm = std::make_shared<AnsweringVideoConfirmation>();
    // Registered after the controller was built. The controller has to look the confirmation up
    // when it needs it, because one fetched in its constructor would not be this one.
    a.services().add<OriginalVideoConfirmation>(confirm);
    // The content is nothing but zero bytes, so the file can be taken for a video only by its
    // name.
    picker->next = PickedFile{sparseFile(QStringLiteral("clip.mp4"), 1'000), QStringLiteral("clip.mp4")};
    run(controller->pickAndSendFile(QStringLiteral("b"), QStringLiteral("B")));
    pair->waitForDeliveries();
    EXPECT_EQ(confirm->asked, 1);
    EXPECT_FALSE(controller->isSendingFile());
    // A cancel must leave no trace: nothing sent, no file message in the list and no notice to the
    // user.
    EXPECT_TRUE(a.transport.sentOfType(QStringLiteral("file")).empty());
    for (const Message &message : controller->messages()) {
        EXPECT_NE(message.messageType, MessageType::file) << "a cancelled video is never stored";
    }
    EXPECT_TRUE(snackTexts().isEmpty());
}

TEST_F(MessagesControllerTest, ASecondPickWhileSendingIsIgnoredAndAPickedImageGoesUnderItsBaseName)
{
    openVisible();
    a.transport.secureTransport = false;
    QFile image(dir.file(QStringLiteral("b.jpg")));
    ASSERT_TRUE(image.open(QIODevice::WriteOnly));
    image.write("jpeg");
    image.close();
    // The picked name carries a folder; only its last part may reach the peer.
    picker->next = PickedFile{image.fileName(), dir.file(QStringLiteral("b.jpg"))};
    wendl::Completer<void> release;
    const wendl::Future<void> released = release.future();
    // Holds the first send in its copy step until the test releases it. Both paths are taken by
    // value because the coroutine suspends before using them, and references could be gone by
    // then.
    controller->setCopyFile([released](QString from, QString to) -> QCoro::Task<> {
        co_await released;
        QFile::copy(from, to);
    });
    QCoro::Task<> first = controller->pickAndSendImage(QStringLiteral("b"), QStringLiteral("B"));
    // The task is started but not awaited yet; awaiting it before the release would never end.
    // Waiting for the sending state makes sure that the second pick comes in the middle of the
    // first send.
    ASSERT_TRUE(pair->waitFor([&] { return controller->isSendingFile(); }));
    run(controller->pickAndSendFile(QStringLiteral("b"), QStringLiteral("B")));
    // The picker does open a second time, but its result is not used: the list ends up with one
    // message, not two.
    EXPECT_EQ(picker->picks, 2);
    release.complete();
    run(std::move(first));
    ASSERT_EQ(controller->messages().size(), 1);
    EXPECT_EQ(controller->messages().first().fileName, QStringLiteral("b.jpg"));
    EXPECT_FALSE(controller->isSendingFile());
}

TEST_F(MessagesControllerTest, AnImageOnTheSecureRouteGoesUnderItsPathsLastPart)
{
    openVisible();
    a.transport.secureTransport = true;
    // A real image, unlike the few bytes of the test above, because the secure route has to decode
    // it before sending.
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::blue);
    const QString path = dir.file(QStringLiteral("b.jpg"));
    ASSERT_TRUE(image.save(path, "JPG"));
    // The picked name is the full path. Only "b.jpg" may remain of it, as the folders would tell
    // the peer about the sender's device.
    picker->next = PickedFile{path, path};
    run(controller->pickAndSendImage(QStringLiteral("b"), QStringLiteral("B")));
    pair->waitForDeliveries();
    ASSERT_FALSE(controller->messages().isEmpty());
    EXPECT_EQ(controller->messages().first().fileName, QStringLiteral("b.jpg"));
    EXPECT_EQ(notices->imagePreparation, 0);
}

TEST_F(MessagesControllerTest, SavingReadsSmallFilesWholeCopiesLargerOnesAndACancelShowsNothing)
{
    // The two sizes lie on either side of the point where saving changes from reading the whole
    // file to copying it. The result must look the same for both.
    const struct {
        qint64 size;
    } cases[] = {{33'554'432}, {33'554'433}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        messenger.shown.clear();
        // The file is placed in the directory that the attachment service owns, as a received one
        // would be.
        const QString stored = run(a.attachments().ownedDirectory()) + QStringLiteral("/saved.bin");
        QFile file(stored);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(c.size));
        file.close();
        Message message(pair->time.now(), QStringLiteral("b"), QStringLiteral("B"), false, QStringLiteral("a"),
                        QStringLiteral("A"));
        message.messageType = MessageType::file;
        message.filePath = stored;
        message.fileSize = c.size;
        message.fileName = QStringLiteral("saved.bin");
        const QString target = dir.file(QStringLiteral("exported.bin"));
        // Removes the export of the round before, so that the size check cannot pass on an old
        // file.
        QFile::remove(target);
        saveDialog->answer = target;
        run(controller->saveFileToPublicDirectory(message));
        EXPECT_EQ(QFileInfo(target).size(), c.size);
        EXPECT_EQ(snackTexts(), QStringList{QStringLiteral("File saved")});

        messenger.shown.clear();
        // An empty answer is how the dialog reports a cancel. That is the user's own choice, so
        // neither success nor failure is shown.
        saveDialog->answer.reset();
        run(controller->saveFileToPublicDirectory(message));
        EXPECT_TRUE(messenger.shown.empty());
        QFile::remove(stored);
    }
    EXPECT_EQ(saveDialog->requests.front().first, QStringLiteral("Save File"));
}

TEST_F(MessagesControllerTest, AVoiceMessageIsReviewedThenSentOrDiscarded)
{
    openVisible();
    EXPECT_TRUE(run(controller->startVoiceMessageRecording()));
    run(controller->stopAndReviewVoiceMessage());
    EXPECT_TRUE(controller->isReviewingVoiceMessage());
    EXPECT_EQ(controller->reviewFile(), recorder->file);
    // Cancelling during the review also deletes the recording, so that discarded speech does not
    // stay on the disk.
    controller->cancelVoiceMessageRecording();
    EXPECT_FALSE(controller->isReviewingVoiceMessage());
    EXPECT_FALSE(QFile::exists(recorder->file));

    // The second round also shows that a discarded recording leaves the controller ready to record
    // again.
    EXPECT_TRUE(run(controller->startVoiceMessageRecording()));
    run(controller->stopAndReviewVoiceMessage());
    run(controller->sendReviewedVoiceMessage(QStringLiteral("b"), QStringLiteral("B")));
    // Sending has to end the review as well, or the same recording could be sent twice.
    EXPECT_FALSE(controller->isReviewingVoiceMessage());
    ASSERT_EQ(controller->messages().size(), 1);
    EXPECT_EQ(controller->messages().first().fileName, QStringLiteral("voice.m4a"));
}

TEST_F(MessagesControllerTest, HistoryOperationsChangeTheListAndTheStore)
{
    const std::vector<Message> stored = store(3);
    openVisible();
    EXPECT_TRUE(run(controller->hasConversationHistory(QStringLiteral("b"))));
    // The first stored message is the oldest of the three. The delete goes by id, so its place at
    // the end of the list does not matter.
    run(controller->deleteMessage(stored.front().uniqueId));
    EXPECT_EQ(controller->messages().size(), 2);
    EXPECT_FALSE(listed(stored.front().uniqueId));
    run(controller->clearChatHistory(QStringLiteral("b")));
    EXPECT_TRUE(controller->messages().isEmpty());
    // Asks again after clearing, because an empty list alone would not show that the stored rows
    // are gone too.
    EXPECT_FALSE(run(controller->hasConversationHistory(QStringLiteral("b"))));
}

TEST_F(MessagesControllerTest, TheListChangesByRowsNeverByAReset)
{
    store(25);
    int resets = 0;
    int inserted = 0;
    int changed = 0;
    QObject::connect(&controller->chatMessages(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    // Qt gives the first and last inserted row, both included, hence the + 1: rows 0 to 19 count
    // as 20.
    QObject::connect(&controller->chatMessages(), &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex &, int first, int last) { inserted += last - first + 1; });
    QObject::connect(&controller->chatMessages(), &QAbstractItemModel::dataChanged, [&] { ++changed; });
    // Opening in the background keeps the 25 messages unread. Loading then only inserts rows, and
    // the changes counted after the resume come from reading them.
    state.setResumed(false);
    openVisible();
    run(controller->loadMoreMessages());
    state.setResumed(true);
    // One change for each of the 25 messages, including the five from the second page.
    EXPECT_TRUE(pair->waitFor([&] { return changed == 25; }));
    EXPECT_EQ(inserted, 25);
    // A reset would make an attached view drop its selection and scroll position, which a reader
    // would notice on each new message.
    EXPECT_EQ(resets, 0);
}

} // namespace
