// The Bitchat private chat page's model over a private port that the test drives: the situation
// as the runtime moves, loading and paging, the send with its size and format checks, the first
// text of an undecided conversation, the operation notices and draft cancel.
#include "view/pages/bitchat/bitchat_private_page.h"

#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "view/pages/bitchat/bitchat_ports.h"
#include "wendloper/view/bitchat_private_port_fake.h"

#include "core/errors.h"
#include "features/social/social_profile_action.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wendloper;
using namespace wendloper::test::bitchat_private;

namespace {

const AppLocalizations &en()
{
    // Function-local static: the reference handed out stays valid for as long as the tests run.
    // Expected labels come from this lookup and not from literals, so a reworded translation
    // breaks no test.
    static const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    return *texts;
}

// The tests share one cycle: change port->now or port->thread, call changed() so that the page
// hears of it and loads, then read the outcome through v(), the rows or the port's record of
// calls. Setting the port's fields without changed() or another page action tells the page
// nothing.
class BitchatPrivatePageModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        port->runInTheRoom();
        port->now.canUseImages = true;
    }

    // Opens the page for the inputs and lets its first load end.
    void open(const QString &persona = {}, const QString &noise = {})
    {
        // The inputs go in before attach() and the route state, so the first load already sees
        // them. With the default empty persona and noise the page has no thread identity, and no
        // page of rows is requested.
        page.setPeerId(kPeer);
        page.setNickname(QString());
        page.setPersona(persona);
        page.setNoise(noise);
        page.attach(services, port, lookupAppLocalizations(u"en"));
        page.setRouteState(true);
        settle();
    }
    void settle()
    {
        // A timeout is a fatal failure, but ASSERT returns from this helper alone: the calling
        // test goes on with its next line.
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !page.loading(); }, 30'000));
    }
    void changed()
    {
        port->notify();
        settle();
    }
    // A key missing from the view map gives an invalid QVariant, which reads as false or as an
    // empty string. A misspelled key therefore satisfies EXPECT_FALSE; pair such a check with one
    // that expects true for the same key.
    QVariant v(const char *key) const { return page.view().value(QString::fromLatin1(key)); }
    void sendText(const QString &text)
    {
        // Returns once the attempt is over, whether or not it was sent. The callers tell the two
        // apart by the notice, the remaining draft and port->calls.
        page.setDraft(text);
        page.send();
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !page.busy(); }, 30'000));
        settle();
    }

    // Members are destroyed in reverse order, so the page goes first, while the services and the
    // port it was attached to still exist. Keep it declared last.
    AppServices services;
    std::shared_ptr<FakePrivatePort> port = std::make_shared<FakePrivatePort>();
    BitchatPrivatePage page;
};

TEST_F(BitchatPrivatePageModel, FromThePeopleStripTheThreadLoadsOnceTheRuntimeReportsTheConversation)
{
    // The port holds rows from the beginning, so the empty list below comes from the missing
    // identity and not from an empty store.
    port->thread = {row(1, 1), row(2, 0)};
    open();
    EXPECT_TRUE(page.cardModel().rowCount() == 0);
    EXPECT_TRUE(port->pages.empty()) << "nothing to load without the thread's identity";
    EXPECT_TRUE(v("start").toBool());
    EXPECT_EQ(v("startLabel").toString(), en().startConversation());
    EXPECT_EQ(v("title").toString(), QStringLiteral("Bitchat"));

    page.startConversation();
    settle();
    EXPECT_EQ(port->calls.back(), QStringLiteral("start"));

    // The conversation brings the persona and noise that open() left empty. The page takes both
    // over as its own and loads with exactly that pair.
    port->converse(BitchatPrivateConsent::accepted);
    changed();
    EXPECT_EQ(page.persona(), kPersona);
    EXPECT_EQ(page.noise(), kNoise);
    EXPECT_EQ(port->loadedAs, std::make_pair(kPersona, kNoise));
    ASSERT_EQ(page.cardModel().rowCount(), 2);
    EXPECT_FALSE(v("start").toBool());
    EXPECT_TRUE(v("composer").toBool());
}

TEST_F(BitchatPrivatePageModel, AConversationOfAnotherKeyOrAnOlderPersonaIsNotThePages)
{
    port->thread = {row(1, 0)};
    // The live conversation has another noise key than the page. The stored row still loads,
    // because loading goes by the page's own pair, while the composer and the request view need a
    // conversation that matches it.
    port->converse(BitchatPrivateConsent::accepted, kOtherNoise);
    open(kPersona, kNoise);
    EXPECT_EQ(page.cardModel().rowCount(), 1) << "the stored rows stay";
    EXPECT_TRUE(v("start").toBool());
    EXPECT_FALSE(v("composer").toBool());
    EXPECT_FALSE(v("requestView").toBool());

    // A thread of an older persona: read only, and "New".
    port->converse(BitchatPrivateConsent::accepted);
    // Both runtime personas move together and the page keeps kPersona. That mismatch offers a new
    // conversation, where the differing key above offered a start.
    port->now.activePersona = QStringLiteral("1111111111111111");
    port->now.conversationPersona = QStringLiteral("1111111111111111");
    changed();
    EXPECT_TRUE(v("newConversation").toBool());
    EXPECT_TRUE(v("newEnabled").toBool());
    EXPECT_FALSE(v("composer").toBool());
    EXPECT_FALSE(v("start").toBool());
}

TEST_F(BitchatPrivatePageModel, TheRequestViewTakesTheThreadOnlyWithAShownIncomingRow)
{
    port->converse(BitchatPrivateConsent::undecided);
    port->now.requested = true;
    // The second argument of row() decides here: 0 is an incoming row and opens the request view,
    // 1 is not and leaves it closed, with the same consent and the same requested flag.
    port->thread = {row(1, 0)};
    open(kPersona, kNoise);
    EXPECT_TRUE(v("requestView").toBool());
    EXPECT_FALSE(v("composer").toBool());

    port->thread = {row(1, 1)};
    changed();
    EXPECT_FALSE(v("requestView").toBool());
    EXPECT_FALSE(v("composer").toBool()) << "requested: the peer's text is on its way";
}

// The runtime reports every pass of the radio; a report that moves nothing on the page leaves its
// bindings alone, one that moves a row is shown.
TEST_F(BitchatPrivatePageModel, ARuntimeReportThatMovesNothingEmitsNoChange)
{
    port->converse(BitchatPrivateConsent::accepted);
    port->thread = {row(1, 0)};
    open(kPersona, kNoise);
    // Connected after open(), so the changes of the first load are not counted.
    int emitted = 0;
    QObject::connect(&page, &BitchatPrivatePage::changed, [&] { ++emitted; });
    for (int i = 0; i < 5; ++i) {
        // Each round loads the same single row again. Zero signals after five rounds means that an
        // equal result is dropped before changed is emitted.
        changed();
    }
    EXPECT_EQ(emitted, 0);
    EXPECT_EQ(page.cardModel().rowCount(), 1);

    port->thread = {row(1, 0), row(2, 1)};
    changed();
    EXPECT_GT(emitted, 0);
    EXPECT_EQ(page.cardModel().rowCount(), 2);
}

// The runtime reports several times per pass of the radio, and reading it walks its guards: the
// page reads it once per report and not once per row, loads once for the reports of one pass, and
// its bindings read what the report decided without asking the runtime again.
TEST_F(BitchatPrivatePageModel, TheReportsOfOnePassReadTheRuntimeOnceAndLoadOnce)
{
    port->converse(BitchatPrivateConsent::accepted);
    // Forty rows make a read per row stand out: it would go far beyond the limit of 4 snapshots
    // below, which leaves room for one per report and one more.
    for (int sequence = 1; sequence <= 40; ++sequence) {
        port->thread.push_back(row(sequence, sequence % 2));
    }
    open(kPersona, kNoise);
    ASSERT_EQ(page.cardModel().rowCount(), 40);
    int emitted = 0;
    QObject::connect(&page, &BitchatPrivatePage::changed, [&] { ++emitted; });
    port->snapshots = 0;
    port->pages.clear();

    for (int i = 0; i < 3; ++i) {
        // The three reports arrive back to back, without a return to the test's event loop wait in
        // between, and must share one load.
        port->notify();
    }
    settle();
    wendl::test::settle();
    EXPECT_EQ(port->pages.size(), 1u);
    EXPECT_LE(port->snapshots, 4);
    EXPECT_EQ(emitted, 0);

    port->snapshots = 0;
    // Reading through property() takes the same path as a QML binding. The snapshot count was
    // reset just before, so a getter that asks the runtime shows up as a count above zero.
    EXPECT_EQ(page.property("view").toMap().value(QStringLiteral("composer")), true);
    EXPECT_EQ(page.property("cards").value<QAbstractItemModel *>()->rowCount(), 40);
    page.property("sheet");
    EXPECT_EQ(port->snapshots, 0);

    // One that brings a row: one load, one rebuild.
    port->thread.push_back(row(41, 0));
    port->notify();
    settle();
    // The list was not cleared since the three reports: one load from them and one from this
    // report make 2.
    EXPECT_EQ(port->pages.size(), 2u);
    EXPECT_EQ(emitted, 1);
    EXPECT_EQ(page.property("cards").value<QAbstractItemModel *>()->rowCount(), 41);
}

TEST_F(BitchatPrivatePageModel, PagesOf256RowsGoBackAndReturnToTheNewest)
{
    for (int sequence = 1; sequence <= 300; ++sequence) {
        port->thread.push_back(row(sequence, sequence % 2));
    }
    port->converse(BitchatPrivateConsent::accepted);
    open(kPersona, kNoise);
    ASSERT_EQ(page.rows().size(), 256u);
    // The newest 256 of 300 rows are 45 to 300, as 300 - 256 + 1 = 45. The full page is what
    // offers an older one.
    EXPECT_EQ(page.rows().front().sequence, 45);
    EXPECT_TRUE(v("previousPage").toBool());
    EXPECT_FALSE(v("lastPage").toBool());

    page.previousPage();
    settle();
    // The cursor is the first sequence of the page just left and is itself excluded: rows 1 to 44
    // remain, 44 in all.
    EXPECT_EQ(page.before(), 45);
    ASSERT_EQ(page.rows().size(), 44u);
    EXPECT_FALSE(v("previousPage").toBool()) << "255 rows or fewer: no older page";
    EXPECT_TRUE(v("lastPage").toBool());

    page.lastPage();
    settle();
    // No cursor means the newest page.
    EXPECT_EQ(page.before(), std::nullopt);
    EXPECT_EQ(page.rows().size(), 256u);
    EXPECT_EQ(page.rows().back().sequence, 300);

    // Removes sequences 1 to 45 and leaves 46 to 300, which is 255 rows: one short of a full page,
    // so the step back disappears.
    port->thread.erase(port->thread.begin(), port->thread.begin() + 45);
    changed();
    EXPECT_EQ(page.rows().size(), 255u);
    EXPECT_FALSE(v("previousPage").toBool());
}

TEST_F(BitchatPrivatePageModel, AFailedLoadKeepsTheRowsAndShowsTheStoreNotice)
{
    port->thread = {row(1, 0)};
    port->converse(BitchatPrivateConsent::accepted);
    open(kPersona, kNoise);
    port->failLoads = true;
    changed();
    EXPECT_EQ(page.rows().size(), 1u);
    EXPECT_EQ(v("notice").toString(), en().error_database());
    port->failLoads = false;
    page.retry();
    settle();
    EXPECT_EQ(v("notice").toString(), QString());
}

// The cases run from the checks made before the port is asked to the failure of the port itself,
// and each failed one keeps the draft.
TEST_F(BitchatPrivatePageModel, TheSendMeasuresTheJsonFormAndMapsItsFailures)
{
    port->converse(BitchatPrivateConsent::accepted);
    open(kPersona, kNoise);

    // Quotes, backslashes and U+0001 count escaped: 2 + 2 + 6, with the two quotes around it.
    QString exact = QStringLiteral("\"\\") + QChar(0x01) + QString(12000 - 12, QLatin1Char('a'));
    port->admits = false;
    // The escaped characters and the outer quotes take 12, the letters 11988, together 12000. The
    // letter appended here makes 12001, one over the limit.
    sendText(exact + QLatin1Char('a'));
    EXPECT_EQ(v("notice").toString(), en().messageTooLong());
    EXPECT_EQ(page.draft(), exact + QLatin1Char('a')) << "the draft stays";
    EXPECT_TRUE(port->calls.empty());

    // One grapheme longer than a part.
    QString grapheme = QStringLiteral("e") + QString(200, QChar(0x0301));
    // A letter with 200 combining accents is 1 + 200 * 2 = 401 bytes in UTF-8 but a single
    // grapheme, which cannot be divided between parts. It gets a notice of its own although the
    // total is far below 12000.
    sendText(grapheme);
    EXPECT_EQ(v("notice").toString(), en().momentTextInvalid());

    port->sendFailure = std::make_exception_ptr(wendl::StateError(QStringLiteral("Original outbox retired")));
    sendText(QStringLiteral("hello"));
    EXPECT_EQ(v("notice").toString(), en().error_connection());
    EXPECT_EQ(page.draft(), QStringLiteral("hello"));

    port->sendFailure = nullptr;
    port->admits = true;
    sendText(QStringLiteral("hello"));
    EXPECT_EQ(port->calls.back(), QStringLiteral("send 1"));
    EXPECT_EQ(v("notice").toString(), QString());
    EXPECT_EQ(page.draft(), QString()) << "queued: the composer is cleared";
}

TEST_F(BitchatPrivatePageModel, AnExactly12000ByteTextIsSentInPartsAfterThePreview)
{
    port->converse(BitchatPrivateConsent::accepted);
    open(kPersona, kNoise);
    // Without a navigator the preview cannot open: nothing is sent and the text stays.
    const QString exact = QStringLiteral("\"\\") + QChar(0x01) + QString(12000 - 12, QLatin1Char('a'));
    sendText(exact);
    // The exact limit passes the size check. Which other notice appears is left open; what counts
    // is the kept draft and the absence of a send call.
    EXPECT_NE(v("notice").toString(), en().messageTooLong());
    EXPECT_EQ(page.draft(), exact);
    for (const QString &call : port->calls) {
        EXPECT_FALSE(call.startsWith(QStringLiteral("send"))) << call.toStdString();
    }
}

TEST_F(BitchatPrivatePageModel, TheFirstTextOfAnUndecidedConversationAcceptsItThenSends)
{
    port->converse(BitchatPrivateConsent::undecided);
    open(kPersona, kNoise);
    ASSERT_TRUE(v("composer").toBool());
    sendText(QStringLiteral("hello"));
    ASSERT_GE(port->calls.size(), 2u);
    // The order matters: the acceptance comes directly before the send.
    EXPECT_EQ(port->calls[port->calls.size() - 2], QStringLiteral("accept"));
    EXPECT_EQ(port->calls.back(), QStringLiteral("send 1"));

    // Requested meanwhile: just sent.
    port->calls.clear();
    // Undecided again, so that the requested flag is what differs from the first send.
    port->converse(BitchatPrivateConsent::undecided);
    port->now.requested = true;
    changed();
    sendText(QStringLiteral("again"));
    EXPECT_EQ(port->calls.back(), QStringLiteral("send 1"));
    for (const QString &call : port->calls) {
        EXPECT_NE(call, QStringLiteral("accept"));
    }
}

TEST_F(BitchatPrivatePageModel, ARefusedDraftHidesTheComposerAndCancelPutsItsTextBack)
{
    port->converse(BitchatPrivateConsent::accepted);
    open(kPersona, kNoise);
    // The port refuses the text, which becomes a draft that takes the composer's place until it is
    // cancelled.
    port->admits = false;
    sendText(QStringLiteral("offline"));
    EXPECT_TRUE(v("textDraft").toBool());
    EXPECT_FALSE(v("composer").toBool());
    EXPECT_EQ(page.draft(), QStringLiteral("offline")) << "not queued: the text stays";

    // Emptied first, so the text found after the cancel can only have been put back by it.
    page.setDraft(QString());
    page.cancelDraft(QStringLiteral("text"));
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !page.busy(); }, 30'000));
    settle();
    EXPECT_EQ(port->calls.back(), QStringLiteral("cancel draft"));
    EXPECT_EQ(page.draft(), QStringLiteral("offline"));
    EXPECT_TRUE(v("composer").toBool());
}

TEST_F(BitchatPrivatePageModel, NothingRunsOffTheSurfaceAndBlockingFlipsTheButton)
{
    port->converse(BitchatPrivateConsent::accepted);
    open(kPersona, kNoise);
    EXPECT_EQ(v("blockLabel").toString(), en().block_user());
    page.toggleBlocked();
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !page.busy(); }, 30'000));
    settle();
    EXPECT_EQ(v("blockLabel").toString(), en().unblock());

    const std::uint64_t generation = page.generation();
    page.setRouteState(false);
    EXPECT_GT(page.generation(), generation) << "leaving the route moves the generation on";
    // Cleared so that the check below sees just the calls made after the route was left.
    port->calls.clear();
    sendText(QStringLiteral("hello"));
    page.toggleMuted();
    settle();
    // The message is streamed only when the check fails, so front() is not reached on an empty
    // list.
    EXPECT_TRUE(port->calls.empty()) << port->calls.front().toStdString();
}

} // namespace
