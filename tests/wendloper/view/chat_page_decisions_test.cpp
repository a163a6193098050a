// The chat page's decisions as tables: the input bar, the draft limit, the list rows with day
// headers and folded SOS updates, the verify entry and the request cards.
#include "view/pages/chat/chat_page_decisions.h"

#include "core/json_text.h"

#include "l10n/generated/app_localizations.h"
#include "service/messaging/message_outbox.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

Message at(const QDateTime &time, const QString &text, const QString &from = QStringLiteral("b"))
{
    Message message(wendl::Timestamp::fromDateTime(time), from, from.toUpper(), from == QStringLiteral("a"),
                    from == QStringLiteral("a") ? QStringLiteral("b") : QStringLiteral("a"), QStringLiteral("X"));
    message.message = text;
    message.uniqueId.clear();
    message.normalize();
    return message;
}

PeerConnectionRequest request(const QString &peerId, bool compare, bool connectOnly, bool outgoing)
{
    return PeerConnectionRequest({}, false, {}, QStringLiteral("123456"), peerId, false, false,
                                 QStringLiteral("Bob"), connectOnly, outgoing, {}, {}, compare, {}, false);
}

} // namespace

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
    const qsizetype base = wendl::json::textBytes(prefix + QStringLiteral(" "));
    ASSERT_EQ(base, 2 + 1 + 2 + 2 + 2 + 6 + 1 + 1);
    const QString exact = prefix + QString(12'000 - base, u'a') + QStringLiteral(" ");
    ASSERT_EQ(wendl::json::textBytes(exact), 12'000);
    const DraftDecision sent = decideDraftSend(exact);
    EXPECT_EQ(sent.kind, DraftDecision::Kind::send);
    EXPECT_EQ(sent.text, exact.trimmed());
    EXPECT_EQ(decideDraftSend(exact + QStringLiteral("a")).kind, DraftDecision::Kind::tooLong);
    EXPECT_EQ(decideDraftSend(QStringLiteral("   \n ")).kind, DraftDecision::Kind::ignore);
}

TEST(ChatPageDecisions, EachLocalDayGetsAHeaderOnItsOldestRow)
{
    const QDateTime day1(QDate(2025, 6, 11), QTime(22, 0));
    const QDateTime day2(QDate(2025, 6, 12), QTime(1, 0));
    // Newest first.
    const QList<Message> messages{at(day2.addSecs(60), QStringLiteral("c")), at(day2, QStringLiteral("b")),
                                  at(day1, QStringLiteral("a"))};
    const std::vector<ChatRow> rows = buildChatRows(messages, {});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].day);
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
    update.sosUpdate = wendl::AuthorUpdate{sos.uniqueId, wendl::AuthorUpdateStatus::info};
    update.storedAt = update.dateTime;
    Message hidden = at(noon.addSecs(120), QStringLiteral("hidden"));

    const QList<Message> all{hidden, update, sos};
    std::vector<ChatRow> rows = buildChatRows(all, [&hidden](const Message &message) {
        return message.uniqueId != hidden.uniqueId;
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].message->uniqueId, sos.uniqueId);
    EXPECT_EQ(rows[0].index, 2);
    ASSERT_EQ(rows[0].sosUpdates.size(), 1u);
    EXPECT_EQ(rows[0].sosUpdates.front().uniqueId, update.uniqueId);

    const QList<Message> alone{update};
    rows = buildChatRows(alone, {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].message->uniqueId, update.uniqueId);
    // An update of another conversation's SOS does not fold.
    Message foreign = update;
    foreign.fromDeviceId = QStringLiteral("c");
    EXPECT_EQ(buildChatRows({foreign, sos}, {}).size(), 2u);
}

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
    const QString bob = QChar(0x2068) + QStringLiteral("Bob") + QChar(0x2069);
    const QList<PeerConnectionRequest> requests{request(QStringLiteral("b"), true, false, false),
                                                request(QStringLiteral("c"), false, false, false),
                                                request(QStringLiteral("b"), false, true, false),
                                                request(QStringLiteral("b"), false, false, true),
                                                request(QStringLiteral("b"), false, false, false)};
    const QList<RequestCard> cards = requestCardsFor(requests, QStringLiteral("b"), *en);
    ASSERT_EQ(cards.size(), 4);
    EXPECT_TRUE(cards[0].compare);
    EXPECT_EQ(cards[0].title, QStringLiteral("Verify in person"));
    EXPECT_EQ(cards[1].title, QStringLiteral("Connect with ") + bob);
    EXPECT_EQ(cards[2].title, QStringLiteral("Chat request sent to ") + bob);
    EXPECT_EQ(cards[3].title, bob + QStringLiteral(" would like to chat with you"));
    EXPECT_EQ(connectionRequestTitle(requests[0], *en), QStringLiteral("Verify ") + bob + QStringLiteral(" in person"));
}
