// "I'm safe" over a real SQLite file and a manual clock, with the transport's safety view a
// double: the stored request, the idempotent group posts, losses, expiry, the notice and the
// choice of groups.
#include "service/safety/safety_status_service.h"

#include "service/messaging/message_repository.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_safety_transport.h"
#include "testing/messaging_pair.h"

#include "core/json.h"
#include "core/utf8.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::Json;
using wendl::test::expectError;
using wendl::test::run;

namespace {

// The service keeps its "pending" and "notice" records under this namespace. The helpers below use
// the same one, so a test can plant a record before the service starts or look at what it left
// behind.
const QString kNs = QStringLiteral("safety_status");
// Fixed, so that a test can compute the token of a group post with safetyGroupToken() before the
// service has run.
const QString kRequestToken = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA");

std::string str(const QString &text)
{
    return wendl::utf8::encodeStd(text);
}

// Member order matters: the pair lives in `dir`, `a` refers into the pair, and the transport and
// store are built from both. The service stays empty here so that a test can plant records and
// preferences before it loads them.
struct SafetyStatusTest : ::testing::Test {
    wendl::test::TempDir dir;
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    MessagingDevice &a = pair->a;
    FakeSafetyTransport transport{pair->time, a.id};
    FakePreferenceStore preferences;
    std::shared_ptr<FeatureStore> store = std::make_shared<FeatureStore>(a.database());
    std::shared_ptr<SafetyStatusService> service;

    SafetyStatusTest()
    {
        transport.addGroup(QStringLiteral("g1"), QStringLiteral("Hikers"), 3, {QStringLiteral("bob")});
        transport.addGroup(QStringLiteral("g2"), QStringLiteral("Family"), 5, {QStringLiteral("cat")});
    }
    // The service is closed before the pair, because it works on the pair's database and clock.
    ~SafetyStatusTest() override
    {
        close();
        run(pair->close());
    }

    // Returns after the load and after the pass that the load starts, so a test can check the
    // outcome of a stored request directly after this call.
    void open()
    {
        service = std::make_shared<SafetyStatusService>(preferences, store, transport, &pair->time);
        service->onInit();
        run(wendl::toTask(service->ready()));
        settle();
    }
    // May be called again when no service is left, as the destructor does after a test that has
    // closed it already.
    void close()
    {
        if (service) {
            run(service->onClose());
            service.reset();
        }
    }
    // Stands for a restart of the app: what the service held in memory is gone, while the SQLite
    // records, the preferences and the transport double stay.
    void reopen()
    {
        close();
        open();
    }
    // Lets detached runs (the pass started by a load) finish.
    void settle() { wendl::test::settle(); }

    // Reads the store itself and not the service, so it shows what would survive a restart. Empty
    // when there is no such record.
    std::optional<Json> record(const QString &id)
    {
        const std::optional<QString> data = run(store->read(kNs, id));
        return data ? std::optional<Json>(wendl::json::parse(*data)) : std::nullopt;
    }
    void put(const QString &id, const Json &value) { run(store->put(kNs, id, wendl::json::writeString(value))); }
    // A valid stored request for the tests to bend. An empty `owner` means this device. Names are
    // given for g1 and g2, so a test with a further group that needs a stored name adds it.
    Json request(Json targets, wendl::Timestamp created, QString owner = {})
    {
        return Json{{"owner", str(owner.isEmpty() ? a.id : owner)},
                    {"token", str(kRequestToken)},
                    {"created", str(created.toIsoUtc())},
                    {"text", "I'm safe."},
                    {"targets", std::move(targets)},
                    {"names", {{"g1", "Hikers"}, {"g2", "Family"}}}};
    }
    // Writes the preference directly, without the checks of select(). Call it before the service
    // is built or reopened, since a running service keeps the choice it has loaded.
    void choose(QStringList ids)
    {
        preferences.put(QStringLiteral("safety_group_selection_v1"), ids);
    }
    // Gives a reference into the transport's own list, so a change to the epoch or the members is
    // what the service sees on its next pass.
    SafetyGroup &group(const QString &id)
    {
        for (SafetyGroup &g : transport.groupList) {
            if (g.id == id) {
                return g;
            }
        }
        throw std::logic_error("no such group");
    }
};

TEST(SafetyGroupToken, MatchesSha256OverTokenColonGroup)
{
    // printf '%s' '<token>:<group>' | openssl sha256 -binary | head -c 18 | basenc --base64url
    EXPECT_EQ(safetyGroupToken(kRequestToken, QStringLiteral("group-1")), QStringLiteral("6D7cDh9ZrPtwpvqCvsAXNo_l"));
    // The first 18 bytes of the digest give 24 base64url characters without padding. The "ü" in
    // this group id pins its encoding to UTF-8, as another encoding would change the hash.
    EXPECT_EQ(safetyGroupToken(QStringLiteral("abcdefghijklmnop_rstu-wx"), QStringLiteral("grüppe")),
              QStringLiteral("IFIbCTt97-gNj_O8_bvwy9zE"));
}

// ---- send ----------------------------------------------------------------------------------

TEST_F(SafetyStatusTest, SendStoresTheRequestBeforePostingAndPostsEachGroupOnce)
{
    // Chosen with g2 first, yet g1 is posted first: the record seen at the second post has just g2
    // left.
    choose({QStringLiteral("g2"), QStringLiteral("g1")});
    open();
    std::vector<std::optional<Json>> storedAtPost;
    // Runs inside the pass, ahead of each post, so the snapshots show what a crash at that moment
    // would leave on disk.
    transport.beforePost = [this, &storedAtPost]() -> QCoro::Task<> {
        storedAtPost.push_back(record(QStringLiteral("pending")));
        co_return;
    };
    // The blanks around the text are trimmed before it is stored and posted. The result counts the
    // groups that took the status, here both.
    EXPECT_EQ(run(service->send(QStringLiteral("  I'm safe.  "))), 2);
    ASSERT_EQ(storedAtPost.size(), 2u);
    ASSERT_TRUE(storedAtPost[0]);
    const Json &stored = *storedAtPost[0];
    std::vector<std::string> keys;
    for (const auto &[key, value] : stored.items()) {
        keys.push_back(key);
    }
    // The keys are compared in stored order, which is not alphabetical.
    EXPECT_EQ(keys, (std::vector<std::string>{"owner", "token", "created", "text", "targets", "names"}));
    EXPECT_EQ(stored["text"], "I'm safe.");
    EXPECT_EQ(stored["owner"], str(a.id));
    // Targets map a group id to the epoch the group had at the time of sending, 3 and 5 from the
    // fixture. A later pass compares them with the group's epoch of that day.
    EXPECT_EQ(stored["targets"], (Json{{"g1", 3}, {"g2", 5}}));
    // The second post finds the first group already dropped from the record.
    EXPECT_EQ((*storedAtPost[1])["targets"], (Json{{"g2", 5}}));

    // The request token is made inside send(), so the test takes it from the stored record and
    // derives from it the token expected on each group's post.
    const QString token = wendl::utf8::decode(stored["token"].get<std::string>());
    ASSERT_EQ(transport.groupPosts.size(), 2u);
    for (const auto &post : transport.groupPosts) {
        SCOPED_TRACE(post.groupId.toStdString());
        EXPECT_EQ(post.text, QStringLiteral("I'm safe."));
        EXPECT_TRUE(post.post.safetyStatus);
        EXPECT_EQ(post.post.safetyToken, safetyGroupToken(token, post.groupId));
        EXPECT_EQ(post.post.expectedEpoch, group(post.groupId).epoch);
        EXPECT_FALSE(post.post.location);
        EXPECT_FALSE(post.post.sos);
    }
    // Once the last group is done the whole record goes, rather than staying with empty targets.
    EXPECT_FALSE(record(QStringLiteral("pending")));
    EXPECT_FALSE(service->pending());
    EXPECT_FALSE(service->sending());
    EXPECT_FALSE(service->notice());
}

TEST_F(SafetyStatusTest, RefusedSendsStoreNothing)
{
    open();
    expectError<wendl::StateError>([&] { run(service->send(QStringLiteral("I'm safe."))); }, "No safety groups selected");
    // An id that the transport does not know counts as no choice at all, so the refusal is the
    // same as with an empty selection.
    choose({QStringLiteral("gone")});
    reopen();
    expectError<wendl::StateError>([&] { run(service->send(QStringLiteral("I'm safe."))); }, "No safety groups selected");
    choose({QStringLiteral("g1")});
    reopen();
    // The limit is 2048 bytes of UTF-8 after trimming, not characters: 1024 times "é" takes 2048
    // bytes, and one more "a" makes 2049 in a text of just 1025 characters. Blank text is refused
    // as well.
    for (const QString &text : {QStringLiteral(" \n\t "), QString(2049, QLatin1Char('a')),
                                QString(1024, QChar(0x00e9)) + QLatin1Char('a')}) {
        expectError<wendl::ArgumentError>([&] { run(service->send(text)); }, "Invalid safety text");
    }
    EXPECT_FALSE(record(QStringLiteral("pending")));
    EXPECT_TRUE(transport.groupPosts.empty());
    // Exactly 2048 bytes still pass, which fixes the edge of the limit.
    EXPECT_EQ(run(service->send(QString(2048, QLatin1Char('a')))), 1);
    // Closed but not released, so that the next calls meet a closed service. The fixture calls
    // onClose() once more at the end, so a second close has to be harmless.
    run(service->onClose());
    expectError<wendl::StateError>([&] { run(service->send(QStringLiteral("I'm safe."))); },
                                   "Safety service unavailable");
    // After closing, select() is refused with the same message as during a pending request.
    expectError<wendl::StateError>([&] { run(service->select({QStringLiteral("g1")})); }, "Safety request is pending");
}

TEST_F(SafetyStatusTest, SendWhilePendingPassesOverTheStoredText)
{
    choose({QStringLiteral("g1"), QStringLiteral("g2")});
    open();
    // Hits the first post of the pass, the one to g1. The pass goes on to g2, so send() gives 1
    // and g1 stays in the stored request.
    transport.failNextPost = QStringLiteral("Groups unavailable");
    EXPECT_EQ(run(service->send(QStringLiteral("I'm safe."))), 1);
    EXPECT_TRUE(service->pending());
    // The new text is not sent. With a request pending, send() is a retry of the stored one, and
    // the 1 it returns is g1 getting the first text.
    EXPECT_EQ(run(service->send(QStringLiteral("Other text"))), 1);
    ASSERT_EQ(transport.groupPosts.size(), 2u);
    EXPECT_EQ(transport.groupPosts[1].text, QStringLiteral("I'm safe."));
    EXPECT_FALSE(service->pending());
}

TEST_F(SafetyStatusTest, FailedPostsAreRetriedEveryThirtySeconds)
{
    choose({QStringLiteral("g1")});
    open();
    // A refused post is no loss: the group stays in the targets and the service sets its own
    // timer, without a further call from the test.
    transport.failNextPost = QStringLiteral("Meeting recipients changed");
    EXPECT_EQ(run(service->send(QStringLiteral("I'm safe."))), 0);
    EXPECT_TRUE(service->pending());
    // One second short of the retry, which pins the interval from below; the next second completes
    // the thirty.
    pair->time.advance(29s);
    settle();
    EXPECT_TRUE(transport.groupPosts.empty());
    pair->time.advance(1s);
    settle();
    EXPECT_EQ(transport.groupPosts.size(), 1u);
    EXPECT_FALSE(service->pending());
    EXPECT_FALSE(record(QStringLiteral("pending")));
}

// ---- stored requests -----------------------------------------------------------------------

TEST_F(SafetyStatusTest, ARestartAfterAPostFindsItByItsTokenAndPostsNothingTwice)
{
    // The post went out, the shortened targets were never written.
    SafetyGroupPost earlier;
    // Posted straight through the transport, under the token that the service will derive for g1
    // from the stored request. That shared token is the sole link between this post and the
    // request.
    earlier.safetyStatus = true;
    earlier.safetyToken = safetyGroupToken(kRequestToken, QStringLiteral("g1"));
    earlier.expectedEpoch = 3;
    run(transport.postGroup(QStringLiteral("g1"), QStringLiteral("I'm safe."), earlier));
    // The record still lists both groups, as if the app had stopped between the post to g1 and the
    // save that drops it.
    put(QStringLiteral("pending"), request(Json{{"g1", 3}, {"g2", 5}}, pair->time.now()));
    // A send that comes first loads the stored request and passes over it with its own text.
    service = std::make_shared<SafetyStatusService>(preferences, store, transport, &pair->time);
    // No open() before this, so send() itself has to wait for the load. The result is 2 because
    // g1, found by its token, counts as done along with the new post to g2.
    EXPECT_EQ(run(service->send(QStringLiteral("Other text"))), 2);
    ASSERT_EQ(transport.groupPosts.size(), 2u);
    EXPECT_EQ(transport.groupPosts[1].groupId, QStringLiteral("g2"));
    EXPECT_EQ(transport.groupPosts[1].text, QStringLiteral("I'm safe."));
    EXPECT_FALSE(record(QStringLiteral("pending")));
    EXPECT_FALSE(service->notice());
}

TEST_F(SafetyStatusTest, LostGroupsAreNamedAndDroppedWhileUnreadableOrUnavailableOnesWait)
{
    transport.addGroup(QStringLiteral("g3"), QStringLiteral("Climbers"), 1, {QStringLiteral("dan")});
    transport.addGroup(QStringLiteral("g4"), QStringLiteral("Runners"), 1, {QStringLiteral("eve")});
    transport.addGroup(QStringLiteral("g5"), QStringLiteral("Quarantined"), 1, {QStringLiteral("fay")});
    // Left: no longer a member; declined; a new epoch; unknown; set aside as unreadable.
    group(QStringLiteral("g1")).members.removeFirst();
    group(QStringLiteral("g2")).declined = true;
    group(QStringLiteral("g3")).epoch = 2;
    transport.unreadable.insert(QStringLiteral("g5"));
    // The order matters. The first four are lost and cause no post, so the single planned failure
    // falls on g5. With g4 ahead of g5 it would fall on g4 instead.
    Json targets{{"g1", 3}, {"g2", 5}, {"g3", 1}, {"g6", 0}, {"g5", 1}, {"g4", 1}};
    Json stored = request(targets, pair->time.now());
    // The transport does not know g6, so the name kept in the request is the one source for the
    // notice. Climbers is missing from the stored names and is named all the same, from the
    // transport's group.
    stored["names"]["g6"] = "Ghosts";
    put(QStringLiteral("pending"), stored);
    transport.failNextPost = QStringLiteral("Group temporarily unavailable");
    open();
    ASSERT_TRUE(service->notice());
    // Names come in the order of the targets. g5 is not among them, since a group that cannot be
    // read may come back.
    EXPECT_EQ(service->notice()->groups,
              (QStringList{QStringLiteral("Hikers"), QStringLiteral("Family"), QStringLiteral("Climbers"),
                           QStringLiteral("Ghosts")}));
    EXPECT_FALSE(service->notice()->expired);
    // The unreadable group's post was refused and it stays; the last group took the status.
    EXPECT_EQ((*record(QStringLiteral("pending")))["targets"], (Json{{"g5", 1}}));
    ASSERT_EQ(transport.groupPosts.size(), 1u);
    EXPECT_EQ(transport.groupPosts[0].groupId, QStringLiteral("g4"));
    EXPECT_EQ((*record(QStringLiteral("notice")))["groups"].size(), 4u);

    // With the transport unavailable nothing can be said about any group, so a pass posts nothing,
    // drops nothing and adds no loss.
    transport.available = false;
    EXPECT_EQ(run(service->resume()), 0);
    EXPECT_EQ((*record(QStringLiteral("pending")))["targets"].size(), 1u);
    EXPECT_EQ(service->notice()->groups.size(), 4);
}

TEST_F(SafetyStatusTest, AGroupLostAgainAfterARestartIsNamedOnce)
{
    // The state after a stop between saving the notice and saving the shortened targets. g1 is
    // stored with epoch 2 while the group is at 3, so the next pass finds it lost a second time.
    put(QStringLiteral("notice"), Json{{"groups", {"Hikers"}}, {"expired", false}});
    put(QStringLiteral("pending"), request(Json{{"g1", 2}}, pair->time.now()));
    open();
    ASSERT_TRUE(service->notice());
    EXPECT_EQ(service->notice()->groups, QStringList{QStringLiteral("Hikers")});
    EXPECT_FALSE(record(QStringLiteral("pending")));
    EXPECT_TRUE(transport.groupPosts.empty());
}

TEST_F(SafetyStatusTest, OldOrFutureRequestsExpire)
{
    // Both edges: an age of exactly 24 hours is already too old, and a date one second ahead of
    // the clock is refused too, as its age cannot be trusted.
    for (const wendl::Micros offset : {-wendl::Micros(24h), wendl::Micros(1s)}) {
        SCOPED_TRACE(offset.count());
        // Drops the notice of the round before, which would otherwise satisfy the checks of the
        // second round.
        run(store->remove(kNs, QStringLiteral("notice")));
        put(QStringLiteral("pending"),
            request(Json{{"g1", 3}}, wendl::Timestamp::fromMicros(pair->time.now().micros() + offset.count())));
        reopen();
        ASSERT_TRUE(service->notice());
        EXPECT_TRUE(service->notice()->expired);
        // An expired request names no groups. The flag alone tells the user that the status did
        // not go out everywhere.
        EXPECT_TRUE(service->notice()->groups.isEmpty());
        EXPECT_FALSE(service->pending());
        EXPECT_FALSE(record(QStringLiteral("pending")));
        EXPECT_EQ((*record(QStringLiteral("notice"))), (Json{{"groups", Json::array()}, {"expired", true}}));
    }
    EXPECT_TRUE(transport.groupPosts.empty());
}

TEST_F(SafetyStatusTest, InvalidStoredRequestsAreRemovedWithoutANotice)
{
    const wendl::Timestamp now = pair->time.now();
    Json tooMany = Json::object();
    // One more than the 32 allowed. An epoch of 0 is valid in itself, so the count is what gets
    // the request refused.
    for (int i = 0; i < 33; ++i) {
        tooMany[std::to_string(i)] = 0;
    }
    // Apart from the last, each case is a valid request with one thing wrong, so a failure points
    // at the check that is missing.
    const struct {
        const char *name;
        Json value;
    } cases[] = {
        {"another owner", request(Json{{"g1", 3}}, now, QStringLiteral("someone-else"))},
        {"short token", [&] { Json r = request(Json{{"g1", 3}}, now); r["token"] = "abc"; return r; }()},
        {"bad date", [&] { Json r = request(Json{{"g1", 3}}, now); r["created"] = "yesterday"; return r; }()},
        {"negative epoch", request(Json{{"g1", -1}}, now)},
        {"epoch as text", request(Json{{"g1", "3"}}, now)},
        {"33 targets", request(tooMany, now)},
        {"text too long", [&] { Json r = request(Json{{"g1", 3}}, now); r["text"] = std::string(2049, 'a'); return r; }()},
        {"not an object", Json::array({1, 2})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put(QStringLiteral("pending"), c.value);
        reopen();
        EXPECT_FALSE(service->pending());
        // Unlike an expired request, an invalid one goes without telling the user.
        EXPECT_FALSE(service->notice());
        EXPECT_FALSE(record(QStringLiteral("pending")));
    }
    // A notice that cannot be parsed is not dropped like a bad request: it still shows, with a
    // single entry that has no name.
    run(store->put(kNs, QStringLiteral("notice"), QStringLiteral("{not json")));
    reopen();
    ASSERT_TRUE(service->notice());
    EXPECT_EQ(service->notice()->groups, QStringList{QString()});
    EXPECT_TRUE(transport.groupPosts.empty());
}

// ---- choice of groups ----------------------------------------------------------------------

TEST_F(SafetyStatusTest, SelectKeepsAvailableGroupsAndRefusesWhilePendingOrUnsaved)
{
    QStringList forty;
    for (int i = 0; i < 40; ++i) {
        forty.append(QStringLiteral("id-%1").arg(i));
    }
    // Eighty entries with each id twice. Loading removes the repeats and keeps the first 32, and
    // does not ask whether the groups exist, as none of these do.
    choose(forty + forty);
    open();
    EXPECT_EQ(service->selectedGroups(), forty.mid(0, 32));

    // A group with nobody else in it has no one to tell, so select() leaves it out just like the
    // unknown id. The rest keep the order given, g2 before g1.
    transport.addGroup(QStringLiteral("alone"), QStringLiteral("Solo"), 1, {});
    run(service->select({QStringLiteral("unknown"), QStringLiteral("g2"), QStringLiteral("alone"), QStringLiteral("g1")}));
    EXPECT_EQ(service->selectedGroups(), (QStringList{QStringLiteral("g2"), QStringLiteral("g1")}));
    EXPECT_EQ(preferences.value(QStringLiteral("safety_group_selection_v1")).toStringList(), service->selectedGroups());

    // The choice in memory changes after a successful write, so a failed one leaves both groups
    // selected and the service in step with the preferences.
    preferences.setFailWrites(true);
    expectError<wendl::StateError>([&] { run(service->select({QStringLiteral("g1")})); },
                                   "Could not save safety groups");
    EXPECT_EQ(service->selectedGroups().size(), 2);
    preferences.setFailWrites(false);

    // Leaves g1 waiting after g2 has taken the status. A choice made now is refused until that
    // request is finished or cleared.
    transport.failNextPost = QStringLiteral("Groups unavailable");
    run(service->send(QStringLiteral("I'm safe.")));
    ASSERT_TRUE(service->pending());
    expectError<wendl::StateError>([&] { run(service->select({QStringLiteral("g1")})); }, "Safety request is pending");
}

// ---- notice --------------------------------------------------------------------------------

TEST_F(SafetyStatusTest, DismissingAReplacedNoticeKeepsTheNewerOne)
{
    // Epoch 9 against the group's 3 makes g1 a certain loss, but one that shows up only once the
    // transport is available. That lets the test pick the moment the notice changes.
    put(QStringLiteral("pending"), request(Json{{"g1", 9}}, pair->time.now()));
    transport.available = false;
    put(QStringLiteral("notice"), Json{{"groups", {"Old"}}, {"expired", false}});
    open();
    const SafetyNoticeRef first = service->notice();
    ASSERT_TRUE(first);
    transport.available = true;
    run(service->resume());
    const SafetyNoticeRef second = service->notice();
    // A further loss makes a new notice object instead of changing the one held, so a caller can
    // tell which notice the user was looking at.
    ASSERT_NE(second, first);
    EXPECT_EQ(second->groups, (QStringList{QStringLiteral("Old"), QStringLiteral("Hikers")}));
    // Dismissing goes by the object passed in. The first notice is no longer the current one, so
    // the newer, with a loss the user may not have seen, stays in memory and on disk.
    run(service->dismissNotice(first));
    EXPECT_EQ(service->notice(), second);
    EXPECT_TRUE(record(QStringLiteral("notice")));
    run(service->dismissNotice(second));
    EXPECT_FALSE(service->notice());
    EXPECT_FALSE(record(QStringLiteral("notice")));
    // Shows that the dismissal reached the store, since a notice left there would come back with
    // the load.
    reopen();
    EXPECT_FALSE(service->notice());
}

// ---- abandon -------------------------------------------------------------------------------

TEST_F(SafetyStatusTest, ClearPendingWaitsForTheRunAndResumeMeanwhileGivesZero)
{
    choose({QStringLiteral("g1"), QStringLiteral("g2")});
    open();
    wendl::Completer<void> gate;
    // Holds the pass inside its first post until the test opens the gate.
    transport.beforePost = [&gate]() -> QCoro::Task<> { co_await gate.future(); };
    QCoro::Task<int> sending = service->send(QStringLiteral("I'm safe."));
    settle();
    EXPECT_TRUE(service->sending());
    // Started while the first post hangs, so it has to wait. The record must not go while a pass
    // is still working from it.
    QCoro::Task<> clearing = service->clearPending();
    // Has to return at once. If it waited for the held pass this would hang, because the gate
    // opens on the next line.
    EXPECT_EQ(run(service->resume()), 0);
    gate.complete();
    // The post already under way is finished and counted.
    EXPECT_EQ(run(std::move(sending)), 1);
    run(std::move(clearing));
    // The clearing stopped the pass before its second group.
    EXPECT_EQ(transport.groupPosts.size(), 1u);
    EXPECT_FALSE(service->pending());
    EXPECT_FALSE(service->sending());
    EXPECT_FALSE(record(QStringLiteral("pending")));
}

TEST_F(SafetyStatusTest, ErasingAllHistoryClearsThePendingRequest)
{
    choose({QStringLiteral("g1")});
    // Built by hand instead of with open(), because the service has to be registered with the
    // device before the erasure.
    service = std::make_shared<SafetyStatusService>(preferences, store, transport, &pair->time);
    a.services().add(service);
    // The same object a second time, under the type through which deleting the history reaches it.
    a.services().add<SafetyStatusErasure>(service);
    run(wendl::toTask(service->ready()));
    transport.failNextPost = QStringLiteral("Groups unavailable");
    run(service->send(QStringLiteral("I'm safe.")));
    ASSERT_TRUE(record(QStringLiteral("pending")));
    EXPECT_TRUE(run(a.repository().deleteAllMessages()));
    EXPECT_FALSE(service->pending());
    EXPECT_FALSE(record(QStringLiteral("pending")));
}

} // namespace
