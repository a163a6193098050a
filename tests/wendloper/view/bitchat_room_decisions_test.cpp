// The Bitchat room page's decisions: the state table, the Bluetooth notices and retry, the load
// failure, paging buttons, the composer's place, the length check and the failure notices.
#include "view/pages/bitchat/bitchat_room_decisions.h"

#include "l10n/generated/app_localizations.h"

#include "core/errors.h"

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// Looked up once. The static pointer keeps the texts alive, so the returned reference stays valid
// for the whole run.
const AppLocalizations &en()
{
    static const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    return *texts;
}

// Each row is decided once and compared field by field. Several rows set two inputs that compete,
// which fixes the order in which the conditions count.
TEST(BitchatRoomDecisions, TheStateTableGivesEachNoticeRetryAndComposer)
{
    struct Case {
        const char *name;
        BitchatRoomInputs in;
        QString notice;
        bool retry;
        bool composer;
    };
    // Starts from a room that exists and can be visible, then applies the row's change, so a row
    // names just what differs from that.
    const auto with = [](auto change) {
        BitchatRoomInputs in;
        in.hasRoom = true;
        in.canBeVisible = true;
        change(in);
        return in;
    };
    // A missing room gives the connection notice, and it takes a failed runtime as well before a
    // retry is offered. Bluetooth off, denied or unavailable offers a retry, while starting does
    // not. The row for ready but not writable changes nothing, so it tests the base inputs.
    const Case cases[] = {
        {"no room", with([](BitchatRoomInputs &in) { in.hasRoom = false; }), en().connectionFailed(), false, false},
        {"no room, runtime failed",
         with([](BitchatRoomInputs &in) {
             in.hasRoom = false;
             in.runtimeFailed = true;
         }),
         en().connectionFailed(), true, false},
        {"cannot be visible",
         with([](BitchatRoomInputs &in) {
             // Bluetooth is off here too, which alone would give the bleOff notice with a retry.
             // Being unable to be visible wins and leaves nothing to retry.
             in.canBeVisible = false;
             in.bluetooth = BitchatRoomBluetooth::off;
         }),
         en().bitchatInvisibleNotice(), false, false},
        {"bluetooth off", with([](BitchatRoomInputs &in) { in.bluetooth = BitchatRoomBluetooth::off; }), en().bleOff(),
         true, false},
        {"denied", with([](BitchatRoomInputs &in) { in.bluetooth = BitchatRoomBluetooth::denied; }), en().bleDenied(),
         true, false},
        {"unavailable", with([](BitchatRoomInputs &in) { in.bluetooth = BitchatRoomBluetooth::unavailable; }),
         en().bleUnavailable(), true, false},
        {"starting", with([](BitchatRoomInputs &in) { in.bluetooth = BitchatRoomBluetooth::starting; }),
         en().bleStarting(), false, false},
        {"ready but not writable", with([](BitchatRoomInputs &) {}), en().connectionFailed(), false, false},
        {"writable", with([](BitchatRoomInputs &in) { in.canWrite = true; }), QString(), false, true},
        {"writable, runtime failed",
         with([](BitchatRoomInputs &in) {
             // Being able to write outweighs the failed runtime: the composer shows, without a
             // notice or a retry.
             in.canWrite = true;
             in.runtimeFailed = true;
         }),
         QString(), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const BitchatRoomShown shown = decideBitchatRoom(c.in, en());
        EXPECT_EQ(shown.connectionNotice, c.notice);
        EXPECT_EQ(shown.bluetoothRetry, c.retry);
        // No row sets busy, so a retry that is shown is enabled as well.
        EXPECT_EQ(shown.bluetoothRetryEnabled, c.retry);
        EXPECT_EQ(shown.composer, c.composer);
        // The text for an empty history does not depend on the connection notice; it appears in
        // each row because hasRows is left unset.
        EXPECT_EQ(shown.empty, en().areaEmpty()) << "no rows yet";
    }

    // Work in progress keeps the retry button in place and just disables it, so shown and enabled
    // have to be read separately.
    BitchatRoomInputs busy = with([](BitchatRoomInputs &in) { in.bluetooth = BitchatRoomBluetooth::off; });
    busy.busy = true;
    EXPECT_TRUE(decideBitchatRoom(busy, en()).bluetoothRetry);
    EXPECT_FALSE(decideBitchatRoom(busy, en()).bluetoothRetryEnabled);
}

// One set of inputs is changed step by step, and earlier changes stay in force: busy, once set,
// remains true to the end.
TEST(BitchatRoomDecisions, AFailedLoadKeepsTheRowsAndOffersRetryWhileOtherNoticesDoNot)
{
    BitchatRoomInputs in;
    in.hasRoom = true;
    in.canWrite = true;
    in.hasRows = true;
    in.loadFailed = true;
    in.notice = en().error_database();
    BitchatRoomShown shown = decideBitchatRoom(in, en());
    // Rows that are already loaded suppress the empty text, even though the latest load failed.
    EXPECT_EQ(shown.empty, QString());
    EXPECT_EQ(shown.notice, en().error_database());
    EXPECT_TRUE(shown.retry);
    EXPECT_TRUE(shown.retryEnabled);
    in.busy = true;
    EXPECT_FALSE(decideBitchatRoom(in, en()).retryEnabled);

    // The retry hangs on loadFailed and not on there being a notice: the waiting notice is shown
    // without one.
    in.loadFailed = false;
    in.notice = en().areaWait();
    shown = decideBitchatRoom(in, en());
    EXPECT_EQ(shown.notice, en().areaWait());
    EXPECT_FALSE(shown.retry);

    // Each cursor brings out its own button: olderCursor the previous page, choicesCursorSet the
    // first page of choices. The other two buttons stay hidden because nothing here asks for them.
    in.olderCursor = true;
    in.choicesCursorSet = true;
    shown = decideBitchatRoom(in, en());
    EXPECT_TRUE(shown.previousPage);
    EXPECT_FALSE(shown.lastPage);
    EXPECT_TRUE(shown.firstChoicesPage);
    EXPECT_FALSE(shown.nextChoicesPage);
}

// The cursor is the last entry of a page holding exactly 256 entries. With 255, 257 or no entries
// there is no cursor.
TEST(BitchatRoomDecisions, ANextChoicesPageFollowsOnlyAFullPageOf256)
{
    std::vector<QString> page;
    for (int index = 0; index < 255; ++index) {
        // Pads to three digits, giving f000 to f254, so the order as text is also the order by
        // number.
        page.push_back(QStringLiteral("f%1").arg(index, 3, 10, QLatin1Char('0')));
    }
    EXPECT_EQ(bitchatNextChoicesCursor(page), std::nullopt);
    page.push_back(QStringLiteral("f255"));
    // The page now runs from f000 to f255, which is 256 entries, and its last one becomes the
    // cursor.
    EXPECT_EQ(bitchatNextChoicesCursor(page), QStringLiteral("f255"));
    page.push_back(QStringLiteral("f256"));
    EXPECT_EQ(bitchatNextChoicesCursor(page), std::nullopt);
    EXPECT_EQ(bitchatNextChoicesCursor({}), std::nullopt);
}

// The boundary belongs to the pinned side: 300 + 400 = 700 fits exactly, while 699 is one short.
// With the first argument true, even 2000 does not pin the composer.
TEST(BitchatRoomDecisions, TheComposerIsPinnedOnlyWhileItFitsAndNoChoiceIsPending)
{
    EXPECT_TRUE(bitchatRoomComposerPinned(false, 700, 300, 400));
    EXPECT_FALSE(bitchatRoomComposerPinned(false, 699, 300, 400));
    EXPECT_FALSE(bitchatRoomComposerPinned(true, 2000, 300, 400));
}

// The limit is 2048 bytes of UTF-8. Trimming decides whether there is anything to send but does
// not shorten the count: 2047 letters and two spaces make 2049 bytes and are too long, although
// the trimmed text would fit.
TEST(BitchatRoomDecisions, TheLengthCheckCountsUtf8BytesOfTheTypedText)
{
    EXPECT_EQ(checkBitchatRoomText(QString()), BitchatRoomTextCheck::nothing);
    // Spaces, line breaks and tabs alone count as no text, so this gives the same result as an
    // empty field and not an error.
    EXPECT_EQ(checkBitchatRoomText(QStringLiteral(" \n\t")), BitchatRoomTextCheck::nothing);
    // An ASCII letter takes one byte, so 2048 letters sit exactly on the limit and the next one
    // goes over it.
    EXPECT_EQ(checkBitchatRoomText(QString(2048, QLatin1Char('a'))), BitchatRoomTextCheck::send);
    EXPECT_EQ(checkBitchatRoomText(QString(2049, QLatin1Char('a'))), BitchatRoomTextCheck::tooLong);
    // Two bytes each: 1024 fit, 1025 do not.
    EXPECT_EQ(checkBitchatRoomText(QString(1024, QChar(0x00E9))), BitchatRoomTextCheck::send);
    // 1025 characters at two bytes each make 2050 bytes, so a text well under 2048 characters can
    // still be too long.
    EXPECT_EQ(checkBitchatRoomText(QString(1025, QChar(0x00E9))), BitchatRoomTextCheck::tooLong);
    // Counted before trimming.
    EXPECT_EQ(checkBitchatRoomText(QString(2047, QLatin1Char('a')) + QStringLiteral("  ")),
              BitchatRoomTextCheck::tooLong);
}

// Maps exceptions to the notices a user sees, first for sending and then for choices.
TEST(BitchatRoomDecisions, FailuresBecomeTheirNotices)
{
    // This error and the "Room closed" one below share the type StateError, so it is the message
    // that selects the waiting notice. Rewording it where it is thrown would turn the notice into
    // the connection one.
    EXPECT_EQ(bitchatRoomSendFailure(std::make_exception_ptr(wendl::StateError(QStringLiteral("Public rate limit"))),
                                     en()),
              en().areaWait());
    EXPECT_EQ(bitchatRoomSendFailure(std::make_exception_ptr(wendl::StateError(QStringLiteral("Room closed"))), en()),
              en().connectionFailed());
    EXPECT_EQ(bitchatRoomSendFailure(
                  std::make_exception_ptr(wendl::FormatError(QStringLiteral("Bitchat text grapheme too long"))), en()),
              en().areaTooLong());
    // An exception of an unrelated type falls back to the connection notice, and its text is not
    // shown.
    EXPECT_EQ(bitchatRoomSendFailure(std::make_exception_ptr(std::runtime_error("x")), en()), en().connectionFailed());
    // The flag decides whether a failed choice is reported at all: false gives the database error,
    // true gives no value, which is not the same as an empty notice.
    EXPECT_EQ(bitchatRoomChoiceFailure(false, en()), en().error_database());
    EXPECT_EQ(bitchatRoomChoiceFailure(true, en()), std::nullopt);
}

TEST(BitchatRoomDecisions, OwnRowsAndRowKinds)
{
    // The persona is fixed to p1, so a row is the user's own exactly when its author is p1 as
    // well.
    const auto row = [](QVariant author, QVariant type) {
        return QVariantMap{{QStringLiteral("author"), author},
                           {QStringLiteral("persona"), QStringLiteral("p1")},
                           {QStringLiteral("message_type"), type}};
    };
    EXPECT_TRUE(bitchatRoomRowIsOwn(row(QStringLiteral("p1"), 0)));
    EXPECT_FALSE(bitchatRoomRowIsOwn(row(QStringLiteral("peer"), 0)));
    EXPECT_FALSE(bitchatRoomRowIsOwn(row(QVariant(), 0))) << "no author is not the user's own";
    EXPECT_EQ(bitchatRoomRowKind(row(QStringLiteral("p1"), 1)), BitchatRoomRowKind::voice);
    EXPECT_EQ(bitchatRoomRowKind(row(QStringLiteral("p1"), 2)), BitchatRoomRowKind::photo);
    // A type with no kind of its own, such as 7, and a missing type are both treated as text.
    EXPECT_EQ(bitchatRoomRowKind(row(QStringLiteral("p1"), 7)), BitchatRoomRowKind::text);
    EXPECT_EQ(bitchatRoomRowKind(row(QStringLiteral("p1"), QVariant())), BitchatRoomRowKind::text);
}

// A history card: keyed by the row's sequence; a menu of four entries only on others' rows; a
// voice or photo row's open button, the photo's only while images may be used and nothing runs.
TEST(BitchatRoomDecisions, HistoryCardsCarryTheirKeyMenuAndOpenButton)
{
    // The nickname and body hold markup to show that the card passes them on unchanged, without
    // escaping or removing anything. Whatever displays a card has to treat them as plain text.
    const auto row = [](const char *author, int type) {
        return QVariantMap{{QStringLiteral("sequence"), 41},
                           {QStringLiteral("persona"), QStringLiteral("p1")},
                           {QStringLiteral("author"), QString::fromLatin1(author)},
                           {QStringLiteral("nickname"), QStringLiteral("<b>x</b>")},
                           {QStringLiteral("message_id"), QStringLiteral("m41")},
                           {QStringLiteral("message_type"), type},
                           {QStringLiteral("body"), QStringLiteral("<img src=a.png>")}};
    };
    const QVariantMap text = bitchatRoomCard(row("peer", 0), true, false, en());
    // Built from the sequence, 41, and not from the message id m41.
    EXPECT_EQ(text.value("key").toString(), QStringLiteral("bitchat-public-message:41"));
    EXPECT_EQ(text.value("nickname").toString(), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(text.value("kind").toString(), QStringLiteral("text"));
    EXPECT_EQ(text.value("body").toString(), QStringLiteral("<img src=a.png>"));
    // A text card lacks the entry altogether, so presence is tested here and not an empty value.
    EXPECT_FALSE(text.contains("open"));
    QStringList entries;
    QStringList labels;
    for (const QVariant &entry : text.value("menu").toList()) {
        entries << entry.toMap().value("entry").toString();
        labels << entry.toMap().value("label").toString();
    }
    // Compares whole lists, so the order of the menu counts too, and the labels have to follow the
    // same order as the entries.
    EXPECT_EQ(entries, (QStringList{"hide", "report", "mute", "block"}));
    EXPECT_EQ(labels,
              (QStringList{en().momentHide(), en().communityReport(), en().communityHideAuthor(), en().block_user()}));
    // The author p1 equals the persona, which makes the row the user's own.
    EXPECT_TRUE(bitchatRoomCard(row("p1", 0), true, false, en()).value("menu").toList().isEmpty())
        << "own rows have no menu";

    struct Case {
        const char *name;
        int type;
        bool canUseImages;
        bool busy;
        QString label;
        bool enabled;
    };
    // The first row opens a voice message although images may not be used, so that permission
    // matters for photos alone. Being busy disables the button for both kinds, but its label
    // stays.
    for (const Case &entry : {Case{"voice", 1, false, false, en().bitchatOpenVoiceAction(), true},
                              Case{"voice while busy", 1, true, true, en().bitchatOpenVoiceAction(), false},
                              Case{"photo", 2, true, false, en().socialProfileShowPhoto(), true},
                              Case{"photo without images", 2, false, false, en().socialProfileShowPhoto(), false},
                              Case{"photo while busy", 2, true, true, en().socialProfileShowPhoto(), false}}) {
        const QVariantMap card = bitchatRoomCard(row("peer", entry.type), entry.canUseImages, entry.busy, en());
        EXPECT_EQ(card.value("kind").toString(), entry.type == 1 ? QStringLiteral("voice") : QStringLiteral("photo"))
            << entry.name;
        // The source row does have a body, yet voice and photo cards leave it out.
        EXPECT_FALSE(card.contains("body")) << entry.name;
        EXPECT_EQ(card.value("open").toString(), entry.label) << entry.name;
        EXPECT_EQ(card.value("openEnabled").toBool(), entry.enabled) << entry.name;
    }
}

// The people rows of "Hidden or blocked people" and of the hidden people: pending records are left
// to the pending-choices section; the button reads Unblock for a block, else Show this author again,
// and keeps what restores the record.
TEST(BitchatRoomDecisions, PeopleRowsSkipPendingRecordsAndNameTheirRestore)
{
    // The nickname is derived from the id, so "a" becomes "n-a" and a mix-up between records would
    // show.
    const auto record = [](const char *id, bool blocked, bool pending) {
        return QVariantMap{{QStringLiteral("fingerprint"), QString::fromLatin1(id)},
                           {QStringLiteral("nickname"), QStringLiteral("n-") + QString::fromLatin1(id)},
                           {QStringLiteral("blocked"), blocked},
                           {QStringLiteral("pending"), pending}};
    };
    // Record b is pending and drops out; a and c keep their order. The second argument names the
    // field that identifies a person, and the row carries that field on under the same name.
    const QVariantList rows = bitchatRoomPeopleRows(
        {record("a", true, false), record("b", false, true), record("c", false, false)}, QStringLiteral("fingerprint"),
        en());
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap().value("fingerprint").toString(), QStringLiteral("a"));
    EXPECT_EQ(rows[0].toMap().value("nickname").toString(), QStringLiteral("n-a"));
    // Record a is blocked and gets the unblock label; c is not and gets the one for showing the
    // author again.
    EXPECT_EQ(rows[0].toMap().value("label").toString(), en().unblock());
    EXPECT_EQ(rows[1].toMap().value("fingerprint").toString(), QStringLiteral("c"));
    EXPECT_EQ(rows[1].toMap().value("label").toString(), en().communityUnmute());

    // This record has no pending field, and a missing one counts as not pending, so the row is
    // kept. It is identified by author instead of fingerprint.
    const QVariantMap hidden{{QStringLiteral("author"), QStringLiteral("peer")},
                             {QStringLiteral("nickname"), QStringLiteral("<b>x</b>")},
                             {QStringLiteral("blocked"), false}};
    const QVariantList people = bitchatRoomPeopleRows({hidden}, QStringLiteral("author"), en());
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(people[0].toMap().value("author").toString(), QStringLiteral("peer"));
    EXPECT_EQ(people[0].toMap().value("label").toString(), en().communityUnmute());
}

// Whether a refresh keeps the view at the end: on the newest page only, when a send asked for it,
// when the history has no position yet or when the view already was at its end. The jump after the
// frame happens only while nothing moved: same room, still current, still the newest page, and the
// offset the refresh noted.
TEST(BitchatRoomDecisions, OnlyTheNewestPageFollowsTheEndAndOnlyUntilTheUserScrolls)
{
    // The four flags are the arguments of bitchatRoomKeepsEnd() in the same order, and keeps is
    // the expected answer.
    struct Case {
        const char *name;
        bool newestPage;
        bool requested;
        bool hasPosition;
        bool atEnd;
        bool keeps;
    };
    // On the newest page one reason is enough: a send, no position yet, or already being at the
    // end. On an older page none of them helps, as the last two rows show with the view at its end
    // and with a send.
    for (const Case &entry : {Case{"scrolled up on the newest page", true, false, true, false, false},
                              Case{"at the end of the newest page", true, false, true, true, true},
                              Case{"no position yet", true, false, false, false, true},
                              Case{"after a send", true, true, true, false, true},
                              Case{"after Previous page, at its end", false, false, true, true, false},
                              Case{"after Previous page, after a send", false, true, false, true, false}}) {
        EXPECT_EQ(bitchatRoomKeepsEnd(entry.newestPage, entry.requested, entry.hasPosition, entry.atEnd), entry.keeps)
            << entry.name;
    }

    // The base case in which the jump takes place: each condition holds, and the offset still
    // equals the noted 120.
    BitchatRoomJump jump{.mounted = true,
                         .sameRoom = true,
                         .current = true,
                         .newestPage = true,
                         .notedOffset = 120,
                         .offset = 120};
    EXPECT_TRUE(bitchatRoomJumpsToEnd(jump));
    // Each change breaks one condition, which must be enough to stop the jump. The last one moves
    // the offset from 120 to 80, as scrolling up would. The lambdas capture nothing, which lets
    // them convert to the plain function pointers of the list.
    for (auto change : std::initializer_list<void (*)(BitchatRoomJump &)>{
             [](BitchatRoomJump &j) { j.mounted = false; }, [](BitchatRoomJump &j) { j.sameRoom = false; },
             [](BitchatRoomJump &j) { j.current = false; }, [](BitchatRoomJump &j) { j.newestPage = false; },
             [](BitchatRoomJump &j) { j.offset = 80; }}) {
        // A fresh copy for each round, so that a condition broken earlier cannot hide a later one
        // that goes unchecked.
        BitchatRoomJump changed = jump;
        change(changed);
        EXPECT_FALSE(bitchatRoomJumpsToEnd(changed));
    }
}

} // namespace
