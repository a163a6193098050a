// The chat page's decisions as tables: the input bar, the draft limit, the list rows with day
// headers and folded SOS updates, the verify entry and the request cards.
#include "view/pages/chat/chat_page_decisions.h"

#include "core/json_text.h"

#include "l10n/generated/app_localizations.h"
#include "service/messaging/message_outbox.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace Qt::StringLiterals;

namespace {

// Builds a message from "b" to "a" unless told otherwise. Passing "a" as `from` turns it round:
// the sent flag becomes true and "b" the recipient.
Message at(const QDateTime &time, const QString &text, const QString &from = QStringLiteral("b"))
{
    Message message(wendl::Timestamp::fromDateTime(time), from, from.toUpper(), from == QStringLiteral("a"),
                    from == QStringLiteral("a") ? QStringLiteral("b") : QStringLiteral("a"), QStringLiteral("X"));
    message.message = text;
    // The id is emptied before normalize(), once the text is set. The tests below rely on each
    // message then having an id of its own, because they filter and fold by uniqueId.
    message.uniqueId.clear();
    message.normalize();
    return message;
}

// Varies only what the request cards are chosen by and fixes the rest. The constructor takes
// compare after connectOnly and outgoing, while this helper takes it first, so keep the order in
// mind when adding a flag.
PeerConnectionRequest request(const QString &peerId, bool compare, bool connectOnly, bool outgoing)
{
    return PeerConnectionRequest({}, false, {}, QStringLiteral("123456"), peerId, false, false,
                                 QStringLiteral("Bob"), connectOnly, outgoing, {}, {}, compare, {}, false);
}

} // namespace

// The rows give the precedence. Recording wins although a review is flagged too, and a review wins
// over missing consent. Consent, the last argument, matters only for a nearby peer: online and
// offline ones get the composer without it.
TEST(ChatPageDecisions, TheInputBarFollowsRecordingReviewAndConsent)
{
    using Bar = ChatInputBarKind;
    EXPECT_EQ(decideInputBar(true, true, DeviceStatus::nearby, false), Bar::Recording);
    EXPECT_EQ(decideInputBar(false, true, DeviceStatus::nearby, false), Bar::Review);
    EXPECT_EQ(decideInputBar(false, false, DeviceStatus::nearby, false), Bar::Nearby);
    EXPECT_EQ(decideInputBar(false, false, DeviceStatus::nearby, true), Bar::Composer);
    EXPECT_EQ(decideInputBar(false, false, DeviceStatus::online, false), Bar::Composer);
    EXPECT_EQ(decideInputBar(false, false, DeviceStatus::offline, false), Bar::Composer);
}

TEST(ChatPageDecisions, TheDraftLimitCountsTheUntrimmedJsonFormAndTheTrimmedTextGoes)
{
    // Quotes, backslashes and line breaks take two bytes, U+0001 six, and the form's own quotes two.
    const QString prefix = QStringLiteral(" \"\\\n") + QChar(0x0001) + QStringLiteral("x");
    // The trailing space is measured here along with the prefix, so that the filler can go between
    // them. Together they take 17 bytes.
    const qsizetype base = wendl::json::textBytes(prefix + QStringLiteral(" "));
    ASSERT_EQ(base, 2 + 1 + 2 + 2 + 2 + 6 + 1 + 1);
    // 12,000 less 17 leaves 11,983 letters, one byte each, which brings the whole draft to exactly
    // the limit.
    const QString exact = prefix + QString(12'000 - base, u'a') + QStringLiteral(" ");
    ASSERT_EQ(wendl::json::textBytes(exact), 12'000);
    // Exactly 12,000 bytes still pass, so the limit is inclusive.
    const DraftDecision sent = decideDraftSend(exact);
    EXPECT_EQ(sent.kind, DraftDecision::Kind::send);
    EXPECT_EQ(sent.text, exact.trimmed());
    // This draft takes 12,001 bytes. Trimming would remove only the leading space, as the trailing
    // one now stands before the "a", and give 12,000. A check of the trimmed text would therefore
    // let it through.
    EXPECT_EQ(decideDraftSend(exact + QStringLiteral("a")).kind, DraftDecision::Kind::tooLong);
    EXPECT_EQ(decideDraftSend(QStringLiteral("   \n ")).kind, DraftDecision::Kind::ignore);
}

// The two days are only three hours apart, 22:00 and 01:00, so the split has to follow the
// calendar date and not the time elapsed.
TEST(ChatPageDecisions, EachLocalDayGetsAHeaderOnItsOldestRow)
{
    const QDateTime day1(QDate(2025, 6, 11), QTime(22, 0));
    const QDateTime day2(QDate(2025, 6, 12), QTime(1, 0));
    // Newest first.
    const QList<Message> messages{at(day2.addSecs(60), QStringLiteral("c")), at(day2, QStringLiteral("b")),
                                  at(day1, QStringLiteral("a"))};
    const std::vector<ChatRow> rows = buildChatRows(messages, {});
    ASSERT_EQ(rows.size(), 3u);
    // An older row of the same day follows, so the header belongs to that one and this row has
    // none.
    EXPECT_FALSE(rows[0].day);
    // The key is the day's midnight in ISO form with milliseconds. The page tests look up the
    // header items by this same string.
    EXPECT_EQ(rows[1].dayKey, QStringLiteral("day-2025-06-12T00:00:00.000"));
    EXPECT_EQ(rows[2].dayKey, QStringLiteral("day-2025-06-11T00:00:00.000"));
    EXPECT_EQ(chatDayText(QDate(2025, 6, 12), QStringLiteral("en")), QStringLiteral("Thursday, June 12, 2025"));
}

TEST(ChatPageDecisions, AnSosUpdateFoldsIntoItsLoadedSosAndStandsAloneOtherwise)
{
    const QDateTime noon(QDate(2025, 6, 12), QTime(12, 0));
    Message sos = at(noon, QStringLiteral("help"));
    sos.sos = true;
    Message update = at(noon.addSecs(60), QStringLiteral("safe"));
    // The update points at its SOS by id, so the SOS must have its final id before this line.
    update.sosUpdate = wendl::AuthorUpdate{sos.uniqueId, wendl::AuthorUpdateStatus::info};
    update.storedAt = update.dateTime;
    Message hidden = at(noon.addSecs(120), QStringLiteral("hidden"));

    const QList<Message> all{hidden, update, sos};
    // The newest message is filtered out, which leaves the SOS as the only row with the update
    // inside it.
    std::vector<ChatRow> rows = buildChatRows(all, [&hidden](const Message &message) {
        return message.uniqueId != hidden.uniqueId;
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].message->uniqueId, sos.uniqueId);
    // The index counts in the list handed in, not among the rows: hidden is 0, the update 1 and
    // the SOS 2, though only one row is left.
    EXPECT_EQ(rows[0].index, 2);
    ASSERT_EQ(rows[0].sosUpdates.size(), 1u);
    EXPECT_EQ(rows[0].sosUpdates.front().uniqueId, update.uniqueId);

    // The SOS is not in this list, so the update has nothing to fold into and must show as a row,
    // not vanish.
    const QList<Message> alone{update};
    rows = buildChatRows(alone, {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].message->uniqueId, update.uniqueId);
    // An update of another conversation's SOS does not fold.
    Message foreign = update;
    // The reference still names the SOS's id and only the sender differs, so a matching id alone
    // must not be enough to fold.
    foreign.fromDeviceId = QStringLiteral("c");
    EXPECT_EQ(buildChatRows({foreign, sos}, {}).size(), 2u);
}

// Rows extended page by page, the way older pages arrive, equal the rows of the whole list.
TEST(ChatPageDecisions, RowsExtendedByOlderPagesEqualTheRowsBuiltAtOnce)
{
    const QDateTime day1(QDate(2025, 6, 11), QTime(23, 0));
    const QDateTime day2(QDate(2025, 6, 12), QTime(12, 0));
    // The three builders replace the id from at() with a readable one, so that an update can name
    // its SOS as "s" and a failure prints ids that can be found in the table.
    const auto sos = [](const QDateTime &time, const QString &id) {
        Message message = at(time, id);
        message.uniqueId = id;
        message.sos = true;
        return message;
    };
    const auto update = [](const QDateTime &time, const QString &id, const QString &ref) {
        Message message = at(time, id);
        message.uniqueId = id;
        message.sosUpdate = wendl::AuthorUpdate{ref, wendl::AuthorUpdateStatus::info};
        message.storedAt = message.dateTime;
        return message;
    };
    const auto text = [](const QDateTime &time, const QString &id) {
        Message message = at(time, id);
        message.uniqueId = id;
        return message;
    };
    // Messages whose id starts with "hidden" are left out by the policy.
    const auto shows = [](const Message &message) { return !message.uniqueId.startsWith(u"hidden"); };
    // Each list is cut into pages of every size below, so one case puts the page boundary at each
    // possible place.
    struct Case {
        const char *name;
        QList<Message> messages; // newest first
    };
    const std::vector<Case> cases{
        {"one day over every boundary",
         {text(day2.addSecs(3), u"c"_s), text(day2.addSecs(2), u"b"_s), text(day2.addSecs(1), u"a"_s)}},
        {"the day changes at a boundary",
         {text(day2.addSecs(1), u"b"_s), text(day2, u"a"_s), text(day1, u"z"_s), text(day1.addSecs(-1), u"y"_s)}},
        {"an older SOS folds updates already listed",
         {update(day2.addSecs(3), u"u2"_s, u"s"_s), text(day2.addSecs(2), u"t"_s),
          update(day2.addSecs(1), u"u1"_s, u"s"_s), sos(day1, u"s"_s), text(day1.addSecs(-1), u"old"_s)}},
        {"an older update of a listed SOS",
         {sos(day2, u"s"_s), text(day2.addSecs(-1), u"t"_s), update(day1, u"u"_s, u"s"_s), text(day1.addSecs(-1), u"o"_s)}},
        {"hidden and folded rows at the boundary",
         {sos(day2.addSecs(5), u"s"_s), text(day2.addSecs(4), u"a"_s), text(day2.addSecs(3), u"hidden1"_s),
          update(day2.addSecs(2), u"u"_s, u"s"_s), text(day2.addSecs(1), u"hidden2"_s), text(day2, u"b"_s),
          text(day1, u"c"_s)}},
        {"an update of a hidden SOS stands alone",
         {update(day2, u"u"_s, u"hiddens"_s), sos(day1, u"hiddens"_s), text(day1.addSecs(-1), u"c"_s)}},
    };
    // Compares the messages by id and not by address, because the two sides may be built over
    // different lists. It returns an AssertionResult so that a failure names the first row that
    // differs.
    const auto same = [](const std::vector<ChatRow> &got, const std::vector<ChatRow> &want) {
        if (got.size() != want.size()) {
            return ::testing::AssertionFailure() << got.size() << " rows, not " << want.size();
        }
        for (std::size_t i = 0; i < got.size(); ++i) {
            const ChatRow &a = got[i];
            const ChatRow &b = want[i];
            QStringList aUpdates, bUpdates;
            for (const Message &m : a.sosUpdates) {
                aUpdates << m.uniqueId;
            }
            for (const Message &m : b.sosUpdates) {
                bUpdates << m.uniqueId;
            }
            if (a.index != b.index || a.message->uniqueId != b.message->uniqueId || a.day != b.day ||
                a.dayKey != b.dayKey || aUpdates != bUpdates) {
                return ::testing::AssertionFailure()
                       << "row " << i << ": " << a.message->uniqueId.toStdString() << " " << a.dayKey.toStdString()
                       << " [" << aUpdates.join(u',').toStdString() << "], not " << b.message->uniqueId.toStdString()
                       << " " << b.dayKey.toStdString() << " [" << bUpdates.join(u',').toStdString() << "]";
            }
        }
        return ::testing::AssertionSuccess();
    };
    for (const Case &c : cases) {
        const std::vector<ChatRow> whole = buildChatRows(c.messages, shows);
        // Page sizes run from one message to the whole list. Five messages in pages of two arrive
        // as 2, 2 and 1, since mid() stops at the end.
        for (qsizetype page = 1; page <= c.messages.size(); ++page) {
            SCOPED_TRACE(std::string(c.name) + ", pages of " + std::to_string(page));
            QList<Message> list;
            ChatRows rows;
            for (qsizetype from = 0; from < c.messages.size(); from += page) {
                // Appending can move the list's elements to new storage, so row pointers taken
                // before it may no longer hold.
                list.append(c.messages.mid(from, page));
                // extend() is given the whole list so far and not just the new page. After each
                // step the rows must equal a fresh build of the same messages, so an error shows
                // at the page that caused it.
                rows.extend(list, shows);
                ASSERT_TRUE(same(rows.rows(), buildChatRows(list, shows)));
            }
            EXPECT_TRUE(same(rows.rows(), whole));
            for (qsizetype i = 0; i < list.size(); ++i) {
                const ChatRow *row = rows.rowAt(i);
                // A message that is hidden or folded has no row, hence the null. Any other row
                // must point into the list as it is now, which also proves that the pointers were
                // renewed after the last append.
                EXPECT_TRUE(!row || (row->index == i && row->message == &list[i]));
            }
        }
    }
}

// A true third argument switches the text and disables the entry, a false second one disables it,
// and a true first one hides it altogether.
TEST(ChatPageDecisions, TheVerifyEntryWhileAVerificationRuns)
{
    const VerifyEntry running = decideVerifyEntry(false, true, true);
    EXPECT_TRUE(running.shown);
    EXPECT_EQ(running.textKey, QStringLiteral("verificationSent"));
    EXPECT_FALSE(running.enabled);
    const VerifyEntry ready = decideVerifyEntry(false, true, false);
    EXPECT_EQ(ready.textKey, QStringLiteral("verifyDevice"));
    EXPECT_TRUE(ready.enabled);
    EXPECT_FALSE(decideVerifyEntry(false, false, false).enabled);
    EXPECT_FALSE(decideVerifyEntry(true, true, false).shown);
}

TEST(ChatPageDecisions, RequestCardsOfThePeerWithTheirTitles)
{
    const std::shared_ptr<const AppLocalizations> en = lookupAppLocalizations(u"en");
    // U+2068 and U+2069 isolate the nickname's direction, so that a name in another script cannot
    // reorder the words around it.
    const QString bob = QChar(0x2068) + QStringLiteral("Bob") + QChar(0x2069);
    const QList<PeerConnectionRequest> requests{request(QStringLiteral("b"), true, false, false),
                                                request(QStringLiteral("c"), false, false, false),
                                                request(QStringLiteral("b"), false, true, false),
                                                request(QStringLiteral("b"), false, false, true),
                                                request(QStringLiteral("b"), false, false, false)};
    // The request of "c" is dropped and the other four keep their order, so cards[1] comes from
    // requests[2].
    const QList<RequestCard> cards = requestCardsFor(requests, QStringLiteral("b"), *en);
    ASSERT_EQ(cards.size(), 4);
    EXPECT_TRUE(cards[0].compare);
    EXPECT_EQ(cards[0].title, QStringLiteral("Verify in person"));
    EXPECT_EQ(cards[1].title, QStringLiteral("Connect with ") + bob);
    EXPECT_EQ(cards[2].title, QStringLiteral("Chat request sent to ") + bob);
    EXPECT_EQ(cards[3].title, bob + QStringLiteral(" would like to chat with you"));
    // The same request has two titles: its card leaves the name out, while
    // connectionRequestTitle() puts it in.
    EXPECT_EQ(connectionRequestTitle(requests[0], *en), QStringLiteral("Verify ") + bob + QStringLiteral(" in person"));
}
