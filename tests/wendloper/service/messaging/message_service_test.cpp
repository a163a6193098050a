// The message service end to end: two devices, each with its own database file and stack,
// joined by loop transports on one manual clock.
#include "service/messaging/message_service.h"

#include "testing/messaging_pair.h"

#include "safety/shared_location.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::test::run;

namespace {

// Gives each test a fresh pair of devices in its own directory. Tests steer them through the fake
// transport and connections, move time by hand and wait on the event loop for work that continues
// after a call has returned.
struct MessagingTest : ::testing::Test {
    // Declared before the pair so that it is destroyed after it: the devices' database files must
    // not disappear while the devices still exist.
    wendl::test::TempDir dir;
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    // Shortcuts into the pair. They stay valid as long as the pair object itself is not replaced,
    // so tests in this fixture restart a device through the pair.
    MessagingDevice &a = pair->a;
    MessagingDevice &b = pair->b;

    // Closes both devices while the pair still exists; the members are destroyed only after this
    // body has finished.
    ~MessagingTest() override { run(pair->close()); }

    // A text from A to B stored and tried once.
    Message send(const QString &text, MessagingDevice &from, MessagingDevice &to)
    {
        std::optional<Message> sent = run(from.messages().sendMessage(text, to.id, to.profile.name));
        EXPECT_TRUE(sent);
        // A failed EXPECT does not stop the test, so an empty result is replaced by a blank
        // message and the caller goes on without reading an empty optional.
        return sent.value_or(Message(wendl::Timestamp(), {}, {}, true, {}, {}));
    }
    Message send(const QString &text) { return send(text, a, b); }
    std::optional<Message> stored(MessagingDevice &device, const QString &uniqueId)
    {
        return run(device.repository().getMessageByUniqueId(uniqueId));
    }
    // A missing row reads as cancelled, so a check for another status such as sent or delivered
    // fails instead of passing by accident.
    MessageStatus statusOf(MessagingDevice &device, const QString &uniqueId)
    {
        std::optional<Message> row = stored(device, uniqueId);
        return row ? row->status : MessageStatus::cancelled;
    }
    std::vector<Message> chat(MessagingDevice &device, MessagingDevice &other)
    {
        return run(device.database().getMessagesForChat(device.id, other.id, 1000));
    }
    // Cuts one direction only: from can no longer reach to, while traffic the other way still
    // flows. The transport and the connection registry are both changed, and reachable() has to
    // undo both.
    void unreachable(MessagingDevice &from, MessagingDevice &to)
    {
        from.transport.unreachable.insert(to.id);
        from.connections.unregistered.insert(to.id);
    }
    void reachable(MessagingDevice &from, MessagingDevice &to)
    {
        from.transport.unreachable.erase(to.id);
        from.connections.unregistered.erase(to.id);
    }
    // An outgoing message of `from` built as another feature would (not stored).
    Message draft(MessagingDevice &from, MessagingDevice &to, const QString &text)
    {
        Message message(pair->time.now(), from.id, from.profile.name, true, to.id, to.profile.name);
        message.message = text;
        // The id is cleared so that normalize() gives the finished draft a new one. Tests use this
        // id to find the row or to refer to an SOS.
        message.uniqueId.clear();
        message.normalize();
        return message;
    }
    // Changes the count in a copy only; the stored row keeps its own. Tests use it to present a
    // message as already retried many times.
    Message withRetryCount(const Message &message, int count)
    {
        MessageChanges changes;
        changes.retryCount = count;
        return message.copyWith(changes);
    }
    // The wire payload of a message from `from` to `to`, as the peer would send it.
    wendl::Json payload(MessagingDevice &from, MessagingDevice &to, const QString &text)
    {
        return draft(from, to, text).toJson();
    }
    ApplicationEnvelope envelope(const char *type, const wendl::Json &payload)
    {
        return ApplicationEnvelope::fromMap(wendl::Json{{"type", type}, {"payload", payload}});
    }
    // The link's device id is passed separately from the payload, so a test can let a message
    // claim a sender other than the one whose link it came over.
    void receive(MessagingDevice &device, const QString &fromLink, const wendl::Json &payload)
    {
        run(device.messages().onReceiveApplication(fromLink, envelope("chat", payload)));
    }
    // Collects the receipts a device has handed to its transport, in sending order. They are
    // counted here whether or not the other device ever gets them.
    std::vector<wendl::Json> acksSent(MessagingDevice &device)
    {
        std::vector<wendl::Json> out;
        for (const auto &sent : device.transport.sentOfType("ack")) {
            out.push_back(sent.json()["payload"]);
        }
        return out;
    }
};

} // namespace

// ---- sending -------------------------------------------------------------------------------

TEST_F(MessagingTest, TextLengthCountsTheJsonStringFormAndRefusedTextsStoreNothing)
{
    struct Case {
        QString text;
        bool sent;
    };
    // The sizes meet at 12'000 bytes for the text as a JSON string, quotes included: 11'998
    // letters plus two quotes just fit, and one letter more does not. With 5'999 quote marks it is
    // 2 * 5'999 + 2 = 12'000, and with 3'999 euro signs and one letter 3 * 3'999 + 1 + 2 = 12'000.
    // Blank and empty texts are refused as well.
    const Case cases[] = {
        {QString(11'998, QLatin1Char('x')), true},
        {QString(11'999, QLatin1Char('x')), false},
        {QString(5'999, QLatin1Char('"')), true},  // each escaped as two bytes
        {QString(6'000, QLatin1Char('"')), false},
        {QString(3'999, QChar(0x20AC)) + QStringLiteral("x"), true},  // three bytes each
        {QStringLiteral(" \n\t "), false},
        {QString(), false},
    };
    int stored = 0;
    for (const Case &c : cases) {
        std::optional<Message> result = run(a.messages().sendMessage(c.text, b.id, b.profile.name));
        EXPECT_EQ(result.has_value(), c.sent) << c.text.size();
        // Tracks how many rows should exist, so each refused text is checked to have added none.
        stored += c.sent ? 1 : 0;
        EXPECT_EQ(int(chat(a, b).size()), stored);
    }
    EXPECT_FALSE(run(a.messages().sendMessage(QStringLiteral("hi"), QString(), QString())));
    // As many chat sends as stored rows: a refused text did not reach the transport either.
    EXPECT_EQ(int(a.transport.sentOfType("chat").size()), stored);
}

TEST_F(MessagingTest, AMeetingPointWhileContactsAreRestrictedIsRefusedAndStoresNothing)
{
    Message withPoint = draft(a, b, QStringLiteral("here"));
    withPoint.location = wendl::SharedLocation(15000000, 25000000);
    // The restriction is set on the sender's contacts, so the refusal happens on the sending
    // device.
    a.contacts.restricted = true;
    try {
        run(a.messages().sendMessage(QStringLiteral("here"), b.id, b.profile.name, withPoint));
        ADD_FAILURE() << "a meeting point was sent while contacts are restricted";
    } catch (const wendl::RestrictedLocationException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Meeting points are unavailable with restricted contacts"));
    }
    // Neither a row nor a transmission exists, so the check has to come before the message is
    // stored.
    EXPECT_TRUE(chat(a, b).empty());
    EXPECT_TRUE(a.transport.sentOfType("chat").empty());

    // The same draft goes through once the restriction is lifted, which shows that nothing else
    // about it caused the refusal.
    a.contacts.restricted = false;
    const std::optional<Message> sent =
        run(a.messages().sendMessage(QStringLiteral("here"), b.id, b.profile.name, withPoint));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->location);
}

TEST_F(MessagingTest, TheHundredAndFirstUndeliveredTextIsStoredFailedAndNotSent)
{
    unreachable(a, b);
    a.transport.sealed = false;
    // Fills the queue exactly to its limit with texts that have no route and therefore stay
    // pending.
    for (int i = 0; i < MessageOutbox::kQueueLimit; ++i) {
        EXPECT_EQ(send(QStringLiteral("t%1").arg(i)).status, MessageStatus::pending);
    }
    // The route is restored before the extra text, so its failure can only come from the full
    // queue and not from a missing connection.
    reachable(a, b);
    a.transport.sealed = true;
    Message over = send(QStringLiteral("one too many"));
    EXPECT_EQ(over.status, MessageStatus::failed);
    EXPECT_EQ(statusOf(a, over.uniqueId), MessageStatus::failed);
    EXPECT_EQ(a.updated.back().uniqueId, over.uniqueId);
    EXPECT_EQ(a.updated.back().status, MessageStatus::failed);
    // No transmission took place at all: the extra text was failed before sending, and restoring
    // the route does not by itself send the waiting ones.
    EXPECT_TRUE(a.transport.attempts.empty());
}

// ---- the outbox ----------------------------------------------------------------------------

TEST_F(MessagingTest, OutboxAdmitsEightRetriesAndTwentyFourHours)
{
    unreachable(a, b);
    a.transport.sealed = false;
    Message text = send(QStringLiteral("hello"));
    EXPECT_EQ(statusOf(a, text.uniqueId), MessageStatus::pending) << "no route leaves it untouched";
    EXPECT_TRUE(a.transport.attempts.empty());
    reachable(a, b);
    a.transport.sealed = true;
    // Without a link, sends still count as made but nothing reaches the other device. No receipt
    // comes back, and the row stays at sent for the checks below.
    a.transport.link = nullptr;

    // A count of eight is still admitted and makes one attempt. Nine, further down, turns the row
    // to failed while the number of attempts stays at one.
    run(a.messages().retryMessage(withRetryCount(text, 8)));
    EXPECT_EQ(a.transport.attempts.size(), 1u);
    EXPECT_EQ(statusOf(a, text.uniqueId), MessageStatus::sent);
    run(a.messages().retryMessage(withRetryCount(text, 9)));
    EXPECT_EQ(a.transport.attempts.size(), 1u);
    EXPECT_EQ(statusOf(a, text.uniqueId), MessageStatus::failed);

    // Stored without an outbox record (as a retry), the window starts at the message's time.
    struct Case {
        std::chrono::seconds age;
        MessageStatus status;
    };
    // The window is open at its end: a message 86'399 seconds old is sent, and one of exactly
    // 86'400 seconds has failed.
    for (const Case c : {Case{24h - 1s, MessageStatus::sent}, Case{24h, MessageStatus::failed}}) {
        Message old = draft(a, b, QStringLiteral("old"));
        old.dateTime = a.transport.protocolNow().plusMicros(-wendl::Micros(c.age).count());
        std::optional<Message> result = run(a.messages().sendMessage(*old.message, b.id, b.id, old, {}, true));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << c.age.count();
    }
}

TEST_F(MessagingTest, OutboxCheckFailsExpiredTextsAndADeliveredRowStays)
{
    Message delivered = send(QStringLiteral("delivered"));
    ASSERT_TRUE(pair->waitFor([&] { return statusOf(a, delivered.uniqueId) == MessageStatus::delivered; }));

    // Within its window while no route exists; expired two seconds later.
    unreachable(a, b);
    Message late = draft(a, b, QStringLiteral("late"));
    // One second short of the full day, so the text may still be queued. The two seconds added
    // below make it 86'401 seconds old.
    late.dateTime = a.transport.protocolNow().plusMicros(-wendl::Micros(24h - 1s).count());
    std::optional<Message> queued = run(a.messages().sendMessage(*late.message, b.id, b.id, late, {}, true));
    EXPECT_EQ(queued->status, MessageStatus::pending);
    pair->time.advance(2s);
    // No send is needed for a text to expire: the outbox check finds it, marks it failed and
    // publishes the changed row.
    run(a.messages().checkOutbox());
    EXPECT_EQ(statusOf(a, late.uniqueId), MessageStatus::failed);
    EXPECT_EQ(a.updated.back().uniqueId, late.uniqueId);
    EXPECT_EQ(a.updated.back().status, MessageStatus::failed);

    // A transmit that would fail a delivered row leaves it delivered.
    reachable(a, b);
    // A count of nine would normally fail the message. The status in the database is already
    // delivered, and that may not be replaced by failed.
    run(a.messages().retryMessage(withRetryCount(delivered, 9)));
    EXPECT_EQ(statusOf(a, delivered.uniqueId), MessageStatus::delivered);
}

TEST_F(MessagingTest, MeshDepositsForADayThenShortCopiesAndAgainAfterAFailedSend)
{
    a.transport.meshDelivery = true;
    a.transport.link = nullptr;
    // The attempt is recorded but the send fails, so this first deposit is not counted as accepted
    // by the mesh.
    a.transport.mode = FakeMessagingTransport::SendMode::fail;
    Message text = send(QStringLiteral("over the mesh"));
    EXPECT_EQ(statusOf(a, text.uniqueId), MessageStatus::pending) << "a failed send retains the text";
    a.transport.mode = FakeMessagingTransport::SendMode::deliver;
    run(a.messages().retryMessage(text));
    run(a.messages().retryMessage(text));
    std::vector<std::optional<wendl::Micros>> lifetimes;
    for (const auto &attempt : a.transport.attempts) {
        lifetimes.push_back(attempt.options.meshLifetime);
    }
    // The first try asks for 86'400 seconds but fails, so the second asks for a full day again.
    // Once that one has succeeded, a further copy lives for 60 seconds.
    EXPECT_EQ(lifetimes, (std::vector<std::optional<wendl::Micros>>{86'400s, 86'400s, 60s}));
    EXPECT_EQ(statusOf(a, text.uniqueId), MessageStatus::sent);
}

TEST_F(MessagingTest, ARelayedTextTransmittedAgainStaysRelayed)
{
    // With the link gone no delivered receipt can arrive and overtake the relayed status this test
    // is about.
    a.transport.link = nullptr;
    Message text = send(QStringLiteral("relay me"));
    run(a.messages().recordRelayAcceptance(text.uniqueId));
    EXPECT_EQ(statusOf(a, text.uniqueId), MessageStatus::relayed);
    EXPECT_EQ(a.updated.back().status, MessageStatus::relayed);
    EXPECT_TRUE(a.acks().isPending(text.uniqueId)) << "a relayed text keeps its retry entry";
    // The retry really transmits, which makes two attempts, but its change to sent is ignored
    // because the row is already further along.
    run(a.messages().retryMessage(text));
    EXPECT_EQ(statusOf(a, text.uniqueId), MessageStatus::relayed);
    EXPECT_EQ(a.updated.back().status, MessageStatus::relayed);
    EXPECT_EQ(a.transport.attempts.size(), 2u);
}

TEST_F(MessagingTest, TwoTransmitsAtOnceSendOnce)
{
    a.transport.link = nullptr;
    // Keeps the first transmit waiting inside the transport, so the second one starts while the
    // first is unfinished.
    a.transport.mode = FakeMessagingTransport::SendMode::hold;
    wendl::Future<std::optional<Message>> first =
        wendl::share(a.messages().sendMessage(QStringLiteral("once"), b.id, b.profile.name));
    ASSERT_TRUE(pair->waitFor([&] { return a.transport.held() == 1; }));
    // sendMessage has not returned yet, so the message is taken from the updates; the row was
    // published before the send completed.
    Message text = a.updated.front();
    // This returns without a second hand-over: the text is already being transmitted, and the
    // number of held sends stays at one.
    run(a.messages().retryMessage(text));
    EXPECT_EQ(a.transport.held(), 1);
    a.transport.release();
    EXPECT_EQ(run(first)->status, MessageStatus::sent);
    EXPECT_EQ(a.transport.attempts.size(), 1u);
}

// A send publishes the row its status change read back; a change to the row during the send (a
// receipt that came first) is read again, so callers never see the older "sent".
TEST_F(MessagingTest, ASendPublishesTheRowAsItStandsAfterTheSend)
{
    a.transport.link = nullptr;
    const Message quiet = send(QStringLiteral("nothing changes"));
    EXPECT_EQ(quiet.status, MessageStatus::sent);
    // Compares the whole message with the stored row, not just the status, so a returned copy with
    // any outdated field would be noticed.
    EXPECT_EQ(quiet, stored(a, quiet.uniqueId));
    EXPECT_EQ(a.updated.back(), quiet);

    a.transport.mode = FakeMessagingTransport::SendMode::hold;
    wendl::Future<std::optional<Message>> sending =
        wendl::share(a.messages().sendMessage(QStringLiteral("answered at once"), b.id, b.profile.name));
    ASSERT_TRUE(pair->waitFor([&] { return a.transport.held() == 1; }));
    const QString uniqueId = a.updated.back().uniqueId;
    // The row already says sent while the transport still holds the message, so the status is
    // written ahead of the hand-over's end.
    EXPECT_EQ(statusOf(a, uniqueId), MessageStatus::sent);
    // Plays the part of a receipt that overtakes the send. When the send is released, its result
    // and the last update must show delivered.
    run(a.database().updateMessageByUniqueId(uniqueId, MessageStatus::delivered));
    a.transport.release();
    const std::optional<Message> result = run(sending);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, MessageStatus::delivered);
    EXPECT_EQ(result, stored(a, uniqueId));
    EXPECT_EQ(a.updated.back().status, MessageStatus::delivered);
}

TEST_F(MessagingTest, ResumingAPeerSendsAnSosBeforeAnOlderText)
{
    unreachable(a, b);
    a.transport.sealed = false;
    Message text = send(QStringLiteral("older"));
    // Makes the SOS the younger message, so sending by age alone would put the text in front of
    // it.
    pair->time.advance(1s);
    Message sos = draft(a, b, QStringLiteral("help"));
    sos.sos = true;
    // Sent while the route is missing, so both messages are waiting when the peer is resumed.
    run(a.messages().sendMessage(*sos.message, b.id, b.id, sos));
    reachable(a, b);
    a.transport.sealed = true;
    a.transport.link = nullptr;
    run(a.messages().resumePendingMessages(b.id));
    std::vector<QString> order;
    for (const auto &sent : a.transport.sentOfType("chat")) {
        order.push_back(wendl::json::toQString(sent.json()["payload"]["uniqueId"]));
    }
    EXPECT_EQ(order, (std::vector<QString>{sos.uniqueId, text.uniqueId}));
    // Each resumption while the peer takes secure traffic costs one retry.
    EXPECT_EQ(stored(a, text.uniqueId)->retryCount, 1);
}

// ---- control messages ----------------------------------------------------------------------

TEST_F(MessagingTest, AnSosQueuedTwiceIsOneRowSentAgainAndAConflictIsRefused)
{
    a.transport.link = nullptr;
    Message sos = draft(a, b, QStringLiteral("help"));
    sos.sos = true;
    MessageOutbox::ControlFlags flags;
    flags.sos = true;
    // A transmit publishes the row after its hand-over, as its last step.
    const auto handedOver = [&] {
        // Counts how often this SOS was published as sent, which serves as the signal that a
        // transmit has fully ended.
        return std::count_if(a.updated.begin(), a.updated.end(), [&](const Message &message) {
            return message.uniqueId == sos.uniqueId && message.status == MessageStatus::sent;
        });
    };
    Message first = run(a.messages().queueControl(sos, flags));
    ASSERT_TRUE(pair->waitFor([&] { return handedOver() == 1; }));
    // Published as stored (already sent), then once more after the second hand-over.
    Message second = run(a.messages().queueControl(sos, flags));
    ASSERT_TRUE(pair->waitFor([&] { return handedOver() == 3; }));
    EXPECT_EQ(a.transport.attempts.size(), 2u);
    // Queueing the same SOS again found the row already stored and sent it a second time, so there
    // are two attempts but one id and one row.
    EXPECT_EQ(first.id, second.id);
    EXPECT_EQ(chat(a, b).size(), 1u);

    // Keeps the uniqueId and changes the text. Accepting it would leave two different messages
    // under one id, so it is refused as a conflict.
    Message other = sos;
    other.message = QStringLiteral("different");
    wendl::test::expectError<wendl::StateError>([&] { run(a.messages().queueControl(other, flags)); },
                                                QStringLiteral("Conflicting private control message"));
    // The message is marked as an SOS but the flags name no control kind. It has an unused id, so
    // the refusal cannot come from the conflict check.
    Message noFlag = sos;
    noFlag.uniqueId = QStringLiteral("fresh");
    wendl::test::expectError<wendl::ArgumentError>(
        [&] { run(a.messages().queueControl(noFlag, MessageOutbox::ControlFlags{})); },
        QStringLiteral("Invalid private control message"));

    // An update that ends the SOS; a later update for it is refused, the same one again is not.
    Message resolved = draft(a, b, QStringLiteral("safe now"));
    resolved.sosUpdate = wendl::AuthorUpdate{sos.uniqueId, wendl::AuthorUpdateStatus::resolved};
    MessageOutbox::ControlFlags update;
    update.sosUpdate = true;
    run(a.messages().queueControl(resolved, update));
    EXPECT_TRUE(stored(a, sos.uniqueId)->sosEnded());
    // A repeat of the update that ended the SOS passes although the SOS is closed by now, whereas
    // the new update below needs an open one.
    run(a.messages().queueControl(resolved, update));
    Message later = draft(a, b, QStringLiteral("still fine"));
    later.sosUpdate = wendl::AuthorUpdate{sos.uniqueId, wendl::AuthorUpdateStatus::info};
    wendl::test::expectError<wendl::StateError>([&] { run(a.messages().queueControl(later, update)); },
                                                QStringLiteral("Original private SOS unavailable"));
}

TEST_F(MessagingTest, ANotificationReplyNeedsAFreshMatchingGesture)
{
    a.transport.link = nullptr;
    const wendl::Timestamp now = a.transport.protocolNow();
    struct Case {
        std::int64_t gestureAgo;
        std::int64_t dateTimeShift;
    };
    // The three refused cases are a gesture one second in the future, a gesture exactly 24 hours
    // old, and a fresh gesture whose message time differs from it by one microsecond.
    for (const Case c : {Case{-1'000'000, 0}, Case{wendl::Micros(24h).count(), 0}, Case{1'000'000, 1}}) {
        Message reply = draft(a, b, QStringLiteral("ok"));
        const wendl::Timestamp gesture = now.plusMicros(-c.gestureAgo);
        reply.dateTime = gesture.plusMicros(c.dateTimeShift);
        wendl::test::expectError<wendl::ArgumentError>([&] { run(a.messages().queueNotification(reply, gesture)); },
                                                       QStringLiteral("Expired notification gesture"));
    }
    Message reply = draft(a, b, QStringLiteral("ok"));
    // One microsecond short of 24 hours is still accepted, so together with the second case above
    // this fixes the limit exactly.
    const wendl::Timestamp gesture = now.plusMicros(-wendl::Micros(24h).count() + 1);
    reply.dateTime = gesture;
    EXPECT_EQ(run(a.messages().queueNotification(reply, gesture)).uniqueId, reply.uniqueId);
    ASSERT_FALSE(a.transport.localActivity.empty());
    // The activity is recorded under the time of the gesture, not the time at which the reply was
    // queued.
    EXPECT_EQ(a.transport.localActivity.back().second, gesture);
}

// ---- receiving -----------------------------------------------------------------------------

TEST_F(MessagingTest, IncomingMetadataAndTheLinkPeerAreChecked)
{
    // An id of 128 characters is the longest accepted; the first refused case below has 129.
    wendl::Json longest = payload(a, b, QStringLiteral("x"));
    longest["uniqueId"] = wendl::json::fromString(QString(128, QLatin1Char('u')));
    receive(b, a.id, longest);
    EXPECT_TRUE(stored(b, QString(128, QLatin1Char('u'))));

    struct Case {
        const char *key;
        wendl::Json value;
    };
    for (const Case &c : {Case{"uniqueId", wendl::json::fromString(QString(129, QLatin1Char('u')))},
                          Case{"uniqueId", ""}, Case{"uniqueId", 7}, Case{"messageType", "file"},
                          Case{"messageType", nullptr}}) {
        // Starts from a valid payload each time and spoils a single field, so the error can be
        // traced to that field.
        wendl::Json bad = payload(a, b, QStringLiteral("x"));
        bad[c.key] = c.value;
        wendl::test::expectError([&] { receive(b, a.id, bad); }, QStringLiteral("Invalid private message metadata"));
    }
    // Over A's link, a text that names another sender or recipient.
    wendl::Json forged = payload(a, b, QStringLiteral("x"));
    forged["fromDeviceId"] = "c";
    wendl::test::expectError([&] { receive(b, a.id, forged); }, QStringLiteral("Invalid incoming message"));
    wendl::Json misdirected = payload(a, b, QStringLiteral("x"));
    misdirected["toDeviceId"] = "z";
    wendl::test::expectError([&] { receive(b, a.id, misdirected); }, QStringLiteral("Invalid incoming message"));
    // The one message taken so far is the one with the longest id; none of the refused payloads
    // was passed on.
    EXPECT_EQ(b.incoming.size(), 1u);

    wendl::Json chatType = payload(a, b, QStringLiteral("chat type"));
    chatType["messageType"] = "chat";
    receive(b, a.id, chatType);
    EXPECT_EQ(b.incoming.back().messageType, MessageType::chat);
}

// Messaging takes its six envelope types with a map payload and refuses the registry's others
// before anything runs; a text's local fields come from this device, never from the sender.
TEST_F(MessagingTest, OnlyMessagingEnvelopesWithAMapPayloadAreTakenAndTheSendersLocalFieldsCountForNothing)
{
    struct Case {
        const char *name;
        ApplicationEnvelope envelope;
        const char *error;
    };
    // The last case has a wrong type and a wrong payload together and reports the envelope, so the
    // payload's form is checked before the type.
    for (const Case &c : {Case{"moment", ApplicationEnvelope(ApplicationType::moment, wendl::Json::object()),
                               "Invalid message type"},
                          Case{"group media", ApplicationEnvelope(ApplicationType::groupMedia, wendl::Json::object()),
                               "Invalid message type"},
                          Case{"no payload", ApplicationEnvelope(ApplicationType::chat, nullptr),
                               "Invalid message envelope"},
                          Case{"list payload", ApplicationEnvelope(ApplicationType::ack, wendl::Json::array()),
                               "Invalid message envelope"},
                          Case{"text payload", ApplicationEnvelope(ApplicationType::moment, "x"),
                               "Invalid message envelope"}}) {
        SCOPED_TRACE(c.name);
        wendl::test::expectError([&] { run(b.messages().onReceiveApplication(a.id, c.envelope)); },
                                 QString::fromLatin1(c.error));
    }
    EXPECT_TRUE(b.incoming.empty());

    wendl::Json claimed = payload(a, b, QStringLiteral("claims"));
    claimed["id"] = 99;
    claimed["sent"] = true;
    claimed["status"] = "read";
    claimed["filePath"] = "/etc/passwd";
    // Not even a number. The message is still taken, because the sender's value for this field is
    // not used.
    claimed["retryCount"] = "many";
    receive(b, a.id, claimed);
    ASSERT_EQ(b.incoming.size(), 1u);
    EXPECT_FALSE(b.incoming.back().sent);
    EXPECT_FALSE(b.incoming.back().filePath);
    EXPECT_NE(b.incoming.back().status, MessageStatus::read);
    EXPECT_NE(b.incoming.back().id, std::optional<std::int64_t>(99));
}

// Checks the stored row, whereas the test before it looks at the message handed on to listeners.
TEST_F(MessagingTest, ReceivedLocalFieldsNeverReachTheRow)
{
    wendl::Json sent = payload(a, b, QStringLiteral("hello"));
    sent["status"] = "read";
    sent["id"] = 4242;
    sent["filePath"] = "/etc/passwd";
    sent["retryCount"] = 7;
    sent["isRead"] = true;
    sent["sent"] = true;
    receive(b, a.id, sent);
    std::optional<Message> row = stored(b, wendl::json::toQString(sent["uniqueId"]));
    ASSERT_TRUE(row);
    // The status comes from the receiving itself: a stored incoming text is delivered, whatever
    // the sender wrote.
    EXPECT_EQ(row->status, MessageStatus::delivered);
    EXPECT_NE(row->id, std::optional<std::int64_t>(4242));
    EXPECT_FALSE(row->filePath);
    EXPECT_EQ(row->retryCount, 0);
    EXPECT_FALSE(row->isRead);
    EXPECT_FALSE(row->sent);
}

TEST_F(MessagingTest, ADuplicateIsStoredOnceAndItsReceiptsRepeatAtMostOnceInFifteenSeconds)
{
    const wendl::Json text = payload(a, b, QStringLiteral("again"));
    const QString uniqueId = wendl::json::toQString(text["uniqueId"]);
    // Receipts are still recorded by the transport but do not travel to the other device, so only
    // the receiver's behaviour is measured.
    b.transport.link = nullptr;
    receive(b, a.id, text);
    ASSERT_TRUE(pair->waitFor([&] { return acksSent(b).size() == 1; }));
    // From now on the row is read, so a repeat has a read receipt to send in addition to the
    // delivered one.
    run(b.repository().markPrivateMessagesRead({uniqueId}));

    // 1,000 replays within 10 s: the receipts are repeated once (a read receipt queued while the
    // repeated delivered one waits replaces it).
    const auto count = [&](const char *type) {
        const std::vector<wendl::Json> acks = acksSent(b);
        return std::count_if(acks.begin(), acks.end(), [&](const wendl::Json &ack) { return ack["ackType"] == type; });
    };
    // A thousand replays at 10 ms cover ten seconds, which lies within one fifteen-second window.
    for (int i = 0; i < 1000; ++i) {
        receive(b, a.id, text);
        pair->time.advance(10ms);
    }
    ASSERT_TRUE(pair->waitFor([&] { return count("read") == 1; }));
    // The condition can never hold, so this simply lets the event loop run on and gives surplus
    // receipts a chance to appear.
    pair->waitFor([] { return false; }, 200);
    // One delivered receipt is from the first arrival. At most one more may follow, and none if
    // the read receipt replaced it while it was waiting.
    EXPECT_LE(count("delivered"), 2);
    EXPECT_EQ(count("read"), 1);
    EXPECT_EQ(acksSent(b).back()["ackType"], "read");
    EXPECT_EQ(b.incoming.size(), 1u);
    EXPECT_EQ(chat(b, a).size(), 1u);
    const std::size_t repeated = acksSent(b).size();

    // The same uniqueId from another contact, over its own link, has no effect and reports nothing.
    const qsizetype errors = b.errors().recentErrors().size();
    wendl::Json other = text;
    other["fromDeviceId"] = "c";
    receive(b, QStringLiteral("c"), other);
    pair->waitFor([] { return false; }, 100);
    EXPECT_EQ(b.incoming.size(), 1u);
    EXPECT_EQ(acksSent(b).size(), repeated);
    EXPECT_EQ(b.errors().recentErrors().size(), errors);
    // The row still belongs to the first sender, although another contact used the same id over a
    // link that matched its claim.
    EXPECT_EQ(stored(b, uniqueId)->fromDeviceId, a.id);
}

TEST_F(MessagingTest, HeartbeatsAndAnotherContactsUpdateOfAnSos)
{
    run(a.messages().sendHeartbeatMessage(b.id, QStringLiteral("PING:5")));
    run(a.messages().sendHeartbeatMessage(b.id, QStringLiteral("a:b:c")));
    // PING:5 is split into a type and a timestamp and sent as one envelope. The text with two
    // colons does not fit that form, so nothing was sent for it and no error was raised.
    ASSERT_EQ(a.transport.bytes.size(), 1u);
    EXPECT_EQ(a.transport.bytes.front().first, QStringLiteral("lan:b"));
    EXPECT_EQ(a.transport.bytes.front().second, QByteArray(R"({"type":"ping","payload":{"timestamp":"5"}})"));

    run(b.messages().onReceiveApplication(a.id, envelope("pong", {{"timestamp", "5"}})));
    ASSERT_EQ(b.health.heartbeats.size(), 1u);
    EXPECT_EQ(b.health.heartbeats.front().second["type"], "pong");

    // A's SOS to B; C names it in an update over its own link.
    Message sos = draft(a, b, QStringLiteral("help"));
    sos.sos = true;
    receive(b, a.id, sos.toJson());
    Message foreign = draft(a, b, QStringLiteral("resolved"));
    foreign.fromDeviceId = QStringLiteral("c");
    // Here sender and link agree, so the message itself is acceptable. The SOS must stay open
    // because only its author may end it.
    foreign.sosUpdate = wendl::AuthorUpdate{sos.uniqueId, wendl::AuthorUpdateStatus::resolved};
    receive(b, QStringLiteral("c"), foreign.toJson());
    EXPECT_FALSE(stored(b, sos.uniqueId)->sosEnded());

    Message own = draft(a, b, QStringLiteral("resolved"));
    own.sosUpdate = wendl::AuthorUpdate{sos.uniqueId, wendl::AuthorUpdateStatus::resolved};
    const std::size_t updates = b.updated.size();
    receive(b, a.id, own.toJson());
    EXPECT_TRUE(stored(b, sos.uniqueId)->sosEnded());
    // Exactly one update is published and it is for the SOS row. The message that ended it is
    // announced as an incoming one instead.
    ASSERT_EQ(b.updated.size(), updates + 1);
    EXPECT_EQ(b.updated.back().uniqueId, sos.uniqueId);
    EXPECT_EQ(b.incoming.back().uniqueId, own.uniqueId);
}

// ---- receipts ------------------------------------------------------------------------------

TEST_F(MessagingTest, APairExchangesATextAndBothReceipts)
{
    Message text = send(QStringLiteral("hello b"));
    ASSERT_TRUE(pair->waitFor([&] { return b.incoming.size() == 1; }));
    EXPECT_EQ(b.incoming.front().message, QStringLiteral("hello b"));
    ASSERT_TRUE(pair->waitFor([&] { return statusOf(a, text.uniqueId) == MessageStatus::delivered; }));
    EXPECT_FALSE(a.acks().isPending(text.uniqueId));

    run(b.repository().markPrivateMessagesRead({text.uniqueId}));
    // The row is read afresh after it was marked, so the receipt is built from its present state
    // and not from the copy that first came in.
    run(b.acks().sendReadAck(*stored(b, text.uniqueId)));
    ASSERT_TRUE(pair->waitFor([&] { return statusOf(a, text.uniqueId) == MessageStatus::read; }));
    // Lets the remaining traffic finish first; otherwise a late update could change the count
    // taken next.
    pair->waitForDeliveries();

    // The delivered receipt again, after the read one: nothing changes or is published.
    const std::size_t published = a.updated.size();
    // Receipts are listed in sending order, so the first is the delivered one.
    const wendl::Json delivered = acksSent(b).front();
    run(a.messages().onReceiveApplication(b.id, envelope("ack", delivered)));
    EXPECT_EQ(statusOf(a, text.uniqueId), MessageStatus::read);
    EXPECT_EQ(a.updated.size(), published);
}

TEST_F(MessagingTest, TextsSentInARowAreAllDeliveredOnceThePairSettles)
{
    // Each send returns before the receiver's receipts have had a turn of the loop.
    std::vector<QString> texts;
    for (int n = 0; n < 60; ++n) {
        texts.push_back(send(QStringLiteral("burst %1").arg(n)).uniqueId);
    }
    ASSERT_TRUE(pair->waitForDeliveries());
    // One receipt per text: each of the 60 messages was acknowledged, and none twice.
    EXPECT_EQ(acksSent(b).size(), texts.size());
    for (const QString &uniqueId : texts) {
        EXPECT_EQ(statusOf(a, uniqueId), MessageStatus::delivered);
    }
}

TEST_F(MessagingTest, ReceiptsAreCheckedAgainstTheLinkAndTheirValue)
{
    a.transport.link = nullptr;
    Message text = send(QStringLiteral("check"));
    const AckMessage good =
        AckMessage::create(AckType::delivered, b.id, text.uniqueId, a.id, pair->time.now());
    // Only the type is altered after the receipt was created. The receipt is then ignored, so its
    // type cannot be changed apart from the rest.
    wendl::Json flipped = good.toJson();
    flipped["ackType"] = "read";
    const auto apply = [&](const QString &link, const wendl::Json &ack) {
        run(a.acks().processAck(ack, link, {}, true));
    };
    apply(b.id, flipped);
    apply(QStringLiteral("c"), good.toJson());
    // A well-formed receipt with the two devices exchanged, so it names this device as the one
    // that confirms its own message.
    apply(b.id, AckMessage::create(AckType::delivered, a.id, text.uniqueId, b.id, pair->time.now()).toJson());
    // The three unsuitable receipts were dropped without an exception and without effect; the
    // matching one below is then accepted for the same text.
    EXPECT_EQ(statusOf(a, text.uniqueId), MessageStatus::sent);
    apply(b.id, good.toJson());
    EXPECT_EQ(statusOf(a, text.uniqueId), MessageStatus::delivered);

    // A receipt that lacks a field is treated differently from one that merely does not match: it
    // throws and names the missing field.
    wendl::test::expectError([&] { apply(b.id, wendl::Json{{"ackType", "read"}}); },
                             QStringLiteral("Invalid receipt field: originalMessageId"));
    // After closing, even the valid receipt is refused with an error instead of being ignored.
    run(a.acks().onClose());
    wendl::test::expectError<wendl::StateError>([&] { apply(b.id, good.toJson()); },
                                                QStringLiteral("Acknowledgement service closed"));
}

TEST_F(MessagingTest, AnUnacknowledgedTextIsRetriedEveryThirtySecondsAndFailsAfterTheEighth)
{
    a.transport.link = nullptr;
    std::vector<std::int64_t> retriedAt;
    const wendl::Timestamp start = pair->time.now();
    QObject::connect(&a.acks(), &AckService::messagesToRetry, [&](const Message &) {
        retriedAt.push_back((pair->time.now().micros() - start.micros()) / 1'000'000);
    });
    Message text = send(QStringLiteral("anyone?"));
    for (int tick = 0; tick < 12; ++tick) {
        pair->time.advance(30s);
        // The first send plus one per retry announced so far. Waiting for that number lets each
        // retry finish before the clock moves on.
        const std::size_t attempts = 1 + retriedAt.size();
        pair->waitFor([&] { return a.transport.attempts.size() == attempts; });
    }
    // Times are in seconds since the start. Nothing happens at the 30-second tick; the retries run
    // from 60 to 270, which makes eight. The twelve ticks reach 360 seconds, so a ninth retry
    // would have been seen.
    EXPECT_EQ(retriedAt, (std::vector<std::int64_t>{60, 90, 120, 150, 180, 210, 240, 270}));
    ASSERT_TRUE(pair->waitFor([&] { return statusOf(a, text.uniqueId) == MessageStatus::failed; }));
    EXPECT_FALSE(a.acks().isPending(text.uniqueId));
}

TEST_F(MessagingTest, AFileToAnUnreachableKnownPeerIsNeverRetriedAndFailsAtFiveMinutes)
{
    // The peer's identity is known but no secure connection is ready, the state in which retrying
    // a file would be pointless.
    a.transport.knownIdentity = true;
    a.transport.secureReady = false;
    int retries = 0;
    std::vector<std::int64_t> failedAt;
    const wendl::Timestamp start = pair->time.now();
    QObject::connect(&a.acks(), &AckService::messagesToRetry, [&](const Message &) { ++retries; });
    QObject::connect(&a.acks(), &AckService::messageStatusUpdates, [&](const Message &message) {
        if (message.status == MessageStatus::failed) {
            failedAt.push_back((pair->time.now().micros() - start.micros()) / 1'000'000);
        }
    });
    Message file = draft(a, b, QString());
    file.messageType = MessageType::file;
    file.message.reset();
    // Registered with the receipt service directly, without sending or storing it, so only the
    // waiting logic is under test.
    a.acks().addPendingMessage(file);
    // A single step past the limit. Timers still see the time at which they were due, so the
    // failure is noted at 300 seconds and not at 330.
    pair->time.advance(330s);
    EXPECT_EQ(retries, 0);
    EXPECT_EQ(failedAt, (std::vector<std::int64_t>{300}));
}

TEST_F(MessagingTest, AReceiptQueuedBeforeARestartGoesOutAfterIt)
{
    // Only the way back is cut: the text still arrives, but its receipt has to wait in the queue.
    unreachable(b, a);
    Message text = send(QStringLiteral("while away"));
    ASSERT_TRUE(pair->waitFor([&] { return b.incoming.size() == 1; }));
    pair->waitForDeliveries();
    EXPECT_TRUE(acksSent(b).empty());
    // The queue must survive in the device's storage, because the service that held the receipt in
    // memory is gone after this.
    run(pair->restart(b));
    reachable(b, a);
    // Nothing asks for the receipt to be sent; moving the clock by 30 seconds is enough for the
    // queue to try again.
    pair->time.advance(30s);
    ASSERT_TRUE(pair->waitFor([&] { return statusOf(a, text.uniqueId) == MessageStatus::delivered; }));
    EXPECT_EQ(acksSent(b).size(), 1u);
}

// The queue checks a receipt against the row before sending it: a row erased while the receipt
// waited (a message change after the row was seen) gives no receipt.
TEST_F(MessagingTest, AQueuedReceiptOfAnErasedMessageIsNeverSent)
{
    unreachable(b, a);
    Message text = send(QStringLiteral("erased while away"));
    ASSERT_TRUE(pair->waitFor([&] { return b.incoming.size() == 1; }));
    pair->waitForDeliveries();
    // The row is erased while its receipt is still queued and before the route returns, so the
    // check at sending time is what decides.
    run(b.repository().deleteMessage(text.uniqueId));
    ASSERT_FALSE(stored(b, text.uniqueId));
    reachable(b, a);
    // Forces the queue to run at once, and the 30 seconds after it give the periodic run a chance
    // too; neither may send anything.
    run(b.acks().flushReceipts());
    pair->advance(30s);
    EXPECT_TRUE(acksSent(b).empty());
    EXPECT_NE(statusOf(a, text.uniqueId), MessageStatus::delivered);
}

// ---- lifetime ------------------------------------------------------------------------------

namespace {

// Takes the future by value, so it lives in the coroutine's own frame while it waits. A lambda
// that was itself a coroutine would keep its capture in the lambda object, which might be gone by
// then.
QCoro::Task<> awaitGate(wendl::Future<void> gate)
{
    co_await gate;
}

} // namespace

// A test that fails part-way drops its devices while their work still waits: what resumes later
// must not reach into them.
TEST(MessagingLifetime, DevicesDestroyedWhileAClosingDeviceWaitsOnAnErasureAreNotTouchedAgain)
{
    wendl::test::TempDir dir;
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    wendl::Completer<void> gate;
    // Starts an erasure that cannot finish until the gate opens, and the close started below has
    // to wait for it.
    const wendl::Future<void> erasing = wendl::share(
        pair->a.messages().duringFileHistoryErasure([held = gate.future()] { return awaitGate(held); }));
    const wendl::Future<void> closing = wendl::share(pair->a.close());
    wendl::test::settle();
    ASSERT_FALSE(closing.isReady()) << "the close waits for the erasure";

    // Destroys both devices while the erasure and the close are still suspended. The gate lives
    // outside the pair, so it can be opened afterwards to resume them.
    pair.reset();
    gate.complete();
    wendl::test::settle();
    ASSERT_TRUE(closing.isReady());
    // The close does not hang and does not go on with destroyed objects; it ends with an error
    // saying that its registry is gone.
    EXPECT_EQ(wendl::exceptionMessage(closing.error()), QStringLiteral("Service registry retired"));
    // The erasure has to come to an end as well, otherwise its coroutine would stay suspended
    // after the test.
    EXPECT_TRUE(erasing.isReady());
}
