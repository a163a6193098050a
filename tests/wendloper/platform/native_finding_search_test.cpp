/*
 * Follows a search indication from reservation through preparation, renewal, fence and close, with
 * a FindingNativeHost connected to a fake engine over in-process channels. TestWork supplies the
 * binding, the lease number and the time left, which the search reads when it sends. The owner's
 * callbacks append to events, while failures that have no caller to throw to are gathered in
 * reports. Tests change one entry of a valid reply, fail a call or destroy the bridge at a chosen
 * moment, then compare the recorded calls in order.
 */
#include "platform/native_finding_search.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/platform_channels.h"
#include "testing/fake_finding_engine.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper::platform {
namespace {

using host::ChannelMap;
using host::ChannelReply;
using host::ChannelValue;
using wendl::test::errorText;
using wendl::test::run;

const QString ownAccount = QString(64, QLatin1Char('a'));

// A search work whose lease, remaining time and currency a test sets.
class TestWork final : public FindingNativeWork {
public:
    TestWork(QString token, QString peer) : token_(std::move(token)), peer_(std::move(peer)) {}

    QString token() const override { return token_; }
    QString account() const override { return owner; }
    // These pairs identify the search to the engine beside the token. A reply with another grant
    // is rejected, and a revoke callback must carry the same values, including revision 4.
    QVariantMap bindingKeys() const override
    {
        return {{QStringLiteral("id"), QStringLiteral("search-") + token_},
                {QStringLiteral("key"), peer_},
                {QStringLiteral("grant"), grant},
                {QStringLiteral("revision"), qlonglong{4}}};
    }
    // The search sends this number with its lease calls, so a test asks for a new lease by raising
    // the field before renew.
    std::int64_t sequence() const override { return lease; }
    bool current() override { return live && !retired; }
    // Falls to zero as soon as the work is not current, so a retired work never appears to have
    // time left.
    std::chrono::microseconds remaining() override { return current() ? left : std::chrono::microseconds(0); }
    void retire() override { retired = true; }
    // Fails for a work that already has a resource, which the reservation reports differently from
    // a work that is merely stale.
    bool bind(NativeResource resource) override
    {
        if (bound || !current()) {
            return false;
        }
        bound = resource.get();
        return true;
    }
    void release(const NativeResource &resource) override
    {
        if (resource.get() == bound) {
            bound = nullptr;
            // Set only for the bound resource, so a test can tell that the release came from the
            // right search.
            released = true;
        }
    }

    QString owner = ownAccount;
    QString grant = QString(24, QLatin1Char('G'));
    std::int64_t lease = 1;
    std::chrono::microseconds left = std::chrono::seconds(30);
    // Cleared to make the work stale without anyone having retired it.
    bool live = true;
    bool retired = false;
    bool released = false;
    // Not owned, as the resource owns the work.
    const void *bound = nullptr;

private:
    QString token_;
    QString peer_;
};

QString token(int index)
{
    // Pads the number on the left to 24 characters, so token(7) is 23 times t followed by 7.
    // Numbers of up to 24 digits therefore give distinct tokens of equal length.
    return QStringLiteral("%1").arg(index, 24, 10, QLatin1Char('t'));
}

QString peer(int index)
{
    // Pads in the same way to 64 characters, the length of an account.
    return QStringLiteral("%1").arg(index, 64, 10, QLatin1Char('f'));
}

class NativeFindingSearchTest : public ::testing::Test {
protected:
    NativeFindingSearchTest()
    {
        engine.setClockMs(10'000);
        attachHostMessenger(channels, engine);
        makeBridge();
    }
    // Separate from the constructor so a test can build a new bridge after destroying one. Call it
    // while bridge is empty: assigning over a live one would construct the new host before the old
    // was destroyed.
    void makeBridge()
    {
        bridge = std::make_unique<FindingNativeHost>(
            ownAccount, [this](std::exception_ptr error) { reports.push_back(errorText(error)); }, [] { return true; },
            *channels, true, stopwatch);
        EXPECT_TRUE(run(bridge->initialize()));
        engine.clearCalls();
    }
    ~NativeFindingSearchTest() override
    {
        // Does nothing if a test has already dropped the bridge. Otherwise the bridge must go
        // before the engine is detached, and while reports and events, which its callbacks write
        // to, still exist.
        bridge.reset();
        detachHostMessenger(*channels, engine);
    }

    std::shared_ptr<NativeFindingSearch> reserve(const std::shared_ptr<TestWork> &work)
    {
        // The first callback notes the end of the indication, the second the withdrawal of the
        // grant. QCoro tasks start when called, so events shows the order of the calls.
        return bridge->reserveSearch(presentation, [this]() -> QCoro::Task<> {
            events.push_back("end");
            co_return;
        }, [this]() -> QCoro::Task<> {
            events.push_back("revoke");
            co_return;
        }, work);
    }

    // The engine's reply to `method` from now on is its confirmation changed by `edit`.
    void editReply(const std::string &method, std::function<void(ChannelMap &)> edit)
    {
        // The confirmation is built from the arguments of the call being answered, so before the
        // edit it echoes that call's own sequence and binding.
        engine.script(method, [this, method, edit](const ChannelValue &arguments) {
            ChannelValue reply = engine.confirmation(method, arguments);
            edit(std::get<ChannelMap>(reply.storage));
            return ChannelReply::success(reply);
        });
    }

    std::vector<std::string> searchCalls(const std::string &method) const
    {
        std::vector<std::string> out;
        for (const auto &call : engine.calls()) {
            if (call.method == method) {
                out.push_back(call.method);
            }
        }
        return out;
    }

    wendl::ManualTimeSource stopwatch;
    std::shared_ptr<InProcessPlatformChannels> channels = std::make_shared<InProcessPlatformChannels>();
    FakeFindingEngine engine;
    std::unique_ptr<FindingNativeHost> bridge;
    std::vector<QString> reports;
    std::vector<std::string> events;
    FindingPresentation presentation{QStringLiteral("Found"), QStringLiteral("Someone looks for you"),
                                     QStringLiteral("Stop"), QStringLiteral("Revoke"), true};
};

TEST_F(NativeFindingSearchTest, PrepareIsSentOnceWithThePresentationAndTheDeadline)
{
    auto work = std::make_shared<TestWork>(token(1), peer(1));
    // The 700 microseconds must be cut off, giving 1500 and not 1501, so the engine is never told
    // of more time than there is.
    work->left = std::chrono::milliseconds(1500) + std::chrono::microseconds(700);
    auto search = reserve(work);
    // The work is bound at the reservation, before any message is sent.
    EXPECT_EQ(work->bound, search.get());
    const wendl::Future<void> first = search->prepare();
    const wendl::Future<void> second = search->prepare();
    run(first);
    run(second);
    ASSERT_EQ(engine.methods(), std::vector<std::string>{"prepareSearch"});
    const ChannelValue &sent = engine.calls().front().arguments;
    EXPECT_EQ(*sent.find("title"), ChannelValue("Found"));
    EXPECT_EQ(*sent.find("body"), ChannelValue("Someone looks for you"));
    EXPECT_EQ(*sent.find("stop"), ChannelValue("Stop"));
    EXPECT_EQ(*sent.find("revoke"), ChannelValue("Revoke"));
    EXPECT_EQ(*sent.find("rtl"), ChannelValue(true));
    EXPECT_EQ(*sent.find("token"), ChannelValue(token(1).toStdString()));
    EXPECT_EQ(*sent.find("sequence"), ChannelValue(std::int64_t{1}));
    EXPECT_EQ(*sent.find("remainingMs"), ChannelValue(std::int64_t{1500}));
    // The engine's clock of 10'000 plus 1500 less 1 gives 11'499: the deadline falls one
    // millisecond short of the full remaining time.
    EXPECT_EQ(*sent.find("deadlineMs"), ChannelValue(std::int64_t{10'000 + 1500 - 1}));
    // The number counts as confirmed once the engine has echoed it.
    EXPECT_EQ(search->confirmedSequence(), 1);
}

TEST_F(NativeFindingSearchTest, RenewalsDuringAnOpenRenewalEndInOneCallForTheNewestSequence)
{
    // A native side that holds "renewSearch" unanswered until released.
    std::optional<wendl::Completer<void>> gate;
    // Replaces the handler the fixture attached. Method and arguments are taken by value because
    // the coroutine reads them again after it was suspended.
    channels->setNativeHandler(FindingNativeHost::channelName(), [&](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
        const ChannelValue args = toChannelValue(arguments);
        // Records the call on arrival and drops the engine's answer; the reply is built below,
        // once the gate lets it through.
        engine.callNative(FakeFindingEngine::channel, method.toStdString(), args, [](ChannelReply) {});
        if (method == QStringLiteral("renewSearch") && gate) {
            // Kept in a local because the test empties the gate while this coroutine is still
            // waiting.
            const wendl::Future<void> held = gate->future();
            co_await held;
        }
        co_return fromChannelValue(engine.confirmation(method.toStdString(), args));
    });
    auto work = std::make_shared<TestWork>(token(1), peer(1));
    auto search = reserve(work);
    run(search->prepare());
    gate.emplace();
    work->lease = 2;
    const wendl::Future<void> renewal = search->renew();
    // Lets the renewal for 2 reach the handler before the lease moves on; otherwise it might pick
    // up the newer number.
    wendl::test::settle();
    work->lease = 3;
    // A renewal is already open, so this one has to wait and sends nothing of its own.
    EXPECT_FALSE(search->renew().isReady());
    work->lease = 4;
    EXPECT_FALSE(search->renew().isReady());
    // The completer is moved out and the gate emptied before completing, so that the follow-up
    // renewal finds no gate and is answered at once. The reset is needed because an optional that
    // was moved from still counts as holding a value.
    std::optional<wendl::Completer<void>> open = std::move(gate);
    gate.reset();
    open->complete();
    run(renewal);
    std::vector<std::int64_t> sequences;
    for (const auto &call : engine.calls()) {
        if (call.method == "renewSearch") {
            sequences.push_back(*call.arguments.find("sequence")->as<std::int64_t>());
        }
    }
    // Lease 3 was overtaken by 4 while 2 was open, so it is never sent. Nothing more is awaited
    // here, so the first caller's future also covers the renewal for 4.
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(search->confirmedSequence(), 4);
}

TEST_F(NativeFindingSearchTest, UnconfirmedLeaseRepliesFailNamedAfterTheirMethod)
{
    // Each edit spoils one entry and leaves the rest valid, so every entry must be checked on its
    // own for all three cases to fail.
    const std::vector<std::pair<const char *, std::function<void(ChannelMap &)>>> edits{
        {"another sequence", [](ChannelMap &reply) { reply["sequence"] = std::int64_t{1}; }},
        {"version 2", [](ChannelMap &reply) { reply["version"] = 2; }},
        {"another grant", [](ChannelMap &reply) { reply["grant"] = std::string(24, 'H'); }},
    };
    int index = 0;
    for (const auto &[name, edit] : edits) {
        SCOPED_TRACE(name);
        auto work = std::make_shared<TestWork>(token(++index), peer(1));
        auto search = reserve(work);
        // Prepared with an unedited reply, so the error can come from the renewal alone.
        run(search->prepare());
        editReply("renewSearch", edit);
        // Raised above the prepared 1, so that the first edit's answer of 1 is really a different
        // number from the one sent.
        work->lease = 2;
        wendl::test::expectError<wendl::StateError>([&] { run(search->renew()); },
                                                    "Finding search renewSearch unconfirmed");
        engine.unscript("renewSearch");
    }
}

TEST_F(NativeFindingSearchTest, ARetiredOrExpiredSearchSendsNothing)
{
    auto work = std::make_shared<TestWork>(token(1), peer(1));
    auto search = reserve(work);
    // Less than one whole millisecond, so there is no time to send and the prepare is refused.
    work->left = std::chrono::microseconds(999);
    wendl::test::expectError<wendl::StateError>([&] { run(search->prepare()); }, "Finding search retired");
    search->retire();
    search->retire();
    wendl::test::expectError<wendl::StateError>([&] { run(search->renew()); }, "Finding search retired");
    run(search->close());
    EXPECT_TRUE(engine.calls().empty()); // no fence and no close for a search never shown
    // The close still releases on this side: the work is unbound and the bridge forgets the token.
    EXPECT_TRUE(search->released());
    EXPECT_TRUE(work->released);
    EXPECT_FALSE(bridge->search(token(1)));
}

TEST_F(NativeFindingSearchTest, AShownSearchIsFencedOnceAndClosedWithItsAttempt)
{
    auto work = std::make_shared<TestWork>(token(1), peer(1));
    auto search = reserve(work);
    run(search->prepare());
    search->retire();
    search->retire();
    engine.fail("closeSearch", "UNAVAILABLE", "busy");
    // The channel error goes to the caller of close, which is why reports stays empty at the end.
    EXPECT_THROW(run(search->close()), PlatformChannelError);
    EXPECT_EQ(bridge->search(token(1)), search); // still reserved until the release is confirmed
    // The new work is unbound and current, so it is the token, still held by the unconfirmed
    // search, that blocks the reservation.
    EXPECT_THROW(bridge->reserveSearch(presentation, {}, {}, std::make_shared<TestWork>(token(1), peer(1))),
                 wendl::StateError);
    engine.unscript("closeSearch");
    run(search->close());
    // The fence comes before the first close, and neither the second retire nor the second close
    // repeats it.
    EXPECT_EQ(engine.methods(), (std::vector<std::string>{"prepareSearch", "fenceSearch", "closeSearch", "closeSearch"}));
    EXPECT_EQ(*engine.calls()[2].arguments.find("attempt"), ChannelValue(0));
    EXPECT_EQ(*engine.calls()[3].arguments.find("attempt"), ChannelValue(1));
    EXPECT_FALSE(bridge->search(token(1)));
    EXPECT_TRUE(reports.empty());
}

// The search keeps a reference to its bridge across its engine calls: a bridge destroyed while it
// waited was read freed by the reply's check, a fence's failure report and a close's release.
TEST_F(NativeFindingSearchTest, ABridgeDestroyedWhileASearchWaitsIsNotReachedAfterIt)
{
    struct Case {
        const char *name;
        // The engine call whose arrival destroys the bridge; none: destroyed before the retirement.
        std::string dropOn;
        // Empty where the prepare is expected to succeed.
        QString prepareFailure;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {"during the preparation", "prepareSearch", QStringLiteral("Finding search prepareSearch unconfirmed"),
         {"prepareSearch"}},
        {"during a fence that fails", "fenceSearch", {}, {"prepareSearch", "fenceSearch"}},
        {"during the close", "closeSearch", {}, {"prepareSearch", "fenceSearch", "closeSearch"}},
        {"before the retirement", {}, {}, {"prepareSearch"}},
    };
    std::string dropOn;
    // Runs when the engine receives a call, so the bridge is gone before the answer gets back to
    // the waiting search. dropOn is captured by reference, so each case can choose another moment.
    engine.setCallSink([&](const FakeFindingEngine::Call &call) {
        if (!dropOn.empty() && call.method == dropOn) {
            bridge.reset();
        }
    });
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Disarms the trigger of the previous case while the next one is set up.
        dropOn.clear();
        // Every case ends without a bridge, so each later one needs a new one.
        if (!bridge) {
            makeBridge();
        }
        // Takes back the failing fence of an earlier case, so that the close case can get past its
        // fence.
        engine.unscript("fenceSearch");
        if (c.dropOn == "fenceSearch") {
            engine.fail("fenceSearch", "UNAVAILABLE");
        }
        engine.clearCalls();
        reports.clear();
        dropOn = c.dropOn;
        auto work = std::make_shared<TestWork>(token(++index), peer(1));
        auto search = reserve(work);
        QString failure;
        // Turning the outcome into a text lets one comparison cover success, which leaves it
        // empty, and the expected failure.
        try {
            run(search->prepare());
        } catch (...) {
            failure = wendl::exceptionMessage(std::current_exception());
        }
        EXPECT_EQ(failure, c.prepareFailure);
        // In this case the bridge goes between the preparation and the close, so neither a fence
        // nor a close message can follow.
        if (c.dropOn.empty()) {
            bridge.reset();
        }
        // Without a bridge the close has nothing left to release there and must finish quietly,
        // even after a failed fence.
        EXPECT_NO_THROW(run(search->close()));
        wendl::test::settle();
        EXPECT_EQ(bridge, nullptr);
        EXPECT_FALSE(search->current());
        EXPECT_EQ(engine.methods(), c.calls);
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // vector.
        EXPECT_TRUE(reports.empty()) << reports.front().toStdString();
    }
}

TEST_F(NativeFindingSearchTest, AnUnconfirmedFenceIsReportedOnly)
{
    auto search = reserve(std::make_shared<TestWork>(token(1), peer(1)));
    run(search->prepare());
    editReply("fenceSearch", [](ChannelMap &reply) { reply.erase("retired"); });
    // retire returns nothing to await, so a fence reply without its confirming entry can only
    // surface through the bridge's error callback.
    search->retire();
    wendl::test::settle();
    EXPECT_EQ(reports, std::vector<QString>{"StateError: Finding search retirement unconfirmed"});
}

TEST_F(NativeFindingSearchTest, ARevokeCallbackEndsTheSearchThenWithdrawsTheGrant)
{
    auto work = std::make_shared<TestWork>(token(1), peer(1));
    auto search = reserve(work);
    run(search->prepare());
    // The token together with the same pairs that TestWork::bindingKeys returns; the callback
    // counts only if all of it fits.
    ChannelMap binding{{"token", token(1).toStdString()},
                       {"id", ("search-" + token(1)).toStdString()},
                       {"key", peer(1).toStdString()},
                       {"grant", std::string(24, 'G')},
                       {"revision", std::int64_t{4}}};
    // Differs in the grant alone, so a matching token is shown not to be enough.
    ChannelMap otherGrant = binding;
    otherGrant["grant"] = std::string(24, 'H');
    engine.callback("searchRevoke", otherGrant);
    wendl::test::settle();
    EXPECT_FALSE(search->retired());
    EXPECT_TRUE(events.empty());

    engine.callback("searchRevoke", binding);
    // The owner's callbacks run after the engine's call has returned, so wait until both have been
    // noted.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return events.size() == 2; }, 10000));
    EXPECT_TRUE(search->retired());
    EXPECT_EQ(events, (std::vector<std::string>{"end", "revoke"}));
}

TEST_F(NativeFindingSearchTest, SearchReservationsAreBoundedPerPeerAndInAll)
{
    std::vector<std::shared_ptr<TestWork>> works;
    for (int i = 0; i < 100; ++i) {
        works.push_back(std::make_shared<TestWork>(token(i), peer(0)));
        // The returned search is dropped at once, yet the reservation still counts, so the bridge
        // itself keeps it.
        reserve(works.back());
    }
    wendl::test::expectError<wendl::StateError>([&] { reserve(std::make_shared<TestWork>(token(100), peer(0))); },
                                                "Finding search reservation unavailable");
    // Dividing by 100 gives peers 1 to 9 a hundred searches each, 250 going to peer 2, for
    // instance. No peer exceeds its own limit while the total reaches 1000.
    for (int i = 100; i < 1000; ++i) {
        works.push_back(std::make_shared<TestWork>(token(i), peer(i / 100)));
        reserve(works.back());
    }
    // This peer has no search yet, so it is the limit on the total that refuses it.
    wendl::test::expectError<wendl::StateError>([&] { reserve(std::make_shared<TestWork>(token(1000), peer(99))); },
                                                "Finding search reservation unavailable");
}

TEST_F(NativeFindingSearchTest, ReservationsNeedACurrentWorkOfThisAccount)
{
    auto foreign = std::make_shared<TestWork>(token(1), peer(1));
    foreign->owner = QString(64, QLatin1Char('c'));
    auto stale = std::make_shared<TestWork>(token(2), peer(1));
    stale->live = false;
    for (const auto &work : {foreign, stale}) {
        wendl::test::expectError<wendl::StateError>([&] { reserve(work); },
                                                    "Finding search reservation unavailable");
    }
    auto owned = std::make_shared<TestWork>(token(3), peer(1));
    // Only its address matters: it stands for some other resource that already holds the work.
    const int other = 0;
    owned->bound = &other;
    wendl::test::expectError<wendl::StateError>([&] { reserve(owned); }, "Finding search already owned");

    engine.setState("canSearch", false);
    // The bridge goes by the state it last fetched, so the change in the engine takes effect with
    // this refresh.
    run(bridge->refresh());
    wendl::test::expectError<wendl::StateError>([&] { reserve(std::make_shared<TestWork>(token(4), peer(1))); },
                                                "Finding search reservation unavailable");
}

TEST_F(NativeFindingSearchTest, LosingTheSearchCapabilityEndsEveryIndication)
{
    auto search = reserve(std::make_shared<TestWork>(token(1), peer(1)));
    run(search->prepare());
    engine.setState("canSearch", false);
    run(bridge->refresh());
    // Already true when the refresh completes; the owner's callback may come later and is waited
    // for below.
    EXPECT_TRUE(search->retired());
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return events.size() == 1; }, 10000));
    // Only the end is noted: losing the capability does not withdraw the grant.
    EXPECT_EQ(events, std::vector<std::string>{"end"});
}

} // namespace
} // namespace wendloper::platform
