// The permission exchange: the seeker's questions and their answers on a manual clock, and the
// target's responder answering from the local grants on a real SQLite file.
#include "service/finding/finding_permission_queries.h"

#include "finding_store_fixture.h"

#include "core/time_source.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <QList>

namespace wendloper {
namespace {

using test::fingerprintOf;
using wendl::FindingControl;
using wendl::FindingMethod;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

const QString alice = QStringLiteral("alice");

// A contact port that records what it sends; a send waits on `gate` while one is set and fails
// while `failing` is set.
struct PortLab {
    // The port's closure reads this flag when called, so a test can flip it after the port has
    // been handed over and the port follows.
    bool allowed = true;
    bool failing = false;
    // While this is empty, a send goes through without waiting. Completing the completer releases
    // sends that already took its future.
    std::optional<wendl::Completer<void>> gate;
    QList<FindingControl> sent;
    // Appended together with `sent`, so an index names the same delivery in both lists:
    // stillWanted[0] belongs to sent[0].
    QList<FindingContactPort::StillWanted> stillWanted;

    // Both closures capture `this`, so the lab must outlive the port and any send still queued
    // with it.
    FindingContactPort port(const QString &peer, const QString &fingerprint)
    {
        FindingContactPort port;
        port.peer = peer;
        port.fingerprint = fingerprint;
        port.allowed = [this] { return allowed; };
        port.send = [this](FindingControl control, FindingContactPort::StillWanted stillWanted) -> QCoro::Task<> {
            return deliver(std::move(control), std::move(stillWanted));
        };
        return port;
    }
    QCoro::Task<> deliver(FindingControl control, FindingContactPort::StillWanted stillWanted)
    {
        // The gate comes before the failure check and the recording, so a waiting send has left no
        // trace in `sent` yet, and `failing` counts as it stands after the wait.
        if (gate) {
            // The future is taken into a local before suspending, because a test may reset `gate`
            // while this coroutine still waits on it.
            const wendl::Future<void> waiting = gate->future();
            co_await waiting;
        }
        if (failing) {
            wendl::raise<wendl::StateError>("Finding route unavailable");
        }
        sent.append(std::move(control));
        // The parameter hides the member of the same name, so the member needs `this->`.
        this->stillWanted.append(std::move(stillWanted));
    }
};

// The defaults describe an answer without a grant: no grant id, revision 0 and no challenge. Tests
// pass the rest only when the answer rests on a grant.
FindingControl status(const QString &id, bool state, std::optional<QString> grant = std::nullopt,
                      std::int64_t revision = 0, std::optional<QString> challenge = std::nullopt)
{
    FindingControl::Options options;
    options.state = state;
    options.grant = std::move(grant);
    options.challenge = std::move(challenge);
    return FindingControl(id, FindingMethod::status, revision, options);
}

// The callbacks given to `queries` read the members declared above it. This order has them built
// before it and destroyed after it, so the order of declaration matters.
struct QueryLab : PortLab {
    wendl::ManualTimeSource time;
    bool live = true;
    // Stands in for the contact's access revision and is the same for any peer, since the callback
    // ignores its argument.
    int access = 0;
    int changes = 0;
    QList<QString> reported;
    std::shared_ptr<FindingPermissionQueries> queries = std::make_shared<FindingPermissionQueries>(
        [this](const QString &) { return QVariant(access); }, [this] { return live; }, [this] { return time.now(); },
        [this](std::exception_ptr error) { reported.append(wendl::test::errorText(error)); });
    // The count is how tests tell a real change from a call that altered nothing. They compare it
    // with a value taken just before the step.
    QMetaObject::Connection watch =
        QObject::connect(queries.get(), &FindingPermissionQueries::changed, [this] { ++changes; });

    // Sends still queued run while the lab's collaborators live.
    ~QueryLab() { settle(); }
    // This hides PortLab::port and fixes the fingerprint to '1'. A test that needs another
    // fingerprint has to name the base: lab.PortLab::port(...).
    FindingContactPort port(const QString &peer = alice) { return PortLab::port(peer, fingerprintOf('1')); }
    FindingPermissionQueries::QueryPtr start(const QString &peer = alice)
    {
        return queries->start(port(peer), [] { return true; });
    }
};

const QString grantId = QStringLiteral("GGGGGGGGGGGGGGGGGGGGGGGG");
const QString ticket = QStringLiteral("TTTTTTTTTTTTTTTTTTTTTTTT");

TEST(FindingPermissionQueries, AnAnswerMustFitTheQuestionAndASecondDifferentAnswerEndsIt)
{
    QueryLab lab;
    const auto query = lab.start();
    // start() only queues the send. Nothing reaches the port until settle() lets the queued turns
    // run.
    EXPECT_TRUE(lab.sent.isEmpty()) << "sent in a later turn";
    settle();
    ASSERT_EQ(lab.sent.size(), 1);
    EXPECT_EQ(lab.sent[0].method(), FindingMethod::query);
    EXPECT_EQ(lab.sent[0].id(), query->control().id());
    EXPECT_TRUE(lab.stillWanted[0]());
    const QString id = query->control().id();

    // The id belongs to no open question, so the status is turned down with false, and the
    // question keeps waiting without an answer.
    EXPECT_FALSE(lab.queries->receive(lab.port(), status(ticket, true, grantId, 1, ticket)));
    EXPECT_TRUE(query->current());
    EXPECT_FALSE(query->answer());
    // Here the id is right but the port carries fingerprint '2', while the question was asked
    // through '1'. Both have to match.
    EXPECT_FALSE(lab.queries->receive(lab.PortLab::port(alice, fingerprintOf('2')), status(id, true, grantId, 1, ticket)))
        << "another fingerprint";
    // A control of the wrong method is a caller's mistake and raises, unlike a status that merely
    // does not fit, which returns false.
    expectError<wendl::ArgumentError>([&] { lab.queries->receive(lab.port(), lab.sent[0]); },
                                      QStringLiteral("Not a finding status"));

    // The same status is received twice and accepted both times, but the count rises by one only:
    // a repeat is no change.
    const int before = lab.changes;
    EXPECT_TRUE(lab.queries->receive(lab.port(), status(id, true, grantId, 1, ticket)));
    EXPECT_TRUE(lab.queries->receive(lab.port(), status(id, true, grantId, 1, ticket)));
    EXPECT_EQ(lab.changes, before + 1);
    ASSERT_TRUE(query->answer());
    EXPECT_EQ(query->answer()->challenge(), ticket);

    // Only the revision differs, 2 instead of 1. Two answers that contradict each other leave none
    // to rely on, so the accepted one is dropped too and the send is no longer wanted.
    EXPECT_FALSE(lab.queries->receive(lab.port(), status(id, true, grantId, 2, ticket)));
    EXPECT_FALSE(query->current());
    EXPECT_FALSE(query->answer());
    EXPECT_FALSE(lab.stillWanted[0]());
    // Even the status that was accepted earlier is refused now, which shows that the end is final.
    EXPECT_FALSE(lab.queries->receive(lab.port(), status(id, true, grantId, 1, ticket)));
}

TEST(FindingPermissionQueries, AQuestionLivesUnder20SecondsAndWhileItsContactStandsTheSame)
{
    QueryLab lab;
    auto query = lab.start();
    settle();
    ASSERT_TRUE(lab.queries->receive(lab.port(), status(query->control().id(), false)));
    // The limit is exclusive: at 19,999,999 microseconds the answer still stands, and one more
    // makes 20,000,000, exactly 20 seconds, where it is gone.
    lab.time.advance(wendl::Micros(19'999'999));
    EXPECT_TRUE(query->answer());
    lab.time.advance(wendl::Micros(1));
    EXPECT_FALSE(query->answer());
    EXPECT_EQ(lab.queries->question(alice), query) << "kept until the refresh";
    // Expiry shows at once in answer(), but the entry is removed, and the change signalled, only
    // by refresh().
    const int before = lab.changes;
    lab.queries->refresh();
    EXPECT_FALSE(lab.queries->question(alice));
    EXPECT_EQ(lab.changes, before + 1);

    // A changed access revision or a lost contact ends a question for good.
    query = lab.start();
    // The access value goes 0, 1, 0. A plain comparison with the starting value would match again
    // at the end, so the second false shows that the question stays ended.
    lab.access = 1;
    EXPECT_FALSE(query->current());
    lab.access = 0;
    EXPECT_FALSE(query->current());
    query = lab.start();
    lab.allowed = false;
    EXPECT_FALSE(query->current());
    // start() refuses for three separate reasons with one error: the port is not allowed, the
    // owner is not live, or the caller's own check says no. Each flag is restored before the next
    // case so that one cause acts alone.
    expectError<FeatureAdmissionCancelled>([&] { lab.start(); }, QStringLiteral("Feature admission cancelled"));
    lab.allowed = true;
    lab.live = false;
    expectError<FeatureAdmissionCancelled>([&] { lab.start(); }, QStringLiteral("Feature admission cancelled"));
    lab.live = true;
    expectError<FeatureAdmissionCancelled>([&] { lab.queries->start(lab.port(), [] { return false; }); },
                                           QStringLiteral("Feature admission cancelled"));
}

TEST(FindingPermissionQueries, ANewQuestionEndsTheOlderAndWaitsForItsSend)
{
    QueryLab lab;
    lab.gate.emplace();
    const auto older = lab.start();
    // Lets the older send enter the port and stop at the gate. Without this turn it would still be
    // queued when the newer question replaces it.
    settle();
    const auto newer = lab.start();
    EXPECT_FALSE(older->current());
    settle();
    // The waiting send holds its own future, so the gate can be completed and then removed before
    // the turns run. The newer send then finds no gate.
    lab.gate->complete();
    lab.gate.reset();
    settle();
    // The older one was already handed over; the newer goes once that send has finished.
    ASSERT_EQ(lab.sent.size(), 2);
    EXPECT_EQ(lab.sent[1].id(), newer->control().id());
    EXPECT_FALSE(lab.stillWanted[0]());
    // Ending the older question must not leave its id usable: its status is refused while the
    // newer id is accepted.
    EXPECT_FALSE(lab.queries->receive(lab.port(), status(older->control().id(), false)));
    EXPECT_TRUE(lab.queries->receive(lab.port(), status(newer->control().id(), false)));
}

TEST(FindingPermissionQueries, AFailedSendEndsAnUnansweredQuestionAndIsReported)
{
    QueryLab lab;
    lab.failing = true;
    const auto query = lab.start();
    // Taken after start() and before the turns run, so the difference below comes from the failed
    // send alone.
    const int before = lab.changes;
    settle();
    EXPECT_FALSE(query->current());
    EXPECT_EQ(lab.changes, before + 1);
    // The failure arrives through the error callback, exactly once, because start() has already
    // returned when the send fails.
    EXPECT_EQ(lab.reported, QList<QString>{QStringLiteral("StateError: Finding route unavailable")});
}

TEST(FindingPermissionQueries, AThousandContactsFillTheQueries)
{
    QueryLab lab;
    // Contacts c0 to c999 make exactly 1000 open questions. The sends stay queued, as no turn runs
    // inside the loop.
    for (int index = 0; index < 1000; ++index) {
        lab.start(QStringLiteral("c%1").arg(index));
    }
    // alice would be the 1001st contact, so the question is refused rather than pushing out
    // another one.
    expectError<wendl::StateError>([&] { lab.start(alice); }, QStringLiteral("Finding queries full"));
    // c7 already holds a place and its new question takes over that place, so the total remains
    // 1000.
    EXPECT_NO_THROW(lab.start(QStringLiteral("c7"))) << "a contact with a question asks again";
    settle();
    // Once the questions expired and their sends finished, room is made again.
    lab.time.advance(wendl::Micros(20'000'000));
    // No refresh() is called in between: start() itself clears out the expired questions when it
    // needs the room.
    EXPECT_NO_THROW(lab.start(alice));
}

// Joins the real store with the recording port, so a test can change a grant and look at what the
// responder sends because of it.
struct ResponderLab : test::FindingStoreFixture, PortLab {
    wendl::ManualTimeSource time;
    std::shared_ptr<FindingPermissionRepository> grants =
        std::make_shared<FindingPermissionRepository>(test::findingOwner, store, checks());
    QList<QString> reported;
    // The responder calls through this member rather than holding the function itself, so a test
    // can put in another issuer after the responder was built.
    std::function<std::optional<QString>(const FindingContactPort &, const FindingControl &,
                                         const FindingPermissionResponder::Grant &)>
        issuer = [](const FindingContactPort &, const FindingControl &, const FindingPermissionResponder::Grant &) {
            return std::optional<QString>(ticket);
        };
    std::shared_ptr<FindingPermissionResponder> responder = std::make_shared<FindingPermissionResponder>(
        [this](const FindingContactPort &port, const FindingControl &query, const FindingPermissionResponder::Grant &grant) {
            return issuer(port, query, grant);
        },
        [this] { return time.now(); },
        [this](std::exception_ptr error) { reported.append(wendl::test::errorText(error)); }, grants);

    // A grant can only be made for a contact with a standing fingerprint, so alice gets '1' up
    // front.
    ResponderLab() { standing.insert(alice, fingerprintOf('1')); }
    FindingPermissionRepository::Grant set(bool allowed)
    {
        return run(grants->_setAllowed(alice, allowed, [] { return true; }));
    }
    static FindingControl query(const QString &id = QStringLiteral("QQQQQQQQQQQQQQQQQQQQQQQQ"))
    {
        return FindingControl(id, FindingMethod::query, 0);
    }
    // The status sent for one query from a port of `fingerprint`.
    std::optional<FindingControl> ask(const QString &fingerprint)
    {
        // Cleared so that the last entry can only come from this query. An empty list afterwards
        // means that the responder finished without sending.
        sent.clear();
        stillWanted.clear();
        run(responder->receive(PortLab::port(alice, fingerprint), query()));
        return sent.isEmpty() ? std::nullopt : std::optional<FindingControl>(sent.last());
    }
};

TEST(FindingPermissionResponder, AnswersFromTheStandingGrantOfThePortsFingerprint)
{
    ResponderLab lab;
    run(lab.grants->ready());
    std::optional<FindingControl> answer = lab.ask(fingerprintOf('1'));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, status(ResponderLab::query().id(), false)) << "no grant at all";

    const auto granted = lab.set(true);
    answer = lab.ask(fingerprintOf('1'));
    ASSERT_TRUE(answer);
    // A standing grant is answered with its id, its revision and the issuer's ticket as the
    // challenge.
    EXPECT_EQ(*answer, status(ResponderLab::query().id(), true, granted->grant(), granted->revision(), ticket));
    ASSERT_EQ(lab.stillWanted.size(), 1);
    EXPECT_TRUE(lab.stillWanted[0]());

    // A grant made for another fingerprint counts as none.
    answer = lab.ask(fingerprintOf('2'));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, status(ResponderLab::query().id(), false));

    // The replacement fails the test if it is called at all, which proves that a withdrawn grant
    // is answered without asking for a ticket.
    lab.issuer = [](const FindingContactPort &, const FindingControl &, const FindingPermissionResponder::Grant &) {
        ADD_FAILURE() << "no ticket for a withdrawn grant";
        return std::optional<QString>();
    };
    const auto withdrawn = lab.set(false);
    answer = lab.ask(fingerprintOf('1'));
    ASSERT_TRUE(answer);
    // A withdrawal is not reported like a missing grant: its id and raised revision go out, so the
    // seeker can tell which grant ended.
    EXPECT_EQ(*answer, status(ResponderLab::query().id(), false, withdrawn->grant(), withdrawn->revision()));
    EXPECT_EQ(lab.responder->pending(), 0);

    expectError<wendl::ArgumentError>(
        [&] { run(lab.responder->receive(lab.PortLab::port(alice, fingerprintOf('1')), *answer)); },
        QStringLiteral("Not a finding query"));
    lab.allowed = false;
    expectError<FeatureAdmissionCancelled>([&] { lab.ask(fingerprintOf('1')); },
                                           QStringLiteral("Feature admission cancelled"));
}

TEST(FindingPermissionResponder, AHundredPendingAnswersPerContactAndARepeatedQueryIsAnsweredOnce)
{
    ResponderLab lab;
    // The grants load behind a held transaction, so every answer stays pending.
    wendl::Completer<void> gate = lab.hold();
    // The tasks run up to their first wait as soon as they are created, so the answers are pending
    // before any of them is passed to run().
    std::vector<QCoro::Task<>> answers;
    for (int index = 0; index < 100; ++index) {
        // The number is padded to 23 digits after the Q, so index 7 gives Q, 22 zeros and a 7:
        // distinct ids of 24 characters.
        answers.push_back(lab.responder->receive(lab.PortLab::port(alice, fingerprintOf('1')),
                                                 ResponderLab::query(QStringLiteral("Q%1").arg(index, 23, 10, QChar('0')))));
    }
    EXPECT_EQ(lab.responder->pending(), 100);
    const FindingControl repeated = ResponderLab::query(QStringLiteral("Q%1").arg(0, 23, 10, QChar('0')));
    // This id is still pending from index 0, so the call returns at once although the store is
    // held. It takes no new place and sends nothing.
    run(lab.responder->receive(lab.PortLab::port(alice, fingerprintOf('1')), repeated));
    // A fresh id would be the 101st pending answer for alice, one above the bound.
    expectError<wendl::StateError>(
        [&] { run(lab.responder->receive(lab.PortLab::port(alice, fingerprintOf('1')), ResponderLab::query())); },
        QStringLiteral("Finding responses full"));
    // Another contact still fits.
    answers.push_back(lab.responder->receive(lab.PortLab::port(QStringLiteral("bob"), fingerprintOf('2')),
                                             ResponderLab::query()));
    gate.complete();
    for (QCoro::Task<> &answer : answers) {
        run(std::move(answer));
    }
    EXPECT_EQ(lab.sent.size(), 101) << "one answer each, the repeated query none";
    EXPECT_EQ(lab.responder->pending(), 0);
}

TEST(FindingPermissionResponder, AGrantWithdrawnBeforeTheAnswerGoesOutSendsNothing)
{
    ResponderLab lab;
    run(lab.grants->ready());
    lab.set(true);
    std::optional<QCoro::Task<FindingPermissionRepository::Grant>> withdrawal;
    // The withdrawal starts while the answer is being built, after the grant was found standing.
    // Starting it closes the grant at once, before its commit, so a check after the ticket finds
    // the grant gone.
    lab.issuer = [&](const FindingContactPort &, const FindingControl &, const FindingPermissionResponder::Grant &) {
        withdrawal.emplace(lab.grants->_setAllowed(alice, false, [] { return true; }));
        return std::optional<QString>(ticket);
    };
    EXPECT_FALSE(lab.ask(fingerprintOf('1')));
    ASSERT_TRUE(withdrawal);
    // The task was kept outside the callback because it is unfinished there. It has to run to its
    // end while the store still lives.
    run(std::move(*withdrawal));
    EXPECT_EQ(lab.responder->pending(), 0);
    // A grant that ends midway is an ordinary outcome: the answer is dropped without raising and
    // without a report.
    EXPECT_TRUE(lab.reported.isEmpty());
}

TEST(FindingPermissionResponder, AnAnswerPastItsLifetimeIsCancelled)
{
    ResponderLab lab;
    wendl::Completer<void> gate = lab.hold();
    QCoro::Task<> answer = lab.responder->receive(lab.PortLab::port(alice, fingerprintOf('1')), ResponderLab::query());
    // The query arrived at the start and waits for the held load. Once 20 seconds have passed, the
    // answer is cancelled although the grants do load.
    lab.time.advance(wendl::Micros(20'000'000));
    gate.complete();
    expectError<FeatureAdmissionCancelled>([&] { run(std::move(answer)); },
                                           QStringLiteral("Feature admission cancelled"));
    EXPECT_TRUE(lab.sent.isEmpty());
    EXPECT_EQ(lab.responder->pending(), 0);
}

} // namespace
} // namespace wendloper
