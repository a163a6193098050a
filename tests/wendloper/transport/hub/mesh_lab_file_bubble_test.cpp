// File bubbles over two whole nodes on loopback: a disk-size file from A is accepted on B's
// bubble through its consent dialog, crosses over the LAN session and is read once B's chat
// shows it.
#include "wendloper/transport/hub/mesh_lab.h"

#include "controller/controller_log.h"
#include "controller/messages_controller.h"
#include "media/attachment_file.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_repository.h"

#include "wendloper/view/file_bubble_mount.h"
#include "support/async_test_support.h"
#include "support/pattern_bytes.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

// Builds one window with a bubble for each end of a single transfer, so the sender's and the
// receiver's view of the same message can be compared as it moves on. The window is mounted on a
// context made from B's services, while each bubble gets the services of its own node. The test
// offers the file, consents through B's bubble, collects the progress B shows, and then opens a
// chat controller on B to turn A's row read. The context needs node B to exist, and the window is
// unmounted before the context goes.
class LanFileBubbles : public MeshLab {
public:
    void SetUp() override
    {
        waitForWorkers = true;
        add();
        add();
        scope = std::make_unique<AppServiceContext>(node(b).services());
    }
    void TearDown() override
    {
        screen.unmount();
        scope.reset();
    }
    static FileBubbleModel *model(QQuickItem *bubble) { return FileBubbleWindow::model(bubble); }
    std::optional<Message> row(int at, const QString &uniqueId)
    {
        return wendl::test::run(node(at).repository().getMessageByUniqueId(uniqueId));
    }

    std::unique_ptr<AppServiceContext> scope;
    FileBubbleWindow screen;
};

TEST_F(LanFileBubbles, AFortyMegabyteFileIsAcceptedOnTheBubbleArrivesAndIsRead)
{
    ASSERT_TRUE(lanPair(a, b));
    screen.mount(*scope);
    const QString aId = node(a).contactIdOfSelf();
    const QByteArray bytes = wendl::test::patternBytes(40'000'000, 41);
    wendl::Future<Message> sending = wendl::share(node(a).messages().files().sendPortableFile(
        std::make_shared<NamedMemoryFile>(bytes, QStringLiteral("survey.zip")), node(b).contactIdOfSelf(),
        node(b).setup.name));
    ASSERT_TRUE(runUntil([&] { return sending.isReady(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(sending.hasError()) << wendl::exceptionMessage(sending.error()).toStdString();
    const QString id = sending.result().uniqueId;
    ASSERT_TRUE(runUntil([&] { return row(b, id).has_value(); }));

    // Both rows must be stored by now, since they are dereferenced here; the wait above covers
    // B's, which arrives over the network.
    QQuickItem *outgoing = screen.add(node(a).services(), *row(a, id));
    QQuickItem *incoming = screen.add(node(b).services(), *row(b, id));
    ASSERT_TRUE(outgoing && incoming);
    ASSERT_TRUE(runUntil([&] { return model(outgoing)->progressKind() == FileProgressKind::AwaitingRecipient; }));
    EXPECT_EQ(model(incoming)->progressKind(), FileProgressKind::Consent);
    screen.grab(QStringLiteral("lan_file_bubbles_offer.png"));

    // B's bar from the acceptance to the end.
    std::vector<double> shown;
    // Context object for the connection. It is declared after the vector, so it is destroyed first
    // and the lambda can't write to a vector that is gone.
    QObject following;
    QObject::connect(model(incoming), &FileBubbleModel::progressChanged, &following, [&] {
        // Indeterminate phases and other kinds carry no usable fraction and would spoil the order
        // check below.
        if (model(incoming)->progressKind() == FileProgressKind::Transfer && !model(incoming)->indeterminate()) {
            shown.push_back(model(incoming)->progress());
        }
    });
    QMetaObject::invokeMethod(screen.find("file-receive", incoming), "clicked");
    // The dialog opens asynchronously, so its button is awaited before it is clicked.
    ASSERT_TRUE(workUntil([&] { return screen.inPopup("fileReceiveConsentDialog", "consent-receive") != nullptr; }));
    QMetaObject::invokeMethod(screen.inPopup("fileReceiveConsentDialog", "consent-receive"), "clicked");
    ASSERT_TRUE(runUntil(
        [&] {
            // Read from A's bubble, not from its database: the status has to reach the model as
            // well.
            const std::optional<Message> mine = model(outgoing)->message();
            return mine && mine->status == MessageStatus::delivered;
        },
        std::chrono::seconds(600)));
    // A's delivered status and B's own bubble settle independently, so B's end is awaited too.
    ASSERT_TRUE(runUntil([&] { return model(incoming)->progressKind() == FileProgressKind::Nothing; }));
    ASSERT_FALSE(shown.empty());
    // Equal neighbours pass, a step back fails: 0.2, 0.2, 1.0 is sorted, 0.7, 0.2 is not.
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_DOUBLE_EQ(shown.back(), 1.0);
    EXPECT_TRUE(screen.find("file-row", incoming)->isEnabled());
    screen.grab(QStringLiteral("lan_file_bubbles_delivered.png"));

    // B's chat shows the conversation: A's row turns read.
    MessagesController chat(node(b).services(), time,
                            Logger(QStringLiteral("MessagesController"), false, {}, lcController()));
    // The chat is made current and visible before the conversation is marked, as it would be with
    // a user looking at it.
    chat.setCurrentDeviceId(aId);
    chat.setChatVisible(true);
    EXPECT_EQ(finish(chat.openChatWith(aId)), std::nullopt);
    EXPECT_EQ(finish(chat.markConversationAsRead(aId)), std::nullopt);
    EXPECT_TRUE(runUntil([&] {
        const std::optional<Message> mine = row(a, id);
        return mine && mine->status == MessageStatus::read;
    }, std::chrono::seconds(60)));
    EXPECT_EQ(finish(chat.onClose()), std::nullopt);
}

} // namespace
} // namespace wendloper::test
