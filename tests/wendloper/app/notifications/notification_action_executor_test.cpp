// The executor over a table of the state it checks, with the calls it makes recorded.
#include "app/notifications/notification_action_executor.h"
#include "wendloper/service/safety/arrival_sender_fixture.h"

#include "controller/locale_resolution.h"
#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"

#include "core/errors.h"
#include "core/labels.h"
#include "safety/express_message.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <functional>
#include <map>

using namespace wendloper;
using wendl::Json;
using wendl::test::run;

namespace {

const QString kOwner = QStringLiteral("owner-1");
const QString kPeer = QStringLiteral("peer-1");
const QString kLocal = QStringLiteral("local-device");
const QString kGroup = QStringLiteral("group-1");
// The fixed clock that the fixtures count back from: the stored message is 120 s old, the contact
// and group notifications 60 s, and a gesture 1 s unless a test sets another time.
const std::int64_t kNowMillis = 1'700'000'000'000;
// Every command built in these tests carries this one token, so two calls on one fixture look like
// the same gesture delivered twice.
const std::string kToken(24, 't');

// Stands in for the app state behind the executor. The public fields are what a test alters before
// the call, and the read, acks, queued and posted members are what it inspects afterwards. The
// coroutines finish without suspending, so their effects are in place once the call returns.
class FakeTargets final : public NotificationActionTargets {
public:
    bool communicationAllowed() const override { return allowed; }
    QString ownPublicId() const override { return kOwner; }
    wendl::Timestamp protocolNow() const override { return clock ? clock() : wendl::Timestamp::fromMillis(kNowMillis); }
    QString localDeviceId() const override { return kLocal; }
    QString localUserName() const override { return QStringLiteral("Me"); }
    std::shared_ptr<const AppLocalizations> texts() const override { return systemLocalizations(); }
    std::optional<QString> contactIdentityFingerprint(const QString &peerId) const override
    {
        // Peers other than kPeer have no known fingerprint.
        return peerId == kPeer ? fingerprint : std::nullopt;
    }
    bool blocked(const QString &peerId) const override { return blockedPeers.contains(peerId); }
    bool hasConversationConsent(const QString &) const override { return consent; }
    QCoro::Task<std::optional<Message>> storedMessage(QString uniqueId) override
    {
        const auto found = messages.find(uniqueId);
        // A missing id yields an empty result, which is how the deleted message case looks to the
        // executor.
        co_return found == messages.end() ? std::nullopt : std::optional<Message>(found->second);
    }
    bool showsPrivateMessage(const Message &) const override { return shows; }
    QCoro::Task<> markPrivateMessageRead(QString uniqueId) override
    {
        read << uniqueId;
        co_return;
    }
    QCoro::Task<> sendReadAck(Message message) override
    {
        acks << message.uniqueId;
        co_return;
    }
    QCoro::Task<> queueNotification(Message message, wendl::Timestamp) override
    {
        // The message service stores a control message once per unique id.
        queued.emplace(message.uniqueId, message);
        co_return;
    }
    bool groupStorageReady() const override { return storageReady; }
    std::optional<PrivateGroup> group(const QString &groupId) const override
    {
        // Returns a copy of the current value, so a change to theGroup shows in the next lookup.
        return groupId == kGroup ? std::optional<PrivateGroup>(theGroup) : std::nullopt;
    }
    bool groupPermitted(const QString &) const override { return true; }
    QCoro::Task<std::optional<Json>> groupPost(QString, QString postId) override
    {
        co_return postId == QStringLiteral("post-1") ? std::optional<Json>(post) : std::nullopt;
    }
    bool showsGroupMessage(const Json &) const override { return shows; }
    QCoro::Task<> markGroupRead(QString, QSet<QString> ids) override
    {
        // The set has no defined order; comparing the list directly works because these tests mark
        // a single post.
        read << ids.values();
        co_return;
    }
    QCoro::Task<> postGroup(QString, GroupReply reply) override
    {
        posted.push_back(reply);
        co_return;
    }
    // Lends a plain pointer while the shared pointer below keeps ownership. It is null until a
    // test supplies a sender.
    ArrivalSender *arrivalSender() override { return sender.get(); }

    // The defaults describe a state in which contact and group gestures are accepted, so a test
    // that changes one value knows what caused a refusal.
    bool allowed = true;
    bool consent = true;
    bool shows = true;
    bool storageReady = true;
    std::optional<QString> fingerprint = QStringLiteral("fp-1");
    QSet<QString> blockedPeers;
    std::map<QString, Message> messages;
    // The epoch 4 has to equal the revision in groupFields(), and kLocal has to be among the
    // joined members, or group gestures would be refused.
    PrivateGroup theGroup{kGroup, QStringLiteral("Friends"), 4, true, false, {kLocal, kPeer}, nullptr};
    // The author is the same id as kPeer, so blocking that peer also blocks this post.
    Json post = Json{{"id", "post-1"}, {"author", "peer-1"}, {"text", "hi"}, {"sos", false}};
    QStringList read;
    QStringList acks;
    // Keyed by unique id, and emplace keeps the first entry, so the size counts distinct messages
    // and not calls. A repeated id never replaces the earlier text.
    std::map<QString, Message> queued;
    std::vector<GroupReply> posted;
    std::shared_ptr<ArrivalSender> sender;
    // The protocol clock; a fixed moment unless set.
    std::function<wendl::Timestamp()> clock;
};

// The own trip as a test sets it, with the gestures it was handed.
class RecordingSender final : public ArrivalSender {
public:
    // One call as the sender received it. The text is already built, because the builder runs
    // inside the fake, and the extension stays zero for a finish.
    struct Gesture {
        QString action;
        wendl::Micros extension{0};
        QString text;
        ArrivalGestureContext context;
    };

    // The extend and finish methods read this without a check, so it must be set whenever the
    // executor is expected to reach them.
    std::optional<OutgoingArrival> trip;
    // Target ids that report a delivery issue; a target not listed here counts as reachable.
    QSet<QString> unreachable;
    std::vector<Gesture> gestures;

    // Already complete, so waiting for the sender never holds up a test.
    wendl::Future<void> ready() override { return wendl::Future<void>::ready(); }
    std::optional<OutgoingArrival> currentTrip() const override { return trip; }
    std::optional<ArrivalDeliveryIssue> targetIssue(const PrivateTarget &target) const override
    {
        return unreachable.contains(target.id) ? std::optional(ArrivalDeliveryIssue::unavailable) : std::nullopt;
    }
    QCoro::Task<> extend(wendl::Micros extension, ArrivalTextBuilder text, ArrivalGestureContext context) override
    {
        // The text builder is given the check-in as it would stand after the gesture: one revision
        // higher, active, with a fixed 900 s left whatever extension was asked for. The stored
        // trip is not updated, so a second gesture in the same test still finds the old revision.
        const wendl::ArrivalCheckIn next(trip->watch.update().id(), trip->watch.update().revision() + 1,
                                         wendl::ArrivalState::active, 900);
        gestures.push_back({QStringLiteral("extend"), extension, text(next), context});
        co_return;
    }
    QCoro::Task<> finish(wendl::ArrivalState state, ArrivalTextBuilder text, ArrivalGestureContext context) override
    {
        // A finished check-in has no time left and carries the state the executor asked for, so
        // the text can be checked against that state.
        const wendl::ArrivalCheckIn last(trip->watch.update().id(), trip->watch.update().revision() + 1, state, 0);
        gestures.push_back({QStringLiteral("finish"), wendl::Micros(0), text(last), context});
        co_return;
    }
};

Message received(bool sos = false)
{
    // Sent by kPeer to this device two minutes before the clock, which puts it ahead of the
    // notification issued about it. The id has to match the reference in contactFields().
    Message m(wendl::Timestamp::fromMillis(kNowMillis - 120'000), kPeer, QStringLiteral("Alex"), false, kLocal,
              QStringLiteral("Me"), QStringLiteral("message-1"));
    m.message = QStringLiteral("hello");
    m.sos = sos;
    m.messageType = MessageType::text;
    return m;
}

NotificationActionContext::Fields contactFields()
{
    // A context that agrees with the defaults of FakeTargets on owner, peer, message id and
    // fingerprint. A test spoils one of these fields, or the state behind it, to get a refusal.
    NotificationActionContext::Fields f;
    f.scope = NotificationScope::contact;
    f.owner = kOwner;
    f.target = kPeer;
    f.reference = QStringLiteral("message-1");
    f.issuedAt = wendl::Timestamp::fromMillis(kNowMillis - 60'000);
    f.targetFingerprint = QStringLiteral("fp-1");
    // The label shown on the notification, paired with its express code. The coming gesture looks
    // up the code and sends this label as the message text.
    f.choices = {{QStringLiteral("On my way"), std::int64_t(wendl::ExpressMessage::coming)}};
    return f;
}

NotificationActionContext::Fields groupFields()
{
    // Keeps the owner, issue time and choices of the contact context. The revision now holds the
    // group's epoch, and the peer fingerprint is dropped because the target is a group.
    NotificationActionContext::Fields f = contactFields();
    f.scope = NotificationScope::group;
    f.target = kGroup;
    f.reference = QStringLiteral("post-1");
    f.revision = 4;
    f.targetFingerprint.reset();
    return f;
}

NotificationCommand command(const char *kind, const QString &input, NotificationActionContext::Fields fields,
                            std::int64_t gestureAtMillis = kNowMillis - 1000)
{
    // Goes through JSON and the parser instead of building the command directly, so the tests also
    // depend on the context surviving toJson() and being read back.
    const std::optional<NotificationCommand> parsed = NotificationCommand::parse(
        Json{{"token", kToken},
             {"kind", kind},
             {"input", input.toStdString()},
             {"gestureAt", gestureAtMillis},
             {"context", NotificationActionContext(std::move(fields)).toJson()}});
    // This expectation records a failure but does not stop the helper; value() then throws on an
    // empty result, so no test goes on with a command that did not parse.
    EXPECT_TRUE(parsed.has_value());
    return parsed.value();
}

// The fake and the executor share one set of targets, with the message that contactFields() refers
// to already stored. Tests that need independent state make a second fixture.
struct ExecutorFixture {
    ExecutorFixture() { targets->messages.emplace(QStringLiteral("message-1"), received()); }
    // Drives the coroutine to its end and hands back the outcome, so the expectations can be
    // written as plain sequential code.
    NotificationActionOutcome call(NotificationCommand c) { return run(executor.call(std::move(c))); }

    // Must stay declared before the executor, whose initializer reads it. Members are initialized
    // in declaration order, so swapping them would pass on a pointer that does not exist yet.
    std::shared_ptr<FakeTargets> targets = std::make_shared<FakeTargets>();
    NotificationActionExecutor executor{targets};
};

constexpr auto saved = NotificationActionOutcome::saved;
constexpr auto refused = NotificationActionOutcome::refused;

} // namespace

TEST(NotificationActionExecutor, OneReplyTokenTwiceIsOneMessageUnderItsDerivedId)
{
    ExecutorFixture f;
    EXPECT_EQ(f.call(command("reply", QStringLiteral("see you"), contactFields())), saved);
    // The repeat also has to answer saved: whoever retries a gesture that already took effect must
    // not be told it was refused.
    EXPECT_EQ(f.call(command("reply", QStringLiteral("see you"), contactFields())), saved);
    ASSERT_EQ(f.targets->queued.size(), 1u);
    const Message &reply = f.targets->queued.begin()->second;
    // Worked out here from its parts, as the SHA-256 of the label, "owner-1:" and the token, in 64
    // lowercase hex digits. Comparing with messageId() alone would miss a change to the
    // derivation, and such a change would turn a retry into a second message.
    const QString expected = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(wendl::labels::notificationReply.data()) + "owner-1:" + kToken.c_str(),
                                 QCryptographicHash::Sha256)
            .toHex());
    EXPECT_EQ(reply.uniqueId, expected);
    EXPECT_EQ(reply.uniqueId, NotificationActionExecutor::messageId(kOwner, QString::fromStdString(kToken)));
    EXPECT_EQ(reply.message, QStringLiteral("see you"));
    EXPECT_EQ(reply.fromDeviceId, kLocal);
    EXPECT_EQ(reply.toDeviceId, kPeer);
    // The display name comes from the stored message, since the context carries only the peer's
    // id.
    EXPECT_EQ(reply.toDisplayName, QStringLiteral("Alex"));
    EXPECT_TRUE(reply.sent);
    // The reply is dated at the moment of the gesture, one second before the clock, not at the
    // moment it is carried out.
    EXPECT_EQ(reply.dateTime, wendl::Timestamp::fromMillis(kNowMillis - 1000));
}

TEST(NotificationActionExecutor, ReadMarksTheMessageAndSendsAReceipt)
{
    ExecutorFixture f;
    EXPECT_EQ(f.call(command("read", QString(), contactFields())), saved);
    // Marking as read and sending the receipt are separate calls, and each has to happen exactly
    // once for the message.
    EXPECT_EQ(f.targets->read, QStringList{QStringLiteral("message-1")});
    EXPECT_EQ(f.targets->acks, QStringList{QStringLiteral("message-1")});
}

TEST(NotificationActionExecutor, ComingOnAnSosSendsTheChosenLabelWithCodeSeven)
{
    NotificationActionContext::Fields sos = contactFields();
    // The flag is set in the context here and on the stored message below, because a gesture whose
    // flag differs from the message is refused.
    sos.sos = true;
    ExecutorFixture f;
    f.targets->messages.begin()->second.sos = true;
    EXPECT_EQ(f.call(command("coming", QString(), sos)), saved);
    ASSERT_EQ(f.targets->queued.size(), 1u);
    EXPECT_EQ(f.targets->queued.begin()->second.express, std::optional<std::int64_t>(7));
    EXPECT_EQ(f.targets->queued.begin()->second.message, QStringLiteral("On my way"));

    // Without a matching choice: the catalogue's phrase.
    ExecutorFixture g;
    // A second fixture is needed because both commands carry the same token and so derive the same
    // id; in the first one the queue would keep "On my way" and hide the new text.
    g.targets->messages.begin()->second.sos = true;
    NotificationActionContext::Fields bare = sos;
    bare.choices.clear();
    EXPECT_EQ(g.call(command("coming", QString(), bare)), saved);
    EXPECT_EQ(g.targets->queued.begin()->second.message,
              LocalizedExpressMessage::text(wendl::ExpressMessage::coming, *systemLocalizations()));
}

TEST(NotificationActionExecutor, EveryStaleOrForgedContactGestureIsRefused)
{
    // One way for the stored state, the context or the gesture time to stop matching. The context
    // change does nothing by default, so most cases touch only the fake.
    struct Case {
        const char *name;
        std::function<void(FakeTargets &)> change;
        std::function<void(NotificationActionContext::Fields &)> context = [](auto &) {};
        std::int64_t gestureAt = kNowMillis - 1000;
    };
    // The table starts from a gesture that would be accepted and spoils one condition at a time.
    // The last case sets the gesture a single millisecond past the clock, which is already too
    // late.
    const std::vector<Case> cases{
        {"deleted message", [](FakeTargets &t) { t.messages.clear(); }},
        {"changed fingerprint", [](FakeTargets &t) { t.fingerprint = QStringLiteral("fp-2"); }},
        {"blocked peer", [](FakeTargets &t) { t.blockedPeers.insert(kPeer); }},
        {"no consent", [](FakeTargets &t) { t.consent = false; }},
        {"communication off", [](FakeTargets &t) { t.allowed = false; }},
        {"hidden by the policy", [](FakeTargets &t) { t.shows = false; }},
        {"to another recipient", [](FakeTargets &t) { t.messages.begin()->second.toDeviceId = QStringLiteral("other"); }},
        {"sent by this device", [](FakeTargets &t) { t.messages.begin()->second.sent = true; }},
        {"from another sender", [](FakeTargets &t) { t.messages.begin()->second.fromDeviceId = QStringLiteral("x"); }},
        {"sos flag differs", [](FakeTargets &) {}, [](auto &c) { c.sos = true; }},
        {"ended sos",
         [](FakeTargets &t) {
             // The message and the context are both marked as SOS, so the flags agree and the
             // refusal has to come from the final status.
             Message &m = t.messages.begin()->second;
             m.sos = true;
             m.sosFinalStatus = wendl::AuthorUpdateStatus::resolved;
         },
         [](auto &c) { c.sos = true; }},
        {"another owner", [](FakeTargets &) {}, [](auto &c) { c.owner = QStringLiteral("owner-2"); }},
        {"gesture after the clock", [](FakeTargets &) {}, [](auto &) {}, kNowMillis + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExecutorFixture f;
        c.change(*f.targets);
        // Fresh fields for each case, so a changed owner or flag does not reach the next one.
        NotificationActionContext::Fields fields = contactFields();
        c.context(fields);
        // Both kinds are tried because the conditions apply equally to reading and replying.
        // Sharing a fixture is fine, as a refused read leaves nothing behind for the reply to trip
        // over.
        EXPECT_EQ(f.call(command("read", QString(), fields, c.gestureAt)), refused);
        EXPECT_EQ(f.call(command("reply", QStringLiteral("hi"), fields, c.gestureAt)), refused);
        // A refusal must come before any effect: a message marked as read or queued and then
        // reported as refused would fail here.
        EXPECT_TRUE(f.targets->read.isEmpty());
        EXPECT_TRUE(f.targets->queued.empty());
    }
}

TEST(NotificationActionExecutor, AReplyOverTheJsonLimitIsRefused)
{
    ExecutorFixture f;
    // Written as a JSON string, 11998 letters and two quotes make 12000 characters, which is still
    // accepted. One more letter makes 12001 and is refused.
    EXPECT_EQ(f.call(command("reply", QString(11998, QLatin1Char('a')), contactFields())), saved);
    ExecutorFixture g;
    EXPECT_EQ(g.call(command("reply", QString(11999, QLatin1Char('a')), contactFields())), refused);
}

TEST(NotificationActionExecutor, GroupGesturesAreCheckedAgainstTheGroupAndItsPost)
{
    {
        ExecutorFixture f;
        f.targets->storageReady = false;
        // Storage that is not ready raises an error instead of answering refused, so the caller
        // can tell a gesture that could not be judged from one that was turned down.
        EXPECT_THROW(f.call(command("reply", QStringLiteral("hi"), groupFields())), wendl::StateError);
    }
    {
        ExecutorFixture f;
        // The group limit is much lower than the one for contacts: 2048 letters pass and 2049 do
        // not. Only ASCII is used, so this does not show whether characters or bytes are counted.
        EXPECT_EQ(f.call(command("reply", QString(2048, QLatin1Char('a')), groupFields())), saved);
        ASSERT_EQ(f.targets->posted.size(), 1u);
        // The epoch from the notification travels with the post, and so does the token, which lets
        // the receiving side recognise a group that has moved on or a repeated gesture.
        EXPECT_EQ(f.targets->posted[0].expectedEpoch, 4);
        EXPECT_EQ(f.targets->posted[0].actionToken, QString::fromStdString(kToken));
        EXPECT_EQ(f.call(command("reply", QString(2049, QLatin1Char('a')), groupFields())), refused);
        // Still the one post from before; the overlong reply did not reach the group.
        EXPECT_EQ(f.targets->posted.size(), 1u);
        EXPECT_EQ(f.call(command("read", QString(), groupFields())), saved);
        // Only the read gesture adds the post to this list; the accepted reply before it marked
        // nothing.
        EXPECT_EQ(f.targets->read, QStringList{QStringLiteral("post-1")});
    }
    // Each entry makes one fact about the group or its post disagree with the context, for example
    // epoch 5 against the 4 recorded in the notification. For the author to count as this device,
    // the post has to carry the local device id.
    const std::vector<std::pair<const char *, std::function<void(FakeTargets &)>>> stale{
        {"changed epoch", [](FakeTargets &t) { t.theGroup.epoch = 5; }},
        {"not joined", [](FakeTargets &t) { t.theGroup.joined.remove(kLocal); }},
        {"declined", [](FakeTargets &t) { t.theGroup.declined = true; }},
        {"own post", [](FakeTargets &t) { t.post["author"] = kLocal.toStdString(); }},
        {"blocked author", [](FakeTargets &t) { t.blockedPeers.insert(kPeer); }},
        {"ended sos", [](FakeTargets &t) { t.post["sosFinalStatus"] = "resolved"; }},
    };
    for (const auto &[name, change] : stale) {
        SCOPED_TRACE(name);
        ExecutorFixture f;
        change(*f.targets);
        EXPECT_EQ(f.call(command("reply", QStringLiteral("hi"), groupFields())), refused);
        EXPECT_TRUE(f.targets->posted.empty());
    }
}

namespace {

const QString kCheckIn(24, QLatin1Char('c'));

// The own trip at `revision`, due `dueInMillis` after the executor's clock.
OutgoingArrival trip(std::int64_t revision, std::int64_t dueInMillis = 600'000,
                     wendl::ArrivalState state = wendl::ArrivalState::active)
{
    // An active check-in reports 600 s left and an ended one reports 0. This number does not
    // follow dueInMillis; the due time below is what that parameter moves.
    const wendl::ArrivalCheckIn checkIn(kCheckIn, revision, state, state == wendl::ArrivalState::active ? 600 : 0);
    const wendl::Timestamp due = wendl::Timestamp::fromMillis(kNowMillis + dueInMillis);
    // The alert falls 900,000,000 microseconds, or 15 minutes, after the due time, so it keeps its
    // distance when a test moves the trip into the past.
    return OutgoingArrival{wendl::ArrivalWatch(checkIn, due, due.plusMicros(900'000'000), false),
                           {PrivateTarget{kPeer, QStringLiteral("Alex"), std::nullopt},
                            PrivateTarget{QStringLiteral("peer-2"), QStringLiteral("Sam"), std::nullopt}},
                           std::nullopt,
                           std::nullopt};
}

NotificationActionContext::Fields journeyFields(std::int64_t revision = 2)
{
    // The default revision 2 matches the trip that JourneyFixture sets up.
    NotificationActionContext::Fields f;
    f.scope = NotificationScope::journey;
    f.owner = kOwner;
    f.target = QStringLiteral("journey-key");
    f.reference = kCheckIn;
    f.revision = revision;
    // Issued an hour before the clock, so that even the gesture made 15 minutes ago in the table
    // below falls after the notification.
    f.issuedAt = wendl::Timestamp::fromMillis(kNowMillis - 3'600'000);
    // Labels with their length in seconds. The extend command carries only the label as its input,
    // and the executor finds the seconds here, so "30 min" becomes 1800.
    f.extensions = {{QStringLiteral("15 min"), 900}, {QStringLiteral("30 min"), 1800}, {QStringLiteral("60 min"), 3600}};
    return f;
}

// Adds an active trip and a recording sender to the stored message state. The test and the fake
// share the sender, so the test can change the trip and read the gestures without going through
// the executor.
struct JourneyFixture : ExecutorFixture {
    JourneyFixture()
    {
        sender->trip = trip(2);
        targets->sender = sender;
    }
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
};

} // namespace

TEST(NotificationActionExecutor, JourneyGesturesConfirmOrExtendTheTripTheyWereIssuedFor)
{
    JourneyFixture f;
    EXPECT_EQ(f.call(command("confirm", QString(), journeyFields())), saved);
    // Works after a confirm only because the recording sender leaves its trip active at revision
    // 2; a real one would have moved on.
    EXPECT_EQ(f.call(command("extend", QStringLiteral("30 min"), journeyFields())), saved);
    ASSERT_EQ(f.sender->gestures.size(), 2u);
    const RecordingSender::Gesture &confirm = f.sender->gestures[0];
    EXPECT_EQ(confirm.action, QStringLiteral("finish"));
    EXPECT_EQ(confirm.text, systemLocalizations()->arrivalConfirmed());
    // The id and revision the notification was issued for are handed on along with the token and
    // the gesture time, so the sender can check them itself when it applies the change.
    EXPECT_EQ(confirm.context.expectedId, std::optional(kCheckIn));
    EXPECT_EQ(confirm.context.expectedRevision, std::optional<std::int64_t>(2));
    EXPECT_EQ(confirm.context.notificationToken, std::optional(QString::fromStdString(kToken)));
    EXPECT_EQ(confirm.context.activityAt, std::optional(wendl::Timestamp::fromMillis(kNowMillis - 1000)));
    EXPECT_EQ(f.sender->gestures[1].action, QStringLiteral("extend"));
    EXPECT_EQ(f.sender->gestures[1].extension, std::chrono::seconds(1800));
    // The text names 15 minutes although 30 were chosen: the builder works from the check-in the
    // sender gives it, which has 900 s left, and not from the extension.
    EXPECT_TRUE(f.sender->gestures[1].text.contains(systemLocalizations()->arrivalMinutes(15)));
}

TEST(NotificationActionExecutor, JourneyGesturesOnAChangedOrUnreachableTripAreRefused)
{
    // The outcome is refused unless a case says otherwise, and an empty change function means that
    // there is no sender at all.
    struct Case {
        const char *name;
        std::function<void(RecordingSender &)> change;
        const char *kind = "confirm";
        std::int64_t gestureAt = kNowMillis - 1000;
        NotificationActionOutcome outcome = refused;
    };
    // Fifteen minutes before the clock, exactly as long as the "15 min" extension, so that a
    // gesture carried out late can have used up the time it adds.
    const std::int64_t lateGesture = kNowMillis - 900'000;
    // The last millisecond decides the extension cases. A trip due 899,999 ms ago plus 900,000 ms
    // ends one millisecond after the clock and is accepted; one due 900,000 ms ago ends exactly at
    // the clock and is refused.
    const std::vector<Case> cases{
        {"no sender", nullptr},
        {"no trip", [](RecordingSender &s) { s.trip.reset(); }},
        {"another check-in",
         [](RecordingSender &s) {
             // The revision, due time and alert time stay the same, so only the different id can
             // cause the refusal.
             OutgoingArrival other = trip(2);
             other.watch = wendl::ArrivalWatch(wendl::ArrivalCheckIn(QString(24, QLatin1Char('d')), 2,
                                                                     wendl::ArrivalState::active, 600),
                                               other.watch.dueAt(), other.watch.alertAt(), false);
             s.trip = other;
         }},
        {"newer revision", [](RecordingSender &s) { s.trip = trip(3); }},
        {"newer revision made by this gesture",
         [](RecordingSender &s) {
             // Revision 3 would normally be refused for a notification issued at 2. Here the trip
             // records that this token and this action produced it, so the gesture counts as a
             // repeat and is passed on to the sender.
             s.trip = trip(3);
             s.trip->notificationToken = QString::fromStdString(kToken);
             s.trip->notificationAction = QStringLiteral("confirm");
         },
         "confirm", kNowMillis - 1000, saved},
        {"already confirmed", [](RecordingSender &s) { s.trip = trip(2, 600'000, wendl::ArrivalState::confirmed); }},
        {"every target unreachable",
         [](RecordingSender &s) { s.unreachable = {kPeer, QStringLiteral("peer-2")}; }},
        {"one target reachable", [](RecordingSender &s) { s.unreachable = {kPeer}; }, "confirm",
         kNowMillis - 1000, saved},
        {"no targets", [](RecordingSender &s) { s.trip->targets.clear(); }},
        // 900 s added at a gesture 900 s ago to a trip due then: nothing left.
        {"extension used up", [&](RecordingSender &s) { s.trip = trip(2, -900'000); }, "extend", lateGesture},
        {"extension with a millisecond left", [&](RecordingSender &s) { s.trip = trip(2, -899'999); }, "extend",
         lateGesture, saved},
        {"gesture after the clock", [](RecordingSender &) {}, "confirm", kNowMillis + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JourneyFixture f;
        // Calling an empty std::function would throw, so this case is handled apart, by taking the
        // sender away from the targets.
        if (c.change) {
            c.change(*f.sender);
        } else {
            f.targets->sender.reset();
        }
        // Only extend needs a label; it must be one of those listed in journeyFields() to resolve
        // to a length, here 900 s.
        const QString input = QLatin1String(c.kind) == QLatin1String("extend") ? QStringLiteral("15 min") : QString();
        EXPECT_EQ(f.call(command(c.kind, input, journeyFields(), c.gestureAt)), c.outcome);
        // The sender must be reached exactly once for an accepted gesture and not at all for a
        // refused one, so a refusal after handing the gesture over would fail.
        EXPECT_EQ(f.sender->gestures.size(), c.outcome == saved ? 1u : 0u);
    }
}

// The reminder's gestures against the real sender over a messaging pair.
struct JourneyOverTheSender : arrivaltest::ArrivalSenderTest {};

TEST_F(JourneyOverTheSender, ConfirmFinishesTheTripOnceAndARepeatChangesNothing)
{
    open();
    ASSERT_EQ(create({contactB()}), QString());
    settle();
    // A copy taken before the gesture, so the later revision can be compared with the one the
    // notification was made for.
    const OutgoingArrival started = *sender->current();
    auto targets = std::make_shared<FakeTargets>();
    targets->sender = sender;
    // The executor has to read the same clock as the sender. With the fake's fixed moment, the
    // times taken from the messaging pair below would not fit it.
    targets->clock = [this] { return pair->time.now(); };
    NotificationActionExecutor executor(targets);

    // The id, revision and issue time come from the running trip, replacing the constants of
    // journeyFields(), which would not match it.
    NotificationActionContext::Fields fields = journeyFields(started.watch.update().revision());
    fields.reference = started.watch.update().id();
    fields.issuedAt = pair->time.now();
    // Moves the clock on so the gesture comes after the notification. The gesture time then equals
    // the clock, which is allowed, as only a later one is refused.
    pair->time.advance(std::chrono::seconds(5));
    const std::int64_t gestureAt = pair->time.now().millis();
    EXPECT_EQ(run(executor.call(command("confirm", QString(), fields, gestureAt))), saved);
    settle();
    const OutgoingArrival confirmed = *sender->current();
    EXPECT_EQ(confirmed.watch.update().state(), wendl::ArrivalState::confirmed);
    EXPECT_EQ(confirmed.watch.update().revision(), started.watch.update().revision() + 1);
    // The trip remembers the token that confirmed it. This is what lets the repeat below be
    // recognised even though the context still names the earlier revision.
    EXPECT_EQ(confirmed.notificationToken, std::optional(QString::fromStdString(kToken)));

    // The same gesture again (the native side retried it): saved, and no further revision.
    EXPECT_EQ(run(executor.call(command("confirm", QString(), fields, gestureAt))), saved);
    settle();
    // Another revision here would mean that the repeat had been applied a second time.
    EXPECT_EQ(sender->current()->watch.update().revision(), confirmed.watch.update().revision());
    // That token naming another gesture is the sender's to refuse; the service defers on its error.
    EXPECT_THROW(run(executor.call(command("extend", QStringLiteral("15 min"), fields, gestureAt))),
                 wendl::StateError);
    // The rejected extension leaves the confirmed trip at the same revision.
    EXPECT_EQ(sender->current()->watch.update().revision(), confirmed.watch.update().revision());
}
