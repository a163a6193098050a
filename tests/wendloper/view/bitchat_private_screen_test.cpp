// The Bitchat private chat page on an offscreen screen of a whole node, over a private port that
// the test drives: the page opens through its opener, carries the element keys the reading and
// the composer are found by, and shows peer text as its characters.
#include "view/pages/bitchat/bitchat_private_page.h"
#include "view/widgets/bitchat/bitchat_private_line.h"

#include "l10n/generated/app_localizations.h"

#include "platform/foreground_gate.h"
#include "service/shell/app_ui.h"
#include "testing/test_node.h"
#include "service/account/age_gate_service.h"
#include "service/account/login_controller.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/bitchat/bitchat_public_room.h"
#include "repository/database.h"
#include "testing/fake_foreground_probe.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "wendloper/view/bitchat_private_port_fake.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "wendloper/view/page_pictures.h"

#include "features/social/social_profile_action.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "support/vectors.h"

#include <QBuffer>
#include <QClipboard>
#include <QCryptographicHash>
#include <QImage>
#include <QGuiApplication>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test::bitchat_private;

namespace {

// Index of the one node that each fixture here adds.
constexpr int me = 0;

// The static pointer keeps the texts alive for the whole run, so the returned reference stays
// valid.
const AppLocalizations &en()
{
    static const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    return *texts;
}

// A real encoded picture, because the photo pages inspect and decode the bytes. The fill is
// needed: a new QImage starts with undefined pixels.
QByteArray jpeg(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

// A row without text. The tests pass type 2 for a photo and type 1 for a voice message, and put
// the clip itself under the same "m" id in the port.
BitchatPrivateRow mediaRow(std::int64_t sequence, int outgoing, int type)
{
    BitchatPrivateRow stored = row(sequence, outgoing, QString());
    stored.messageType = type;
    return stored;
}

// Registers the fake port with the node's services before any page is opened. The tests keep the
// same shared pointer, so they can change the peer's state while the page is open and look at what
// it asked for.
class BitchatPrivateScreen : public test::MeshScreenLab {
public:
    void SetUp() override
    {
        // The messenger here records its snack bars; "snackBar" stands for the shown one's area.
        TestNode &node = addWithScreen(false, locale(),
                                       "Item { objectName: \"first\"; Rectangle { objectName: \"snackBar\"; "
                                       "visible: false; width: 300; height: 60 } }");
        port->runInTheRoom();
        port->now.account = QStringLiteral("account");
        node.services().add<BitchatPrivatePort>(port);
        // The page counts as visible to notifications only while the application is resumed, so
        // the tests begin in that state.
        node.application.setResumed(true);
    }
    void TearDown() override { stopAll(); }
    // Virtual because SetUp() calls it: a derived fixture picks the language before the screen is
    // built.
    virtual const char16_t *locale() const { return u"en"; }

    // Opens the page as the application does and returns once it is usable: it is the navigator's
    // current item, the push has ended, and it is the surface with its first load done. The
    // expectations here do not stop the test, so the result can be null and callers assert it.
    BitchatPrivatePage *open(const BitchatPrivateOpening &opening)
    {
        openBitchatPrivate(screen(me).item("first"), opening);
        BitchatPrivatePage *model = nullptr;
        EXPECT_TRUE(runUntil([&] { return (model = shown()) != nullptr; }));
        // The slide runs in real time, so this wait uses workUntil; runUntil is for what follows
        // the lab's clock.
        EXPECT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
        EXPECT_TRUE(runUntil([&] { return model && model->surface() && !model->loading(); }));
        wendl::test::settle();
        return model;
    }
    // Null while another page is on top, so it also tells whether the chat page has come back
    // after a page above it closed.
    BitchatPrivatePage *shown()
    {
        QQuickItem *navigator = screen(me).item("navigator");
        auto *item = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
        return item && item->objectName() == QLatin1String("bitchatPrivate")
                   ? qobject_cast<BitchatPrivatePage *>(item->property("model").value<QObject *>())
                   : nullptr;
    }
    // Searches below the window's content item only. Sheets live in the overlay outside it and
    // have to be looked up from one level higher.
    QQuickItem *item(const QString &name) { return wendl::test::findItem(screen(me).window->contentItem(), name); }

    std::shared_ptr<FakePrivatePort> port = std::make_shared<FakePrivatePort>();
};

// Peer text and nickname both carry markup here, and both have to appear character for character.
TEST_F(BitchatPrivateScreen, TheThreadCarriesItsKeysAndShowsPeerTextAsCharacters)
{
    // The image address in the message points at this open port. If any part of the page treated
    // the text as markup and fetched the picture, the connection would arrive here.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const QString body = QStringLiteral("<img src=http://127.0.0.1:%1/a.png>").arg(listener.serverPort());
    port->converse(BitchatPrivateConsent::accepted);
    // The incoming body splits into three lines: the markup at index 0, a single space at index 1
    // and "second" at index 2. The blank line gets no key but still uses up its index, so the last
    // one is private-text-4-2 and not private-text-4-1.
    port->thread = {row(3, 1, QStringLiteral("mine")), row(4, 0, body + QStringLiteral("\n \nsecond"))};
    BitchatPrivatePage *model = open({kPeer, QStringLiteral("<b>x</b>"), kPersona, kNoise});
    ASSERT_TRUE(model);
    EXPECT_EQ(model->peerId(), kPeer);

    QQuickItem *viewport = item(QStringLiteral("private-reading-viewport"));
    ASSERT_TRUE(viewport);
    EXPECT_TRUE(viewport->isVisible());
    ASSERT_TRUE(item(QStringLiteral("bitchat-private-composer")));
    ASSERT_TRUE(item(QStringLiteral("bitchat-private-message:3")));
    ASSERT_TRUE(item(QStringLiteral("bitchat-private-message:4")));
    QQuickItem *line = item(QStringLiteral("private-text-4-0"));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->property("text").toString(), body);
    EXPECT_TRUE(qobject_cast<BitchatPrivateLine *>(line)) << "laid out as plain text";
    EXPECT_FALSE(item(QStringLiteral("private-text-4-1"))) << "a blank line carries no key";
    ASSERT_TRUE(item(QStringLiteral("private-text-4-2")));
    QQuickItem *title = item(QStringLiteral("bitchat-private-title"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(title->property("textFormat").toInt(), int(Qt::PlainText));
    EXPECT_EQ(item(QStringLiteral("bitchat-private-message:3-state"))->property("text").toString(),
              QStringLiteral("Sent"));
    // The conversation is the one on screen for the notifications while the page is the surface.
    AppUi &ui = node(me).services().read<AppUi>();
    EXPECT_TRUE(ui.isBitchatVisible(QStringLiteral("account"), kPersona, kNoise));
    // Leaving the foreground has to take effect at once, so the next check does not wait. Coming
    // back may take a few turns and is waited for.
    node(me).application.setResumed(false);
    EXPECT_FALSE(ui.isBitchatVisible(QStringLiteral("account"), kPersona, kNoise));
    node(me).application.setResumed(true);
    EXPECT_TRUE(runUntil([&] { return ui.isBitchatVisible(QStringLiteral("account"), kPersona, kNoise); }));
    screen(me).grab(QStringLiteral("bitchat_private_thread_en.png"));
    // Asked last, after the page has been laid out and grabbed, so that a fetch had its chance to
    // start. The zero timeout polls without blocking, and the second check covers a connection
    // that was already queued.
    EXPECT_FALSE(listener.waitForNewConnection(0));
    EXPECT_FALSE(listener.hasPendingConnections());
}

// A thread of both sides in light and dark, and in Arabic read from the right.
class BitchatPrivatePictures : public BitchatPrivateScreen, public ::testing::WithParamInterface<const char16_t *> {
public:
    // Called from the base SetUp(), so the screen is built in the parameter's language from the
    // start.
    const char16_t *locale() const override { return GetParam(); }
};

TEST_P(BitchatPrivatePictures, TheThreadInLightAndDark)
{
    port->converse(BitchatPrivateConsent::accepted);
    // One Latin and one Arabic message, so each locale shows text of both directions inside its
    // own layout.
    port->thread = {row(3, 1, QStringLiteral("See you at the gate")),
                    row(4, 0, QStringLiteral("\u0623\u0646\u0627 \u0641\u064a \u0627\u0644\u0637\u0631\u064a\u0642"))};
    ASSERT_TRUE(open({kPeer, QStringLiteral("Sam"), kPersona, kNoise}));
    ASSERT_TRUE(item(QStringLiteral("bitchat-private-message:4")));
    test::grabPageModes(*screen(me).window, *screen(me).engine, QStringLiteral("bitchat_private"),
                        QString::fromUtf16(locale()));
}

// The locale becomes the suffix of the test name. The test library accepts only letters, digits
// and underscores there, so a locale with a hyphen would need converting first.
INSTANTIATE_TEST_SUITE_P(Locales, BitchatPrivatePictures, ::testing::Values(u"en", u"ar"),
                         [](const auto &info) { return QString::fromUtf16(info.param).toStdString(); });

// Keeps the sheet's order, so comparisons check the order of the tiles too. A sheet without
// entries gives an empty list.
QStringList sheetIds(const QVariantMap &sheet)
{
    QStringList ids;
    for (const QVariant &entry : sheet.value(QStringLiteral("entries")).toList()) {
        ids.append(entry.toMap().value(QStringLiteral("id")).toString());
    }
    return ids;
}

// Takes one page through a series of sheets. Each step relies on the state left by the one before:
// the port's calls, the hidden rows and the closed sheet.
TEST_F(BitchatPrivateScreen, TheActionsSheetBlocksOnTheSecondTapCopiesAndHides)
{
    port->converse(BitchatPrivateConsent::accepted);
    port->thread = {row(3, 1, QStringLiteral("mine")), row(4, 0, QStringLiteral("theirs"))};
    BitchatPrivatePage *model = open({kPeer, QStringLiteral("Bo"), kPersona, kNoise});
    ASSERT_TRUE(model);
    // Reads the generation at the moment of the tap, so each tap belongs to the sheet as it is
    // then, including after the list has changed to the confirmation.
    const auto tap = [&](const char *id) {
        model->sheetTap(QString::fromLatin1(id), model->sheet().value(QStringLiteral("generation")).toInt());
    };

    model->openActions(4);
    // The sheet lives in the window's overlay, above the page.
    const auto tile = [&](const char *name) {
        // Starts one level above the content item, because the overlay is not below it. An item
        // that exists but is not visible counts as absent.
        QQuickItem *root = screen(me).window->contentItem()->parentItem();
        QQuickItem *found = wendl::test::findItem(root ? root : screen(me).window->contentItem(), QString::fromLatin1(name));
        return found && found->isVisible() ? found : nullptr;
    };
    ASSERT_TRUE(runUntil([&] { return tile("bitchat-private-action-block") != nullptr; }));
    EXPECT_TRUE(tile("bitchat-private-action-block")->isEnabled());
    // The sheet is as tall as its tiles, and every one of them lies inside the window to be tapped.
    for (const char *name : {"bitchat-private-actions-title", "bitchat-private-action-copy", "bitchat-private-action-cancel"}) {
        QQuickItem *shown = tile(name);
        ASSERT_TRUE(shown) << name;
        // Two checks together: the tile's box lies within the window, and the container around its
        // clip is at least as tall as the tile. A tile inside the window can still be cut off by a
        // sheet that is too low.
        const QQuickItem *clip = shown->parentItem() ? shown->parentItem()->parentItem() : nullptr;
        ASSERT_TRUE(clip && clip->parentItem()) << name;
        const auto inside = [&] {
            const QRectF box(shown->mapToScene(QPointF(0, 0)), shown->size());
            return QRectF(QPointF(0, 0), screen(me).window->size()).contains(box) &&
                   clip->parentItem()->height() >= box.height();
        };
        // The sheet slides in in real time.
        EXPECT_TRUE(workUntil(inside)) << name;
    }
    EXPECT_EQ(sheetIds(model->sheet()), (QStringList{"copy", "hide", "report", "block"}));
    EXPECT_TRUE(model->sheet().value(QStringLiteral("enabled")).toBool());
    model->openActions(3);
    EXPECT_EQ(sheetIds(model->sheet()), (QStringList{"copy", "hide", "report", "block"})) << "one sheet at a time";

    // The first tap replaces the four entries with "block" alone and sets the question; the port
    // is asked only on the second.
    tap("block");
    EXPECT_EQ(model->sheet().value(QStringLiteral("confirmText")).toString(), QStringLiteral("Block this person?"));
    EXPECT_EQ(sheetIds(model->sheet()), QStringList{QStringLiteral("block")});
    EXPECT_TRUE(port->calls.empty()) << "the first tap only asks";
    tap("block");
    // Closing the sheet and finishing the operation are separate events. Both are awaited so that
    // the recorded call and the stored choice are final.
    ASSERT_TRUE(runUntil([&] { return !model->sheet().value(QStringLiteral("open")).toBool() && !model->busy(); }));
    ASSERT_FALSE(port->calls.empty());
    EXPECT_EQ(port->calls.back(), QStringLiteral("moderate"));
    ASSERT_TRUE(port->choice);
    EXPECT_TRUE(port->choice->blocked);

    // Copy puts the stored body on the clipboard as it is.
    model->openActions(4);
    tap("copy");
    ASSERT_TRUE(runUntil([&] { return !model->sheet().value(QStringLiteral("open")).toBool(); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("theirs"));

    // Hide removes the row from the page; the stored rows stay.
    QQuickItem *root = screen(me).window->contentItem()->parentItem();
    QQuickItem *bar = wendl::test::findItem(root ? root : screen(me).window->contentItem(), QStringLiteral("snackBar"));
    ASSERT_TRUE(bar);
    // Above the pages, as the application's snack bar is.
    bar->setParentItem(screen(me).window->contentItem());
    // The notice is only recorded by the messenger, so the test shows the rectangle itself to give
    // the occlusion check something to measure.
    bar->setVisible(true);
    model->openActions(4);
    tap("hide");
    ASSERT_TRUE(runUntil([&] { return !model->sheet().value(QStringLiteral("open")).toBool() && !model->busy(); }));
    // Hiding filters the card model from two rows to one, while rows() still holds both, as
    // checked below. That is why the row can return without another load.
    ASSERT_TRUE(runUntil([&] { return model->cardModel().rowCount() == 1; }));
    EXPECT_EQ(port->calls.back(), QStringLiteral("hide in:m4"));
    EXPECT_EQ(model->rows().size(), 2u);
    EXPECT_FALSE(item(QStringLiteral("bitchat-private-message:4")));
    // The persistent "Content hidden on this device." with its Cancel covers Bitchat text until it goes.
    ASSERT_FALSE(node(me).notices.shown.empty());
    // A copy, because hiding again later can add to the list, and a reference into it might not
    // survive that.
    const SnackBar hidden = node(me).notices.shown.back();
    EXPECT_EQ(hidden.text, QStringLiteral("Content hidden on this device."));
    EXPECT_TRUE(hidden.untilDismissed);
    ASSERT_TRUE(hidden.action);
    EXPECT_EQ(hidden.action->label, QStringLiteral("Cancel"));
    const QRectF area(bar->mapToGlobal(QPointF(0, 0)), bar->size());
    AppUi &ui = node(me).services().read<AppUi>();
    // The bar's area is drawn in by 2 on each side, from 300 by 60 to 296 by 56, so the tested
    // rectangle lies wholly under the bar and its edges cannot decide the result.
    EXPECT_FALSE(ui.isBitchatTextUncovered(area.adjusted(2, 2, -2, -2)));
    // The revision has to grow when the bar goes, since that is how a change in what is covered
    // can be noticed without any scrolling.
    const int revision = ui.occlusionRevision();
    bar->setVisible(false);
    EXPECT_TRUE(ui.isBitchatTextUncovered(area.adjusted(2, 2, -2, -2)));
    EXPECT_GT(ui.occlusionRevision(), revision);
    // Its Cancel brings the row back.
    hidden.action->onPressed();
    ASSERT_TRUE(runUntil([&] { return !model->busy() && model->cardModel().rowCount() == 2; }));
    EXPECT_EQ(port->calls.back(), QStringLiteral("show in:m4"));
    // Hidden once more so that row 3 is the only one left for the last part.
    model->openActions(4);
    tap("hide");
    ASSERT_TRUE(runUntil([&] { return !model->busy() && model->cardModel().rowCount() == 1; }));

    // A row that leaves the page while its sheet is open stops its tiles.
    model->openActions(3);
    // Put into the set directly and not through hide(), so no call is recorded; notify() then
    // makes the page look again. The sheet has to be disabled by the time notify() returns, as
    // nothing waits before the check.
    port->hidden.insert(QStringLiteral("out:m3"));
    port->notify();
    EXPECT_FALSE(model->sheet().value(QStringLiteral("enabled")).toBool());
    EXPECT_EQ(model->sheet().value(QStringLiteral("errorText")).toString(), QStringLiteral("Connection failed. Please try again."));
    ASSERT_TRUE(runUntil([&] { return tile("bitchat-private-action-hide") && !tile("bitchat-private-action-hide")->isEnabled(); }));
    // A tap on a disabled tile must neither close the sheet nor reach the port, while cancel still
    // has to work. The count is compared after both taps.
    const std::size_t calls = port->calls.size();
    tap("hide");
    EXPECT_TRUE(model->sheet().value(QStringLiteral("open")).toBool());
    tap("cancel");
    ASSERT_TRUE(runUntil([&] { return !model->sheet().value(QStringLiteral("open")).toBool(); }));
    EXPECT_EQ(port->calls.size(), calls);
}

// Removes the obstacles to a read one at a time: the line out of the viewport, then under an
// occlusion, then behind an open sheet. After each silent stretch a read has to follow, which
// shows that only the obstacle held it back.
TEST_F(BitchatPrivateScreen, AnIncomingTextIsReadOnlyWhileAWordOfItShowsUncovered)
{
    port->converse(BitchatPrivateConsent::accepted);
    // Eighty own rows push the two incoming ones out of view. With 82 rows in all, the thread
    // still fits in one page of the port.
    for (int sequence = 1; sequence <= 80; ++sequence) {
        port->thread.push_back(row(sequence, 1, QStringLiteral("mine %1").arg(sequence)));
    }
    port->thread.push_back(row(81, 0, QStringLiteral("theirs")));
    port->thread.push_back(row(82, 0, QStringLiteral("   ")));
    // The blank message gets a revision too, so its lack of words is the only thing that keeps it
    // from being read.
    port->revisions[QStringLiteral("m81")] = std::make_shared<int>(0);
    port->revisions[QStringLiteral("m82")] = std::make_shared<int>(0);
    BitchatPrivatePage *model = open({kPeer, QString(), kPersona, kNoise});
    ASSERT_TRUE(model);
    QQuickItem *viewport = item(QStringLiteral("private-reading-viewport"));
    ASSERT_TRUE(viewport);
    // Until the content is more than twice the viewport's height, the rows at the far end might
    // still be in view and the next check would mean little.
    ASSERT_TRUE(runUntil([&] { return viewport->property("contentHeight").toReal() > viewport->height() * 2; }));
    wendl::test::settle();
    EXPECT_TRUE(port->reads.empty()) << "scrolled out of the viewport";

    // Covered by a registered occlusion: not read after scrolling it in.
    AppUi &ui = node(me).services().read<AppUi>();
    // Only the address matters: it names the occlusion when it is added and again when it is
    // removed.
    int owner = 0;
    // Reaches from -100000 to 100000 on both axes, so it covers the text wherever the window lies.
    ui.addBitchatOcclusion(&owner, [] { return std::optional<QRectF>(QRectF(-100000, -100000, 200000, 200000)); });
    // The far end of the thread is content height minus viewport height: 1000 of content in a
    // viewport of 400 would give 600.
    viewport->setProperty("contentY", viewport->property("contentHeight").toReal() - viewport->height());
    wendl::test::settle();
    // The line has to exist before the absence of reads proves anything; otherwise the text might
    // simply not have been laid out yet.
    ASSERT_TRUE(runUntil([&] { return item(QStringLiteral("private-text-81-0")) != nullptr; }));
    wendl::test::settle();
    EXPECT_TRUE(port->reads.empty()) << "under the occlusion";

    // Gone: read without any scroll; the blank text never.
    // A read waits for the next drawn frame, which comes in real time, not on the lab's clock.
    ui.removeBitchatOcclusion(&owner);
    ASSERT_TRUE(workUntil([&] { return !port->reads.empty(); }));
    EXPECT_EQ(port->reads.front(), QStringLiteral("m81"));
    // More than one read is allowed here, but each has to be for the message with words in it.
    for (const QString &read : port->reads) {
        EXPECT_EQ(read, QStringLiteral("m81"));
    }

    // While the actions sheet is open nothing is read.
    port->reads.clear();
    model->openActions(81);
    ASSERT_TRUE(model->sheet().value(QStringLiteral("open")).toBool());
    // A new pointer makes the message readable again. Without it the text would already count as
    // read, and the silence would say nothing about the sheet.
    port->revisions[QStringLiteral("m81")] = std::make_shared<int>(1);
    // Asks for a pass by hand, so there is a real occasion to read while the sheet is open.
    model->scrolled();
    wendl::test::settle();
    EXPECT_TRUE(port->reads.empty());
    model->closeSheet();
    ASSERT_TRUE(workUntil([&] { return !port->reads.empty(); })) << "a new revision after the sheet closed";
}

// Row, revision and scroll are all in place, so the undecided consent is the one thing that
// differs from a thread that is read.
TEST_F(BitchatPrivateScreen, NothingIsReadWhileUndecided)
{
    port->converse(BitchatPrivateConsent::undecided);
    port->thread = {row(1, 0, QStringLiteral("theirs"))};
    port->revisions[QStringLiteral("m1")] = std::make_shared<int>(0);
    BitchatPrivatePage *model = open({kPeer, QString(), kPersona, kNoise});
    ASSERT_TRUE(model);
    model->scrolled();
    wendl::test::settle();
    EXPECT_TRUE(port->reads.empty());
}

TEST_F(BitchatPrivateScreen, AText12000JsonBytesLongGoesThroughThePreview)
{
    port->converse(BitchatPrivateConsent::accepted);
    BitchatPrivatePage *model = open({kPeer, QString(), kPersona, kNoise});
    ASSERT_TRUE(model);
    // Emits the button's clicked signal after checking that a user could press it. A failed
    // assertion leaves only this lambda, not the test around it.
    const auto press = [&](const char *name) {
        QQuickItem *found = item(QString::fromLatin1(name));
        ASSERT_TRUE(found && found->isVisible() && found->isEnabled()) << name;
        ASSERT_TRUE(QMetaObject::invokeMethod(found, "clicked"));
    };
    // Quotes, backslashes and U+0001 count escaped.
    const QString exact = QStringLiteral("\"\\") + QChar(0x01) + QString(12000 - 12, QLatin1Char('a'));
    // The draft has 11991 characters but measures 12000 as a JSON string: 2 for the quote, 2 for
    // the backslash, 6 for U+0001, 11988 for the letters and 2 for the enclosing quotes.
    model->setDraft(exact);
    model->send();
    ASSERT_TRUE(runUntil([&] { return item(QStringLiteral("bitchat-preview-cancel")) &&
                                      item(QStringLiteral("bitchat-preview-cancel"))->isVisible(); }));
    ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
    // Cancelling has to give the draft back unchanged and leave the port untouched, which is what
    // lets the same text be sent below.
    press("bitchat-preview-cancel");
    ASSERT_TRUE(runUntil([&] { return shown() == model && model->surface(); }));
    EXPECT_TRUE(port->calls.empty());
    EXPECT_EQ(model->draft(), exact);

    // The preview is still sliding away when the page is the surface again; a second send waits
    // until the navigator is at rest.
    ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
    model->send();
    ASSERT_TRUE(runUntil([&] { return item(QStringLiteral("bitchat-preview-send")) &&
                                      item(QStringLiteral("bitchat-preview-send"))->isVisible(); }));
    ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
    press("bitchat-preview-send");
    ASSERT_TRUE(runUntil([&] { return !port->calls.empty() && !model->busy(); }));
    EXPECT_TRUE(port->calls.back().startsWith(QStringLiteral("send "))) << port->calls.back().toStdString();
    // A text this long has to be split, so a plan of a single part would be wrong. The exact
    // number of parts is left open.
    EXPECT_NE(port->calls.back(), QStringLiteral("send 1"));
    // The fake answers with a new admission mark, and the page then empties the composer.
    ASSERT_TRUE(runUntil([&] { return model->draft().isEmpty(); }));
    EXPECT_EQ(model->notice(), std::nullopt);
}

// The composer's photo and voice buttons open the photo page and the capture page over the thread,
// each as the page's one operation; a tap from a build before the page left the top opens nothing.
TEST_F(BitchatPrivateScreen, ThePhotoAndVoiceButtonsOpenTheirPagesAndAStaleTapNothing)
{
    port->converse(BitchatPrivateConsent::accepted);
    // Set before the page opens, so the photo button is enabled from the first build.
    port->now.canUseImages = true;
    BitchatPrivatePage *model = open({kPeer, QStringLiteral("Bo"), kPersona, kNoise});
    ASSERT_TRUE(model);
    // Gives an empty name when there is no current item, so comparisons simply fail instead of
    // crashing.
    const auto topName = [&] {
        QQuickItem *navigator = screen(me).item("navigator");
        auto *top = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
        return top ? top->objectName() : QString();
    };
    // One full round trip: press the button, wait for the named page, check the peer's name on it
    // and go back. It returns only when the chat page is on top, idle and at rest, so calls can
    // follow each other.
    const auto opens = [&](QQuickItem *button, const char *page, const char *titleItem, const char *back) {
        ASSERT_TRUE(button && button->isVisible() && button->isEnabled()) << page;
        ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
        ASSERT_TRUE(runUntil([&] { return topName() == QLatin1String(page); })) << page;
        ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
        // The page stays busy for as long as the media page is open, which keeps a second
        // operation from starting below it.
        EXPECT_TRUE(model->busy());
        ASSERT_TRUE(runUntil([&] { return item(QLatin1String(titleItem)) != nullptr; })) << titleItem;
        EXPECT_EQ(item(QLatin1String(titleItem))->property("nickname").toString(), QStringLiteral("Bo")) << page;
        QQuickItem *leave = item(QLatin1String(back));
        ASSERT_TRUE(leave);
        ASSERT_TRUE(QMetaObject::invokeMethod(leave, "clicked"));
        ASSERT_TRUE(runUntil([&] { return shown() == model && !model->busy(); }, std::chrono::seconds(30)));
        ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
        wendl::test::settle();
    };
    QQuickItem *composer = item(QStringLiteral("bitchat-private-composer"));
    ASSERT_TRUE(composer);
    EXPECT_TRUE(composer->property("hasRecord").toBool());

    // A tap built before the page left the top and came back does nothing.
    const int before = model->view().value(QStringLiteral("mediaBuild")).toInt();
    // Leaving the top and returning makes the number read above belong to an earlier build. Both
    // taps below still carry it and have to be dropped.
    model->setRouteState(false);
    model->setRouteState(true);
    wendl::test::settle();
    model->mediaTap(QStringLiteral("photo"), before);
    model->mediaTap(QStringLiteral("voice"), before);
    wendl::test::settle();
    // Checked after settling, so a page that opened late would be noticed too.
    EXPECT_EQ(topName(), QStringLiteral("bitchatPrivate"));
    EXPECT_FALSE(model->busy());

    opens(item(QStringLiteral("bitchat-private-photo")), "bitchatImage", "bitchat-image-nickname",
          "bitchat-image-back");
    // Looked up afresh after the first round trip and only below the composer, which keeps the
    // search to the composer's own action button.
    opens(wendl::test::findItem(item(QStringLiteral("bitchat-private-composer")), QStringLiteral("composer-action")),
          "bitchatVoiceCapture", "bitchat-voice-nickname", "bitchat-voice-back");
}

// A photo row opens the stored photo on the photo page, which marks an incoming one read once
// shown; a voice row opens the stored clip on the voice page; without images the photo stays shut.
TEST_F(BitchatPrivateScreen, APhotoOrVoiceRowOpensItsStoredItem)
{
    port->converse(BitchatPrivateConsent::accepted);
    port->now.canUseImages = true;
    // Row 1 is an incoming photo and row 2 an own voice message. Their ids "m1" and "m2" are the
    // keys of the clips below.
    port->thread = {mediaRow(1, 0, 2), mediaRow(2, 1, 1)};
    // Only the incoming photo has something to mark as read, so the voice message gets no
    // revision.
    port->revisions[QStringLiteral("m1")] = std::make_shared<int>(0);
    port->images.emplace(QStringLiteral("m1"), wendl::BitchatImageClip::inspect(jpeg(64, 48)));
    port->voices.emplace(QStringLiteral("m2"),
                         wendl::BitchatVoiceClip::inspect(wendl::test::readVector(QStringLiteral("aac/recorder_3s.m4a"))));
    BitchatPrivatePage *model = open({kPeer, QStringLiteral("Bo"), kPersona, kNoise});
    ASSERT_TRUE(model);
    const auto topName = [&] {
        QQuickItem *navigator = screen(me).item("navigator");
        auto *top = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
        return top ? top->objectName() : QString();
    };
    // Counts exact matches over the whole test, so later checks compare with totals and not with
    // what was added since the last step.
    const auto calls = [&](const QString &call) {
        return std::count(port->calls.begin(), port->calls.end(), call);
    };
    const auto back = [&](const char *name) {
        QQuickItem *leave = item(QLatin1String(name));
        ASSERT_TRUE(leave);
        ASSERT_TRUE(QMetaObject::invokeMethod(leave, "clicked"));
        ASSERT_TRUE(runUntil([&] { return shown() == model && !model->busy(); }, std::chrono::seconds(30)));
        ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
        wendl::test::settle();
    };

    QQuickItem *photo = item(QStringLiteral("bitchat-private-message:1-open"));
    ASSERT_TRUE(photo && photo->isVisible() && photo->isEnabled());
    ASSERT_TRUE(QMetaObject::invokeMethod(photo, "clicked"));
    ASSERT_TRUE(runUntil([&] { return topName() == QLatin1String("bitchatImage"); }));
    EXPECT_TRUE(model->busy());
    ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
    // Opening the page alone must not fetch the bytes; the load comes with the reveal tap.
    EXPECT_EQ(calls(QStringLiteral("load photo m1")), 0) << "loaded on request";
    ASSERT_TRUE(runUntil([&] { return item(QStringLiteral("bitchat-image-reveal")) != nullptr; }));
    click(me, "bitchat-image-reveal");
    // The base class is named because this fixture's own shown() hides the overload that reads a
    // property.
    ASSERT_TRUE(workUntil([&] { return MeshScreenLab::shown(me, "bitchat-image-photo", "decoded").toBool(); }));
    EXPECT_EQ(calls(QStringLiteral("load photo m1")), 1);
    // The fake records this call before it gives its answer, so the count shows that the page
    // asked, once, after the picture was decoded.
    ASSERT_TRUE(runUntil([&] { return calls(QStringLiteral("read photo m1")) == 1; })) << "shown, it counts as read";
    EXPECT_EQ(item(QStringLiteral("bitchat-image-nickname"))->property("nickname").toString(), QStringLiteral("Bo"));
    back("bitchat-image-back");

    QQuickItem *voice = item(QStringLiteral("bitchat-private-message:2-open"));
    ASSERT_TRUE(voice && voice->isVisible() && voice->isEnabled());
    ASSERT_TRUE(QMetaObject::invokeMethod(voice, "clicked"));
    ASSERT_TRUE(runUntil([&] { return topName() == QLatin1String("bitchatVoicePreview"); }));
    ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
    EXPECT_EQ(MeshScreenLab::shown(me, "bitchat-voice-preview-nickname", "nickname").toString(), QStringLiteral("Bo"));
    click(me, "bitchat-voice-playback");
    ASSERT_TRUE(runUntil([&] { return calls(QStringLiteral("load voice m2")) == 1; }, std::chrono::seconds(30)));
    // Playing the own clip must not produce a read mark for it.
    EXPECT_EQ(calls(QStringLiteral("read photo m2")), 0);
    back("bitchat-voice-preview-back");
    EXPECT_EQ(model->notice(), std::nullopt);

    // Images turned off: the photo row's button is shut and a tap opens nothing.
    port->now.canUseImages = false;
    // The fake does not announce changes to its snapshot, so the page would otherwise keep the
    // button enabled.
    port->notify();
    wendl::test::settle();
    EXPECT_FALSE(item(QStringLiteral("bitchat-private-message:1-open"))->isEnabled());
    // Goes past the disabled button straight to the model, which has to refuse by itself. The load
    // count stays at the 1 from the first opening.
    model->openMedia(1);
    wendl::test::settle();
    EXPECT_EQ(topName(), QStringLiteral("bitchatPrivate"));
    EXPECT_EQ(calls(QStringLiteral("load photo m1")), 1);
}

// A read answered busy is no attempt: the next pass asks again without anything moving.
TEST_F(BitchatPrivateScreen, AReadRefusedAsBusyIsAskedAgainAtTheNextPass)
{
    port->converse(BitchatPrivateConsent::accepted);
    port->thread = {row(1, 0, QStringLiteral("theirs"))};
    port->revisions[QStringLiteral("m1")] = std::make_shared<int>(0);
    // Two busy answers and then a sent one make three entries in `reads`, since the fake records
    // busy attempts as well.
    port->busyReads = 2;
    BitchatPrivatePage *model = open({kPeer, QString(), kPersona, kNoise});
    ASSERT_TRUE(model);
    ASSERT_TRUE(workUntil([&] { return port->reads.size() == 3; }));
    // Gives a fourth read time to happen. After the sent answer the revision is unchanged, so none
    // may follow.
    wendl::test::settle();
    EXPECT_EQ(port->reads.size(), 3u) << "a read that went out is one attempt";
}

TEST_F(BitchatPrivateScreen, AnIncomingRequestShowsTheRequestViewInsteadOfTheThread)
{
    port->converse(BitchatPrivateConsent::undecided);
    // An undecided consent together with a request from the peer is what brings up the request
    // view.
    port->now.requested = true;
    port->thread = {row(1, 0, QStringLiteral("hello"))};
    BitchatPrivatePage *model = open({kPeer, QString(), kPersona, kNoise});
    ASSERT_TRUE(model);
    QQuickItem *request = item(QStringLiteral("bitchatRequestView"));
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->isVisible());
    // The thread's viewport still exists and is only invisible, while the composer is not created
    // at all; the two checks differ for that reason.
    EXPECT_FALSE(item(QStringLiteral("private-reading-viewport"))->isVisible());
    EXPECT_FALSE(item(QStringLiteral("bitchat-private-composer")));
    EXPECT_TRUE(model->requestHandle());
}

// The same page over the node's real discovery runtime and its port.
class BitchatPrivateNode : public test::MeshScreenLab {
public:
    void SetUp() override
    {
        // Has to be set before the node is added, as the node is built from the lab's settings.
        bitchat = true;
        TestNode &node = addWithScreen(true, u"en", "Item { objectName: \"first\" }");
        AppServices &services = node.services();
        // The gate is replaced, not changed: the first one has to be fully removed before another
        // is added under the same type.
        ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
        // Focused before the new gate is built, so that the gate starts out in the foreground.
        probe->focused = true;
        // The gate keeps a reference to the probe. The deleter holds the probe's shared pointer,
        // so the probe outlives the gate even if the fixture lets go of it first.
        services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*probe, node.application, time),
                                                     [probe = probe](ForegroundGate *gate) { delete gate; }));
        node.application.setResumed(true);
        // Policy, age and a username are settled before the runtime is asked for, so that Bitchat
        // can be turned on in the tests.
        ASSERT_EQ(finish(node.policy().agree()), std::nullopt);
        ASSERT_EQ(finish(node.ageGate().submit(node.ageGate().today().addYears(-30))), std::nullopt);
        node.loginController().bindableUsername().setValue(QStringLiteral("Ann"));
        runtime = node.bitchatRuntime();
        ASSERT_TRUE(runtime);
        // The node brings its own port here; the test registers none.
        ASSERT_TRUE(services.contains<BitchatPrivatePort>());
    }
    void TearDown() override { stopAll(); }

    BitchatPrivatePage *shown()
    {
        QQuickItem *navigator = screen(me).item("navigator");
        auto *item = navigator ? navigator->property("currentItem").value<QQuickItem *>() : nullptr;
        return item && item->objectName() == QLatin1String("bitchatPrivate")
                   ? qobject_cast<BitchatPrivatePage *>(item->property("model").value<QObject *>())
                   : nullptr;
    }
    QQuickItem *item(const QString &name) { return wendl::test::findItem(screen(me).window->contentItem(), name); }

    std::shared_ptr<platform::FakeForegroundProbe> probe = std::make_shared<platform::FakeForegroundProbe>();
    // Not owned by the fixture; it belongs to the node.
    BitchatDiscoveryRuntime *runtime = nullptr;
};

// Without a persona and a noise key the page has no stored thread to look up, so it has to offer
// the start button and show neither rows nor a composer.
TEST_F(BitchatPrivateNode, OpenedWithOnlyAPeerIdItOffersToStartAndShowsNoRows)
{
    // The mode is switched on as a user's action whose check always holds.
    auto gesture = std::make_shared<wendl::SocialProfileAction>([] { return true; });
    ASSERT_EQ(finish(wendl::toTask(node(me).bitchatMode().mode().setEnabled(true, gesture))), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return runtime->running() && runtime->activePrivate(); }, std::chrono::seconds(30)));

    openBitchatPrivate(screen(me).item("first"), {kPeer, QString(), std::nullopt, std::nullopt});
    BitchatPrivatePage *model = nullptr;
    ASSERT_TRUE(runUntil([&] { return (model = shown()) != nullptr; }));
    ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
    ASSERT_TRUE(runUntil([&] { return model->surface() && !model->loading(); }));
    EXPECT_TRUE(model->rows().empty());
    EXPECT_TRUE(model->cardModel().rowCount() == 0);
    QQuickItem *start = item(QStringLiteral("bitchat-private-start"));
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->isVisible());
    EXPECT_TRUE(start->isEnabled());
    EXPECT_EQ(start->property("text").toString(), en().startConversation());
    EXPECT_FALSE(item(QStringLiteral("bitchat-private-composer")));
    // An empty nickname leaves the title with the general name.
    EXPECT_EQ(item(QStringLiteral("bitchat-private-title"))->property("text").toString(), QStringLiteral("Bitchat"));
}

// A photo stored in the runtime's private history opens from its row on the photo page.
TEST_F(BitchatPrivateNode, AStoredPhotoOfTheThreadOpensFromItsRow)
{
    auto gesture = std::make_shared<wendl::SocialProfileAction>([] { return true; });
    ASSERT_EQ(finish(wendl::toTask(node(me).bitchatMode().mode().setEnabled(true, gesture))), std::nullopt);
    // The first call takes a read guard and the second asks whether it still holds. The room is
    // tested before it because the code below uses the room at once.
    ASSERT_TRUE(runUntil([&] { return runtime->running() && runtime->room() && runtime->capturePrivateRead()(); },
                         std::chrono::seconds(30)));
    const std::shared_ptr<BitchatPublicRoom> room = runtime->room();
    ASSERT_EQ(finish(wendl::toTask(room->ready())), std::nullopt);
    // The row has to be stored under the persona that is really active, so kPersona cannot be used
    // in this test.
    const QString persona = room->persona();
    const QString messageId(64, u'7');
    const QByteArray photo = jpeg(64, 48);
    const std::int64_t now = node(me).database().incomingFileNow().millis();
    // The coroutine lives in a named lambda and captures by reference, so the lambda and these
    // locals have to outlast it; finish() below waits for it before the test goes on.
    const auto write = [&](DatabaseService &database) -> QCoro::Task<> {
        const std::shared_ptr<Database> opened = co_await database.database();
        co_await opened->run([&](SqliteConnection &connection) {
            // Stored as an incoming message of type 2 with an empty body, the same shape as the
            // photo row of the fake port. The sequence is left to the database.
            connection.run(QStringLiteral("INSERT INTO bitchat_private_messages (account, persona, noise, message_id, "
                                          "outgoing, body, recorded_at, queued_at, attempts, state, message_type) "
                                          "VALUES (?, ?, ?, ?, 0, '', ?, ?, 0, 0, 2)"),
                           {room->account(), persona, kNoise, messageId, now, now});
            // Joined to the message by account, persona, noise key and message id. Length and
            // SHA-256 digest are computed from the very bytes that are stored, so they agree with
            // the picture.
            connection.run(QStringLiteral("INSERT INTO bitchat_media (account, persona, scope, peer, message_id, "
                                          "outgoing, kind, file_name, byte_length, digest, sample_rate, samples, "
                                          "duration_us, bytes) VALUES (?, ?, 1, ?, ?, 0, 2, 'p.jpg', ?, ?, 0, 0, 0, ?)"),
                           {room->account(), persona, kNoise, messageId, std::int64_t(photo.size()),
                            QString::fromLatin1(QCryptographicHash::hash(photo, QCryptographicHash::Sha256).toHex()),
                            photo});
        });
    };
    // Written before the page opens, so its first load already finds the row.
    ASSERT_EQ(finish(write(node(me).database())), std::nullopt);

    openBitchatPrivate(screen(me).item("first"), {kPeer, QStringLiteral("Bo"), persona, kNoise});
    BitchatPrivatePage *model = nullptr;
    ASSERT_TRUE(runUntil([&] { return (model = shown()) != nullptr; }));
    ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
    ASSERT_TRUE(runUntil([&] { return model->surface() && !model->loading(); }));
    QQuickItem *open = nullptr;
    // The database chose the sequence, so the button's name is built from the loaded row. Until a
    // row is there, -1 gives a name that matches nothing and the wait goes on.
    ASSERT_TRUE(runUntil([&] {
        open = item(QStringLiteral("bitchat-private-message:%1-open")
                        .arg(model->rows().empty() ? -1 : model->rows().front().sequence));
        return open && open->isVisible() && open->isEnabled();
    }));
    ASSERT_TRUE(QMetaObject::invokeMethod(open, "clicked"));
    ASSERT_TRUE(runUntil([&] { return item(QStringLiteral("bitchat-image-reveal")) != nullptr; }));
    ASSERT_TRUE(workUntil([&] { return !screen(me).pushing(); }));
    click(me, "bitchat-image-reveal");
    // Decoding shows that the stored bytes came through the real port whole, not just that the
    // page opened.
    ASSERT_TRUE(workUntil([&] { return MeshScreenLab::shown(me, "bitchat-image-photo", "decoded").toBool(); }));
    EXPECT_EQ(model->notice(), std::nullopt);
}

} // namespace
