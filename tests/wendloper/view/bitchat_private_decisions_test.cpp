// The Bitchat private chat page's decisions: the situation table, the delivery labels, the
// thread's cards and line keys, paging, the load pass's checks, the draft's JSON size, the
// actions sheet's entries and its two-tap block.
#include "view/pages/bitchat/bitchat_private_decisions.h"

#include "l10n/generated/app_localizations.h"

#include "bitchat/bitchat_announcement.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

using namespace wendloper;

namespace {

// The static pointer keeps the texts alive for the whole run, so the returned reference stays
// valid in every test.
const AppLocalizations &en()
{
    static const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    return *texts;
}

// A visible page of the active persona with a known thread.
BitchatPrivateInputs knownThread()
{
    // The baseline that the tests vary: everything allowed and loaded, but no conversation, so the
    // page offers to start one. A test normally changes one or two fields, and the outcome can be
    // traced to them.
    BitchatPrivateInputs in;
    in.identityKnown = true;
    in.noiseKnown = true;
    in.loaded = true;
    in.surface = true;
    in.readCapture = true;
    in.running = true;
    in.canBeVisible = true;
    in.canUseImages = true;
    in.hasRecorder = true;
    in.hasOutbox = true;
    return in;
}

// conversationCurrent is set along with the consent, because the composer is offered only for a
// current conversation.
BitchatPrivateInputs withConsent(BitchatPrivateConsent consent)
{
    BitchatPrivateInputs in = knownThread();
    in.consent = consent;
    in.conversationCurrent = true;
    return in;
}

TEST(BitchatPrivateDecisions, TheSituationTableGivesBodyComposerAndEndButtons)
{
    // The page ends in at most one of three buttons. One expected value stands for all three
    // flags, so a case also fails when a second button appears.
    enum End { none, start, newOne, acceptAgain };
    struct Case {
        const char *name;
        BitchatPrivateInputs in;
        bool requestView;
        bool rows;
        bool composer;
        End end;
    };
    // Takes the inputs by value and edits that copy, so no case can affect another.
    const auto change = [](BitchatPrivateInputs in, auto edit) {
        edit(in);
        return in;
    };
    using C = BitchatPrivateConsent;
    // After the inputs come the request view, the rows, the composer and the end button. The order
    // of the rules shows where two apply: historical wins over an accepted conversation, and a
    // request takes the place of the rows.
    const Case cases[] = {
        {"opened from the people strip", change(BitchatPrivateInputs{}, [](auto &in) {
             // Nothing is known or loaded about the peer, only that the page may act: there are no
             // rows to show, yet a conversation can be started.
             in.running = in.canBeVisible = in.readCapture = in.surface = true;
         }),
         false, false, false, start},
        {"no conversation, known thread", knownThread(), false, true, false, start},
        {"no conversation, blocked", change(knownThread(), [](auto &in) { in.blocked = true; }), false, true, false,
         none},
        {"historical", change(knownThread(), [](auto &in) { in.historical = true; }), false, true, false, newOne},
        {"historical with a conversation", change(withConsent(C::accepted), [](auto &in) { in.historical = true; }),
         false, true, false, newOne},
        {"request with an incoming row", change(withConsent(C::undecided), [](auto &in) {
             // The request view needs an incoming row that is actually shown; compare the case
             // below where the incoming rows are all hidden.
             in.requested = true;
             in.incomingShown = in.incomingRow = true;
         }),
         true, false, false, none},
        {"accepted but deciding", change(withConsent(C::accepted), [](auto &in) {
             // The consent already says accepted, but while the decision is being carried out the
             // request view stays, so the page does not switch to a composer too early.
             in.deciding = true;
             in.incomingShown = in.incomingRow = true;
         }),
         true, false, false, none},
        {"a decision awaiting its write", change(withConsent(C::accepted), [](auto &in) {
             // A choice not yet written counts like an open decision: the request view stays until
             // the write is done.
             in.pendingChoice = true;
             in.incomingShown = in.incomingRow = true;
         }),
         true, false, false, none},
        {"undecided, only hidden incoming rows", change(withConsent(C::undecided), [](auto &in) {
             // An incoming row exists but is not shown. There is nothing to decide on, so the
             // request view is left out, and the composer is held back as well.
             in.requested = true;
             in.incomingRow = true;
         }),
         false, true, false, none},
        {"undecided, no incoming row", withConsent(C::undecided), false, true, true, none},
        {"undecided, requested, no incoming row yet",
         change(withConsent(C::undecided), [](auto &in) { in.requested = true; }), false, true, false, none},
        {"accepted", withConsent(C::accepted), false, true, true, none},
        {"accepted, not loaded yet", change(withConsent(C::accepted), [](auto &in) { in.loaded = false; }), false,
         true, false, none},
        {"accepted, no longer current",
         change(withConsent(C::accepted), [](auto &in) { in.conversationCurrent = false; }), false, true, false, none},
        {"refused", withConsent(C::refused), false, true, false, acceptAgain},
        {"unavailable", withConsent(C::unavailable), false, true, false, none},
        {"a text draft", change(withConsent(C::accepted), [](auto &in) { in.textDraft = true; }), false, true, false,
         none},
        {"a photo draft", change(withConsent(C::accepted), [](auto &in) { in.imageDraft = true; }), false, true,
         false, none},
        {"not running", change(withConsent(C::accepted), [](auto &in) { in.running = false; }), false, true, false,
         none},
        {"not allowed to be visible", change(withConsent(C::accepted), [](auto &in) { in.canBeVisible = false; }),
         false, true, false, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const BitchatPrivateShown shown = decideBitchatPrivate(c.in, en());
        EXPECT_EQ(shown.requestView, c.requestView);
        EXPECT_EQ(shown.rows, c.rows);
        EXPECT_EQ(shown.composer, c.composer);
        // The three flags are compared with the one expected value, so with none all of them must
        // be false.
        EXPECT_EQ(shown.start, c.end == start);
        EXPECT_EQ(shown.newConversation, c.end == newOne);
        EXPECT_EQ(shown.acceptAgain, c.end == acceptAgain);
    }
}

TEST(BitchatPrivateDecisions, ControlsAreEnabledByBusyConnectingAndVisibility)
{
    BitchatPrivateInputs in = knownThread();
    BitchatPrivateShown shown = decideBitchatPrivate(in, en());
    EXPECT_EQ(shown.startLabel, en().startConversation());
    EXPECT_TRUE(shown.startEnabled);
    EXPECT_EQ(shown.startError, QString());

    // A new attempt while the last failure is still noted: the label says it is working and the
    // button is off, but the error text stays.
    in.connecting = true;
    in.startFailed = true;
    shown = decideBitchatPrivate(in, en());
    EXPECT_EQ(shown.startLabel, en().findingWorking());
    EXPECT_FALSE(shown.startEnabled);
    EXPECT_EQ(shown.startError, en().error_connection());

    // Connecting is asked only while visible; invisible, the button is disabled anyway.
    in.running = false;
    shown = decideBitchatPrivate(in, en());
    EXPECT_EQ(shown.startLabel, en().startConversation());
    EXPECT_FALSE(shown.startEnabled);
    EXPECT_EQ(shown.visibilityNotice, en().connectionFailed());

    in = knownThread();
    // readCapture alone is enough to disable the button; the inputs are rebuilt before each of
    // these checks so that no earlier change is carried along.
    in.readCapture = false;
    EXPECT_FALSE(decideBitchatPrivate(in, en()).startEnabled);
    in = knownThread();
    in.busy = true;
    EXPECT_FALSE(decideBitchatPrivate(in, en()).startEnabled);

    in = knownThread();
    in.historical = true;
    EXPECT_TRUE(decideBitchatPrivate(in, en()).newEnabled);
    // Without the surface the button for a new conversation is disabled.
    in.surface = false;
    EXPECT_FALSE(decideBitchatPrivate(in, en()).newEnabled);

    // Undecided without a request: the first text accepts, so no photo or voice yet.
    in = withConsent(BitchatPrivateConsent::undecided);
    shown = decideBitchatPrivate(in, en());
    EXPECT_TRUE(shown.composerEnabled);
    EXPECT_FALSE(shown.photoButton);
    EXPECT_FALSE(shown.recordVoice);
    in = withConsent(BitchatPrivateConsent::accepted);
    shown = decideBitchatPrivate(in, en());
    EXPECT_TRUE(shown.photoButton);
    EXPECT_TRUE(shown.recordVoice);
    in.canUseImages = false;
    in.hasRecorder = false;
    // Busy disables the composer but does not take it away, so a text being written stays on the
    // screen.
    in.busy = true;
    shown = decideBitchatPrivate(in, en());
    EXPECT_TRUE(shown.composer);
    EXPECT_FALSE(shown.composerEnabled);
    EXPECT_FALSE(shown.photoButton);
    EXPECT_FALSE(shown.recordVoice);
    EXPECT_FALSE(shown.moderationEnabled);
}

TEST(BitchatPrivateDecisions, NoticesModerationAndPaging)
{
    // Each row is one reason for not being reachable, with the notice that explains it.
    struct Case {
        const char *name;
        BitchatRoomBluetooth bluetooth;
        bool canBeVisible;
        QString notice;
    };
    const Case visibility[] = {
        {"off", BitchatRoomBluetooth::off, true, en().bleOff()},
        {"denied", BitchatRoomBluetooth::denied, true, en().bleDenied()},
        {"unavailable", BitchatRoomBluetooth::unavailable, true, en().bleUnavailable()},
        {"starting", BitchatRoomBluetooth::starting, true, en().bleStarting()},
        {"other", BitchatRoomBluetooth::ready, true, en().connectionFailed()},
        {"invisible", BitchatRoomBluetooth::off, false, en().bitchatInvisibleNotice()},
    };
    for (const Case &c : visibility) {
        SCOPED_TRACE(c.name);
        BitchatPrivateInputs in = knownThread();
        // The notice belongs to a page that is not running; the check after the loop shows that a
        // running one has none.
        in.running = false;
        in.bluetooth = c.bluetooth;
        // In the last row Bluetooth is off and visibility is not allowed either: the notice about
        // being invisible comes first.
        in.canBeVisible = c.canBeVisible;
        EXPECT_EQ(decideBitchatPrivate(in, en()).visibilityNotice, c.notice);
    }
    EXPECT_EQ(decideBitchatPrivate(knownThread(), en()).visibilityNotice, QString());

    BitchatPrivateInputs in = knownThread();
    in.loadFailed = true;
    EXPECT_EQ(decideBitchatPrivate(in, en()).notice, en().error_database());
    in.notice = en().messageTooLong();
    EXPECT_EQ(decideBitchatPrivate(in, en()).notice, en().messageTooLong()) << "an operation's notice comes first";

    in = knownThread();
    BitchatPrivateShown shown = decideBitchatPrivate(in, en());
    EXPECT_TRUE(shown.moderationButtons);
    EXPECT_EQ(shown.blockLabel, en().block_user());
    EXPECT_EQ(shown.muteLabel, en().communityHideAuthor());
    // Both labels turn into their opposite once the peer is blocked and muted.
    in.blocked = in.muted = true;
    shown = decideBitchatPrivate(in, en());
    EXPECT_EQ(shown.blockLabel, en().unblock());
    EXPECT_EQ(shown.muteLabel, en().communityUnmute());
    // Without the noise key the buttons are gone, even though this peer is already marked as
    // blocked and muted.
    in.noiseKnown = false;
    EXPECT_FALSE(decideBitchatPrivate(in, en()).moderationButtons);

    in = knownThread();
    in.moderationPending = true;
    EXPECT_TRUE(decideBitchatPrivate(in, en()).moderationRetry);
    in = withConsent(BitchatPrivateConsent::accepted);
    // What counts is that a choice is stored, not its value: false also waits to be written and
    // offers the retry.
    in.pendingChoice = false;
    EXPECT_TRUE(decideBitchatPrivate(in, en()).decisionRetry);

    in = knownThread();
    // The two paging buttons are independent: older offers the previous page, and before, set when
    // an earlier page is open, offers the way back to the last one.
    in.older = true;
    shown = decideBitchatPrivate(in, en());
    EXPECT_TRUE(shown.previousPage);
    EXPECT_FALSE(shown.lastPage);
    in.older = false;
    in.before = true;
    shown = decideBitchatPrivate(in, en());
    EXPECT_FALSE(shown.previousPage);
    EXPECT_TRUE(shown.lastPage);
}

// Builds a stored row with the id "m" plus the sequence. outgoing counts as true only for 1. For
// type the tests below use 0 for text, 1 for voice and 2 for photo; state is the delivery state
// that the label table is indexed by.
BitchatPrivateRow row(std::int64_t sequence, int outgoing, int type, const QString &body, int state = 0)
{
    return BitchatPrivateRow{sequence, QStringLiteral("m%1").arg(sequence), outgoing == 1, body, type, state};
}

TEST(BitchatPrivateDecisions, OutgoingRowsShowTheirDeliveryLabel)
{
    // The position in this array is the stored state. States 1 and 5 share the sent label, while 4
    // is the failed one.
    const QString labels[] = {en().messagePendingLabel(), en().messageSentLabel(), en().messageDeliveredLabel(),
                              en().messageReadLabel(),    en().message_not_sent(), en().messageSentLabel()};
    for (int state = 0; state < 6; ++state) {
        SCOPED_TRACE(state);
        EXPECT_EQ(bitchatPrivateCard(row(1, 1, 0, QStringLiteral("hi"), state), true, false, en()).state, labels[state]);
    }
    // The first number past the table gives an empty label instead of a wrong one.
    EXPECT_EQ(bitchatPrivateStateLabel(6, en()), QString());
    EXPECT_EQ(bitchatPrivateCard(row(1, 1, 0, QStringLiteral("hi"), -1), true, false, en()).state, QString())
        << "a stored state that is not a number";
    // An incoming card has no state at all, which differs from the empty text of an outgoing card
    // with an unreadable state.
    EXPECT_EQ(bitchatPrivateCard(row(1, 0, 0, QStringLiteral("hi")), true, false, en()).state, std::nullopt);
}

// The extreme values guard against a detour through floating point: a double cannot hold
// 9223372036854775807 and would give a key ending in 808. The smallest value brings its own minus
// sign, hence the two hyphens in its line key.
TEST(BitchatPrivateDecisions, KeysCarryTheWholeSequenceInDecimal)
{
    struct Case {
        std::int64_t sequence;
        int line;
        const char *card;
        const char *lineKey;
    };
    const Case cases[] = {
        {0, 0, "bitchat-private-message:0", "private-text-0-0"},
        {10, 12, "bitchat-private-message:10", "private-text-10-12"},
        {std::numeric_limits<std::int64_t>::max(), 3, "bitchat-private-message:9223372036854775807",
         "private-text-9223372036854775807-3"},
        {std::numeric_limits<std::int64_t>::min(), 0, "bitchat-private-message:-9223372036854775808",
         "private-text--9223372036854775808-0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.card);
        EXPECT_EQ(bitchatPrivateLineKey(c.sequence, c.line), QLatin1String(c.lineKey));
        // The row is a voice message with an empty body, so the card key is shown to depend on the
        // sequence alone.
        EXPECT_EQ(bitchatPrivateCard(row(c.sequence, 0, 1, QString()), true, false, en()).key, QLatin1String(c.card));
    }
}

TEST(BitchatPrivateDecisions, TextCardsKeyTheirNonBlankLinesAndMediaCardsNone)
{
    // Three lines: Latin text, two spaces, Arabic text. Together they check the blank line's
    // missing key, the numbering after it and the direction of each line.
    const BitchatPrivateRow stored = row(7, 0, 0, QStringLiteral("hello\n  \nسلام"));
    const BitchatPrivateCard text = bitchatPrivateCard(stored, true, false, en());
    EXPECT_EQ(text.key, QStringLiteral("bitchat-private-message:7"));
    ASSERT_EQ(text.lines.size(), 3);
    EXPECT_EQ(text.lines[0].key, QStringLiteral("private-text-7-0"));
    EXPECT_EQ(text.lines[1].key, QString()) << "white space only";
    // The blank line still uses up its number, so the third line is 2 and not 1.
    EXPECT_EQ(text.lines[2].key, QStringLiteral("private-text-7-2"));
    EXPECT_FALSE(text.lines[0].rightToLeft);
    EXPECT_TRUE(text.lines[2].rightToLeft);
    // The reading pass looks for the same keys.
    EXPECT_EQ(bitchatPrivateLineKeys(stored), (QStringList{"private-text-7-0", "private-text-7-2"}));

    // Peer text stays text: markup is carried as it is.
    const BitchatPrivateCard markup =
        bitchatPrivateCard(row(8, 0, 0, QStringLiteral("<img src=http://127.0.0.1:1/a.png>")), true, false, en());
    // The address must arrive as text and not be loaded as a picture.
    EXPECT_EQ(markup.lines[0].text, QStringLiteral("<img src=http://127.0.0.1:1/a.png>"));

    const BitchatPrivateCard voice = bitchatPrivateCard(row(9, 0, 1, QString()), true, false, en());
    EXPECT_EQ(voice.kind, BitchatRoomRowKind::voice);
    EXPECT_TRUE(voice.lines.isEmpty());
    // The type decides, not the body: a voice row gives no line keys even if some text is stored
    // with it.
    EXPECT_TRUE(bitchatPrivateLineKeys(row(9, 0, 1, QStringLiteral("a body"))).isEmpty());
    EXPECT_TRUE(voice.openEnabled);
    // The third argument switches opening off for a card that could otherwise be opened.
    EXPECT_FALSE(bitchatPrivateCard(row(9, 0, 1, QString()), true, true, en()).openEnabled);
    const BitchatPrivateCard photo = bitchatPrivateCard(row(10, 0, 2, QString()), false, false, en());
    EXPECT_EQ(photo.kind, BitchatRoomRowKind::photo);
    EXPECT_FALSE(photo.openEnabled) << "images not allowed";
    EXPECT_EQ(bitchatPrivateCard(row(11, 0, 5, QStringLiteral("x")), true, false, en()).kind, BitchatRoomRowKind::text)
        << "an unknown type shows as text";
}

TEST(BitchatPrivateDecisions, OnlyAFullPageOf256OffersTheOlderPage)
{
    std::vector<BitchatPrivateRow> rows;
    // Fills sequences 1000 to 1254, which is 255 rows and one short of a full page, so no older
    // page is offered.
    for (int index = 0; index < 255; ++index) {
        rows.push_back(row(1000 + index, index % 2, 0, QStringLiteral("x")));
    }
    EXPECT_EQ(bitchatPrivateOlderCursor(rows), std::nullopt);
    rows.push_back(row(1255, 0, 0, QStringLiteral("x")));
    // Row 1255 completes the page of 256. The cursor is the sequence of the first row, 1000, from
    // which the older page goes back.
    EXPECT_EQ(bitchatPrivateOlderCursor(rows), 1000);
    EXPECT_EQ(bitchatPrivateOlderCursor({}), std::nullopt);
    EXPECT_EQ(bitchatPrivateSequences(rows).front(), 1000);
    EXPECT_EQ(bitchatPrivateSequences(rows).size(), 256u);

    const std::vector<BitchatPrivateRow> mixed{row(1, 1, 0, QStringLiteral("mine")),
                                               row(2, 0, 0, QStringLiteral("theirs")),
                                               row(3, 0, 0, QStringLiteral("later"))};
    ASSERT_TRUE(bitchatPrivateFirstIncoming(mixed));
    // Row 1 is outgoing and is skipped; of the two incoming rows the earlier one is taken.
    EXPECT_EQ(bitchatPrivateFirstIncoming(mixed)->sequence, 2);
    EXPECT_FALSE(bitchatPrivateFirstIncoming({row(1, 1, 0, QStringLiteral("mine"))}));
}

// Each check breaks one condition at a time, starting from a pass that is current.
TEST(BitchatPrivateDecisions, ALoadPassKeepsItsResultOnlyWhileCurrent)
{
    EXPECT_TRUE(bitchatPrivatePassCurrent({true, 3, 3, true}));
    EXPECT_FALSE(bitchatPrivatePassCurrent({false, 3, 3, true}));
    // The two numbers must be equal: 4 against 3 means something moved on while the pass was
    // running, and its result is dropped.
    EXPECT_FALSE(bitchatPrivatePassCurrent({true, 4, 3, true}));
    EXPECT_FALSE(bitchatPrivatePassCurrent({true, 3, 3, false}));
    // Moderation is read only when all three conditions hold; each of the next lines takes one
    // away.
    EXPECT_TRUE(bitchatPrivateReadsModeration(true, true, true));
    EXPECT_FALSE(bitchatPrivateReadsModeration(false, true, true));
    EXPECT_FALSE(bitchatPrivateReadsModeration(true, false, true));
    EXPECT_FALSE(bitchatPrivateReadsModeration(true, true, false));
}

TEST(BitchatPrivateDecisions, TheJsonStringFormEscapesMinimallyAndKeepsLoneSurrogates)
{
    // A text with the exact bytes of its JSON form, quotes included.
    struct Case {
        QString text;
        QByteArray json;
    };
    const Case cases[] = {
        {QString(), "\"\""},
        {QStringLiteral("a\"b\\c/"), "\"a\\\"b\\\\c/\""},
        {QStringLiteral("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\""},
        {QString(QChar(0x01)) + QChar(0x1F) + QChar(0x7F), "\"\\u0001\\u001f\x7f\""},
        {QStringLiteral("é€"), "\"\xc3\xa9\xe2\x82\xac\""},
        {QStringLiteral("\U0001F600"), "\"\xf0\x9f\x98\x80\""},
        {QString(QChar(0xD83D)) + QLatin1Char('x'), "\"\\ud83dx\""},
        {QLatin1Char('x') + QString(QChar(0xDE00)), "\"x\\ude00\""},
        {QString(QChar(0xDE00)) + QChar(0xD83D), "\"\\ude00\\ud83d\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json.toStdString());
        EXPECT_EQ(bitchatJsonString(c.text), c.json);
        // The byte count must agree with the real form, since the draft limit is measured with it.
        EXPECT_EQ(bitchatJsonStringBytes(c.text), c.json.size());
        // Where the text is valid UTF-16, a JSON reader gives it back unchanged.
        if (!c.text.contains(QChar(0xD83D)) && !c.text.contains(QChar(0xDE00))) {
            // Reading back is tried only without these surrogates, because the JSON reader rejects
            // an escaped one that has no partner.
            EXPECT_EQ(QString::fromStdString(nlohmann::json::parse(c.json.toStdString()).get<std::string>()), c.text);
        }
    }
}

TEST(BitchatPrivateDecisions, TheDraftLimitIs12000BytesOfItsJsonForm)
{
    // 2 quotes + 3 escaped characters (quote, backslash, U+0001: 2 + 2 + 6) + the rest in ASCII.
    QString exact = QStringLiteral("\"\\") + QChar(0x01);
    // The count: 2 bytes of quotes, 10 for the three escaped characters and 12000 - 2 - 10 = 11988
    // letters, exactly 12000 together.
    exact += QString(12000 - 2 - 10, QLatin1Char('a'));
    ASSERT_EQ(bitchatJsonStringBytes(exact), 12000);
    // The limit itself may still be sent; one more letter makes 12001 and is refused.
    EXPECT_EQ(checkBitchatPrivateText(exact), BitchatPrivateTextCheck::send);
    EXPECT_EQ(checkBitchatPrivateText(exact + QLatin1Char('a')), BitchatPrivateTextCheck::tooLong);
    // A lone surrogate counts as its six-byte escape, not as a three-byte replacement character.
    QString lone = QString(12000 - 2 - 6, QLatin1Char('a')) + QChar(0xD800);
    // 11992 letters, 6 for the escape and 2 quotes make 12000. Counted as three bytes the text
    // would come to 11997, and the longer one below would wrongly be let through.
    EXPECT_EQ(checkBitchatPrivateText(lone), BitchatPrivateTextCheck::send);
    EXPECT_EQ(checkBitchatPrivateText(lone + QLatin1Char('a')), BitchatPrivateTextCheck::tooLong);
    // White space alone is neither sent nor called too long: there is nothing to send.
    EXPECT_EQ(checkBitchatPrivateText(QStringLiteral(" \n\t")), BitchatPrivateTextCheck::nothing);
}

TEST(BitchatPrivateDecisions, SendFailuresAndTheFirstTextsAcceptance)
{
    // One grapheme longer than a part is a format error of the plan.
    QString grapheme = QStringLiteral("e");
    for (int index = 0; index < 200; ++index) {
        // A combining accent joins the character before it, so the text stays one grapheme however
        // many are added. With 200 of them it is 1 + 200 * 2 = 401 bytes in UTF-8.
        grapheme += QChar(0x0301);
    }
    std::exception_ptr planned;
    try {
        (void)wendl::BitchatTextPlan::privateMessage(grapheme);
    } catch (...) {
        // The failure function takes an exception pointer, so the real error of the plan is caught
        // and handed on as it is.
        planned = std::current_exception();
    }
    // If the plan had accepted the text, the pointer would still be null and the check below would
    // test the wrong case.
    ASSERT_TRUE(planned);
    EXPECT_EQ(bitchatPrivateSendFailure(planned, en()), en().momentTextInvalid());
    EXPECT_EQ(bitchatPrivateSendFailure(std::make_exception_ptr(wendl::StateError(QStringLiteral("x"))), en()),
              en().error_connection());
    // A null pointer gets the general connection wording too, so the caller always has a text to
    // show.
    EXPECT_EQ(bitchatPrivateSendFailure(nullptr, en()), en().error_connection());

    using C = BitchatPrivateConsent;
    // The first text also accepts the conversation, but only while it is undecided and neither of
    // the two flags is set.
    EXPECT_TRUE(bitchatPrivateSendAccepts(C::undecided, false, false));
    EXPECT_FALSE(bitchatPrivateSendAccepts(C::undecided, true, false)) << "requested meanwhile: just send";
    EXPECT_FALSE(bitchatPrivateSendAccepts(C::undecided, false, true));
    EXPECT_FALSE(bitchatPrivateSendAccepts(C::accepted, false, false));
}

// Keeps the order of the entries, so a comparison covers which actions are listed and in what
// order.
QStringList ids(const QVariantList &entries)
{
    QStringList out;
    for (const QVariant &entry : entries) {
        out.append(entry.toMap().value(QStringLiteral("id")).toString());
    }
    return out;
}

TEST(BitchatPrivateDecisions, TheActionsSheetListsWhatFitsTheRow)
{
    // The copy label is handed in by the caller, whereas the other labels are taken from the
    // texts.
    const QString copy = QStringLiteral("Copy");
    struct Case {
        const char *name;
        BitchatPrivateRow row;
        bool accepted;
        bool noise;
        bool blocked;
        QStringList ids;
    };
    // The table shows the rules: copy is for text, report for incoming rows, and hide is always
    // there. Retry needs an outgoing row in state 0, 1 or 4 and an accepted conversation, so
    // delivered rows lack it. Block needs the fingerprint and becomes unblock for a blocked peer.
    const Case cases[] = {
        {"incoming text", row(1, 0, 0, QStringLiteral("hi")), true, true, false, {"copy", "hide", "report", "block"}},
        {"incoming text, no fingerprint", row(1, 0, 0, QStringLiteral("hi")), true, false, false,
         {"copy", "hide", "report"}},
        {"incoming text, blocked", row(1, 0, 0, QStringLiteral("hi")), true, true, true,
         {"copy", "hide", "report", "unblock"}},
        {"outgoing failed photo", row(1, 1, 2, QString(), 4), true, true, false, {"retry", "hide", "block"}},
        {"outgoing queued text", row(1, 1, 0, QStringLiteral("hi"), 0), true, true, false,
         {"copy", "retry", "hide", "block"}},
        {"outgoing sent voice", row(1, 1, 1, QString(), 1), true, true, false, {"retry", "hide", "block"}},
        {"outgoing delivered text", row(1, 1, 0, QStringLiteral("hi"), 2), true, true, false,
         {"copy", "hide", "block"}},
        {"outgoing failed, not accepted", row(1, 1, 0, QStringLiteral("hi"), 4), false, true, false,
         {"copy", "hide", "block"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantList entries = bitchatPrivateActions(c.row, c.accepted, c.noise, c.blocked, en(), copy);
        EXPECT_EQ(ids(entries), c.ids);
    }
    const QVariantList entries = bitchatPrivateActions(row(1, 0, 0, QStringLiteral("hi")), true, true, false, en(), copy);
    // Reading by position relies on the order copy, hide, report, block, which the first case of
    // the table has just checked.
    EXPECT_EQ(entries[0].toMap().value(QStringLiteral("label")).toString(), copy);
    EXPECT_EQ(entries[1].toMap().value(QStringLiteral("label")).toString(), en().momentHide());
    EXPECT_EQ(entries[2].toMap().value(QStringLiteral("label")).toString(), en().communityReport());
    EXPECT_EQ(entries[3].toMap().value(QStringLiteral("label")).toString(), en().block_user());
}

TEST(BitchatPrivateDecisions, BlockNeedsASecondTapAndEachTileActsOnce)
{
    using Answer = BitchatPrivateSheetTaps::Answer;
    const QVariantList entries =
        bitchatPrivateActions(row(1, 0, 0, QStringLiteral("hi")), true, true, false, en(), QStringLiteral("Copy"));

    // tile makes a handler tied to the moment it was built, and tap answers what a press on it
    // does. A handler that was used, or that was built before the sheet changed, no longer reacts.
    BitchatPrivateSheetTaps taps;
    auto block = taps.tile(QStringLiteral("block"));
    // Built together with the first block tile, before the confirmation, so that a press on an
    // outdated tile can be tried below.
    auto hide = taps.tile(QStringLiteral("hide"));
    // The two flags say whether the sheet is the surface and whether the check passed. The first
    // tap on block only asks for confirmation.
    EXPECT_EQ(taps.tap(block, true, true), Answer::confirm);
    EXPECT_TRUE(taps.confirming());
    // While confirming, the list shrinks to the block entry, so no other action can be hit by
    // accident.
    EXPECT_EQ(ids(taps.shown(entries)), QStringList{QStringLiteral("block")});
    EXPECT_EQ(taps.tap(block, true, true), Answer::ignored) << "a handler acts once";
    EXPECT_EQ(taps.tap(hide, true, true), Answer::ignored) << "built before the confirmation";
    // The second tap needs a tile built after the confirmation began; this is what keeps a double
    // tap on the first tile from blocking someone.
    auto confirm = taps.tile(QStringLiteral("block"));
    EXPECT_EQ(taps.tap(confirm, true, true), Answer::chosen);
    EXPECT_TRUE(taps.chosen());
    // The tile is new, so it is ignored because of the choice already made and not because of its
    // age.
    auto cancel = taps.tile(QStringLiteral("cancel"));
    EXPECT_EQ(taps.tap(cancel, true, true), Answer::ignored) << "nothing after a choice";

    // A failed check stops the tiles, not cancel.
    BitchatPrivateSheetTaps failed;
    auto copy = failed.tile(QStringLiteral("copy"));
    auto close = failed.tile(QStringLiteral("cancel"));
    EXPECT_EQ(failed.tap(copy, true, false), Answer::ignored);
    // Cancel still answers when the check failed, so the sheet can always be left.
    EXPECT_EQ(failed.tap(close, true, false), Answer::chosen);

    // A tap while backgrounded is not remembered: the rebuilt tile after resuming reacts.
    BitchatPrivateSheetTaps background;
    auto early = background.tile(QStringLiteral("hide"));
    // Stands for the sheet going to the background: handlers built earlier are retired even though
    // they were never pressed.
    background.moveOn();
    EXPECT_EQ(background.tap(early, true, true), Answer::ignored);
    auto late = background.tile(QStringLiteral("hide"));
    // The handler is fresh here, so the missing surface is the reason for ignoring it.
    EXPECT_EQ(background.tap(late, false, true), Answer::ignored) << "not the surface";
    // A new tile is built for the next try, as the sheet does after resuming, and the ignored tap
    // has left nothing behind that would stop it.
    auto again = background.tile(QStringLiteral("hide"));
    EXPECT_EQ(background.tap(again, true, true), Answer::chosen);
    // Hide is chosen with one tap; the confirmation step belongs to block.
    EXPECT_FALSE(background.confirming());
}

} // namespace
