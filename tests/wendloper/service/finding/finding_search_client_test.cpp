// The seeker's sessions on a manual clock: renewals, acknowledgements, probes and their replies,
// the signal capture, and the stops sent after a session ended.
#include "service/finding/finding_search_client.h"
#include "service/finding/finding_feedback_controller.h"

#include "service/storage/feature_store.h"

#include "core/time_source.h"
#include "mesh/mesh_delivery_tokens.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <QList>

namespace wendloper {
namespace {

using wendl::FindingControl;
using wendl::FindingMethod;
using wendl::test::expectError;
using wendl::test::settle;

const QString bob = QStringLiteral("bob");
const QString ticket = QStringLiteral("TTTTTTTTTTTTTTTTTTTTTTTT");
const QString grantId = QStringLiteral("GGGGGGGGGGGGGGGGGGGGGGGG");
// Clock steps in this lab are counted in microseconds.
constexpr std::int64_t second = 1'000'000;

// Stands in for a signal capture. The client asks renew() whether a capture can go on when another
// reply arrives, and it agrees just for the very link object it was opened on, since shared
// pointers compare by address.
class Hold final : public FindingSignalHold {
public:
    // Goes on returning its value after close(), so a session that gives no reading after its stop
    // has let go of the capture itself.
    std::optional<wendl::FindingSignalReading> reading() override { return value; }
    bool renew(const std::shared_ptr<const wendl::MeshDirectIngress> &ingress) override { return ingress == link; }
    void close() override { closed = true; }

    std::shared_ptr<const wendl::MeshDirectIngress> link;
    std::optional<wendl::FindingSignalReading> value = wendl::FindingSignalReading{};
    bool closed = false;
};

// One client with recording collaborators and a manual clock. The clock and the lists are declared
// before the client and so outlive it, which its callbacks and its timer pointer need.
struct ClientLab {
    wendl::ManualTimeSource time;
    bool failing = false;
    QList<FindingControl> sent;
    QList<QString> reported;
    QList<std::shared_ptr<Hold>> captures;
    int rolesOpened = 0;
    // The one link object the tests share. Passing it twice means the same link, which is what
    // Hold::renew compares.
    std::shared_ptr<const wendl::MeshDirectIngress> link = std::make_shared<wendl::MeshRouterDirectIngress>(
        nullptr, bob, QStringLiteral("link"), wendl::MeshLinkMedium::bluetooth, [] { return true; });
    std::shared_ptr<FindingSearchClient> client;

    ClientLab()
    {
        FindingSearchClient::Collaborators c;
        c.accessRevision = [](const QString &) { return QVariant(0); };
        c.profileCurrent = [] { return true; };
        // Remembers the link the reply came in on, so a later reply can be matched against it, and
        // keeps the capture so tests can change its reading.
        c.captureSignal = [this](const FindingContactPort &port, std::function<bool()>) {
            auto hold = std::make_shared<Hold>();
            hold->link = port.ingress;
            captures.append(hold);
            return std::static_pointer_cast<FindingSignalHold>(hold);
        };
        // Reading the time and waking up use the same manual clock, so deadlines and timers move
        // together.
        c.now = [this] { return time.now(); };
        c.timers = &time;
        c.report = [this](std::exception_ptr error) { reported.append(wendl::test::errorText(error)); };
        c.openRole = [this](const FindingContactPort &, std::function<bool()>) {
            ++rolesOpened;
            return FindingSearchClient::Closer([] {});
        };
        c.openScan = [](std::function<bool()>) { return FindingSearchClient::Closer([] {}); };
        c.account = QString(64, 'a');
        client = std::make_shared<FindingSearchClient>(std::move(c));
    }
    // Sends still queued finish while the lists they write to exist, then the client goes.
    ~ClientLab()
    {
        settle();
        client.reset();
    }
    // Without an ingress this is a port with no direct link, enough for acknowledgements; the
    // tests pass the link along with probe replies.
    FindingContactPort port(std::shared_ptr<const wendl::MeshDirectIngress> ingress = nullptr)
    {
        FindingContactPort port;
        port.peer = bob;
        port.fingerprint = QString(64, '1');
        port.allowed = [] { return true; };
        // Hands the work to a member coroutine instead of being one itself, so the running send
        // does not depend on this lambda's captures staying alive.
        port.send = [this](FindingControl control, FindingContactPort::StillWanted) -> QCoro::Task<> {
            return deliver(std::move(control));
        };
        port.ingress = std::move(ingress);
        return port;
    }
    // A failing send throws inside the task, so the error reaches whoever awaits it. The control
    // is recorded after that check: unlike the tries themselves, `sent` holds just what went
    // through.
    QCoro::Task<> deliver(FindingControl control)
    {
        if (failing) {
            wendl::raise<wendl::StateError>("Finding route unavailable");
        }
        sent.append(std::move(control));
        co_return;
    }
    // Revision 3 and the grant id are the same ones that ack() and reply() use; otherwise their
    // controls would not fit the session. Settling lets the first search go out before the test
    // continues.
    FindingSearchClient::SessionPtr start(const QString &id = ticket)
    {
        auto session = client->start(port(), [] { return true; }, grantId, 3, id);
        settle();
        return session;
    }
    // Moving the clock fires the timers, but the sends they start need the event loop, hence the
    // settling.
    void advance(std::int64_t micros)
    {
        time.advance(wendl::Micros(micros));
        settle();
    }
    static FindingControl ack(std::int64_t sequence, bool state = true, const QString &id = ticket)
    {
        FindingControl::Options options;
        options.sequence = sequence;
        options.grant = grantId;
        options.state = state;
        return FindingControl(id, FindingMethod::searchAck, 3, options);
    }
    static FindingControl reply(std::int64_t sequence, const QString &challenge)
    {
        FindingControl::Options options;
        options.sequence = sequence;
        options.grant = grantId;
        options.challenge = challenge;
        return FindingControl(ticket, FindingMethod::probeReply, 3, options);
    }
    // The result says at once whether a session accepted the control; what the client sends in
    // response follows during settle().
    bool take(const FindingControl &control, std::shared_ptr<const wendl::MeshDirectIngress> ingress = nullptr)
    {
        const bool taken = client->receive(port(std::move(ingress)), control);
        settle();
        return taken;
    }
    // Reduces the sent controls to method and sequence, so that a whole exchange can be compared
    // in one line.
    QList<std::pair<FindingMethod, std::int64_t>> traffic() const
    {
        QList<std::pair<FindingMethod, std::int64_t>> out;
        for (const FindingControl &control : sent) {
            out.append({control.method(), control.sequence()});
        }
        return out;
    }
};

using Traffic = QList<std::pair<FindingMethod, std::int64_t>>;

// Searches go out at 0 s and 10 s. The second does not prolong the session, as no answer came, so
// at 10 s there are 20 - 10 = 10 s left and at 20 s it ends. The closing stop takes the next
// sequence, 2.
TEST(FindingSearchClient, WithNoAnswerASessionExpiresAt20SecondsAfterTwoSearches)
{
    ClientLab lab;
    const auto session = lab.start();
    lab.advance(10 * second);
    EXPECT_TRUE(session->current());
    EXPECT_EQ(session->remaining(), wendl::Micros(10 * second));
    EXPECT_FALSE(session->reading()) << "no reading before a probe's reply";
    lab.advance(10 * second);
    EXPECT_FALSE(session->current());
    EXPECT_EQ(session->reason(), FindingSeekerEnd::expired);
    EXPECT_EQ(session->remaining(), wendl::Micros(0));
    EXPECT_EQ(lab.traffic(), (Traffic{{FindingMethod::search, 0}, {FindingMethod::search, 1}, {FindingMethod::stop, 2}}));
    EXPECT_EQ(findingSeekerEndText(*session->reason()), QStringLiteral("FindingSeekerEnd.expired"));
}

TEST(FindingSearchClient, AcknowledgementsMustMatchTheCurrentSequenceAndEachGivesOneProbe)
{
    ClientLab lab;
    const auto session = lab.start();
    EXPECT_TRUE(lab.take(ClientLab::ack(0)));
    // A repeated acknowledgement is still accepted, but the traffic shows one probe for it and the
    // role is opened once.
    EXPECT_TRUE(lab.take(ClientLab::ack(0)));
    EXPECT_EQ(lab.traffic(), (Traffic{{FindingMethod::search, 0}, {FindingMethod::probe, 0}}));
    EXPECT_EQ(lab.rolesOpened, 1);
    // Acknowledges sequences 1 to 3 at 10, 20 and 30 s and leaves 4, begun at 40 s, unanswered.
    for (std::int64_t sequence = 1; sequence <= 4; ++sequence) {
        lab.advance(10 * second);
        if (sequence < 4) {
            EXPECT_TRUE(lab.take(ClientLab::ack(sequence)));
        }
    }
    EXPECT_EQ(session->sequence(), 4);
    EXPECT_FALSE(lab.take(ClientLab::ack(3))) << "an older sequence";
    EXPECT_FALSE(lab.take(ClientLab::ack(4, true, QStringLiteral("XXXXXXXXXXXXXXXXXXXXXXXX")))) << "another id";
    // A search is what the seeker sends, not a response to it, so it is an error of the caller and
    // not merely an unmatched control that returns false.
    expectError<wendl::ArgumentError>([&] { lab.client->receive(lab.port(), lab.sent[0]); },
                                      QStringLiteral("Not a finding search response"));
    // The acknowledgement of 3 kept it until 20 s after sequence 3 began.
    lab.advance(10 * second - 1);
    EXPECT_TRUE(session->current());
    lab.advance(1);
    EXPECT_EQ(session->reason(), FindingSeekerEnd::expired);
    EXPECT_FALSE(lab.take(ClientLab::ack(5))) << "too late";
    EXPECT_EQ(lab.rolesOpened, 1);

    const auto denied = lab.start(QStringLiteral("DDDDDDDDDDDDDDDDDDDDDDDD"));
    // A matching acknowledgement with state false is accepted too, and ends the session at once
    // with its own reason.
    EXPECT_TRUE(lab.take(ClientLab::ack(0, false, denied->id())));
    EXPECT_EQ(denied->reason(), FindingSeekerEnd::denied);
}

// The challenge ties a reply to the probe that asked for it. A wrong one opens no capture, and the
// right one works a single time.
TEST(FindingSearchClient, AProbeReplyWithItsChallengeStartsTheSignalAndTheSameLinkKeepsIt)
{
    ClientLab lab;
    const auto session = lab.start();
    lab.take(ClientLab::ack(0));
    ASSERT_EQ(lab.sent.last().method(), FindingMethod::probe);
    const QString challenge = *lab.sent.last().challenge();
    EXPECT_FALSE(lab.take(ClientLab::reply(0, QStringLiteral("WWWWWWWWWWWWWWWWWWWWWWWW")), lab.link));
    EXPECT_TRUE(lab.captures.isEmpty());
    EXPECT_TRUE(lab.take(ClientLab::reply(0, challenge), lab.link));
    ASSERT_EQ(lab.captures.size(), 1);
    EXPECT_TRUE(session->reading());
    EXPECT_FALSE(lab.take(ClientLab::reply(0, challenge), lab.link)) << "answered once";

    // The next sequence brings a new probe with its own challenge. Its reply comes over the same
    // link, so the running capture is renewed and no second one is opened.
    lab.advance(10 * second);
    lab.take(ClientLab::ack(1));
    const QString next = *lab.sent.last().challenge();
    EXPECT_TRUE(lab.take(ClientLab::reply(1, next), lab.link));
    EXPECT_EQ(lab.captures.size(), 1) << "the same link keeps its capture";
    lab.client->stop(session);
    EXPECT_TRUE(lab.captures[0]->closed);
    EXPECT_FALSE(session->reading());
}

// Starting a second search ends the first one as a local stop. A stop that could not be sent stays
// pending, is retried after 10 s and is dropped after 20 s, so an unreachable peer does not hold
// it for good.
TEST(FindingSearchClient, ASecondSearchStopsTheFirstAndAFailedStopIsRetriedThenGivenUp)
{
    ClientLab lab;
    const auto first = lab.start();
    lab.failing = true;
    const auto second_ = lab.start(QStringLiteral("SSSSSSSSSSSSSSSSSSSSSSSS"));
    EXPECT_EQ(first->reason(), FindingSeekerEnd::local);
    EXPECT_EQ(lab.client->pendingStops(), 1);
    lab.client->stop(second_);
    settle();
    EXPECT_EQ(lab.client->pendingStops(), 2);
    lab.failing = false;
    lab.advance(10 * second);
    // The second session's search is missing because it was sent while the route failed. Both
    // stops carry sequence 1, one above their session's search 0, and go out in the same retry.
    EXPECT_EQ(lab.traffic(), (Traffic{{FindingMethod::search, 0}, {FindingMethod::stop, 1}, {FindingMethod::stop, 1}}));
    EXPECT_EQ(lab.client->pendingStops(), 0);

    lab.start(QStringLiteral("UUUUUUUUUUUUUUUUUUUUUUUU"));
    lab.failing = true;
    // The earlier sessions have ended, so the front one is the session just started.
    lab.client->stop(lab.client->sessions().front());
    settle();
    lab.advance(10 * second);
    EXPECT_EQ(lab.client->pendingStops(), 1) << "tried again at 10 s";
    lab.advance(10 * second);
    EXPECT_EQ(lab.client->pendingStops(), 0) << "given up at 20 s";
    EXPECT_FALSE(lab.reported.isEmpty());
}

TEST(FindingSearchClient, AHundredPendingStopsOfOnePeerFillTheSearches)
{
    ClientLab lab;
    // Nothing is settled: the stops wait behind the first send.
    for (int index = 0; index < 100; ++index) {
        // The index is padded on the left with 'A' to 24 characters, so 7 becomes 23 letters and a
        // 7, and the hundred ids differ. The client is called directly because the lab's own
        // start() would settle and let the stops go out.
        lab.client->start(lab.port(), [] { return true; }, grantId, 3, QStringLiteral("%1").arg(index, 24, 10, QChar('A')));
    }
    // A hundred starts make 99 stops, since the last session is still running. One more start
    // would stop that one as well, and this is refused.
    EXPECT_EQ(lab.client->pendingStops(), 99);
    expectError<wendl::StateError>(
        [&] { lab.client->start(lab.port(), [] { return true; }, grantId, 3, ticket); },
        QStringLiteral("Finding searches full"));
    // Admission is checked before capacity: although the searches are still full, the caller who
    // is no longer admitted gets the cancellation.
    expectError<FeatureAdmissionCancelled>(
        [&] { lab.client->start(lab.port(), [] { return false; }, grantId, 3, ticket); },
        QStringLiteral("Feature admission cancelled"));
}

} // namespace
} // namespace wendloper

namespace wendloper {
namespace {

// The native feedback output in memory: each update sends the work's snapshot; its close fails
// while `closeFails` is set.
class FakeOutput final : public FindingFeedbackOutput, public std::enable_shared_from_this<FakeOutput> {
public:
    // The log belongs to the lab and must outlive this output. Instances have to be held by a
    // shared_ptr, because close() passes shared_from_this() on.
    FakeOutput(std::shared_ptr<FindingFeedbackWork> work, QList<QString> *log) : work_(std::move(work)), log_(log) {}

    // Logs the band as its number and the remaining time in milliseconds: 20 s is 20'000'000
    // microseconds, divided by 1000 gives "20000". Without a snapshot it logs "update none" and
    // returns no band, which tells the controller that none was shown.
    QCoro::Task<std::optional<wendl::FindingSignalBand>> update() override
    {
        const auto work = work_.lock();
        const std::optional<FindingFeedbackState> state = work ? work->snapshot() : std::nullopt;
        log_->append(state ? QStringLiteral("update %1 %2")
                                 .arg(int(state->band))
                                 .arg(state->remaining.count() / 1000)
                           : QStringLiteral("update none"));
        co_return state ? std::optional<wendl::FindingSignalBand>(state->band) : std::nullopt;
    }
    void retire() override
    {
        if (const auto work = work_.lock()) {
            work->retire();
        }
    }
    QCoro::Task<> close() override
    {
        // Logged before the possible failure, so a close that fails can be seen in the log as
        // well.
        log_->append(QStringLiteral("close"));
        if (closeFails) {
            wendl::raise<wendl::StateError>("Finding feedback release unconfirmed");
        }
        // The work lets go of the output before it counts as released. On a failed close neither
        // happens, and the same output can be closed again.
        if (const auto work = work_.lock()) {
            work->release(shared_from_this());
        }
        released_ = true;
        co_return;
    }
    bool released() const override { return released_; }

    bool closeFails = false;

private:
    // Not owned: the work holds its bound output.
    std::weak_ptr<FindingFeedbackWork> work_;
    QList<QString> *log_;
    bool released_ = false;
};

// Adds the feedback controller to the client's lab, so one clock and one set of sessions drive
// both. The log puts reservations, updates and closes of successive outputs in one sequence, which
// is how the tests check their order.
struct FeedbackLab : ClientLab {
    QList<QString> log;
    // Copied into an output when it is reserved. To change one that already exists, set its own
    // closeFails.
    bool failCloses = false;
    // Each output with the callback the controller gave for it; calling that callback plays the
    // part of the engine ending the feedback.
    QList<std::pair<std::shared_ptr<FakeOutput>, std::function<void()>>> outputs;
    // The factory binds the new output to its work before returning it, as the controller expects
    // an output that can already take updates.
    std::shared_ptr<FindingFeedbackController> feedback = std::make_shared<FindingFeedbackController>(
        [] { return true; }, client,
        [this](std::shared_ptr<FindingFeedbackWork> work, std::function<void()> stop) {
            log.append(QStringLiteral("reserve"));
            auto output = std::make_shared<FakeOutput>(work, &log);
            output->closeFails = failCloses;
            EXPECT_TRUE(work->bindNative(output, [] {}));
            outputs.append({output, std::move(stop)});
            return std::static_pointer_cast<FindingFeedbackOutput>(output);
        },
        [this] { return time.now(); }, [this](std::exception_ptr error) { reported.append(wendl::test::errorText(error)); },
        []() -> QCoro::Task<bool> { co_return true; });

    // A session acknowledged at sequence 0 whose signal reads `band`, `age` old.
    FindingSearchClient::SessionPtr searching(wendl::FindingSignalBand band, std::int64_t age = 0,
                                              const QString &id = ticket)
    {
        const auto session = start(id);
        take(ClientLab::ack(0, true, id));
        take(ClientLab::reply(0, *sent.last().challenge()), link);
        captures.last()->value = wendl::FindingSignalReading{band, wendl::FindingSignalTrend::steady,
                                                             wendl::Micros(age)};
        return session;
    }
    // Changing a Hold's value tells nobody. The refresh makes the client pass the new reading on
    // to the controller.
    void notice()
    {
        client->refresh();
        settle();
    }
};

TEST(FindingFeedbackController, NothingSelectedOrNothingAcknowledgedGivesNoFeedback)
{
    FeedbackLab lab;
    const auto session = lab.start();
    // Asked directly, the client refuses feedback for a session nobody has acknowledged; through
    // the controller below, the same state merely leaves the selection without an output.
    expectError<FeatureAdmissionCancelled>([&] { lab.client->feedback(session, true, true); },
                                           QStringLiteral("Feature admission cancelled"));
    expectError<wendl::ArgumentError>([&] { lab.feedback->start(session, false, false); },
                                      QStringLiteral("No feedback selected"));
    lab.feedback->start(session, true, false);
    settle();
    EXPECT_TRUE(lab.log.isEmpty()) << "an unacknowledged session opens no output";
}

TEST(FindingFeedbackController, BandChangesGoOutAtOnceAndAnUnchangedBandEvery10Seconds)
{
    FeedbackLab lab;
    const auto session = lab.searching(wendl::FindingSignalBand::warm);
    lab.feedback->start(session, true, true);
    settle();
    EXPECT_EQ(lab.log, (QList<QString>{QStringLiteral("reserve"), QStringLiteral("update 1 20000")}));
    lab.log.clear();

    lab.advance(5 * second);
    // Sequence 0 is acknowledged again at 5 s, which does not move its deadline at 20 s, so the
    // update below says 15000.
    lab.take(ClientLab::ack(0));
    lab.captures.last()->value->band = wendl::FindingSignalBand::hot;
    lab.notice();
    EXPECT_EQ(lab.log, QList<QString>{QStringLiteral("update 2 15000")}) << "hot at once";
    lab.log.clear();
    // The clock is now at 14 s, nine seconds after the last update, and the band is still hot, so
    // nothing is due.
    lab.advance(9 * second);
    lab.notice();
    EXPECT_TRUE(lab.log.isEmpty());
    lab.advance(1 * second);
    // At 15 s the acknowledgement of sequence 1, begun at 10 s, moves the deadline to 30 s, which
    // leaves 15 s again.
    lab.take(ClientLab::ack(1));
    lab.notice();
    EXPECT_EQ(lab.log, QList<QString>{QStringLiteral("update 2 15000")}) << "renewed after 10 s";
    lab.log.clear();

    // A stale reading is sent once without band, then nothing until a reading returns.
    lab.captures.last()->value->age = wendl::Micros(20 * second);
    lab.notice();
    lab.notice();
    EXPECT_EQ(lab.log, QList<QString>{QStringLiteral("update none")});
    // A reading counts for 20 s, so one that is 15 s old has 5 s left. The smaller of that and the
    // session's 15 s is sent, so that feedback does not outlast its reading.
    lab.captures.last()->value->age = wendl::Micros(15 * second);
    lab.notice();
    EXPECT_EQ(lab.log.last(), QStringLiteral("update 2 5000")) << "15 s left, 15 s old: 5 s";
}

// Two selections for one session share the output in turn: the old one must be closed before the
// new one is reserved, even though just the kind of feedback changed.
TEST(FindingFeedbackController, ANewStartClosesTheOldOutputFirstAndTheEnginesEndStopsTheSelection)
{
    FeedbackLab lab;
    const auto first = lab.searching(wendl::FindingSignalBand::cold);
    const auto selection = lab.feedback->start(first, true, false);
    settle();
    const auto again = lab.feedback->start(first, false, true);
    settle();
    EXPECT_TRUE(selection->stopped());
    EXPECT_EQ(lab.log, (QList<QString>{QStringLiteral("reserve"), QStringLiteral("update 0 20000"),
                                       QStringLiteral("close"), QStringLiteral("reserve"),
                                       QStringLiteral("update 0 20000")}));
    lab.log.clear();
    // The end comes from the engine's side here, yet the output is still closed in the usual way.
    lab.outputs.last().second();
    settle();
    EXPECT_TRUE(again->stopped());
    EXPECT_EQ(lab.log, QList<QString>{QStringLiteral("close")});
}

// After a failed close the native output may still be running, so the controller opens no other
// until a retry has confirmed the release.
TEST(FindingFeedbackController, AFailedCloseBlocksUntilARetry)
{
    FeedbackLab lab;
    const auto session = lab.searching(wendl::FindingSignalBand::warm);
    lab.failCloses = true;
    const auto selection = lab.feedback->start(session, true, false);
    settle();
    EXPECT_THROW(wendl::test::run(lab.feedback->stop(selection)), wendl::StateError);
    EXPECT_TRUE(lab.feedback->blocked());
    lab.log.clear();
    // The selection is accepted but waits: it reserves nothing now and is opened by the retry
    // below.
    lab.feedback->start(session, true, false);
    settle();
    EXPECT_TRUE(lab.log.isEmpty()) << "no output while blocked";
    // The blocked start reserved no output, so the last one is still the one whose close failed.
    lab.outputs.last().first->closeFails = false;
    wendl::test::run(lab.feedback->retryCleanup());
    EXPECT_FALSE(lab.feedback->blocked());
    EXPECT_EQ(lab.log.first(), QStringLiteral("close"));
    // The successful close is followed by the waiting selection's output without another start.
    // The clock has not moved, so the full 20 s remain.
    EXPECT_EQ(lab.log.mid(1), (QList<QString>{QStringLiteral("reserve"), QStringLiteral("update 1 20000")}));
}

} // namespace
} // namespace wendloper
