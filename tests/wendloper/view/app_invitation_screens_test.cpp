// The app invitation page offscreen between whole nodes over loopback with their real transports:
// A shows an invitation, B reads A's screen from a picture and joins, both compare one code and
// add each other, and a third node cannot reuse the claimed text. B's page is in Arabic: it
// mirrors while the field and the invitation text stay left to right.

#include "app/graph/app_invitation_service_port.h"
#include "view/pages/app_invitation/app_invitation_page_model.h"
#include "view/pages/app_invitation/app_invitation_route.h"

#include "pairing_lab.h"

#include "l10n/generated/app_localizations.h"
#include "service/account/age_gate_service.h"
#include "testing/fake_chat_ports.h"
#include "transport/features/app_invitation_operation.h"
#include "transport/hub/transport_service.h"

#include "lan/app_invitation_record.h"
#include "lan/lan_invitation_host.h"
#include "wendloper/view/window_picture.h"

#include <QDate>

namespace wendloper {
namespace {

// The transport service's invitations, shown at the host's loopback address: a host lists only
// the machine's LAN addresses, which a test machine need not have.
class LoopbackInvitations final : public AppInvitationTransport {
public:
    // Wraps the service's own transport and passes each call on, except for addresses(), which
    // builds its answer from the running host.
    explicit LoopbackInvitations(TransportService &service) : real_(appInvitationTransport(service)) {}

    QCoro::Task<std::shared_ptr<AppInvitationOperation>>
    openAppInvitation(std::shared_ptr<AppSharingContent> content, OnOperation onOperation,
                      std::function<bool()> allowed) override
    {
        // Hands back the inner task itself, so this wrapper is no coroutine and adds no step of
        // its own. The arguments are moved because they are not used here again.
        return real_->openAppInvitation(std::move(content), std::move(onOperation), std::move(allowed));
    }
    QCoro::Task<std::shared_ptr<AppInvitationOperation>>
    joinAppInvitation(std::shared_ptr<wendl::AppInvitationQr> qr, OnOperation onOperation,
                      std::function<bool()> allowed) override
    {
        return real_->joinAppInvitation(std::move(qr), std::move(onOperation), std::move(allowed));
    }
    QCoro::Task<std::vector<std::shared_ptr<wendl::AppInvitationQr>>>
    addresses(std::shared_ptr<AppInvitationOperation> operation) override
    {
        std::vector<std::shared_ptr<wendl::AppInvitationQr>> found;
        // Without an operation or a host, or while the host has no port yet, the list stays empty,
        // which the page sees as having no address to show.
        wendl::LanInvitationHost *host = operation ? operation->host() : nullptr;
        if (host && host->port()) {
            const auto record = std::dynamic_pointer_cast<wendl::AppInvitationRecord>(host->invitation());
            found.push_back(record->qrAt(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(*host->port()))));
        }
        co_return found;
    }
    bool hostCurrent(const AppInvitationOperation &operation) override { return real_->hostCurrent(operation); }
    QList<PeerConnectionRequest>
    appInvitationRequests(const std::shared_ptr<AppInvitationOperation> &operation) const override
    {
        return real_->appInvitationRequests(operation);
    }
    std::optional<wendl::PeerProfile>
    appInvitationContact(const std::shared_ptr<AppInvitationOperation> &operation) const override
    {
        return real_->appInvitationContact(operation);
    }
    std::vector<QPropertyNotifier> observe(std::function<void()> changed) override
    {
        return real_->observe(std::move(changed));
    }

private:
    std::unique_ptr<AppInvitationTransport> real_;
};

// Nodes are addressed by the order in which they were added, starting at 0. Adding them through
// adult() keeps pickers in step with that numbering.
class AppInvitationScreensTest : public PairingLab {
public:
    TestNode &adult(const char16_t *locale = u"en")
    {
        TestNode &added = add(locale);
        // The age gate returns an empty optional when it accepts the date, so any value here is a
        // refusal.
        EXPECT_EQ(finish(added.ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
        auto picker = std::make_shared<FakeFilePicker>();
        pickers.push_back(picker);
        // Both services have to be in place before the page is opened on this node. The picker is
        // also kept in the fixture so that a test can choose the file it returns.
        added.services().add<FilePicker>(picker);
        added.services().add<AppInvitationTransport>(std::make_shared<LoopbackInvitations>(added.service()));
        return added;
    }
    AppInvitationPageModel *page(int index)
    {
        // Looks the model up again at each call and gives null once the page is no longer there,
        // so it also serves to wait for a page to go away.
        QQuickItem *shownPage = item(index, "appInvitation");
        return shownPage ? shownPage->findChild<AppInvitationPageModel *>() : nullptr;
    }
    AppInvitationPageModel *open(int index)
    {
        const wendl::Future<QVariant> shown = openAppInvitationPage(node(index).ui, AppInvitationIntent::share);
        Q_UNUSED(shown);
        // The page is found by its state, not through the returned future. Waiting for the showing
        // block as well as for the end of the action covers both outcomes, a QR or the stopped
        // state, so callers check qrShown themselves.
        EXPECT_TRUE(runUntil([&] { return page(index) && !page(index)->busy() && page(index)->showingShown(); }));
        // The push's transition has ended: the screen shows the page where it stays.
        EXPECT_TRUE(wendl::test::waitInEventLoop(
            [&] { return !item(index, "navigator")->property("busy").toBool(); }, 10000, 5));
        return page(index);
    }
    // Runs until the page's action has ended.
    bool idle(int index) { return runUntil([&] { return !page(index)->busy(); }, std::chrono::seconds(20)); }

    std::vector<std::shared_ptr<FakeFilePicker>> pickers;
    QTemporaryDir pictures;
};

TEST_F(AppInvitationScreensTest, ReadFromAPictureJoinCompareAndAdd)
{
    // The indexes below follow from this order: the English host is 0, the Arabic reader 1 and the
    // late third node 2.
    adult();
    adult(u"ar");
    adult();
    const int a = 0;
    const int b = 1;
    const int c = 2;
    AppInvitationPageModel *atA = open(a);
    ASSERT_TRUE(atA);
    ASSERT_TRUE(atA->qrShown()) << atA->error().toStdString();
    // A copy of the text, needed after A's page has moved on to pairing and no longer shows it.
    const QString invitation = atA->qrText();
    EXPECT_TRUE(invitation.startsWith(QStringLiteral("http://127.0.0.1:")));
    EXPECT_EQ(text(a, "app-invite-text"), invitation);
    EXPECT_TRUE(shown(a, "app-invite-qr"));
    EXPECT_EQ(item(a, "app-invite-qr")->height(), 320);
    grab(a, QStringLiteral("app-invite-showing-en.png"));
    const QString screen = QDir(pictures.path()).filePath(QStringLiteral("a-screen.png"));
    // Saves the whole window and not just the code, so the reader has to find the QR among the
    // rest of the page.
    ASSERT_TRUE(test::redrawnGrab(*window(a)).save(screen));

    AppInvitationPageModel *atB = open(b);
    ASSERT_TRUE(atB);
    click(b, "app-invite-read");
    ASSERT_TRUE(idle(b));
    ASSERT_TRUE(atB->readingShown());
    EXPECT_FALSE(shown(b, "app-invite-camera")) << "the desktop has no camera";
    ASSERT_TRUE(shown(b, "app-invite-gallery"));
    // Mirrored page, left-to-right field.
    EXPECT_EQ(item(b, "app-invite-read-hint")->property("effectiveHorizontalAlignment").toInt(), int(Qt::AlignRight));
    // Mirroring changes the effective alignment and not the one set on the item, so only this
    // property can tell the mirrored hint from the field that stays put.
    EXPECT_EQ(item(b, "app-invite-input")->property("effectiveHorizontalAlignment").toInt(), int(Qt::AlignLeft));

    // A typo first: the error line at once.
    QQuickItem *field = item(b, "app-invite-input");
    // Dropping the last three characters leaves the start of the text intact, so the refusal comes
    // from checking the whole text and not just its beginning.
    atB->editText(invitation.left(invitation.size() - 3));
    wendl::test::settle();
    EXPECT_EQ(text(b, "app-invite-error"), lookupAppLocalizations(u"ar")->appInviteInvalid());
    EXPECT_FALSE(item(b, "app-invite-join")->isEnabled());
    grab(b, QStringLiteral("app-invite-reading-error-ar.png"));

    // Must be set before the click. On the desktop the gallery button goes through the file
    // picker, which answers with this file.
    pickers[b]->next = PickedFile{screen, QStringLiteral("a-screen.png")};
    click(b, "app-invite-gallery");
    // The picture is decoded on a worker thread: wait for it on the real clock, not the manual one.
    ASSERT_TRUE(wendl::test::waitInEventLoop(
        [&] {
            // The decoded result still has to be delivered to the page, so each check lets pending
            // work run before it asks whether the action ended.
            wendl::test::settle();
            return !atB->busy();
        },
        30000, 5));
    EXPECT_EQ(atB->error(), QString());
    EXPECT_EQ(atB->text(), invitation) << "A's text from A's screen";
    EXPECT_EQ(field->property("text").toString(), invitation);
    EXPECT_TRUE(item(b, "app-invite-join")->isEnabled());

    click(b, "app-invite-join");
    ASSERT_TRUE(runUntil([&] { return atA->requestRows().size() == 1 && atB->requestRows().size() == 1; },
                         std::chrono::seconds(30)));
    // The cards can appear before their codes do. Without this wait the comparison below could
    // pass on two empty strings.
    ASSERT_TRUE(runUntil([&] { return !text(a, "pairing-card-code").isEmpty() && !text(b, "pairing-card-code").isEmpty(); }));
    EXPECT_EQ(text(a, "pairing-card-code"), text(b, "pairing-card-code"));
    EXPECT_EQ(text(a, "pairing-card-code").size(), 6);
    EXPECT_FALSE(shown(a, "app-invite-qr"));
    EXPECT_FALSE(shown(a, "app-invite-read")) << "no switch button while pairing";
    EXPECT_TRUE(shown(a, "app-invite-close"));
    grab(a, QStringLiteral("app-invite-pairing-en.png"));
    grab(b, QStringLiteral("app-invite-pairing-ar.png"));

    // Each side confirms for itself, and the contact counts as added only once both pages say so.
    click(a, "pairing-card-match");
    click(b, "pairing-card-match");
    ASSERT_TRUE(runUntil([&] { return atA->addedShown() && atB->addedShown(); }, std::chrono::seconds(30)));
    EXPECT_EQ(text(a, "app-invite-added-title"), QStringLiteral("Contact added"));
    EXPECT_EQ(atA->contactName(), node(b).setup.name);
    EXPECT_EQ(atB->contactName(), node(a).setup.name);
    EXPECT_FALSE(shown(a, "app-invite-qr")) << "A's QR is gone";
    EXPECT_FALSE(shown(a, "app-invite-close")) << "only the added block's own close";
    grab(a, QStringLiteral("app-invite-added-en.png"));
    grab(b, QStringLiteral("app-invite-added-ar.png"));

    // The claimed text is spent.
    AppInvitationPageModel *atC = open(c);
    ASSERT_TRUE(atC);
    click(c, "app-invite-read");
    ASSERT_TRUE(idle(c));
    atC->editText(invitation);
    click(c, "app-invite-join");
    ASSERT_TRUE(idle(c));
    // The text still parses, so the error is the one for a failed connection and not the one for
    // an unreadable invitation. The refusal comes from the join itself.
    EXPECT_EQ(atC->error(), QStringLiteral("Connection unavailable. Check the local network and try again."));
    EXPECT_FALSE(atC->pairingShown());

    // Leaving: closed, then popped.
    click(a, "app-invite-added-close");
    ASSERT_TRUE(runUntil([&] { return page(a) == nullptr; }));
}

TEST_F(AppInvitationScreensTest, ACardsDialogKeepsTheInvitationAndAPageOnTopClosesIt)
{
    adult();
    adult();
    AppInvitationPageModel *atA = open(0);
    AppInvitationPageModel *atB = open(1);
    ASSERT_TRUE(atA && atB && atA->qrShown());
    click(1, "app-invite-read");
    ASSERT_TRUE(idle(1));
    atB->editText(atA->qrText());
    click(1, "app-invite-join");
    ASSERT_TRUE(runUntil([&] { return atA->requestRows().size() == 1; }, std::chrono::seconds(30)));
    // The shared pointer keeps the operation readable after the page has let go of it, which the
    // checks at the end rely on.
    const std::shared_ptr<AppInvitationOperation> shown = atA->operation();
    ASSERT_TRUE(shown);

    // The card's dialog is a route of the page's own: under it the page stays wanted.
    click(0, "pairing-card-mismatch");
    ASSERT_TRUE(runUntil([&] { return window(0)->findChild<QObject *>(QStringLiteral("pairing-choice-dialog")); }));
    atA->setTopPage(false);
    // The condition is never true, so this runs for the full 200 ms and its result is ignored. It
    // gives a wrong close the time to happen before the checks below.
    runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(atA->wanted());
    EXPECT_TRUE(shown->current()) << "not closed by the card's dialog";
    EXPECT_EQ(atA->requestRows().size(), 1);

    // Another page on top, with no dialog of the page: the invitation closes.
    QObject *dialog = window(0)->findChild<QObject *>(QStringLiteral("pairing-choice-dialog"));
    // The page was already told that it is not on top. Only the open dialog kept it wanted, so
    // closing the dialog is enough to start closing the invitation, with no second call to
    // setTopPage.
    QMetaObject::invokeMethod(dialog, "close");
    // The dialog's exit transition runs on the real clock.
    ASSERT_TRUE(wendl::test::waitInEventLoop(
        [&] { return runUntil([&] { return shown->closing(); }, std::chrono::milliseconds(100)); }, 20000, 5))
        << "wanted " << atA->wanted();
    EXPECT_FALSE(atA->wanted());
    // Closing starts first and finishes later, so the end state gets a wait of its own.
    EXPECT_TRUE(runUntil([&] { return shown->closed(); }, std::chrono::seconds(20)));
}

} // namespace
} // namespace wendloper
