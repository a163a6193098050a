// Profile requests and answers between a requester and a responder over in-memory links on a
// manual clock: the limits, the scope and surface checks, the time-out and the closes.
#include "service/social/social_profile_requests.h"
#include "service/social/social_profile_responder.h"

#include "core/time_source.h"
#include "features/social/social_profile.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::ProfileSurface;
using wendl::ReceivedSocialProfileControl;
using wendl::SocialProfileControl;
using wendl::SocialProfileMethod;
using wendl::test::settle;
using Result = SocialProfileRequest::Result;

// A check that stays true, for tests where the request has to end for some other reason than its
// caller losing interest. The failed-send test also uses it as its link's own currency check.
const auto always = [] { return true; };

// Both visibilities are everyone, so the audience passed to project hides neither the text nor the
// availability, and a test can read "Hello" back at the requester.
wendl::SocialProfileProjection projectionFor(ProfileSurface surface)
{
    const wendl::SocialProfile profile(
        {.avatar = wendl::ComposedProfileAvatar(wendl::ProfileAvatarColor::teal, QStringLiteral("T")),
         .about = QStringLiteral("Hello"),
         .availability = wendl::ProfileAvailability::available,
         .aboutVisibility = wendl::ProfileVisibility::everyone,
         .availabilityVisibility = wendl::ProfileVisibility::everyone});
    return profile.project(20, wendl::ProfileAudience::consentedContact, true, true, false, false, surface, false);
}

// Takes the control through its payload form and back, so the code under test gets a parsed
// control as it would from a peer. The parse result is dereferenced unchecked, so the control must
// have been built for the same surface. A test that wants a surface mismatch therefore varies the
// link and not this argument.
ReceivedSocialProfileControl received(const SocialProfileControl &control, ProfileSurface surface)
{
    return *SocialProfileControl::readPayload(control.toPayload(), surface);
}

// Rethrows the stored exception to match it by type, so a class derived from Error matches too. An
// empty message accepts whatever text the error carries.
template <typename Error>
bool failedWith(const wendl::Future<Result> &result, const QString &message = {})
{
    // The error is only taken from a future that is finished and failed. One that still waits or
    // that succeeded counts as not failed this way.
    if (!result.isReady() || !result.hasError()) {
        return false;
    }
    try {
        std::rethrow_exception(result.error());
    } catch (const Error &error) {
        return message.isEmpty() || error.message() == message;
    } catch (...) {
        return false;
    }
}

// True only for an exception of the given type. A call that returns normally and one that throws
// something else both give false.
template <typename Error, typename Call>
bool throws(Call &&call)
{
    try {
        call();
    } catch (const Error &) {
        return true;
    } catch (...) {
    }
    return false;
}

// The asker "b" and the answerer "a". Queries the asker sends reach the responder over the
// answerer's link back to "b"; replies reach the requester over the asker's link.
class SocialProfileExchange : public ::testing::Test {
protected:
    // The links and callbacks capture this, so both ends are closed and the queued coroutine work
    // is run down here, while the members they use still exist. Tests may have closed either end
    // already, so close has to stand being called again.
    ~SocialProfileExchange() override
    {
        requests->close();
        responder->close();
        settle();
    }

    // The time both ends are told. It follows the manual clock plus shift, so a test can move the
    // told time, even backwards, without firing timers.
    wendl::Timestamp now() const { return time.now().plusMicros(shift.count()); }

    // Builds a new link object at each call. Requests and replies still find each other because
    // peer, surface and scope agree; the replies in these tests arrive on another link object than
    // the one the request was made with.
    SocialProfileLinkPtr askerLink(QString peer = QStringLiteral("a"),
                                   ProfileSurface surface = ProfileSurface::encryptedProfile,
                                   std::shared_ptr<const void> scope = nullptr)
    {
        if (!scope) {
            scope = askerScope;
        }
        return std::make_shared<SocialProfileLink>(
            peer, surface, scope, [this] { return askerCurrent; },
            [this, surface](SocialProfileControl control, std::function<bool()> stillValid) -> QCoro::Task<> {
                // Checked when the send runs, not when the request was made, so a close in between
                // keeps the query from being recorded or delivered.
                if (!askerCurrent || !stillValid()) {
                    throw SocialProfileRequestCancelled();
                }
                queries.push_back(control);
                // With delivery off the query is still recorded but the responder never sees it.
                // The request then waits for a hand-made reply, its time-out or a close.
                if (deliverQueries) {
                    // The source goes in as a callback, so the responder sees whatever the test
                    // has put in the member when it asks. The link handed over is the way back to
                    // "b" on the surface the query came in on.
                    responder->accept(answererLink(surface), received(control, surface),
                                      [this] { return source; });
                    if (afterAccept) {
                        afterAccept();
                    }
                }
                co_return;
            });
    }

    // The way back from the responder: its send puts the reply straight into the requester. The
    // peer is fixed to "b", so queries accepted over these links share one peer's limit at the
    // responder.
    SocialProfileLinkPtr answererLink(ProfileSurface surface = ProfileSurface::encryptedProfile)
    {
        return std::make_shared<SocialProfileLink>(
            QStringLiteral("b"), surface, answererScope, [this] { return answererCurrent; },
            [this, surface](SocialProfileControl control, std::function<bool()> stillValid) -> QCoro::Task<> {
                // The body has no co_await, so it runs to its end within the call. A suspension
                // added here could outlast the link, and the captures live in the link's closure,
                // not in the coroutine frame.
                if (!stillValid()) {
                    throw SocialProfileRequestCancelled();
                }
                replies.push_back(control);
                // The answer of receive is dropped. Tests see the outcome on the request's future,
                // or count replies, which also holds those the requester did not take.
                requests->receive(*askerLink(QStringLiteral("a"), surface), received(control, surface));
                co_return;
            });
    }

    // The permission callback reads sourceAllowed when it is called, so a test can withdraw a
    // source that was already handed out.
    SocialProfileSource sourceFor(ProfileSurface surface, std::optional<wendl::Micros> remaining = std::nullopt)
    {
        return SocialProfileSource{projectionFor(surface), [this] { return sourceAllowed; }, remaining};
    }

    // The clock and shift stand before the two ends, whose callbacks read them through now().
    // Members are destroyed in reverse order, so the clock also outlives the requester that was
    // given it.
    wendl::ManualTimeSource time;
    // Added to the manual clock in now() only; the timers of time do not notice it.
    wendl::Micros shift{0};
    std::shared_ptr<SocialProfileRequests> requests =
        std::make_shared<SocialProfileRequests>([this] { return now(); }, time);
    std::shared_ptr<SocialProfileResponder> responder =
        std::make_shared<SocialProfileResponder>([this] { return now(); });
    // A scope is passed as a pointer to const void, so only the pointer can tell two scopes apart.
    // The numbers in these ints have no effect.
    std::shared_ptr<const void> askerScope = std::make_shared<int>(1);
    std::shared_ptr<const void> answererScope = std::make_shared<int>(2);
    std::optional<SocialProfileSource> source = sourceFor(ProfileSurface::encryptedProfile);
    bool sourceAllowed = true;
    bool askerCurrent = true;
    bool answererCurrent = true;
    bool deliverQueries = true;
    // Runs once a delivered query was taken on, before its reply is built.
    std::function<void()> afterAccept;
    std::vector<SocialProfileControl> queries;
    std::vector<SocialProfileControl> replies;
};

// The full round: the request's send hands the query to the responder, whose reply goes back
// through receive and completes the future. One query and one reply carry the same token, and
// neither end keeps anything in flight.
TEST_F(SocialProfileExchange, AQueryIsAnsweredWithTheProjectionOfItsSurface)
{
    const SocialProfileRequestPtr request = requests->request(askerLink(), always);
    settle();
    ASSERT_TRUE(request->result().isReady());
    const Result profile = request->result().result();
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->about, QStringLiteral("Hello"));
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].method(), SocialProfileMethod::query);
    EXPECT_EQ(queries[0].id(), request->id());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id(), request->id());
    EXPECT_EQ(requests->pending(), 0);
    EXPECT_EQ(responder->inFlight(), 0);
    // An answered request is no longer current, although its link and its caller's check still
    // are.
    EXPECT_FALSE(request->current());
}

// These refusals are thrown by request itself and not through a future. An exception from the
// caller's own check also comes out as a cancellation, so the runtime_error does not leak to the
// caller.
TEST_F(SocialProfileExchange, RefusalsBeforeAnythingIsSent)
{
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        {"publicAnnouncement link",
         [&] { requests->request(askerLink(QStringLiteral("a"), ProfileSurface::publicAnnouncement), always); }},
        {"stale caller", [&] { requests->request(askerLink(), [] { return false; }); }},
        {"throwing caller", [&] { requests->request(askerLink(), []() -> bool { throw std::runtime_error("x"); }); }},
        {"stale link",
         [&] {
             askerCurrent = false;
             requests->request(askerLink(), always);
         }},
    };
    for (const auto &[name, call] : cases) {
        // The stale link case leaves this false, so it is set again before each call and the cases
        // do not depend on their order.
        askerCurrent = true;
        EXPECT_TRUE(throws<SocialProfileRequestCancelled>(call)) << name;
    }
    // Sends run later than request, so without this the empty list below would prove nothing.
    settle();
    EXPECT_TRUE(queries.empty());
    EXPECT_EQ(requests->pending(), 0);
}

// Two limits are told apart here: ten in a window for one peer and surface, and thirty pending
// over all peers. Timing out frees the second but not the first.
TEST_F(SocialProfileExchange, PendingAndPerPeerLimitsThrottleUntilTheWindowPasses)
{
    deliverQueries = false;
    std::vector<SocialProfileRequestPtr> held;
    for (int i = 0; i < 10; ++i) {
        held.push_back(requests->request(askerLink(QStringLiteral("a")), always));
    }
    EXPECT_TRUE(throws<SocialProfileRequestThrottled>([&] { requests->request(askerLink(QStringLiteral("a")), always); }))
        << "the 11th to one peer and surface";
    // The same peer on the other surface is another key.
    held.push_back(requests->request(askerLink(QStringLiteral("a"), ProfileSurface::encryptedPublicProfile), always));
    // Eleven are held at this point, so nineteen more are added: five each to p0, p1 and p2 and
    // four to p3. None of these peers comes near ten, so the per-peer limit stays out of the way.
    for (int i = 0; held.size() < 30; ++i) {
        held.push_back(requests->request(askerLink(QStringLiteral("p%1").arg(i / 5)), always));
    }
    EXPECT_EQ(requests->pending(), 30);
    // Peer "z" has no request yet, so only the limit on all pending requests can refuse this one.
    EXPECT_TRUE(throws<SocialProfileRequestThrottled>([&] { requests->request(askerLink(QStringLiteral("z")), always); }))
        << "the 31st pending";

    time.advance(20s); // every request timed out: nothing pending, but the window still counts
    EXPECT_EQ(requests->pending(), 0);
    EXPECT_TRUE(throws<SocialProfileRequestThrottled>([&] { requests->request(askerLink(QStringLiteral("a")), always); }));
    // Together with the 20 s before, the ten requests to "a" are now 60 s old, and the window no
    // longer counts them.
    time.advance(40s);
    EXPECT_NO_THROW(requests->request(askerLink(QStringLiteral("a")), always)) << "at 60 s it passes again";
}

// A fitting token is not enough: scope, surface, peer and method each have to fit as well. A reply
// that misses on one of them is refused without harming the request, which goes on waiting.
TEST_F(SocialProfileExchange, AReplyOfAnotherScopeOrSurfaceIsIgnoredUntilTheTimeOut)
{
    deliverQueries = false;
    const SocialProfileRequestPtr request = requests->request(askerLink(), always);
    settle();
    ASSERT_EQ(queries.size(), 1u);
    const SocialProfileControl reply =
        SocialProfileControl::reply(request->id(), projectionFor(ProfileSurface::encryptedProfile), std::nullopt);
    // A second reply, because a payload is read for one surface. Here link and reply agree with
    // each other and only the waiting request is on another surface.
    const SocialProfileControl publicReply = SocialProfileControl::reply(
        request->id(), projectionFor(ProfileSurface::encryptedPublicProfile), std::nullopt);

    EXPECT_FALSE(requests->receive(*askerLink(QStringLiteral("a"), ProfileSurface::encryptedProfile,
                                              std::make_shared<int>(9)),
                                   received(reply, ProfileSurface::encryptedProfile)))
        << "another scope";
    EXPECT_FALSE(requests->receive(*askerLink(QStringLiteral("a"), ProfileSurface::encryptedPublicProfile),
                                   received(publicReply, ProfileSurface::encryptedPublicProfile)))
        << "another surface";
    EXPECT_FALSE(requests->receive(*askerLink(QStringLiteral("c")), received(reply, ProfileSurface::encryptedProfile)))
        << "another peer";
    // Carries the request's own token, so only its method sets it apart from an answer.
    EXPECT_FALSE(requests->receive(*askerLink(), received(SocialProfileControl::query(request->id(),
                                                                                      ProfileSurface::encryptedProfile),
                                                          ProfileSurface::encryptedProfile)))
        << "a query";
    // The time-out lies at exactly 20 s: at 19 s the future is still open, and one more second
    // fails it.
    time.advance(19s);
    EXPECT_FALSE(request->result().isReady());
    time.advance(1s);
    settle();
    EXPECT_TRUE(failedWith<wendl::StateError>(request->result(), QStringLiteral("Profile request timed out")));
    EXPECT_FALSE(requests->receive(*askerLink(), received(reply, ProfileSurface::encryptedProfile)))
        << "a late reply";
}

// Separates two kinds of staleness. A stale link on the reply's side leaves the request waiting,
// while a caller that no longer wants the answer turns a fitting reply into a cancellation.
TEST_F(SocialProfileExchange, ASecondReplyIsIgnoredAndAStaleRequestIsCancelledByItsReply)
{
    deliverQueries = false;
    const SocialProfileRequestPtr first = requests->request(askerLink(), always);
    bool wanted = true;
    const SocialProfileRequestPtr second = requests->request(askerLink(), [&] { return wanted; });
    settle();
    const auto replyTo = [](const SocialProfileRequestPtr &request) {
        return received(
            SocialProfileControl::reply(request->id(), projectionFor(ProfileSurface::encryptedProfile), std::nullopt),
            ProfileSurface::encryptedProfile);
    };
    EXPECT_TRUE(requests->receive(*askerLink(), replyTo(first)));
    // The first reply ended the request, so the same token finds nothing waiting any more.
    EXPECT_FALSE(requests->receive(*askerLink(), replyTo(first)));

    askerCurrent = false; // the reply's own link is stale: the request keeps waiting
    EXPECT_FALSE(requests->receive(*askerLink(), replyTo(second)));
    // Only the second request is left, since the first was completed above.
    EXPECT_EQ(requests->pending(), 1);
    askerCurrent = true;
    wanted = false;
    EXPECT_FALSE(requests->receive(*askerLink(), replyTo(second)));
    settle();
    EXPECT_TRUE(failedWith<SocialProfileRequestCancelled>(second->result()));
    // The caller's check says yes again, but the cancelled request does not come back to life.
    wanted = true;
    EXPECT_FALSE(second->current()) << "stale for good";
}

// An error from the link's send becomes the request's own error, with its type and text kept, and
// the request leaves the pending count without waiting for the time-out.
TEST_F(SocialProfileExchange, AFailedSendFinishesTheRequestWithItsError)
{
    const auto link = std::make_shared<SocialProfileLink>(
        QStringLiteral("a"), ProfileSurface::encryptedProfile, askerScope, always,
        [](SocialProfileControl, std::function<bool()>) -> QCoro::Task<> {
            // The co_return after the throw is never reached but makes this lambda a coroutine.
            // Without it the exception would leave the call itself instead of being held in the
            // task.
            throw wendl::StateError(QStringLiteral("Session closed"));
            co_return;
        });
    const SocialProfileRequestPtr request = requests->request(link, always);
    settle();
    EXPECT_TRUE(failedWith<wendl::StateError>(request->result(), QStringLiteral("Session closed")));
    EXPECT_EQ(requests->pending(), 0);
}

// A link over one route of peer "a" that records its queries, with the renewal given.
SocialProfileLinkPtr routeLink(std::shared_ptr<const void> scope, const bool &current,
                               std::vector<SocialProfileControl> &sent, SocialProfileLink::Renew renew = {})
{
    // The flag and the vector are held by reference, so they must outlive the link. The test
    // retires the route by changing the flag afterwards.
    return std::make_shared<SocialProfileLink>(
        QStringLiteral("a"), ProfileSurface::encryptedProfile, std::move(scope), [&current] { return current; },
        [&current, &sent](SocialProfileControl control, std::function<bool()> stillValid) -> QCoro::Task<> {
            // Only a query that passes both checks is recorded, so the size of sent counts the
            // queries that really went out on a route.
            if (!current || !stillValid()) {
                throw SocialProfileRequestCancelled();
            }
            sent.push_back(control);
            co_return;
        },
        std::move(renew));
}

TEST_F(SocialProfileExchange, ARequestWhoseRouteIsReplacedAsksAgainOverTheRenewedLink)
{
    // The session the query went out on is replaced before any reply: the query is asked again
    // over the new route, under a fresh token, and the reply there completes the request.
    bool oldCurrent = true;
    bool newCurrent = true;
    std::vector<SocialProfileControl> overOld;
    std::vector<SocialProfileControl> overNew;
    const auto newScope = std::make_shared<int>(7);
    // The renewed link has its own scope and no renewal of its own. The old link hands it out only
    // when its renewal is asked for.
    const SocialProfileLinkPtr renewed = routeLink(newScope, newCurrent, overNew);
    const SocialProfileLinkPtr old = routeLink(askerScope, oldCurrent, overOld, [&] { return renewed; });
    const SocialProfileRequestPtr request = requests->request(old, always);
    settle();
    ASSERT_EQ(overOld.size(), 1u);
    const QString first = request->id();

    // The first check finds the old link current and must leave the request where it is; only the
    // second check, after the flag is cleared, moves it.
    time.advance(SocialProfileRequests::routeCheck);
    settle();
    EXPECT_TRUE(overNew.empty()) << "a current link is not moved";
    oldCurrent = false;
    time.advance(SocialProfileRequests::routeCheck);
    settle();
    ASSERT_EQ(overNew.size(), 1u);
    EXPECT_EQ(overNew[0].method(), SocialProfileMethod::query);
    EXPECT_NE(overNew[0].id(), first);
    EXPECT_EQ(request->id(), overNew[0].id());
    EXPECT_EQ(request->link(), renewed);
    EXPECT_TRUE(request->current());

    const auto replyTo = [](const QString &token) {
        return received(SocialProfileControl::reply(token, projectionFor(ProfileSurface::encryptedProfile), std::nullopt),
                        ProfileSurface::encryptedProfile);
    };
    EXPECT_FALSE(requests->receive(*renewed, replyTo(first))) << "the first token is no longer pending";
    // A newly built link with the same scope is accepted, so the match does not depend on the link
    // object the request now holds.
    EXPECT_TRUE(requests->receive(*routeLink(newScope, newCurrent, overNew), replyTo(request->id())));
    settle();
    ASSERT_TRUE(request->result().isReady());
    ASSERT_FALSE(request->result().hasError());
    EXPECT_EQ(request->result().result()->about, QStringLiteral("Hello"));
    // The reply also ends the time-out and the recurring route check; a timer left behind would
    // show up here.
    EXPECT_EQ(time.pendingTimers(), 0);
}

// When no fitting renewal is found the request is neither moved nor failed early: it ends with the
// ordinary time-out. That holds as well when the caller has lost interest, which is not reported
// as a cancellation here.
TEST_F(SocialProfileExchange, ARetiredRouteWithoutAFittingRenewalWaitsForItsTimeOut)
{
    bool oldCurrent = true;
    bool otherCurrent = true;
    // Shared by the first link and the usable or unusable renewals, so a move in any case would
    // raise the count to two.
    std::vector<SocialProfileControl> sent;
    const SocialProfileLinkPtr sameScope = routeLink(askerScope, otherCurrent, sent);
    // Has a scope of its own but shares oldCurrent with the first link, so it is stale at the very
    // moment it would be needed.
    const SocialProfileLinkPtr retired = routeLink(std::make_shared<int>(8), oldCurrent, sent);
    struct Case {
        const char *name;
        SocialProfileLink::Renew renew;
        bool wanted;
    };
    const std::vector<Case> cases = {
        {"no renewal", {}, true},
        {"renewal answers none", [] { return SocialProfileLinkPtr(); }, true},
        {"renewal of the same scope", [&] { return sameScope; }, true},
        {"renewal that is not current", [&] { return retired; }, true},
        {"renewal that throws", []() -> SocialProfileLinkPtr { throw std::runtime_error("x"); }, true},
        {"the caller no longer wants it", [&] { return routeLink(std::make_shared<int>(9), otherCurrent, sent); },
         false},
    };
    for (const Case &test : cases) {
        oldCurrent = true;
        sent.clear();
        bool wanted = true;
        const SocialProfileRequestPtr request =
            requests->request(routeLink(askerScope, oldCurrent, sent, test.renew), [&] { return wanted; });
        settle();
        // Cleared only after settle, so the first query has already gone out on a current route.
        oldCurrent = false;
        wanted = test.wanted;
        time.advance(SocialProfileRequests::timeout);
        settle();
        EXPECT_EQ(sent.size(), 1u) << test.name;
        EXPECT_TRUE(failedWith<wendl::StateError>(request->result(), QStringLiteral("Profile request timed out")))
            << test.name;
        time.advance(60s); // the admission window forgets the claim
    }
}

// The limit is on moves, not on sends: the first query plus three renewals make four queries,
// after which the request stays where it is until it times out.
TEST_F(SocialProfileExchange, ARequestMovesAtMostThreeTimes)
{
    // Every renewal retires as soon as its query went out.
    std::vector<std::unique_ptr<bool>> flags;
    std::vector<SocialProfileControl> sent;
    // Declared as std::function and not auto because the body passes next on as the renewal of the
    // link it builds. Each call makes a new scope pointer, so a renewal is not turned down for
    // having the same scope.
    std::function<SocialProfileLinkPtr()> next = [&]() -> SocialProfileLinkPtr {
        // The flags sit behind unique_ptr because the links keep references to them, which a
        // growing vector of plain values would break.
        flags.push_back(std::make_unique<bool>(true));
        bool &current = *flags.back();
        return std::make_shared<SocialProfileLink>(
            QStringLiteral("a"), ProfileSurface::encryptedProfile, std::make_shared<int>(int(flags.size())),
            [&current] { return current; },
            [&current, &sent](SocialProfileControl control, std::function<bool()>) -> QCoro::Task<> {
                sent.push_back(control);
                current = false;
                co_return;
            },
            next);
    };
    const SocialProfileRequestPtr request = requests->request(next(), always);
    // Moves one route check at a time with a settle before each, so a query that was asked again
    // goes out and retires its route before the next check looks at it.
    for (wendl::Micros waited{0}; waited < SocialProfileRequests::timeout; waited += SocialProfileRequests::routeCheck) {
        settle();
        time.advance(SocialProfileRequests::routeCheck);
    }
    settle();
    EXPECT_EQ(sent.size(), std::size_t(1 + SocialProfileRequests::maxRenewals));
    EXPECT_TRUE(failedWith<wendl::StateError>(request->result(), QStringLiteral("Profile request timed out")));
}

// A token is remembered for 20 s after it was taken: refused at 19 s, accepted at 20 s. The
// requester knows nothing of this token, but the link records the reply before the requester turns
// it down, so the count holds.
TEST_F(SocialProfileExchange, ARepeatedQueryTokenIsAnsweredOnceWithinTwentySeconds)
{
    const ReceivedSocialProfileControl query =
        received(SocialProfileControl::query(SocialProfileControl::newToken(), ProfileSurface::encryptedProfile),
                 ProfileSurface::encryptedProfile);
    const auto sourceNow = [this] { return source; };
    EXPECT_TRUE(responder->accept(answererLink(), query, sourceNow));
    time.advance(19s);
    EXPECT_FALSE(responder->accept(answererLink(), query, sourceNow));
    settle();
    EXPECT_EQ(replies.size(), 1u);
    time.advance(1s);
    EXPECT_TRUE(responder->accept(answererLink(), query, sourceNow)) << "at 20 s again";
    settle();
    EXPECT_EQ(replies.size(), 2u);
}

// The three refusals at the start do not use up the window, since ten fresh tokens still pass
// after them.
TEST_F(SocialProfileExchange, QueriesThatDoNotFitAreIgnored)
{
    const QString token = SocialProfileControl::newToken();
    const auto queryOn = [&](ProfileSurface surface) {
        return received(SocialProfileControl::query(token, surface), surface);
    };
    const auto sourceNow = [this] { return source; };
    // The control was read for one surface while the link it comes in on is for the other.
    EXPECT_FALSE(responder->accept(answererLink(ProfileSurface::encryptedProfile),
                                   queryOn(ProfileSurface::encryptedPublicProfile), sourceNow))
        << "another surface";
    EXPECT_FALSE(responder->accept(
        answererLink(), received(SocialProfileControl::reply(token, projectionFor(ProfileSurface::encryptedProfile),
                                                             std::nullopt),
                                 ProfileSurface::encryptedProfile),
        sourceNow))
        << "a reply";
    answererCurrent = false;
    EXPECT_FALSE(responder->accept(answererLink(), queryOn(ProfileSurface::encryptedProfile), sourceNow))
        << "a stale link";
    answererCurrent = true;
    // Ten from one peer pass the window, the eleventh does not.
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(responder->accept(answererLink(),
                                      received(SocialProfileControl::query(SocialProfileControl::newToken(),
                                                                           ProfileSurface::encryptedProfile),
                                               ProfileSurface::encryptedProfile),
                                      sourceNow));
    }
    EXPECT_FALSE(responder->accept(answererLink(), queryOn(ProfileSurface::encryptedProfile), sourceNow));
    settle();
    EXPECT_EQ(replies.size(), 10u);
}

// Two moments are covered: prepare changes things before the query goes out, and the second
// function acts after the responder took the query but before its reply is built. In both the
// responder stays silent and the requester learns nothing more than its own time-out or a
// cancellation.
TEST_F(SocialProfileExchange, NoReplyWithoutASourceOrWhenTheAvailabilityRunsOutOrTheClockGoesBack)
{
    struct Case {
        const char *name;
        std::function<void()> prepare;
        std::function<void()> betweenQueryAndReply;
    };
    const std::vector<Case> cases = {
        {"no source", [&] { source.reset(); }, [] {}},
        {"source not allowed", [&] { sourceAllowed = false; }, [] {}},
        {"source of another surface", [&] { source = sourceFor(ProfileSurface::encryptedPublicProfile); }, [] {}},
        {"availability runs out",
         [&] { source = sourceFor(ProfileSurface::encryptedProfile, 1s); },
         [&] { shift = 1s; }},
        {"clock set back", [] {}, [&] { shift = -1s; }},
        {"allowed no more", [] {}, [&] { sourceAllowed = false; }},
        {"link lost", [] {}, [&] { askerCurrent = answererCurrent = false; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Everything a case may change is put back first, as prepare and the hook only change what
        // differs from this state.
        source = sourceFor(ProfileSurface::encryptedProfile);
        sourceAllowed = askerCurrent = answererCurrent = true;
        shift = 0s;
        replies.clear();
        // New ends for each case, so that no remembered token, used-up window or pending request
        // is carried over.
        responder = std::make_shared<SocialProfileResponder>([this] { return now(); });
        requests = std::make_shared<SocialProfileRequests>([this] { return now(); }, time);
        c.prepare();
        const SocialProfileRequestPtr request = requests->request(askerLink(), always);
        // Set after request but still in time, since the send that calls the hook does not run
        // before settle.
        afterAccept = c.betweenQueryAndReply;
        settle();
        EXPECT_TRUE(replies.empty());
        askerCurrent = true;
        // Ends the request even where shift has set now() back by a second, as this moves the
        // clock its timers run on.
        time.advance(20s);
        settle();
        EXPECT_TRUE(failedWith<wendl::StateError>(request->result(), QStringLiteral("Profile request timed out")) ||
                    failedWith<SocialProfileRequestCancelled>(request->result()));
    }
}

// The manual clock stands still between query and reply, so the waiting time taken off is zero and
// the 30 min arrive unchanged through the payload.
TEST_F(SocialProfileExchange, ARemainingAvailabilityIsSentLessTheTimeTheReplyWaited)
{
    source = sourceFor(ProfileSurface::encryptedProfile, 30min);
    const SocialProfileRequestPtr request = requests->request(askerLink(), always);
    settle();
    ASSERT_TRUE(request->result().isReady());
    const Result profile = request->result().result();
    ASSERT_TRUE(profile && profile->remaining);
    EXPECT_EQ(*profile->remaining, 30min);
}

// The futures fail inside close itself, before any queued work runs. The sends queued earlier then
// find their request no longer valid and record nothing.
TEST_F(SocialProfileExchange, ClosingTheRequesterCancelsEveryWaitingRequestAtOnce)
{
    deliverQueries = false;
    std::vector<SocialProfileRequestPtr> waiting;
    for (const char *peer : {"a", "c", "d"}) {
        waiting.push_back(requests->request(askerLink(QString::fromLatin1(peer)), always));
    }
    const wendl::Future<void> closed = requests->close();
    for (const SocialProfileRequestPtr &request : waiting) {
        EXPECT_TRUE(failedWith<SocialProfileRequestCancelled>(request->result()));
    }
    settle();
    EXPECT_TRUE(closed.isReady());
    EXPECT_FALSE(closed.hasError());
    EXPECT_TRUE(queries.empty()) << "the sends saw the close";
    EXPECT_EQ(time.pendingTimers(), 0);
    // After a close, a new request is refused at the call, and closing a second time is harmless.
    EXPECT_TRUE(throws<SocialProfileRequestCancelled>([&] { requests->request(askerLink(), always); }));
    EXPECT_FALSE(requests->close().hasError());
}

// Accepting only queues the answer, so one is in flight when close is called. Close waits for that
// answer to finish, and the answer, finding the responder closed, is not sent.
TEST_F(SocialProfileExchange, ClosingTheResponderWaitsForItsAnswersAndDropsThem)
{
    EXPECT_TRUE(responder->accept(answererLink(),
                                  received(SocialProfileControl::query(SocialProfileControl::newToken(),
                                                                       ProfileSurface::encryptedProfile),
                                           ProfileSurface::encryptedProfile),
                                  [this] { return source; }));
    EXPECT_EQ(responder->inFlight(), 1);
    const wendl::Future<void> closed = responder->close();
    EXPECT_FALSE(closed.isReady());
    settle();
    EXPECT_TRUE(closed.isReady());
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(responder->inFlight(), 0);
}

} // namespace
} // namespace wendloper
