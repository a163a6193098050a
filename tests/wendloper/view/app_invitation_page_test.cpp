// The app invitation page: the view's decisions as a table, and the page model over a fake
// transport on a manual clock (sharing, the stopped state at 120 s, reading typed and pictured
// invitations, copy, the generation that drops late answers, leaving and its failure).

#include "view/pages/app_invitation/app_invitation_page_model.h"
#include "view/widgets/common/app_invitation_view.h"

#include "media/image_picker.h"
#include "media/portable_qr.h"
#include "platform/application_state.h"
#include "service/shell/app_ui.h"
#include "l10n/generated/app_localizations.h"
#include "testing/fake_app_invitation_transport.h"
#include "testing/fake_chat_ports.h"
#include "testing/fake_file_opener.h"
#include "testing/fake_image_picker.h"

#include "support/async_test_support.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

// The picture of `text` as a QR code, 8 pixels a cell.
QImage qrPicture(const QString &text)
{
    // The picture is exactly as wide as the code, with no white margin added around it. A code
    // with 29 cells a side gives a 232 by 232 pixel image, and the decoder has to cope with dark
    // cells touching the edge.
    const PortableQr qr(text);
    QImage image(qr.side() * 8, qr.side() * 8, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int row = 0; row < qr.side(); ++row) {
        for (int column = 0; column < qr.side(); ++column) {
            if (qr.isDark(row, column)) {
                // Columns run along x and rows along y, so the cell at row 2, column 5 fills the
                // square from (40, 16) to (47, 23). Swapping the two would draw the code mirrored
                // along its diagonal.
                painter.fillRect(column * 8, row * 8, 8, 8, Qt::black);
            }
        }
    }
    return image;
}

TEST(AppInvitationViewDecisions, OneBlockAndWhatIsEnabled)
{
    // The rows below fill this struct by position, and five of its members are neighbouring bools,
    // so a new member or a changed order must be carried through each row by hand.
    struct Case {
        const char *name;
        AppInvitationViewInputs in;
        AppInvitationBlock block;
        bool qr;
        bool stopped;
        bool close;
        bool joinEnabled;
        bool controlsEnabled;
    };
    // Starts each row from a page that offers close and has a gallery, then applies the row's own
    // changes. Rows for the reading form therefore have to switch offerClose off themselves.
    const auto make = [](auto change) {
        AppInvitationViewInputs in;
        in.offerClose = true;
        in.gallery = true;
        change(in);
        return in;
    };
    using B = AppInvitationBlock;
    // The rows fix which input wins: a contact beats pending requests, and requests beat a live
    // QR. In the showing block the QR needs both qr and live, while the stopped state needs a
    // missing live invitation and no running action. Join needs a parsed text and no running
    // action, so the last row differs from the first reading row only through busy.
    const Case cases[] = {
        {"contact and requests: only the added block, no close below",
         make([](auto &in) { in.contact = true; in.requests = 1; in.qr = true; in.live = true; }), B::added, false,
         false, false, false, true},
        {"requests: the cards, no QR, form or switch; close still offered",
         make([](auto &in) { in.requests = 2; in.qr = true; in.live = true; }), B::pairing, false, false, true, false,
         true},
        {"shown but no longer live, not busy: stopped", make([](auto &in) { in.qr = true; }), B::showing, false, true,
         true, false, true},
        {"busy without a live invitation: neither QR nor retry", make([](auto &in) { in.busy = true; }), B::showing,
         false, false, true, false, false},
        {"busy with a live one: the QR stays", make([](auto &in) { in.busy = true; in.qr = true; in.live = true; }),
         B::showing, true, false, true, false, false},
        {"reading, parsed", make([](auto &in) { in.reading = true; in.parsed = true; in.offerClose = false; }),
         B::reading, false, false, false, true, true},
        {"reading, not parsed", make([](auto &in) { in.reading = true; in.offerClose = false; }), B::reading, false,
         false, false, false, true},
        {"reading, parsed but busy",
         make([](auto &in) { in.reading = true; in.parsed = true; in.busy = true; in.offerClose = false; }),
         B::reading, false, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const AppInvitationViewState view = decideAppInvitationView(c.in);
        EXPECT_EQ(view.block, c.block);
        EXPECT_EQ(view.qrShown, c.qr);
        EXPECT_EQ(view.stoppedShown, c.stopped);
        EXPECT_EQ(view.closeShown, c.close);
        EXPECT_EQ(view.joinEnabled, c.joinEnabled);
        EXPECT_EQ(view.controlsEnabled, c.controlsEnabled);
        // The field and the progress line have no column of their own because they follow from the
        // inputs. In the last row the block is reading but busy is set, so the field must be
        // disabled and the progress shown.
        EXPECT_EQ(view.fieldEnabled, c.block == B::reading && !c.in.busy);
        EXPECT_EQ(view.progressShown, c.in.busy);
    }

    // Built without the helper above, so the gallery and camera keep their defaults and both
    // buttons must stay hidden. Setting the camera alone afterwards shows that its button follows
    // that one input.
    AppInvitationViewInputs bare;
    bare.reading = true;
    const AppInvitationViewState noSources = decideAppInvitationView(bare);
    EXPECT_FALSE(noSources.cameraShown);
    EXPECT_FALSE(noSources.galleryShown) << "no sources: only the field and join";
    bare.camera = true;
    EXPECT_TRUE(decideAppInvitationView(bare).cameraShown);
}

// Each test sets up the fakes first and then calls open(), since opening starts an action by
// itself. The clock moves only when a test advances it, while settle() and finish() let pending
// work run.
class AppInvitationPageModelTest : public ::testing::Test {
public:
    AppInvitationPageModelTest()
    {
        ui.attachMessenger(&messenger);
        transport = std::make_shared<FakeAppInvitationTransport>(clock);
        images = std::make_shared<FakeImagePicker>();
        clipboard = std::make_shared<FakeClipboard>();
    }
    ~AppInvitationPageModelTest() override
    {
        // The order matters: dispose ends the page's work, settling lets what was still pending
        // run against a live model, and only then is the model destroyed. The ui lets go of the
        // messenger last, before the members themselves are destroyed.
        if (page) {
            page->dispose();
            settle();
            page.reset();
        }
        ui.detach();
    }

    AppInvitationPageModel &open()
    {
        // Replaces any page from an earlier call, which leaves references to that page dangling. A
        // test that opens several pages therefore disposes the old one and settles before it calls
        // this again.
        page = std::make_unique<AppInvitationPageModel>();
        AppInvitationPageParts parts;
        parts.transport = transport;
        parts.images = images;
        parts.clipboard = clipboard;
        parts.ui = &ui;
        parts.texts = texts;
        // The fakes must be attached before open(), because opening already asks the transport for
        // an invitation.
        page->attach(std::move(parts));
        page->open();
        return *page;
    }
    void settle()
    {
        // One continuation may queue another, so a single pass could stop halfway through a chain.
        // Advancing the clock by zero keeps its time where it is, so settling never brings an
        // invitation closer to its 120 s end.
        for (int round = 0; round < 5; ++round) {
            wendl::test::settle();
            clock.advance(wendl::Micros(0));
            QCoreApplication::processEvents();
        }
    }
    template<typename T>
    void finish(const wendl::Future<T> &future)
    {
        // A picture's decode runs on a worker thread: the wait is for its result, not for time.
        ASSERT_TRUE(wendl::test::waitInEventLoop(
            [&] {
                // The result of a worker only reaches the page through the event loop, so each
                // check settles first. A failed assertion here returns from this helper alone, and
                // the calling test goes on with its next line.
                settle();
                return future.isReady();
            },
            20000, 5));
        settle();
    }
    QString picture(const QString &name, const QImage &image)
    {
        // Qt picks the image format from the ending of the name, so names need one it can write,
        // such as ".png". The file stays until the fixture's directory is destroyed.
        const QString path = dir.filePath(name);
        EXPECT_TRUE(image.save(path));
        return path;
    }

    std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    wendl::ManualTimeSource clock;
    // Declared before the ui, which is constructed from it: members are built from top to bottom
    // and destroyed in reverse. The messenger comes after the ui and so goes first, which is why
    // the destructor detaches it by hand.
    ApplicationState state;
    AppUi ui{state};
    FakeChatMessenger messenger;
    std::shared_ptr<FakeAppInvitationTransport> transport;
    std::shared_ptr<FakeImagePicker> images;
    std::shared_ptr<FakeClipboard> clipboard;
    std::unique_ptr<AppInvitationPageModel> page;
    QTemporaryDir dir;
};

TEST_F(AppInvitationPageModelTest, SharesAtOnceThenStopsAt120SecondsWithoutATap)
{
    transport->hosts = {QStringLiteral("192.168.1.20"), QStringLiteral("10.0.0.7")};
    // The gate has to exist before the page opens. It holds back the addresses, so the busy state
    // can be checked before the QR appears.
    transport->addressGate.emplace();
    AppInvitationPageModel &model = open();
    settle();
    EXPECT_TRUE(model.busy());
    EXPECT_TRUE(model.progressShown()) << "the spinner first";
    EXPECT_FALSE(model.qrShown());
    EXPECT_FALSE(model.stoppedShown());
    transport->addressGate->complete();
    settle();
    EXPECT_FALSE(model.busy());
    EXPECT_TRUE(model.qrShown());
    EXPECT_TRUE(model.qrText().startsWith(QStringLiteral("http://192.168.1.20:5000/"))) << "the first address";
    EXPECT_EQ(model.title(), QStringLiteral("Invite a friend"));

    // Moves the clock by the whole lifetime in one step. Running out is a normal end and not a
    // failure, so the error text must stay empty.
    clock.advance(FakeAppInvitationTransport::kLifetime);
    settle();
    EXPECT_FALSE(model.qrShown());
    EXPECT_TRUE(model.stoppedShown()) << "the stopped state, with Retry";
    EXPECT_EQ(model.error(), QString());
}

TEST_F(AppInvitationPageModelTest, FailuresShowConnectionFailedAndTheNextActionClearsIt)
{
    const QString failed = QStringLiteral("Connection unavailable. Check the local network and try again.");
    {
        SCOPED_TRACE("no local address");
        // With no host to show, the page has nothing to put in a QR although the transport did
        // open an operation. That operation must not stay current behind the error.
        transport->hosts.clear();
        AppInvitationPageModel &model = open();
        settle();
        EXPECT_EQ(model.error(), failed);
        EXPECT_TRUE(model.stoppedShown());
        EXPECT_FALSE(transport->last->current()) << "the invitation was retired";
        page->dispose();
        settle();
    }
    for (const char *refusal : {"Invitation opening", "Local invitation unavailable"}) {
        SCOPED_TRACE(refusal);
        transport->hosts = {QStringLiteral("192.168.1.20")};
        transport->refusal = QString::fromLatin1(refusal);
        AppInvitationPageModel &model = open();
        settle();
        EXPECT_EQ(model.error(), failed);
        // The refusal is lifted before the retry so that the retry can succeed. The error is read
        // before the future is awaited, which proves that the call itself clears it and not the
        // later success.
        transport->refusal.reset();
        const wendl::Future<void> retried = model.share();
        EXPECT_EQ(model.error(), QString()) << "cleared as the next action starts";
        finish(retried);
        EXPECT_TRUE(model.qrShown());
        page->dispose();
        settle();
    }
}

TEST_F(AppInvitationPageModelTest, ReadingClosesTheShownInvitationAndSharingAgainOpensANewToken)
{
    AppInvitationPageModel &model = open();
    settle();
    const QString first = model.qrText();
    // Kept here because the next share puts a new operation into last. The check that the first
    // text is not empty also gives the final comparison its meaning, as any text differs from an
    // empty one.
    const std::shared_ptr<AppInvitationOperation> shown = transport->last;
    ASSERT_FALSE(first.isEmpty());
    finish(model.read());
    EXPECT_TRUE(shown->closed()) << "closed before the form shows";
    EXPECT_TRUE(model.readingShown());
    EXPECT_EQ(model.title(), QStringLiteral("Read an invitation"));
    EXPECT_FALSE(model.closeShown());

    finish(model.share());
    EXPECT_TRUE(model.qrShown());
    EXPECT_NE(model.qrText(), first) << "a fresh token";
}

TEST_F(AppInvitationPageModelTest, TypedTextsEnableJoinOnlyWhenTheyParse)
{
    AppInvitationPageModel &model = open();
    settle();
    finish(model.read());
    const QString text = FakeAppInvitationTransport::invitationText(QStringLiteral("192.168.1.30"), 'q');
    model.editText(QStringLiteral("  ") + text + QStringLiteral("\n "));
    EXPECT_TRUE(model.joinEnabled()) << "white space around it is fine";
    EXPECT_EQ(model.error(), QString());

    QString cut = text;
    // "signing=" has 8 characters, so the place 10 after its start is the third character of its
    // value. Removing it leaves the text whole in shape but one character short, which must be
    // enough to refuse it.
    cut.remove(cut.indexOf(QStringLiteral("signing=")) + 10, 1);
    model.editText(cut);
    EXPECT_FALSE(model.joinEnabled());
    EXPECT_EQ(model.error(), QStringLiteral("Invitation not recognized or expired. Ask for a new code."))
        << "at once, without a tap";

    model.editText(text);
    finish(model.join());
    ASSERT_TRUE(transport->joined);
    EXPECT_EQ(transport->joins, 1);
    // Joining replaces the operation of the earlier share: the page must now hold the one the
    // transport made last.
    EXPECT_EQ(model.operation(), transport->last);
}

TEST_F(AppInvitationPageModelTest, PicturesWithoutAnInvitationLeaveTheFieldUnchanged)
{
    AppInvitationPageModel &model = open();
    settle();
    finish(model.read());
    model.editText(QStringLiteral("typed"));
    QImage blank(200, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    // The two pictures fail at different steps: the first holds no QR code at all, the second
    // holds a readable one whose text is no invitation. Both must end in the same message and keep
    // the typed text.
    for (const auto &[name, image] : {std::pair{"blank.png", blank}, std::pair{"hello.png", qrPicture(QStringLiteral("HELLO"))}}) {
        SCOPED_TRACE(name);
        images->next = picture(QString::fromLatin1(name), image);
        finish(model.readImage(ImageSource::gallery));
        EXPECT_EQ(model.text(), QStringLiteral("typed"));
        EXPECT_EQ(model.error(), QStringLiteral("Invitation not recognized or expired. Ask for a new code."));
        EXPECT_FALSE(model.joinEnabled());
    }

    const QString text = FakeAppInvitationTransport::invitationText(QStringLiteral("192.168.1.30"), 'p');
    images->next = picture(QStringLiteral("invite.png"), qrPicture(text));
    finish(model.readImage(ImageSource::gallery));
    EXPECT_EQ(model.text(), text);
    EXPECT_TRUE(model.joinEnabled());
    EXPECT_EQ(transport->joins, 0) << "joining stays a tap of its own";
}

TEST_F(AppInvitationPageModelTest, CopyPutsTheTextOnTheClipboardWithAShortMessage)
{
    AppInvitationPageModel &model = open();
    settle();
    finish(model.copy());
    // Stops the test here if nothing was copied, since front() on an empty list is undefined.
    ASSERT_EQ(clipboard->copied.size(), 1);
    EXPECT_EQ(clipboard->copied.front(), model.qrText());
    EXPECT_EQ(images->feedbacks, 1);
    ASSERT_EQ(messenger.shown.size(), 1u);
    EXPECT_EQ(messenger.shown.front().text, QStringLiteral("Invitation copied"));
    EXPECT_FALSE(messenger.shown.front().untilDismissed);
}

TEST_F(AppInvitationPageModelTest, TapsDuringAnActionDoNothingAndLeaveWaitsForIt)
{
    transport->addressGate.emplace();
    AppInvitationPageModel &model = open();
    settle();
    ASSERT_TRUE(model.busy());
    // A picture is made ready so that zero picks later means the tap was ignored, not that there
    // was nothing to pick.
    images->next = picture(QStringLiteral("none.png"), QImage(10, 10, QImage::Format_RGB32));
    model.read();
    model.join();
    model.copy();
    model.readImage(ImageSource::gallery);
    model.share();
    settle();
    // The one open comes from opening the page. A second would mean that the share tap had got
    // through while the first share was held at the gate.
    EXPECT_EQ(transport->opens, 1);
    EXPECT_EQ(images->picks, 0);
    EXPECT_FALSE(model.reading());

    int pops = 0;
    QObject::connect(&model, &AppInvitationPageModel::popRequested, [&pops] { ++pops; });
    const wendl::Future<void> leaving = model.leave();
    settle();
    EXPECT_FALSE(leaving.isReady()) << "waits for the running action";
    // Opening the gate ends the running share, and only then can leaving go on to close the
    // operation and ask for the pop, exactly once.
    transport->addressGate->complete();
    finish(leaving);
    EXPECT_EQ(pops, 1);
    EXPECT_TRUE(model.left());
    EXPECT_TRUE(transport->last->closed());
}

TEST_F(AppInvitationPageModelTest, AFailingCloseKeepsThePageOpen)
{
    AppInvitationPageModel &model = open();
    settle();
    // Set after the page has its invitation, so only the close made by leaving fails and the share
    // before it is not affected.
    transport->closeFails = true;
    int pops = 0;
    QObject::connect(&model, &AppInvitationPageModel::popRequested, [&pops] { ++pops; });
    finish(model.leave());
    EXPECT_EQ(pops, 0);
    EXPECT_FALSE(model.left());
    EXPECT_EQ(model.error(), QStringLiteral("Connection unavailable. Check the local network and try again."));
    EXPECT_TRUE(model.wanted()) << "the page stays usable";
}

TEST_F(AppInvitationPageModelTest, APageOnTopClosesTheInvitationAndAnAnswerAfterReplacementIsDropped)
{
    {
        SCOPED_TRACE("a page pushed on top");
        AppInvitationPageModel &model = open();
        settle();
        ASSERT_TRUE(model.qrShown());
        model.setTopPage(false);
        settle();
        EXPECT_TRUE(transport->last->closed());
        page->dispose();
        settle();
    }
    {
        SCOPED_TRACE("a share replaced before its addresses arrive");
        transport->addressGate.emplace();
        AppInvitationPageModel &model = open();
        settle();
        // Held so that its end can be checked whatever the page does with it.
        const std::shared_ptr<AppInvitationOperation> late = transport->last;
        model.read();
        settle();
        EXPECT_FALSE(model.reading()) << "a tap while the share runs does nothing";
        // Covering the page replaces the action: the generation moves on while it waits.
        model.setTopPage(false);
        // The covering must take effect before the addresses are released. With the gate opened
        // first, the answer would still belong to the current action and the QR could appear.
        settle();
        transport->addressGate->complete();
        settle();
        EXPECT_FALSE(model.qrShown()) << "the late answer is dropped";
        EXPECT_TRUE(late->closed()) << "and its operation ends closed";
    }
}

} // namespace
} // namespace wendloper
