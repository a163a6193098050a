// Two coordinators over real transfer controls and authenticated lanes: whole openings, the
// tie-break of simultaneous offers, offer checks, cancels and every way an attempt ends.

#include "transport/features/fast_lane_coordinator.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "testing/fast_lane_pair.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using Side = FastLanePair::Side;

struct Opening {
    bool done = false;
    std::shared_ptr<FastLaneCoordinatorLease> lease;
    std::exception_ptr error;

    std::string failure() const { return error ? wendl::test::errorText(error).toStdString() : "no error"; }
};

class Coordinators : public ::testing::Test {
protected:
    FastLanePair pair;
    Side &a = pair.a;
    Side &b = pair.b;

    FastLaneCoordinator::OpenRequest request(Side &from, const QString &uniqueId = QStringLiteral("file-1"))
    {
        FastLaneCoordinator::OpenRequest r;
        r.peerId = pair.other(from).peerId;
        r.uniqueId = uniqueId;
        r.fileSize = 1'000'000;
        r.fileHash = QString(64, u'a');
        r.userInitiated = true;
        return r;
    }

    std::shared_ptr<Opening> open(Side &from, std::optional<FastLaneCoordinator::OpenRequest> r = std::nullopt)
    {
        auto opening = std::make_shared<Opening>();
        wendl::runDetached(
            [](FastLaneCoordinator *coordinator, FastLaneCoordinator::OpenRequest req,
               std::shared_ptr<Opening> out) -> QCoro::Task<> {
                try {
                    out->lease = co_await coordinator->open(std::move(req));
                } catch (...) {
                    out->error = std::current_exception();
                }
                out->done = true;
            }(from.coordinator.get(), r ? *r : request(from), opening),
            QStringLiteral("open"));
        return opening;
    }

    std::shared_ptr<Opening> openAndWait(Side &from)
    {
        auto opening = open(from);
        pair.pump();
        EXPECT_TRUE(opening->done);
        return opening;
    }

    wendl::Json offer(const QString &token)
    {
        wendl::Json body = wendl::Json::object();
        body["token"] = wendl::json::fromString(token);
        body["medium"] = "hotspot";
        body["capabilities"] = FastLanePair::joiner().toPrivateMap();
        body["discovery"] = a.ids.publicProfile.toJson();
        body["uniqueId"] = "file-1";
        body["fileSize"] = 1000;
        body["fileHash"] = QString(64, u'a').toStdString();
        body["mayPrompt"] = false;
        body["mayChangeNetwork"] = false;
        body["role"] = "connector";
        return body;
    }

    std::optional<wendl::Json> handle(Side &at, const QString &method, wendl::Json body)
    {
        return wendl::test::runDue(at.coordinator->handle(pair.other(at).peerId, method, std::move(body)), pair.time);
    }

    bool acceptedBy(Side &at, wendl::Json body)
    {
        const auto answer = handle(at, QStringLiteral("fastOffer"), std::move(body));
        return answer && wendl::json::isTrue(*answer, "accepted");
    }

    const FastLanePair::Handled *last(const Side &side, const QString &method)
    {
        for (auto it = side.handled.rbegin(); it != side.handled.rend(); ++it) {
            if (it->method == method) {
                return &*it;
            }
        }
        return nullptr;
    }
};

TEST_F(Coordinators, OpensALaneEndToEndAndItsReleaseSendsOneCancel)
{
    const auto opening = openAndWait(a);
    ASSERT_TRUE(opening->lease) << opening->failure();
    EXPECT_TRUE(opening->lease->connected());
    EXPECT_EQ(b.count(QStringLiteral("capabilities")), 1);
    EXPECT_EQ(b.count(QStringLiteral("fastOffer")), 1);
    EXPECT_EQ(b.count(QStringLiteral("fastReady")), 1);
    EXPECT_EQ(a.count(QStringLiteral("fastReady")), 1);
    ASSERT_EQ(a.backend->preparations.size(), 1u);
    ASSERT_EQ(b.backend->preparations.size(), 1u);
    // The Windows joiner connects, the host listens.
    EXPECT_EQ(a.backend->preparations[0].physicalRole, wendl::FastLaneRole::connector);
    EXPECT_EQ(b.backend->preparations[0].physicalRole, wendl::FastLaneRole::listener);
    EXPECT_EQ(b.backend->preparations[0].uniqueId, QStringLiteral("file-1"));
    EXPECT_EQ(a.connectedLanes.size(), 1u);
    EXPECT_EQ(b.connectedLanes.size(), 1u);
    EXPECT_EQ(opening->lease->lane(), a.connectedLanes[0]);

    opening->lease->release();
    opening->lease->release();
    pair.pump();
    EXPECT_EQ(b.count(QStringLiteral("fastCancel")), 1);
    EXPECT_EQ(a.count(QStringLiteral("fastCancel")), 0);
    EXPECT_FALSE(opening->lease->connected());
    EXPECT_TRUE(pair.idle());
    EXPECT_EQ(a.attemptsClosed, 1);
    EXPECT_EQ(b.attemptsClosed, 1);
}

TEST_F(Coordinators, SimultaneousOpensLeaveTheLowerTokensAttempt)
{
    // a's tokens begin with "A", b's with "B": a's sorts lower.
    const auto fromA = open(a);
    const auto fromB = open(b);
    pair.pump();
    ASSERT_TRUE(fromA->done && fromB->done);
    EXPECT_TRUE(fromA->lease);
    EXPECT_FALSE(fromB->lease);
    EXPECT_FALSE(fromB->error);
    // b finished its own attempt without telling a.
    EXPECT_EQ(a.count(QStringLiteral("fastCancel")), 0);
    fromA->lease->release();
    pair.pump();
    EXPECT_TRUE(pair.idle());
}

TEST_F(Coordinators, ACancelThatOvertakesItsOfferRefusesItFor120Seconds)
{
    const QString token = QStringLiteral("Overtaken_token_00000001");
    wendl::Json cancel = wendl::Json::object();
    cancel["token"] = token.toStdString();
    EXPECT_EQ(handle(b, QStringLiteral("fastCancel"), cancel), wendl::Json::object());
    EXPECT_FALSE(acceptedBy(b, offer(token)));
    pair.advance(119s);
    EXPECT_FALSE(acceptedBy(b, offer(token)));
    pair.advance(1s);
    EXPECT_TRUE(acceptedBy(b, offer(token)));
    wendl::test::runDue(b.coordinator->revoke(a.peerId), pair.time);
    pair.pump();
    EXPECT_TRUE(pair.idle());
}

TEST_F(Coordinators, RefusesOffersThatFailTheirChecks)
{
    struct Case {
        const char *name;
        std::function<void(wendl::Json &)> change;
    };
    const std::vector<Case> cases{
        {"uniqueId of 129 characters", [](wendl::Json &o) { o["uniqueId"] = std::string(129, 'u'); }},
        {"empty uniqueId", [](wendl::Json &o) { o["uniqueId"] = ""; }},
        {"fileSize 2,000,000,001", [](wendl::Json &o) { o["fileSize"] = 2'000'000'001LL; }},
        {"negative fileSize", [](wendl::Json &o) { o["fileSize"] = -1; }},
        {"upper-case hash", [](wendl::Json &o) { o["fileHash"] = std::string(64, 'A'); }},
        {"23-character token", [](wendl::Json &o) { o["token"] = std::string(23, 't'); }},
        {"hotspot without role", [](wendl::Json &o) { o.erase("role"); }},
        {"hotspot with the host's role", [](wendl::Json &o) { o["role"] = "listener"; }},
        {"unknown medium", [](wendl::Json &o) { o["medium"] = "bluetooth"; }},
        {"wifiAware, not in common", [](wendl::Json &o) { o["medium"] = "wifiAware"; }},
        {"parameters not a map", [](wendl::Json &o) { o["parameters"] = wendl::Json::array(); }},
        {"bad networkPromptId", [](wendl::Json &o) { o["networkPromptId"] = "short"; }},
        {"discovery not a map", [](wendl::Json &o) { o["discovery"] = "profile"; }},
    };
    for (const Case &c : cases) {
        wendl::Json body = offer(QStringLiteral("Checked_token_0000000001"));
        c.change(body);
        EXPECT_EQ(handle(b, QStringLiteral("fastOffer"), body), wendl::Json::parse(R"({"accepted":false})")) << c.name;
    }
    b.acceptOffers = false;
    EXPECT_FALSE(acceptedBy(b, offer(QStringLiteral("Checked_token_0000000002"))));
    b.acceptOffers = true;
    b.access->eligible = false;
    EXPECT_FALSE(acceptedBy(b, offer(QStringLiteral("Checked_token_0000000003"))));
    b.access->eligible = true;

    // A malformed capabilities map gets no answer at all.
    wendl::Json body = offer(QStringLiteral("Checked_token_0000000004"));
    body["capabilities"]["platform"] = "ios";
    wendl::test::expectError<wendl::FormatError>([&] { handle(b, QStringLiteral("fastOffer"), body); },
                                                 QStringLiteral("Invalid private fast-lane capabilities"));
    EXPECT_TRUE(pair.idle());
}

TEST_F(Coordinators, CapabilitiesThatNeverComeEndOpeningAndAnOfferAtTenSeconds)
{
    b.backend->capabilitiesHeld.emplace();
    auto opening = open(b);
    const wendl::Future<std::optional<wendl::Json>> answer = wendl::share(b.coordinator->handle(
        a.peerId, QStringLiteral("fastOffer"), offer(QStringLiteral("Held_token_0000000000001"))));
    pair.advance(FastLaneCoordinator::kCapabilityWait - std::chrono::milliseconds(500));
    EXPECT_FALSE(opening->done);
    EXPECT_FALSE(answer.isReady());
    pair.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(opening->done);
    EXPECT_EQ(opening->lease, nullptr) << opening->failure();
    EXPECT_FALSE(opening->error) << opening->failure();
    ASSERT_TRUE(answer.isReady());
    EXPECT_THROW(answer.result(), wendl::TimeoutError);
    EXPECT_EQ(a.count(QStringLiteral("capabilities")), 0);
    EXPECT_TRUE(pair.idle());
    b.backend->capabilitiesHeld->complete();
}

TEST_F(Coordinators, NoFastLaneVersionOrOnlyLanInCommonGivesNoLane)
{
    struct Case {
        const char *name;
        std::function<void()> setUp;
    };
    const std::vector<Case> cases{
        {"no version", [&] { b.capabilitiesAnswer = std::optional<wendl::Json>(wendl::Json::object()); }},
        {"version 2",
         [&] {
             wendl::Json answer = wendl::json::parse(QStringLiteral(R"({"fastLaneVersion":2})"));
             answer["fastLaneCapabilities"] = FastLanePair::host().toPrivateMap();
             b.capabilitiesAnswer = std::optional<wendl::Json>(answer);
         }},
        {"no answer", [&] { b.capabilitiesAnswer = std::optional<wendl::Json>(); }},
        {"only lan",
         [&] {
             b.capabilitiesAnswer.reset();
             b.backend->caps = wendl::FastLaneCapabilities(wendl::FastLanePlatform::windows,
                                                           {wendl::FastLaneMedium::lan}, FastLanePair::host().awareModes().empty()
                                                               ? wendl::FastLaneCapabilities::Flags{}
                                                               : wendl::FastLaneCapabilities::Flags{});
         }},
    };
    for (const Case &c : cases) {
        c.setUp();
        const auto opening = openAndWait(a);
        EXPECT_FALSE(opening->lease) << c.name;
        EXPECT_FALSE(opening->error) << c.name << opening->failure();
    }
    EXPECT_EQ(b.count(QStringLiteral("fastOffer")), 0);
    EXPECT_TRUE(pair.idle());
}

TEST_F(Coordinators, BackendDeferralReachesTheCallerAndThePeerHearsIt)
{
    a.backend->prepareFailure = [](const wendl::FastLanePreparation &) {
        return std::make_exception_ptr(wendl::FastLaneDeferred());
    };
    const auto opening = openAndWait(a);
    EXPECT_FALSE(opening->lease);
    EXPECT_EQ(wendl::test::errorText(opening->error), QStringLiteral("FastLaneDeferred: Fast lane deferred"));
    const auto *cancel = last(b, QStringLiteral("fastCancel"));
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(wendl::json::isTrue(cancel->body, "deferred"));
    EXPECT_TRUE(pair.idle());
}

TEST_F(Coordinators, RevokeCloseOrLostAccessEndTheAttemptWithoutACancel)
{
    struct Case {
        const char *name;
        std::function<void()> end;
    };
    const std::vector<Case> cases{
        {"revoke", [&] { wendl::test::runDue(a.coordinator->revoke(b.peerId), pair.time); }},
        {"lost consent",
         [&] {
             a.access->eligible = false;
             a.coordinator->refreshAccess();
         }},
        {"close", [&] { wendl::test::runDue(a.coordinator->close(), pair.time); }},
    };
    for (const Case &c : cases) {
        a.access->eligible = true;
        const auto opening = openAndWait(a);
        ASSERT_TRUE(opening->lease) << c.name;
        const int cancelsAtB = b.count(QStringLiteral("fastCancel"));
        c.end();
        pair.pump();
        EXPECT_FALSE(opening->lease->connected()) << c.name;
        EXPECT_EQ(b.count(QStringLiteral("fastCancel")), cancelsAtB) << c.name;
        EXPECT_EQ(a.count(QStringLiteral("fastCancel")), 0) << c.name;
        EXPECT_TRUE(pair.idle()) << c.name;
    }
    // A closed coordinator opens nothing and refuses offers.
    a.access->eligible = true;
    EXPECT_FALSE(openAndWait(a)->lease);
    EXPECT_FALSE(acceptedBy(a, offer(QStringLiteral("After_close_token_000001"))));
}

TEST_F(Coordinators, CancelFileEndsOnlyThatFilesAttempt)
{
    const auto opening = openAndWait(a);
    ASSERT_TRUE(opening->lease);
    wendl::test::runDue(a.coordinator->cancelFile(b.peerId, QStringLiteral("file-2")), pair.time);
    pair.pump();
    EXPECT_TRUE(opening->lease->connected());
    EXPECT_EQ(b.count(QStringLiteral("fastCancel")), 0);
    wendl::test::runDue(a.coordinator->cancelFile(b.peerId, QStringLiteral("file-1")), pair.time);
    pair.pump();
    EXPECT_FALSE(opening->lease->connected());
    EXPECT_EQ(b.count(QStringLiteral("fastCancel")), 1);
    EXPECT_TRUE(pair.idle());
}

TEST_F(Coordinators, ASilentLaneEndsTheAttemptWithoutACancel)
{
    const auto opening = openAndWait(a);
    ASSERT_TRUE(opening->lease);
    ASSERT_EQ(pair.medium->links.size(), 1u);
    pair.medium->links.begin()->second.first->link().setFilter(1, [](QByteArray) { return std::optional<QByteArray>(); });
    pair.advance(31s);
    EXPECT_FALSE(opening->lease->connected());
    EXPECT_EQ(a.count(QStringLiteral("fastCancel")), 0);
    EXPECT_EQ(b.count(QStringLiteral("fastCancel")), 0);
    EXPECT_TRUE(pair.idle());
}

TEST_F(Coordinators, AHotspotAttemptExpiringWhileTheNetworkChangesResetsTheApproval)
{
    // b hosts but never connects; a reports that it is switching networks.
    a.backend->connect = false;
    b.backend->connect = false;
    a.backend->prepareFailure = [](const wendl::FastLanePreparation &p) {
        p.reportNetworkChange(true);
        return std::exception_ptr();
    };
    const auto opening = open(a);
    pair.pump();
    EXPECT_FALSE(opening->done);
    pair.advance(120s);
    ASSERT_TRUE(opening->done);
    EXPECT_FALSE(opening->lease);
    EXPECT_EQ(a.approvalResets, std::vector<QString>{QStringLiteral("file-1")});
    const auto *cancel = last(b, QStringLiteral("fastCancel"));
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(wendl::json::isTrue(cancel->body, "networkApprovalRequired"));
    EXPECT_TRUE(pair.idle());

    // A late cancel for that attempt resets it again while its note is under 120 s old, once.
    wendl::Json late = cancel->body;
    EXPECT_EQ(handle(a, QStringLiteral("fastCancel"), late), wendl::Json::object());
    EXPECT_EQ(a.approvalResets.size(), 2u);
    EXPECT_EQ(handle(a, QStringLiteral("fastCancel"), late), wendl::Json::object());
    EXPECT_EQ(a.approvalResets.size(), 2u);
}

TEST_F(Coordinators, TheThirdAwareConnectorFailureSwapsRolesForTheNextAttempt)
{
    wendl::FastLaneCapabilities::Flags flags;
    flags.awareModes = {wendl::FastLaneAwareMode::pairedR4};
    const wendl::FastLaneCapabilities aware(wendl::FastLanePlatform::windows,
                                            {wendl::FastLaneMedium::lan, wendl::FastLaneMedium::wifiAware}, flags);
    a.backend->caps = aware;
    b.backend->caps = aware;
    a.backend->connectionFailure = [](const wendl::FastLanePreparation &) {
        return std::make_exception_ptr(wendl::FastLaneConnectionException());
    };
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const auto opening = openAndWait(a);
        EXPECT_FALSE(opening->lease) << attempt;
        EXPECT_EQ(a.backend->preparations.back().physicalRole, wendl::FastLaneRole::connector) << attempt;
        const auto *cancel = last(b, QStringLiteral("fastCancel"));
        ASSERT_TRUE(cancel) << attempt;
        EXPECT_EQ(wendl::json::isTrue(cancel->body, "reverseRole"), attempt == 3) << attempt;
        EXPECT_TRUE(pair.idle()) << attempt;
        // Past the transfer control's rate windows.
        pair.advance(60s);
    }
    a.backend->connectionFailure = {};
    const auto opening = openAndWait(a);
    ASSERT_TRUE(opening->lease) << opening->failure();
    EXPECT_EQ(a.backend->preparations.back().physicalRole, wendl::FastLaneRole::listener);
    EXPECT_EQ(b.backend->preparations.back().physicalRole, wendl::FastLaneRole::connector);
    opening->lease->release();
    pair.pump();
    EXPECT_TRUE(pair.idle());
}

} // namespace
} // namespace wendloper
