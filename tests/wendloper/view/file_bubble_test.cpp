// The file bubble of a file message and its progress line, and consent to receive a disk-size
// file: the decisions as tables, then the bubble offscreen over a real messaging pair (B holds
// A's offers), with its dialogs driven as a user would.
#include "view/pages/chat/file_bubble_decisions.h"
#include "view/pages/chat/file_bubble_model.h"
#include "view/pages/chat/file_progress_decisions.h"
#include "view/pages/chat/large_file_receive_action.h"

#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "service/attachments/attachment_names.h"
#include "platform/application_state.h"
#include "platform/file_opener.h"
#include "service/shell/app_ui.h"
#include "testing/fake_file_opener.h"
#include "testing/fake_chat_ports.h"

#include "wendloper/service/messaging/file_transfer_fixture.h"
#include "support/pattern_bytes.h"
#include "wendloper/view/file_bubble_mount.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;
using wendl::test::patternBytes;
using wendl::test::settle;

namespace {

// One byte over 32 MiB (33,554,432 + 1). The tables below use it as the smallest disk-size file
// and kDisk - 1 as the largest that is not.
constexpr qint64 kDisk = 33'554'433;

// The texts are looked up once and kept for the whole run, so the reference stays valid and tables
// may take their expected strings from it.
const AppLocalizations &english()
{
    static const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    return *texts;
}

// `sent` swaps the two ends: true makes "a" the sender and "b" the recipient, false the reverse.
// isDelivered is not touched here, so a case about a delivered file has to set it as well as the
// status.
Message fileMessage(bool sent, std::optional<qint64> size, MessageStatus status)
{
    Message message(wendl::Timestamp::fromMicros(1'700'000'000'000'000), sent ? QStringLiteral("a") : QStringLiteral("b"),
                    QStringLiteral("A"), sent, sent ? QStringLiteral("b") : QStringLiteral("a"), QStringLiteral("B"),
                    QStringLiteral("f1"));
    message.messageType = MessageType::file;
    message.fileName = QStringLiteral("data.bin");
    message.fileSize = size;
    message.status = status;
    return message;
}

// Wraps the time in the Unicode left-to-right isolate and its closing mark, so that "62:05" keeps
// its order inside a right-to-left sentence. Expected values need the same two marks as the code's
// output.
QString isolated(const QString &time)
{
    return QChar(0x2066) + time + QChar(0x2069);
}

} // namespace

// ---- the progress line's decision --------------------------------------------------------------

TEST(FileProgressDecision, DecidesInItsOrder)
{
    const AppLocalizations &t = english();
    using Kind = FileProgressKind;
    // A live transfer at 42%, given to several cases to show which decisions win over it.
    const FileTransferSnapshot running{MessageStatus::sending, FileTransferPhase::sending, 0.42, std::nullopt, false};
    struct Case {
        const char *name;
        bool sent;
        std::optional<qint64> size;
        MessageStatus status;
        // In order, as the cases use them: the integrity check failed, the offer was accepted, the
        // recipient's consent is awaited.
        FileProgressFlags flags;
        std::optional<FileTransferSnapshot> transfer;
        Kind kind;
        QString text;
        bool stop;
        bool connect;
        // Last and with a default, so that the one case about a delivered file is the only one
        // that has to name it.
        bool delivered = false;
    };
    // The cases pin a priority. An integrity failure beats consent and a running transfer, but
    // gives way once the file is delivered or cancelled; consent in turn beats a transfer. Both
    // size limits have a case on either side: 33,554,432 against 33,554,433 bytes for consent, and
    // 262,144 against 262,145 for the fast-route text. Text and connect are separate: at 262,145
    // bytes a sent file still shows the text but no longer offers to connect.
    const Case cases[] = {
        {"an integrity failure hides the consent", false, kDisk, MessageStatus::waitingForFile, {true, false, false},
         std::nullopt, Kind::IntegrityFailed, t.fileIntegrityFailed(), false, false},
        {"an integrity failure hides a running transfer", true, 1'000, MessageStatus::sending, {true, false, false},
         running, Kind::IntegrityFailed, t.fileIntegrityFailed(), false, false},
        {"a delivered file shows no integrity failure", true, 1'000, MessageStatus::delivered, {true, false, false},
         std::nullopt, Kind::Nothing, QString(), false, false, true},
        {"a cancelled file shows no integrity failure", false, 1'000, MessageStatus::cancelled, {true, false, false},
         std::nullopt, Kind::Stopped, t.fileStoppedLabel(), false, false},
        {"33,554,433 bytes incoming wait for consent", false, kDisk, MessageStatus::waitingForFile, {},
         std::nullopt, Kind::Consent, QString(), true, false},
        {"33,554,432 bytes are not disk-size", false, kDisk - 1, MessageStatus::waitingForFile, {}, std::nullopt,
         Kind::Waiting, t.fileWaitingFastLabel(), true, false},
        {"an accepted offer needs no consent", false, kDisk, MessageStatus::waitingForFile, {false, true, false},
         std::nullopt, Kind::Waiting, t.fileWaitingFastLabel(), true, false},
        {"a failed offer asks nothing", false, kDisk, MessageStatus::failed, {}, std::nullopt, Kind::Nothing,
         QString(), false, false},
        {"consent comes before a transfer", false, kDisk, MessageStatus::downloading, {}, running, Kind::Consent,
         QString(), true, false},
        {"an outgoing offer waits for the recipient", true, kDisk, MessageStatus::pending, {false, false, true},
         std::nullopt, Kind::AwaitingRecipient, t.largeFileWaitingConsent(), true, false},
        {"awaiting is read only for disk-size files", true, kDisk - 1, MessageStatus::pending, {false, false, true},
         std::nullopt, Kind::Waiting, t.fileWaitingFastLabel(), true, true},
        {"a running transfer shows its progress", true, 1'000, MessageStatus::sending, {}, running, Kind::Transfer,
         QString(), true, false},
        {"262,145 bytes pending wait for a fast route", true, 262'145, MessageStatus::pending, {}, std::nullopt,
         Kind::Waiting, t.fileWaitingFastLabel(), true, true},
        {"262,144 bytes never wait for a fast route", true, 262'144, MessageStatus::pending, {}, std::nullopt,
         Kind::Waiting, QString(), true, false},
        {"a missing size counts as 0", true, std::nullopt, MessageStatus::pending, {}, std::nullopt, Kind::Waiting,
         QString(), true, false},
        {"connect only for an outgoing pending file", true, 262'145, MessageStatus::sent, {}, std::nullopt,
         Kind::Waiting, t.fileWaitingFastLabel(), true, false},
        {"an incoming file waits without connect", false, 262'145, MessageStatus::downloading, {}, std::nullopt,
         Kind::Waiting, t.fileWaitingFastLabel(), true, false},
        {"a transfer state means no fast-route wait", true, 262'145, MessageStatus::pending, {},
         FileTransferSnapshot{MessageStatus::pending, FileTransferPhase::sending, 0, std::nullopt, false},
         Kind::Waiting, QString(), true, false},
        {"a stopped incoming file", false, 1'000, MessageStatus::cancelled, {}, std::nullopt, Kind::Stopped,
         t.fileStoppedLabel(), false, false},
        {"a stopped outgoing file shows nothing", true, 1'000, MessageStatus::cancelled, {}, running, Kind::Nothing,
         QString(), false, false},
        {"a failed outgoing file shows nothing", true, 262'145, MessageStatus::failed, {}, std::nullopt,
         Kind::Nothing, QString(), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Message message = fileMessage(c.sent, c.size, c.status);
        message.isDelivered = c.delivered;
        const FileProgressView view = decideFileProgress(message, c.flags, c.transfer, t, QStringLiteral("en"));
        EXPECT_EQ(view.kind, c.kind);
        EXPECT_EQ(view.text, c.text);
        EXPECT_EQ(view.stop, c.stop);
        EXPECT_EQ(view.connect, c.connect);
    }
}

// In the loop the message stays the same outgoing 1,000-byte file in `sending`, so differences
// between the cases come from the transfer snapshot alone.
TEST(FileProgressDecision, TheTransferLineFollowsPhaseLaneAndTimeLeft)
{
    const AppLocalizations &t = english();
    const QString percent42 = LocaleFormat::formatPercent(0.42, QStringLiteral("en"));
    // 3,725 s are 62 × 60 + 5, hence 62:05: minutes run on past 59 and are not turned into hours.
    const QString left = t.fileRemainingLabel(isolated(QStringLiteral("62:05")));
    struct Case {
        const char *name;
        FileTransferSnapshot transfer;
        bool indeterminate;
        double progress;
        QStringList labels;
    };
    // The labels come in a fixed order: direct lane, percentage, time left. Connecting and
    // verifying replace them all with one label, even with 3,725 s left and a direct lane, while
    // the progress value is still passed on beside the indeterminate flag. Progress of 1.7 is cut
    // to 1.0. NaN compares false with every number, so it has a case of its own and must come out
    // as 0.
    const Case cases[] = {
        {"sending with time left", {MessageStatus::sending, FileTransferPhase::sending, 0.42, 3725s, false}, false,
         0.42, {percent42, left}},
        {"a direct lane names itself beside the percentage",
         {MessageStatus::sending, FileTransferPhase::sending, 0.42, 3725s, true}, false, 0.42,
         {t.fileDirectSendingLabel(), percent42, left}},
        {"connecting: indeterminate, no time left", {MessageStatus::sending, FileTransferPhase::connecting, 0.42, 3725s, true},
         true, 0.42, {t.fileConnectingLabel()}},
        {"verifying: indeterminate, no time left",
         {MessageStatus::downloading, FileTransferPhase::verifying, 1.0, 3725s, false}, true, 1.0,
         {t.fileVerifyingLabel()}},
        {"less than a microsecond left shows no time", {MessageStatus::sending, FileTransferPhase::sending, 0.42, 0us, false},
         false, 0.42, {percent42}},
        {"progress beyond the end is clamped",
         {MessageStatus::downloading, FileTransferPhase::sending, 1.7, std::nullopt, false}, false, 1.0,
         {LocaleFormat::formatPercent(1.0, QStringLiteral("en"))}},
        {"a NaN progress shows as none",
         {MessageStatus::waitingForFile, FileTransferPhase::sending, std::numeric_limits<double>::quiet_NaN(),
          std::nullopt, false},
         false, 0.0, {LocaleFormat::formatPercent(0.0, QStringLiteral("en"))}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const FileProgressView view = decideFileProgress(fileMessage(true, 1'000, MessageStatus::sending), {},
                                                         c.transfer, t, QStringLiteral("en"));
        EXPECT_EQ(view.kind, FileProgressKind::Transfer);
        EXPECT_EQ(view.indeterminate, c.indeterminate);
        // In this comparison NaN equals nothing, itself included, so a NaN that slipped through
        // would fail here.
        EXPECT_DOUBLE_EQ(view.progress, c.progress);
        EXPECT_EQ(view.labels, c.labels);
        EXPECT_TRUE(view.stop);
    }
    // The labels above were compared with the formatter's own output; this line ties that output
    // to a literal text.
    EXPECT_EQ(percent42, QStringLiteral("42%"));
    // A transfer of a delivered file runs on without its stop control.
    Message done = fileMessage(true, 1'000, MessageStatus::delivered);
    done.isDelivered = true;
    // The first case has the same size and snapshot and does show a stop control, so the
    // difference comes from the delivered message.
    EXPECT_FALSE(decideFileProgress(done, {}, cases[0].transfer, t, QStringLiteral("en")).stop);
}

// Rounding up keeps a remainder above zero from reading 00:00, which would look finished while
// bytes are still on their way.
TEST(FileProgressDecision, TimeLeftRoundsUpToWholeSecondsInTheLocaleDigits)
{
    struct Case {
        wendl::Micros remaining;
        const char16_t *locale;
        QString shown;
    };
    // 59.2 s round up to 60 and carry into the minutes as 01:00, while 500 ms and a single
    // microsecond both become 00:01. 6,000 s are 100 minutes, so the minutes may grow to three
    // digits. The Persian case has the same value as the second one and differs in its digits
    // alone.
    const Case cases[] = {
        {3725s, u"en", QStringLiteral("62:05")},
        {59'200ms, u"en", QStringLiteral("01:00")},
        {500ms, u"en", QStringLiteral("00:01")},
        {1us, u"en", QStringLiteral("00:01")},
        {6'000s, u"en", QStringLiteral("100:00")},
        {59'200ms, u"fa", QStringLiteral("۰۱:۰۰")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        EXPECT_EQ(fileRemainingTime(c.remaining, QString::fromUtf16(c.locale)), isolated(c.shown));
    }
}

// ---- kind, icon and preview -------------------------------------------------------------------

TEST(FileBubbleDecision, KindIconAndPreviewFollowTheNamesExtension)
{
    // The last two fields are the previews expected for one file under two settings: the build's
    // own kNativeMedia, and native media switched on.
    struct Case {
        std::optional<QString> fileName;
        std::optional<QString> filePath;
        std::optional<QString> mime;
        QString icon;
        FilePreviewKind desktop;
        FilePreviewKind nativeMedia;
    };
    // The path has no extension, so in the cases that use it the type can come only from the file
    // name.
    const QString path = QStringLiteral("/data/x");
    // Photo.JPG shows that upper case in the extension makes no difference. An unknown extension
    // gives no type at all and falls back to the plain file icon, the same icon that a known type
    // without one of its own, such as text/plain, gets.
    const Case cases[] = {
        {QStringLiteral("Photo.JPG"), path, QStringLiteral("image/jpeg"), QStringLiteral("image"),
         FilePreviewKind::Image, FilePreviewKind::Image},
        {QStringLiteral("song.mp3"), path, QStringLiteral("audio/mpeg"), QStringLiteral("audio"),
         FilePreviewKind::None, FilePreviewKind::Audio},
        {QStringLiteral("clip.mp4"), path, QStringLiteral("video/mp4"), QStringLiteral("video"),
         FilePreviewKind::None, FilePreviewKind::None},
        {QStringLiteral("paper.pdf"), path, QStringLiteral("application/pdf"), QStringLiteral("pdf"),
         FilePreviewKind::None, FilePreviewKind::Pdf},
        {QStringLiteral("notes.txt"), path, QStringLiteral("text/plain"), QStringLiteral("file"),
         FilePreviewKind::None, FilePreviewKind::None},
        {QStringLiteral("blob.nosuchkind"), path, std::nullopt, QStringLiteral("file"), FilePreviewKind::None,
         FilePreviewKind::None},
        // The path's name stands in for a missing name.
        {std::nullopt, QStringLiteral("/data/picture.png"), QStringLiteral("image/png"), QStringLiteral("image"),
         FilePreviewKind::Image, FilePreviewKind::Image},
        {std::nullopt, std::nullopt, std::nullopt, QStringLiteral("file"), FilePreviewKind::None,
         FilePreviewKind::None},
        // No preview before the file is on this device.
        {QStringLiteral("photo.jpg"), std::nullopt, QStringLiteral("image/jpeg"), QStringLiteral("image"),
         FilePreviewKind::None, FilePreviewKind::None},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fileName.value_or(c.filePath.value_or(QStringLiteral("<none>"))).toStdString());
        const std::optional<QString> mime = fileMimeType(c.fileName, c.filePath);
        EXPECT_EQ(mime, c.mime);
        EXPECT_EQ(fileIconName(mime), c.icon);
        // Presence of a path stands for the file being on this device. The song and the PDF expect
        // no preview here but one in the next check, so the `desktop` column fits builds where
        // kNativeMedia is false.
        EXPECT_EQ(decideFilePreview(mime, c.filePath.has_value(), kNativeMedia, false), c.desktop);
        EXPECT_EQ(decideFilePreview(mime, c.filePath.has_value(), true, false), c.nativeMedia);
    }
    // The last argument turns the result for a video from None, as in the clip.mp4 case, into
    // VideoUnavailable.
    EXPECT_EQ(decideFilePreview(QStringLiteral("video/mp4"), true, true, true), FilePreviewKind::VideoUnavailable);
}

// ---- the bubble over a messaging pair -----------------------------------------------------------

namespace {

// Extends the messaging pair with what a bubble needs around it: the UI service, a messenger, a
// transport and a file opener, most of them fakes. They are registered with B, and the window's
// scope stands over B's services; a bubble of A gets A's services through bubble(). Members are
// built in the order they are declared, so `state` has to stay above `ui`, which is constructed
// from it.
struct FileBubbleTest : FileTransferTest {
    ApplicationState state;
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>(state);
    FakeChatMessenger messenger;
    std::shared_ptr<FakeChatTransport> transport = std::make_shared<FakeChatTransport>();
    std::shared_ptr<FakeFileOpener> opener = std::make_shared<FakeFileOpener>();
    std::unique_ptr<AppServiceContext> scope;
    wendloper::test::FileBubbleWindow screen;

    FileBubbleTest()
    {
        state.setResumed(true);
        for (MessagingDevice *device : {&a, &b}) {
            device->transport.diskResume = true;
            device->transport.directFastRoute = true;
        }
        AppServices &services = b.services();
        services.add(ui);
        ui->attachMessenger(&messenger);
        // The type is spelled out so that the fake is registered as the interface; left to
        // deduction it would be filed under the fake's own type. The opener below follows the same
        // rule.
        services.add<ChatTransport>(transport);
        services.add<FileOpener>(opener);
        scope = std::make_unique<AppServiceContext>(services);
    }
    ~FileBubbleTest() override
    {
        // B and its services belong to the base fixture and are destroyed after the members here.
        // The UI was handed to them, so it lets go of the messenger while that still exists. The
        // window then comes down before the scope and the services that its bubbles use.
        ui->detach();
        screen.unmount();
    }

    void mount(const char16_t *locale = u"en") { screen.mount(*scope, locale); }
    // A file bubble for `message` as `device` sees it, at the end of the column.
    QQuickItem *bubble(MessagingDevice &device, const Message &message, const char16_t *locale = u"en")
    {
        // The first bubble mounts the window, and its locale then sets the language and direction
        // of the whole window. For later bubbles the locale picks only their own texts.
        if (!screen.window) {
            mount(locale);
        }
        return screen.add(device.services(), message, locale);
    }
    static FileBubbleModel *modelOf(QQuickItem *bubble) { return wendloper::test::FileBubbleWindow::model(bubble); }
    QQuickItem *find(const char *name, QQuickItem *below = nullptr) const { return screen.find(name, below); }
    QObject *popup(const char *name) const { return screen.popup(name); }
    QQuickItem *inPopup(const char *popupName, const char *name) const { return screen.inPopup(popupName, name); }
    void grab(const QString &name) const { screen.grab(name); }
    void click(QQuickItem *button) const
    {
        // Emits the signal by name instead of sending a mouse event, so the button's place on
        // screen does not matter. This also works on a disabled button, which is why tests check
        // isEnabled() on their own.
        ASSERT_TRUE(button);
        ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
        settle();
    }
    bool accepted(const QString &id) const
    {
        // Kept in a local so that find() and end() speak of the same map. An id that is missing
        // counts as not accepted, just like one stored as false.
        const MessageFiles::FlagMap map = b.files().largeFileAccepted().value();
        const auto found = map.find(id);
        return found != map.end() && found->second;
    }
    // An offer of a disk-size file from A, as B holds it before consent.
    Message offer(const QString &id, const QString &name)
    {
        a.transport.controlLink = nullptr;
        // Only metadata reaches B; no content of kDisk bytes is made for it. An empty name travels
        // as unnamed.bin and is removed below from the returned copy, so the bubble sees a
        // nameless message while B's stored row keeps its name.
        receive(b, metadata(id, kDisk, digest("offer"), name.isEmpty() ? QStringLiteral("unnamed.bin") : name));
        std::optional<Message> row = stored(b, id);
        EXPECT_TRUE(row);
        if (row && name.isEmpty()) {
            row->fileName.reset();
        }
        return row.value_or(fileMessage(false, kDisk, MessageStatus::waitingForFile));
    }
};

// Describes a finished file that lies on this device: status and isDelivered agree, and the path
// is set, which a preview requires. The file has to be written before this call, because its size
// is read from disk here.
Message localFile(const QString &path, const QString &name, bool sent = true)
{
    Message message = fileMessage(sent, QFileInfo(path).size(), MessageStatus::delivered);
    message.isDelivered = true;
    message.fileName = name;
    message.filePath = path;
    return message;
}

} // namespace

// Two minutes, as an upper limit for waits on image decoding.
constexpr int kDecodeWaitMs = 120'000;

TEST_F(FileBubbleTest, ImagesDecodeAtTheInlineAndViewerWidthsAndACorruptOneIsUnavailable)
{
    const QString photo = dir.file(QStringLiteral("photo.jpg"));
    // A 4:3 picture larger than both target widths, so the sizes checked below can come only from
    // scaling down.
    QImage large(4000, 3000, QImage::Format_RGB32);
    large.fill(QColor(40, 120, 200));
    ASSERT_TRUE(large.save(photo, "JPEG"));
    QQuickItem *good = bubble(b, localFile(photo, QStringLiteral("photo.jpg")));
    QQuickItem *inlineImage = find("file-inline-image", good);
    ASSERT_TRUE(inlineImage);
    // Decoding a 4000×3000 picture takes seconds on a loaded machine: the waits are generous.
    ASSERT_TRUE(pair->waitFor([&] { return inlineImage->property("status").toInt() == 1; }, kDecodeWaitMs)); // Ready
    // 800 × 3000 / 4000 = 600: the picture is decoded at the inline width and keeps its
    // proportions.
    EXPECT_EQ(inlineImage->implicitWidth(), 800);
    EXPECT_EQ(inlineImage->implicitHeight(), 600);
    EXPECT_FALSE(find("file-image-unavailable", good)->isVisible());

    modelOf(good)->openViewer(good);
    settle();
    QQuickItem *viewerImage = inPopup("fileImageViewer", "viewer-image");
    ASSERT_TRUE(viewerImage);
    ASSERT_TRUE(pair->waitFor([&] { return viewerImage->property("status").toInt() == 1; }, kDecodeWaitMs));
    // The viewer decodes again at its own width instead of enlarging the inline picture: 2048 × 3
    // / 4 = 1536.
    EXPECT_EQ(viewerImage->implicitWidth(), 2048);
    EXPECT_EQ(viewerImage->implicitHeight(), 1536);
    QMetaObject::invokeMethod(popup("fileImageViewer"), "close");
    // The second viewer further down has the same name, so the first one has to be gone before the
    // test looks for it.
    ASSERT_TRUE(pair->waitFor([&] { return popup("fileImageViewer") == nullptr; }));

    const QString broken = dir.file(QStringLiteral("broken.jpg"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A few raw bytes and then plain text: the file exists and is named like a picture, so the
    // failure can show only when it is decoded.
    file.write(QByteArray("\xFF\xD8\xFF\xE0") + QByteArray(" not a picture"));
    file.close();
    QQuickItem *bad = bubble(b, localFile(broken, QStringLiteral("broken.jpg")));
    QQuickItem *badImage = find("file-inline-image", bad);
    ASSERT_TRUE(pair->waitFor([&] { return badImage->property("status").toInt() == 3; }, kDecodeWaitMs)); // Error
    QQuickItem *unavailable = find("file-image-unavailable", bad);
    EXPECT_TRUE(unavailable->isVisible());
    EXPECT_EQ(unavailable->property("text").toString(), QStringLiteral("Unable to open this file."));
    // The viewer still opens for a picture that cannot be decoded, and shows its text in place of
    // the image.
    modelOf(bad)->openViewer(bad);
    settle();
    QQuickItem *viewerText = inPopup("fileImageViewer", "viewer-unavailable");
    ASSERT_TRUE(viewerText);
    EXPECT_TRUE(pair->waitFor([&] { return viewerText->isVisible(); }));
}

TEST_F(FileBubbleTest, ARowWithoutAFileHereHasNoTapNoPreviewAndItsNameFallsBackToTheLabel)
{
    Message pending = offer(QStringLiteral("nameless"), QString());
    QQuickItem *item = bubble(b, pending);
    // The frame always passes an openAction, so the row is disabled here for want of a file and
    // not of an action. The offer still awaits consent, which is why both receive and stop are
    // shown below.
    EXPECT_FALSE(find("file-row", item)->isEnabled());
    EXPECT_FALSE(find("file-image-preview", item)->isVisible());
    EXPECT_EQ(find("file-name", item)->property("text").toString(), english().fileLabel());
    EXPECT_TRUE(find("file-receive", item)->isVisible());
    EXPECT_TRUE(find("file-stop", item)->isVisible());
}

TEST_F(FileBubbleTest, ProgressStepsChangeOnlyTheProgressLine)
{
    Message message = fileMessage(true, 1'000'000, MessageStatus::sending);
    message.uniqueId = QStringLiteral("steps");
    QQuickItem *item = bubble(a, message);
    FileBubbleModel *model = modelOf(item);
    // No bytes move in this test: a hand-made state goes into A's transfer map under the message's
    // id. The map holds a shared pointer, so later steps change the state without setting the map
    // again.
    auto state = std::make_shared<FileTransferState>(MessageStatus::sending, message.uniqueId, pair->time.now());
    MessageFiles::TransferMap map = a.files().fileTransfers().value();
    map[message.uniqueId] = state;
    a.files().fileTransfers().setValue(map);
    settle();
    ASSERT_EQ(model->progressKind(), FileProgressKind::Transfer);

    int rows = 0;
    int progressLines = 0;
    int bubbles = 0;
    // Context object of the three connections. It is declared after the counters and so destroyed
    // before them, which cuts the connections while the counters still exist.
    QObject counting;
    QObject::connect(&a.messages(), &MessageService::updatedMessages, &counting, [&] { ++rows; });
    QObject::connect(model, &FileBubbleModel::progressChanged, &counting, [&] { ++progressLines; });
    QObject::connect(model, &FileBubbleModel::messageChanged, &counting, [&] { ++bubbles; });
    const QPointer<QQuickItem> same = item;
    // Counting from 1 gives 1,000 different values, from 0.001 up to exactly 1.0, the value the
    // bar is checked for at the end.
    for (int step = 1; step <= 1'000; ++step) {
        state->progress().setValue(step / 1'000.0);
    }
    settle();
    // One signal for each step, with none merged or lost, while the message and the list of rows
    // stay silent. A progress step that touched either would redo the whole bubble a thousand
    // times in one transfer.
    EXPECT_EQ(progressLines, 1'000);
    EXPECT_EQ(bubbles, 0);
    EXPECT_EQ(rows, 0);
    // The column still holds the very same bubble. Had it been rebuilt, the QPointer would be null
    // or the pointers would differ.
    EXPECT_EQ(same, find("bubbles")->childItems().value(0)->property("bubble").value<QQuickItem *>());
    EXPECT_DOUBLE_EQ(find("file-progress-bar", item)->property("value").toDouble(), 1.0);
    // Takes the hand-made state out again, so that A's service is not left with a transfer that
    // nothing runs.
    a.files().fileTransfers().setValue({});
}

TEST_F(FileBubbleTest, StopSendsOneFileCancel)
{
    // An offer waiting for B's consent keeps its stop control.
    const Message sent = send(patternBytes(kDisk, 3), QStringLiteral("big.bin"));
    pair->waitForDeliveries();
    // The stored row is preferred to the returned message, since its status may have moved on
    // while the deliveries ran.
    QQuickItem *item = bubble(a, stored(a, sent.uniqueId).value_or(sent));
    EXPECT_EQ(modelOf(item)->progressKind(), FileProgressKind::AwaitingRecipient);
    QQuickItem *stop = find("file-stop", item);
    ASSERT_TRUE(stop && stop->isVisible());
    // Counted just before the click, so the check measures what this click sends and not what came
    // earlier.
    const std::size_t before = a.transport.fileCancels.size();
    click(stop);
    ASSERT_TRUE(pair->waitFor([&] { return statusOf(a, sent.uniqueId) == MessageStatus::cancelled; }));
    EXPECT_EQ(a.transport.fileCancels.size(), before + 1);
    // The cancel names the other device and the message, in that order.
    EXPECT_EQ(a.transport.fileCancels.back(), (std::pair<QString, QString>{b.id, sent.uniqueId}));
    // An outgoing stopped file shows nothing under its row.
    EXPECT_TRUE(pair->waitFor([&] { return modelOf(item)->progressKind() == FileProgressKind::Nothing; }));
}

// What a tap opens is the chat bubble's decision; the row runs the action it is given, and with
// none it is not a button.
TEST_F(FileBubbleTest, TheRowRunsTheOpenActionItIsGivenAndNoneMakesItUntappable)
{
    const QString path = dir.file(QStringLiteral("notes.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("plain words");
    file.close();
    QQuickItem *item = bubble(b, localFile(path, QStringLiteral("notes.txt"), false));
    QQuickItem *row = find("file-row", item);
    ASSERT_TRUE(row->isEnabled());
    ASSERT_TRUE(QMetaObject::invokeMethod(row, "clicked"));
    settle();
    // The bubble's parent item is the frame from add(), whose `opens` counter its openAction
    // raises.
    QQuickItem *frame = item->parentItem();
    EXPECT_EQ(frame->property("opens").toInt(), 1);
    // An empty QVariant takes the action away. The file is still there, so the row now turns off
    // for want of an action alone.
    item->setProperty("openAction", QVariant());
    settle();
    EXPECT_FALSE(row->isEnabled());
}

TEST_F(FileBubbleTest, TheConsentDialogNamesTheFileTheSenderAndAVideo)
{
    struct Case {
        const char *id;
        QString name;
        bool verified;
        bool video;
    };
    const Case cases[] = {
        {"verified-video", QStringLiteral("holiday.mp4"), true, true},
        {"stranger-pdf", QStringLiteral("paper.pdf"), false, false},
        {"nameless", QString(), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // Set before the dialog opens, and replaced in each round so that no verification carries
        // over from the round before.
        transport->verified = c.verified ? QSet<QString>{a.id} : QSet<QString>{};
        QQuickItem *item = bubble(b, offer(QString::fromLatin1(c.id), c.name));
        QQuickItem *receiveButton = find("file-receive", item);
        ASSERT_TRUE(receiveButton && receiveButton->isVisible());
        click(receiveButton);
        ASSERT_TRUE(pair->waitFor([&] { return inPopup("fileReceiveConsentDialog", "consent-text") != nullptr; }));
        // The button stays off while the dialog is open, which keeps a second click from starting
        // a second request for the same offer.
        EXPECT_FALSE(receiveButton->isEnabled());
        EXPECT_EQ(inPopup("fileReceiveConsentDialog", "consent-file-name")->property("text").toString(), c.name);
        // The notice depends on the sender and the next one on the file, so the cases expect them
        // independently: the verified sender's video shows just the video notice, the stranger's
        // PDF just the other.
        EXPECT_EQ(inPopup("fileReceiveConsentDialog", "consent-not-in-person")->isVisible(), !c.verified);
        EXPECT_EQ(inPopup("fileReceiveConsentDialog", "consent-video-notice")->isVisible(), c.video);
        EXPECT_EQ(inPopup("fileReceiveConsentDialog", "consent-text")->property("text").toString(),
                  english().largeFileConsent(attachmentSizeLabel(kDisk, english())));
        if (c.video) {
            // A popup is already visible while it is still animating in; `opened` turns true when
            // that is over, so the picture shows the finished dialog.
            ASSERT_TRUE(pair->waitFor([&] { return popup("fileReceiveConsentDialog")->property("opened").toBool(); }));
            grab(QStringLiteral("file_consent_dialog.png"));
        }
        // Dismissed: nothing is accepted and the button works again.
        QMetaObject::invokeMethod(popup("fileReceiveConsentDialog"), "close");
        ASSERT_TRUE(pair->waitFor([&] { return receiveButton->isEnabled(); }));
        settle();
        EXPECT_FALSE(accepted(QString::fromLatin1(c.id)));
        EXPECT_EQ(modelOf(item)->progressKind(), FileProgressKind::Consent);
        delete item;
        // B holds only so many offers at once.
        run(b.files().cancelFile(QString::fromLatin1(c.id), false));
    }
}

TEST_F(FileBubbleTest, TooLittleSpaceShowsTheSpaceErrorAndLeavesTheOfferOpen)
{
    const QString id = QStringLiteral("roomless");
    QQuickItem *item = bubble(b, offer(id, QStringLiteral("big.bin")));
    // One byte short, the smallest shortage there can be. It is set after the offer has arrived,
    // so the refusal comes from accepting and not from the offer.
    b.storage().freeBytes = kDisk - 1;
    click(find("file-receive", item));
    ASSERT_TRUE(pair->waitFor([&] { return inPopup("fileReceiveConsentDialog", "consent-receive") != nullptr; }));
    click(inPopup("fileReceiveConsentDialog", "consent-receive"));
    ASSERT_TRUE(pair->waitFor([&] { return inPopup("fileErrorDialog", "alertDialogText") != nullptr; }));
    EXPECT_EQ(inPopup("fileErrorDialog", "alertDialogText")->property("text").toString(),
              QStringLiteral("Not enough free storage. Free some space and try again."));
    EXPECT_FALSE(find("file-receive", item)->isEnabled()) << "busy until the error is closed";
    // Closing the error is what ends the action. Only then does the button come back, and the
    // offer can be tried again.
    click(inPopup("fileErrorDialog", "file-error-close"));
    ASSERT_TRUE(pair->waitFor([&] { return find("file-receive", item)->isEnabled(); }));
    EXPECT_FALSE(accepted(id));
    EXPECT_EQ(modelOf(item)->progressKind(), FileProgressKind::Consent);
}

TEST_F(FileBubbleTest, ClosingTheChatWhileTheDialogIsOpenAcceptsNothing)
{
    const QString id = QStringLiteral("closed");
    // A guarded pointer, because the bubble is deleted below while its dialog is still open.
    QPointer<QQuickItem> item = bubble(b, offer(id, QStringLiteral("big.bin")));
    click(find("file-receive", item));
    ASSERT_TRUE(pair->waitFor([&] { return inPopup("fileReceiveConsentDialog", "consent-receive") != nullptr; }));
    delete item.data();
    settle();
    // click() asserts that the button exists, so the dialog has to outlast its bubble. Pressing
    // Receive then must have no effect, since the bubble that asked is gone.
    click(inPopup("fileReceiveConsentDialog", "consent-receive"));
    // Gives a ready notice sent by mistake the time to arrive; without the wait the check for none
    // could pass too early.
    pair->waitForDeliveries();
    EXPECT_FALSE(accepted(id));
    EXPECT_TRUE(b.transport.readyNotices.empty());
}

TEST_F(FileBubbleTest, AnAcceptedOfferShowsProgressAndBothRowsEndDelivered)
{
    const QByteArray bytes = patternBytes(kDisk, 21);
    const Message sent = send(bytes, QStringLiteral("archive.zip"));
    ASSERT_TRUE(pair->waitFor([&] { return stored(b, sent.uniqueId).has_value(); }));
    // Both ends of one transfer stand in the same window, each bubble over the services of its own
    // device.
    QQuickItem *outgoing = bubble(a, stored(a, sent.uniqueId).value_or(sent));
    QQuickItem *incoming = bubble(b, stored(b, sent.uniqueId).value_or(sent));
    EXPECT_EQ(modelOf(outgoing)->progressKind(), FileProgressKind::AwaitingRecipient);
    EXPECT_EQ(modelOf(incoming)->progressKind(), FileProgressKind::Consent);
    grab(QStringLiteral("file_bubbles_offer.png"));

    click(find("file-receive", incoming));
    ASSERT_TRUE(pair->waitFor([&] { return inPopup("fileReceiveConsentDialog", "consent-receive") != nullptr; }));
    click(inPopup("fileReceiveConsentDialog", "consent-receive"));
    ASSERT_TRUE(pair->waitFor([&] { return accepted(sent.uniqueId); }));
    // Waits for consent to end and not for a particular next kind, because the file may be
    // waiting, in transfer or already finished when the bubble is looked at.
    EXPECT_TRUE(pair->waitFor([&] { return modelOf(incoming)->progressKind() != FileProgressKind::Consent; }));
    const Message received = arrived(sent, 240'000);
    // Digests are compared instead of 33 MB of content, so a mismatch prints two short values.
    EXPECT_EQ(digest(contentOf(received)), digest(bytes));
    // Read from the models and not from the stores: the bubbles were given their messages before
    // the transfer, so they must have followed the updates themselves. Both are checked in one
    // condition, as the two devices need not finish together.
    EXPECT_TRUE(pair->waitFor([&] {
        const std::optional<Message> &mine = modelOf(outgoing)->message();
        const std::optional<Message> &theirs = modelOf(incoming)->message();
        return mine && theirs && mine->status == MessageStatus::delivered && theirs->status == MessageStatus::delivered;
    }));
    EXPECT_EQ(modelOf(incoming)->progressKind(), FileProgressKind::Nothing);
    // The same row could not have been opened as an offer; now that the file is on B it can.
    EXPECT_TRUE(find("file-row", incoming)->isEnabled());
}

TEST_F(FileBubbleTest, BubblesInArabicMirrorTheirRows)
{
    // Mirroring belongs to the window, so Arabic is needed at mount time; the locale passed to
    // each bubble below gives it its Arabic texts.
    mount(u"ar");
    const Message sent = send(patternBytes(262'145, 4), QStringLiteral("خريطة.pdf"));
    pair->waitForDeliveries();
    QQuickItem *outgoing = bubble(a, stored(a, sent.uniqueId).value_or(sent), u"ar");
    bubble(b, offer(QStringLiteral("offer-ar"), QStringLiteral("رحلة.mp4")), u"ar");
    grab(QStringLiteral("file_bubbles_ar.png"));
    // The kind icon starts the row on the right.
    EXPECT_GT(find("file-icon", outgoing)->mapToScene(QPointF(0, 0)).x(),
              find("file-name", outgoing)->mapToScene(QPointF(0, 0)).x());
    // Mirroring moves the items and leaves the text alone: the name keeps the characters it was
    // sent with.
    EXPECT_EQ(find("file-name", outgoing)->property("text").toString(), QStringLiteral("خريطة.pdf"));
}

TEST_F(FileBubbleTest, TheOriginalVideoConfirmationIsTrueOnlyWhenConfirmed)
{
    // This test makes no bubble, so nothing else would mount the window; the empty column serves
    // as the context for the dialog.
    mount();
    struct Case {
        const char *button;
        bool answer;
    };
    // The null button stands for closing the dialog without choosing, which must count as a
    // refusal, just like Cancel.
    const Case cases[] = {{"video-send", true}, {"video-cancel", false}, {nullptr, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button ? c.button : "dismissed");
        // Empty means that no answer has come yet, which differs from the answer false. The
        // coroutine writes through a pointer to this variable, so the round waits for a value
        // before the variable goes out of scope.
        std::optional<bool> answer;
        // The lambda takes parameters and captures nothing. Parameters are copied into the
        // coroutine's frame, while captures would live in the lambda object, which is gone at the
        // end of this statement although the coroutine is still waiting for the dialog.
        wendl::runDetached(
            [](QPointer<QObject> context, std::optional<bool> *out) -> QCoro::Task<> {
                *out = co_await confirmOriginalVideo(context);
            }(find("bubbles"), &answer),
            QStringLiteral("confirm"));
        ASSERT_TRUE(pair->waitFor([&] { return inPopup("originalVideoDialog", "video-notice") != nullptr; }));
        EXPECT_EQ(inPopup("originalVideoDialog", "video-notice")->property("text").toString(),
                  english().videoOriginalNotice());
        if (c.button) {
            click(inPopup("originalVideoDialog", c.button));
        } else {
            QMetaObject::invokeMethod(popup("originalVideoDialog"), "close");
        }
        ASSERT_TRUE(pair->waitFor([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, c.answer);
        // Lets the closed dialog finish before the next round looks for one with the same name.
        settle();
    }
}
