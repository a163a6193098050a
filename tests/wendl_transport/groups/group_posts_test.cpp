/*
 * Tests the posts of a private group from the call that makes them to their delivery, relaying,
 * receipts and expiry. A post becomes one parcel per other member, queued until a receipt, an
 * expiry or a block removes it, and nodes that aren't the target pass it on. Most tests use
 * PostsTest, with the owner at index 0 and p1 to p3 joined, and either let mesh.settle() carry the
 * packets or hand one engine a post made by handPost. The clock is the mesh's and moves when a
 * test sets it, so rates and lifetimes can be checked to the millisecond. The last tests build
 * meshes of their own to watch long traffic and the fate of receipts.
 */
#include "support/expect_error.h"
#include "support/group_fixture.h"

#include "core/labels.h"
#include "sealing/sealed_payload.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// Fixed tokens let a test work out a message id in advance, because the id is the author's public
// id, a colon and the token.
const QString kToken = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAA");
const QString kOtherToken = QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBBB");

// The owner and p1 .. p3, all linked and joined.
struct PostsTest : ::testing::Test {
    GroupMesh mesh;
    QString id;

    // joinedGroup fills the mesh and returns the group id, so the accessors below work only after
    // it.
    void SetUp() override { id = joinedGroup(mesh, 3); }
    PrivateGroupEngine &engine(int i) { return *mesh[i].engine; }
    const PrivateGroup &group(int i) { return *engine(i).groups().at(id); }
    // Returns a copy of the message as this member holds it, or a null Json if it holds none with
    // that id.
    Json message(int at, const QString &messageId)
    {
        for (const GroupMessage &held : group(at).messages) {
            if (json::textField(*held, "id") == messageId) {
                return *held;
            }
        }
        return Json();
    }
    // The posts and receipts of other authors that p2 has queued.
    int relayedAtP2()
    {
        int count = 0;
        for (const auto &[packetId, entry] : engine(2).queue()) {
            // Whatever has another author than p2 counts as relayed; p2's own posts, receipts and
            // filler packets don't.
            count += json::textField(groupPacketBody(entry->at("packet")), "author") != u"p2";
        }
        return count;
    }
    // Errors of the engine come out through run, so callers wrap this in expectError.
    QString post(int at, const QString &text, GroupPostRequest request = {})
    {
        return run(engine(at).post(id, text, std::move(request)));
    }
    // A post of p1's to `target` with hand-made content, sealed and signed as p1's engine would.
    Json handPost(int target, Json content, std::int64_t sequence, const QString &token = SocialProfileControl::newToken())
    {
        const GroupPerson &author = mesh[1].local;
        // Built as the engine builds it, which is why a test that passes its own token can look
        // the message up afterwards.
        const QString messageId = MeshIdentity::publicId(author.identity->publicKeys()) + u':' + token;
        const PeerProfile &to = mesh[target].local.profile;
        // A parcel is one member's copy of a message, named group:message:member. The same message
        // sent to p2 and to p3 has one message id and two parcel ids.
        const QString parcel = id + u':' + messageId + u':' + to.id;
        // Set after the caller's content came in, so the id inside the seal agrees with the one in
        // the body. Text is different: the caller's own is kept and "hi" is merely the default.
        content["message"] = json::fromString(messageId);
        if (!content.contains("text")) {
            content["text"] = "hi";
        }
        Json body = Json::object();
        body["id"] = json::fromString(parcel);
        body["kind"] = "post";
        body["group"] = json::fromString(id);
        // The target's view of the epoch at this moment, used here and again in the string given
        // to the seal.
        body["epoch"] = group(target).epoch();
        body["author"] = json::fromString(author.profile.id);
        body["target"] = json::fromString(to.id);
        // Chosen by the caller, because the target checks it against the numbers it has already
        // seen from this author.
        body["sequence"] = sequence;
        body["message"] = json::fromString(messageId);
        // Sealed for the target's identity. The string passed along joins group, epoch and parcel
        // and must be made of the same values as the body.
        body["sealed"] = SealedPayload::sealNow(*to.identity, json::write(content),
                                                (id + u':' + QString::number(group(target).epoch()) + u':' + parcel).toUtf8(),
                                                labels::groupSealed, SealedPayload::groupLimit);
        body["createdAt"] = json::fromString(Timestamp::fromMillis(mesh.nowMs).toIsoUtc());
        // 24 hours from createdAt. A test that moves the clock between making a post and handing
        // it over makes it arrive late.
        body["lifetimeMs"] = 86400000;
        return signedPacket(author, body);
    }
};

// Each refused request must fail with its own message and queue nothing; then the longest text and
// a proper meeting point go through.
TEST_F(PostsTest, ArgumentRulesComeFirstInTheirOrder)
{
    const SharedLocation here(515000000, -1000000);
    const ArrivalCheckIn arrival(kToken, 1, ArrivalState::active, 600);
    const GroupAttachment file = GroupAttachment::make(QStringLiteral("a.png"), 10, QString(64, u'a'), std::nullopt, false);
    const Timestamp now = Timestamp::fromMillis(mesh.nowMs);
    // `set` spoils an empty request in one way, and `message` is the error expected for it.
    struct Case {
        const char *message;
        std::function<void(GroupPostRequest &)> set;
    };
    // Among the action times are one millisecond in the future and exactly 24 hours ago, both
    // refused. A token without the kind of post it belongs to is refused with that kind's own
    // message.
    const std::vector<Case> cases = {
        {"Attachment requires an ordinary group post", [&](GroupPostRequest &r) { r.attachment = file; r.express = 1; }},
        {"Expired action time", [&](GroupPostRequest &r) { r.actionTime = now; }},
        {"Expired action time", [&](GroupPostRequest &r) { r.actionTime = Timestamp::fromMillis(mesh.nowMs + 1); r.actionToken = kToken; }},
        {"Expired action time", [&](GroupPostRequest &r) { r.actionTime = Timestamp::fromMillis(mesh.nowMs - 86400000); r.actionToken = kToken; }},
        {"Invalid ordinary action token", [&](GroupPostRequest &r) { r.actionToken = QStringLiteral("short"); }},
        {"Invalid ordinary action token", [&](GroupPostRequest &r) { r.actionToken = kToken; r.sos = true; }},
        {"Invalid SOS", [&](GroupPostRequest &r) { r.sos = true; r.meetingPoint = true; }},
        {"Invalid SOS", [&](GroupPostRequest &r) { r.sosToken = kToken; }},
        {"Invalid SOS update", [&](GroupPostRequest &r) { r.sosUpdate = AuthorUpdate{QStringLiteral("x"), AuthorUpdateStatus::resolved}; r.express = 1; }},
        {"Invalid SOS update", [&](GroupPostRequest &r) { r.sosUpdateToken = kToken; }},
        {"Invalid safety status", [&](GroupPostRequest &r) { r.safetyStatus = true; r.meetingPoint = true; }},
        {"Invalid safety status", [&](GroupPostRequest &r) { r.safetyToken = kToken; }},
        {"Invalid arrival check-in", [&](GroupPostRequest &r) { r.arrival = arrival; r.meetingPoint = true; }},
        {"Invalid arrival check-in", [&](GroupPostRequest &r) { r.arrivalToken = kToken; }},
        {"Location requires an explicit meeting point or SOS", [&](GroupPostRequest &r) { r.location = here; }},
    };
    for (const Case &one : cases) {
        // Made anew for each case, so no field of the previous one remains.
        GroupPostRequest request;
        one.set(request);
        expectError<ArgumentError>([&] { post(1, QStringLiteral("hi"), request); }, QString::fromLatin1(one.message));
    }
    // Text of nothing but white space is as invalid as text that is too long. The limit is 2048
    // characters: 2049 fail here and 2048 pass below.
    expectError<ArgumentError>([&] { post(1, QStringLiteral("  \n ")); }, QStringLiteral("Invalid group text"));
    expectError<ArgumentError>([&] { post(1, QString(2049, u'x')); }, QStringLiteral("Invalid group text"));
    EXPECT_TRUE(engine(1).queue().empty());
    const QString full = post(1, QString(2048, u'x'));
    // One parcel each for the owner, p2 and p3.
    EXPECT_EQ(engine(1).queue().size(), 3u);

    // A meeting point with its location is sealed as "meeting".
    GroupPostRequest meeting;
    // The last case of the table showed a location refused on its own; the meeting point is what
    // admits it.
    meeting.meetingPoint = true;
    meeting.location = here;
    const QString met = post(1, QStringLiteral("here"), meeting);
    // The author's own copy is there at once, before anything has been delivered.
    EXPECT_EQ(message(1, met)["contentType"], "meeting");
    mesh.settle();
    EXPECT_EQ(message(2, met)["location"], here.toJson());
    EXPECT_EQ(message(2, full)["text"], json::fromString(QString(2048, u'x')));
}

// Follows one post through both kinds of receipt: delivery sets the status for all members,
// reading moves it on for p2.
TEST_F(PostsTest, PostsAreDeliveredReceiptedAndRead)
{
    const QString m = post(1, QStringLiteral("hello"));
    mesh.settle();
    for (int i : {0, 2, 3}) {
        EXPECT_EQ(message(i, m)["text"], "hello");
        EXPECT_EQ(message(i, m)["read"], false);
    }
    // Keyed by member id, with no entry for the author itself.
    EXPECT_EQ(message(1, m)["status"], (Json{{"owner", "delivered"}, {"p2", "delivered"}, {"p3", "delivered"}}));
    run(engine(2).markRead(id));
    mesh.settle();
    EXPECT_EQ(message(1, m)["status"]["p2"], "read");
    EXPECT_EQ(message(2, m)["read"], true);
    // Every parcel has gone from every queue.
    for (int i = 0; i <= 3; ++i) {
        for (const auto &[packetId, entry] : engine(i).queue()) {
            // Parcel ids contain the message id, so this finds copies that a node was relaying as
            // well as the author's own.
            EXPECT_FALSE(packetId.contains(m)) << i;
        }
    }
    EXPECT_TRUE(mesh.errors.isEmpty()) << mesh.errors.join(u'\n').toStdString();
}

// A repeat with the same token and content returns the first message, so a caller may try again
// without posting twice.
TEST_F(PostsTest, RequestTokensMakeRepeatsSafe)
{
    GroupPostRequest request;
    request.actionToken = kToken;
    const QString first = post(1, QStringLiteral("on my way"), request);
    const std::size_t queued = engine(1).queue().size();
    EXPECT_EQ(post(1, QStringLiteral("on my way"), request), first);
    EXPECT_EQ(engine(1).queue().size(), queued);
    // The token stands for its content: reusing it with other text is an error, not a new post and
    // not a silent repeat.
    expectError<StateError>([&] { post(1, QStringLiteral("other"), request); },
                            QStringLiteral("Request already has different content"));

    // An SOS made 23 hours ago lives one more hour.
    GroupPostRequest sos;
    sos.sos = true;
    sos.sosToken = kOtherToken;
    // The lifetime runs from the time of the action, not of the post: now - 23 h + 24 h = now + 1
    // h, or 3600000 ms.
    sos.actionTime = Timestamp::fromMillis(mesh.nowMs - 23 * 3600000);
    const QString alarm = post(1, QStringLiteral("help"), sos);
    EXPECT_EQ(message(1, alarm)["expires"], mesh.nowMs + 3600000);

    GroupPostRequest epoch;
    // The group left epoch 1 behind when its members joined, so a caller that still expects it is
    // told that the recipients changed.
    epoch.expectedEpoch = 1;
    expectError<StateError>([&] { post(1, QStringLiteral("x"), epoch); }, QStringLiteral("Meeting recipients changed"));
    GroupPostRequest cancelled;
    // A guard that answers false stops the post with an error type of its own, which a caller can
    // tell from a StateError.
    cancelled.commitGuard = [] { return false; };
    expectError<GroupAdmissionCancelled>([&] { post(1, QStringLiteral("x"), cancelled); }, QString());
}

// An author's update closes its SOS, whether the SOS is already held or arrives after the update.
TEST_F(PostsTest, AnSosIsFinalisedByItsAuthorsUpdateInEitherOrder)
{
    GroupPostRequest sos;
    sos.sos = true;
    const QString alarm = post(1, QStringLiteral("help"), sos);
    GroupPostRequest info;
    // An info update leaves the SOS open, so the resolved one that follows is still accepted.
    info.sosUpdate = AuthorUpdate{alarm, AuthorUpdateStatus::info};
    post(1, QStringLiteral("still"), info);
    EXPECT_FALSE(message(1, alarm).contains("sosFinalStatus"));
    GroupPostRequest resolved;
    resolved.sosUpdate = AuthorUpdate{alarm, AuthorUpdateStatus::resolved};
    post(1, QStringLiteral("fine"), resolved);
    EXPECT_EQ(message(1, alarm)["sosFinalStatus"], "resolved");
    EXPECT_EQ(message(1, alarm)["sosFinalAt"], mesh.nowMs);
    // Once final, an SOS takes no further update. The error is the same as for an SOS that doesn't
    // exist, checked next.
    expectError<StateError>([&] { post(1, QStringLiteral("again"), resolved); },
                            QStringLiteral("Original group SOS unavailable"));
    GroupPostRequest unknown;
    unknown.sosUpdate = AuthorUpdate{QStringLiteral("nothing"), AuthorUpdateStatus::resolved};
    expectError<StateError>([&] { post(1, QStringLiteral("x"), unknown); },
                            QStringLiteral("Original group SOS unavailable"));

    // At p2 the update arrives before its SOS.
    const QString token = SocialProfileControl::newToken();
    // Works out the id of an SOS that p2 hasn't received yet, so that the update can refer to it.
    const QString sosId = MeshIdentity::publicId(mesh[1].local.identity->publicKeys()) + u':' + token;
    mesh[2].receive(mesh[1].local, handPost(2, Json{{"sosUpdate", Json{{"ref", sosId.toStdString()}, {"status", "falseAlarm"}}}}, 100));
    mesh[2].receive(mesh[1].local, handPost(2, Json{{"sos", true}}, 101, token));
    // p2 kept the early update and applied it when the SOS with the matching id came.
    EXPECT_EQ(message(2, sosId)["sosFinalStatus"], "falseAlarm");
}

// Two refusals that depend on the state at the time of posting: nobody left to receive, and too
// little room in the queue.
TEST_F(PostsTest, RecipientsAndQueueRoomAreCheckedInTheChange)
{
    // A mesh of its own, so that the member leaving doesn't change the fixture's group.
    GroupMesh alone;
    const QString solo = joinedGroup(alone, 1);
    run(alone[1].engine->leave(solo));
    alone.settle();
    expectError<StateError>([&] { run(alone[0].engine->post(solo, QStringLiteral("x"))); },
                            QStringLiteral("No joined members"));

    // 510 queued: three more parcels do not fit.
    run(engine(1).clearHistory());
    // Enqueues inside one change of the engine. The loop starts from the present queue size, so
    // the total is exactly 510 whatever was queued before; the ids differ because i does.
    run(engine(1)._change([&]() -> QCoro::Task<> {
        for (int i = engine(1).queue().size(); i < 510; ++i) {
            Json body{{"id", QStringLiteral("q%1").arg(i).toStdString()}, {"kind", "membership"},
                      {"group", id.toStdString()}, {"author", "p1"}};
            engine(1)._enqueue(engine(1)._signed(std::move(body)), id, std::nullopt, QStringLiteral("nobody"));
        }
        co_return;
    }));
    ASSERT_EQ(engine(1).queue().size(), 510u);
    expectError<StateError>([&] { post(1, QStringLiteral("x")); }, QStringLiteral("Group queue full"));
}

// Covers two limits on an author: sequence numbers may come out of order but not twice or from too
// far back, and messages are counted per minute.
TEST_F(PostsTest, ReplayWindowsAndTheAuthorRate)
{
    for (std::int64_t sequence : {5, 3, 4}) {
        mesh[2].receive(mesh[1].local, handPost(2, Json::object(), sequence));
    }
    // The window keeps the highest number and a bit for each one seen, counted back from it: 5 is
    // bit 0, 4 is bit 1, 3 is bit 2, and 1 + 2 + 4 = 7.
    EXPECT_EQ(group(2).replayWindows["p1"], (Json{{"maximum", 5}, {"bits", "7"}}));
    const std::size_t stored = group(2).messages.size();
    // A second 4 is a repeat: nothing stored.
    mesh[2].receive(mesh[1].local, handPost(2, Json::object(), 4));
    // The post had a new token and so a new message id; its sequence number alone made it a
    // repeat.
    EXPECT_EQ(group(2).messages.size(), stored);
    // 2000 is stored and becomes the maximum. 900 is then 1100 behind, out of the window, and is
    // dropped without an error, hence one message more and not two.
    mesh[2].receive(mesh[1].local, handPost(2, Json::object(), 2000));
    mesh[2].receive(mesh[1].local, handPost(2, Json::object(), 900));
    EXPECT_EQ(group(2).messages.size(), stored + 1);
    EXPECT_EQ(group(2).replayWindows["p1"]["maximum"], 2000);

    // 30 messages a minute from one author, counted once per message, at the relay too.
    mesh.setNow(mesh.nowMs + 60000);
    // p2 gets 60 packets here but 30 messages, since each token goes out to p3 and to the owner.
    // Counted per packet, the limit would be hit halfway through.
    for (int i = 0; i < 30; ++i) {
        const QString token = SocialProfileControl::newToken();
        mesh[2].receive(mesh[1].local, handPost(3, Json::object(), 3000 + i, token));
        mesh[2].receive(mesh[1].local, handPost(0, Json::object(), 3000 + i, token));
    }
    // The 31st message within the minute. It isn't addressed to p2, so the rate holds for posts it
    // would merely relay.
    expectError<StateError>([&] { mesh[2].receive(mesh[1].local, handPost(3, Json::object(), 4000)); },
                            QStringLiteral("Group author rate exceeded"));
}

// Hands p2 posts with valid signatures but odd content, so that the checks made after opening the
// seal decide.
TEST_F(PostsTest, ContentChecksOfReceivedPosts)
{
    // Express beside safety stores the safety flag only.
    mesh[2].receive(mesh[1].local, handPost(2, Json{{"express", 1}, {"safety", true}}, 1, kToken));
    const QString safeId = MeshIdentity::publicId(mesh[1].local.identity->publicKeys()) + u':' + kToken;
    EXPECT_EQ(message(2, safeId)["safety"], true);
    EXPECT_FALSE(message(2, safeId).contains("express"));

    const Json file =
        GroupAttachment::make(QStringLiteral("a.png"), 10, QString(64, u'a'), std::nullopt, false).toJson();
    expectError([&] { mesh[2].receive(mesh[1].local, handPost(2, Json{{"attachment", file}}, 2), [] { return true; }); },
                QStringLiteral("Group attachment requires its own route"));
    // Attachment and SOS exclude each other in a received post, as attachment and express do in a
    // request.
    expectError([&] { mesh[2].receive(mesh[1].local, handPost(2, Json{{"attachment", file}, {"sos", true}}, 3)); },
                QStringLiteral("Conflicting group attachment"));
    // A received blank text is refused too, so p2 doesn't depend on the check in the author's
    // engine.
    expectError([&] { mesh[2].receive(mesh[1].local, handPost(2, Json{{"text", "  "}}, 4)); },
                QStringLiteral("Invalid group content"));
    expectError([&] { mesh[2].receive(mesh[1].local, handPost(2, Json{{"contentType", "poll"}}, 5)); },
                QStringLiteral("Invalid group content"));
    // A message id that is not the author's.
    Json stolen = handPost(2, Json::object(), 6);
    // The body is taken out, changed and signed again by p1. The signature holds, so the refusal
    // comes from the message id not starting with p1's public id.
    Json body = groupPacketBody(stolen);
    body["message"] = json::fromString(QStringLiteral("x:") + kToken);
    expectError([&] { mesh[2].receive(mesh[1].local, signedPacket(mesh[1].local, body)); },
                QStringLiteral("Unbound group message"));
    // Refused posts leave nothing behind; at most the receipt for the accepted safety post may be
    // waiting.
    EXPECT_TRUE(mesh[2].engine->queue().size() <= 1u);
}

// Hands the author receipts in the wrong order and with wrong fields, then gives a relay one that
// is meant for someone else.
TEST_F(PostsTest, ReceiptsMoveStatusesForwardOnly)
{
    const QString m = post(1, QStringLiteral("hello"));
    const QString parcel = id + u':' + m + u':' + QStringLiteral("p2");
    // Makes a receipt addressed to p1 about message m, signed by `from`. Status and parcel are
    // free, so that a test can get one of them wrong.
    auto receipt = [&](int from, const QString &status, const QString &parcelId) {
        Json body = Json::object();
        // A new id per receipt, so a second one for the same parcel is judged by its status and
        // not dropped as a repeat.
        body["id"] = json::fromString(SocialProfileControl::newToken());
        body["kind"] = "receipt";
        body["group"] = json::fromString(id);
        body["epoch"] = group(1).epoch();
        body["author"] = json::fromString(mesh[from].local.profile.id);
        body["target"] = "p1";
        body["parcel"] = json::fromString(parcelId);
        body["message"] = json::fromString(m);
        body["status"] = json::fromString(status);
        body["createdAt"] = json::fromString(Timestamp::fromMillis(mesh.nowMs).toIsoUtc());
        body["lifetimeMs"] = 86400000;
        return signedPacket(mesh[from].local, body);
    };
    mesh[1].receive(mesh[2].local, receipt(2, QStringLiteral("read"), parcel));
    mesh[1].receive(mesh[2].local, receipt(2, QStringLiteral("delivered"), parcel));
    // The delivered receipt came second and didn't take the status back from read.
    EXPECT_EQ(message(1, m)["status"]["p2"], "read");
    // A receipt also ends the sending: the parcel for p2 is no longer needed in the queue.
    EXPECT_FALSE(engine(1).queue().contains(parcel));
    for (const auto &[packetId, entry] : engine(1).queue()) {
        EXPECT_NE(json::textField(groupPacketBody(entry->at("packet")), "kind"), u"receipt")
            << "a receipt that reached its target is not passed on";
    }
    expectError([&] { mesh[1].receive(mesh[2].local, receipt(2, QStringLiteral("seen"), parcel)); },
                QStringLiteral("Invalid group receipt"));
    // The parcel must be the one that belongs to this message and sender; one extra character is
    // enough to refuse it.
    expectError([&] { mesh[1].receive(mesh[2].local, receipt(2, QStringLiteral("read"), parcel + u'x')); },
                QStringLiteral("Invalid group receipt"));

    // At a relay, a receipt is passed on even when its sender was no recipient of the post.
    const QString otherParcel = id + u':' + m + u':' + QStringLiteral("p3");
    mesh[2].receive(mesh[3].local, receipt(3, QStringLiteral("delivered"), otherParcel));
    bool relayed = false;
    for (const auto &[packetId, entry] : engine(2).queue()) {
        // p2 isn't the target of this receipt, p1 is, so it should be found in p2's queue.
        relayed |= json::textField(groupPacketBody(entry->at("packet")), "parcel") == otherParcel;
    }
    EXPECT_TRUE(relayed);
}

// After leaving, the message can still be marked read on the device itself, but no read receipt
// goes to its author.
TEST_F(PostsTest, MarkingReadOnAFinishedGroupSendsNothing)
{
    const QString m = post(1, QStringLiteral("hello"));
    mesh.settle();
    run(engine(2).leave(id));
    // Counted after leaving, so anything that leave() queued is already included.
    const std::size_t queued = engine(2).queue().size();
    run(engine(2).markRead(id));
    EXPECT_EQ(message(2, m)["read"], true);
    EXPECT_EQ(engine(2).queue().size(), queued);
}

// An arrival check-in that ran out undelivered can be sent again under the same message id, as
// long as the caller knows the current epoch.
TEST_F(PostsTest, ArrivalCheckInsAreRetriedForFailedMembers)
{
    GroupPostRequest request;
    request.arrival = ArrivalCheckIn(kToken, 1, ArrivalState::active, 600);
    request.arrivalToken = kToken;
    // With nobody reachable the parcels stay queued until they expire.
    mesh[1].reachable.clear();
    const QString m = post(1, QStringLiteral("home by 6"), request);
    // Exactly one lifetime of 24 hours; the flush that follows purges the parcels and marks their
    // members failed.
    mesh.setNow(mesh.nowMs + 86400000);
    run(engine(1).flush());
    EXPECT_EQ(message(1, m)["status"]["p2"], "failed");
    EXPECT_TRUE(engine(1).queue().empty());
    // Epoch 1 is out of date, so the recipients may not be those the caller has in mind. An
    // unknown message id has its own error.
    expectError<StateError>([&] { run(engine(1).retryArrival(id, m, 1)); }, QStringLiteral("Arrival recipients changed"));
    expectError<StateError>([&] { run(engine(1).retryArrival(id, QStringLiteral("none"), group(1).epoch())); },
                            QStringLiteral("Original arrival unavailable"));
    run(engine(1).retryArrival(id, m, group(1).epoch()));
    EXPECT_EQ(message(1, m)["status"]["p2"], "pending");
    // All three members had failed, so all three get a parcel again.
    EXPECT_EQ(engine(1).queue().size(), 3u);
    mesh[1].reachable = {mesh[0].local.profile, mesh[2].local.profile, mesh[3].local.profile};
    mesh.settle();
    EXPECT_EQ(message(1, m)["status"]["p3"], "delivered");
    EXPECT_TRUE(message(2, m)["arrival"].is_object());
}

} // namespace

namespace {

// Relayed packets have a share of the queue of their own, so other people's traffic can't keep p2
// from storing and acknowledging posts meant for it.
TEST_F(PostsTest, RelaysHoldAtMost384PlacesAndNeverStarveOwnReceipts)
{
    // What p2's queue already holds; the later sizes are counted from here.
    const std::size_t own = engine(2).queue().size();
    for (int i = 0; i < 385; ++i) {
        // An author may send 30 messages a minute, so the clock moves on before every 30th post.
        // Otherwise the rate would refuse them before the relay limit was reached.
        if (i % 30 == 0) {
            mesh.setNow(mesh.nowMs + 60000);
        }
        mesh[2].receive(mesh[1].local, handPost(3, Json::object(), i + 1));
    }
    EXPECT_EQ(relayedAtP2(), PrivateGroupEngine::maxRelayed);
    // 385 posts were offered and 384 kept; the last one found no place and raised no error.
    EXPECT_EQ(engine(2).queue().size(), own + 384);

    // A post for p2 itself is stored and receipted.
    mesh.setNow(mesh.nowMs + 60000);
    mesh[2].receive(mesh[1].local, handPost(2, Json::object(), 1000, kToken));
    const QString mine = MeshIdentity::publicId(mesh[1].local.identity->publicKeys()) + u':' + kToken;
    EXPECT_EQ(message(2, mine)["text"], "hi");
    // 384 relayed packets and one receipt of p2's own, which isn't subject to the relay limit.
    EXPECT_EQ(engine(2).queue().size(), own + 385);

    // With the queue full, an own receipt takes the oldest relayed place.
    run(engine(2)._change([&]() -> QCoro::Task<> {
        // Fills the rest of the queue with packets authored by p2, so relayedAtP2() doesn't count
        // them.
        for (int i = 0; engine(2).queue().size() < std::size_t(PrivateGroupEngine::maxQueue); ++i) {
            Json body{{"id", QStringLiteral("q%1").arg(i).toStdString()}, {"kind", "membership"},
                      {"group", id.toStdString()}, {"author", "p2"}};
            engine(2)._enqueue(engine(2)._signed(std::move(body)), id, std::nullopt, QStringLiteral("nobody"));
        }
        co_return;
    }));
    mesh[2].receive(mesh[1].local, handPost(2, Json::object(), 1001, kOtherToken));
    // The size stays at the maximum because one packet went as the receipt came in; the next check
    // shows that it was a relayed one.
    EXPECT_EQ(engine(2).queue().size(), std::size_t(PrivateGroupEngine::maxQueue));
    EXPECT_EQ(relayedAtP2(), PrivateGroupEngine::maxRelayed - 1);
    const QString second = MeshIdentity::publicId(mesh[1].local.identity->publicKeys()) + u':' + kOtherToken;
    EXPECT_TRUE(engine(2).receipts().contains(id + u':' + second + QStringLiteral(":p2")));
    // A receipt may push out a relayed packet, but a new post of p2's own may not.
    expectError<StateError>([&] { post(2, QStringLiteral("mine")); }, QStringLiteral("Group queue full"));
}

// Regression: the copy a full relay refused was marked seen, so every later copy of it passed for
// a repeat and the relay never carried it.
TEST_F(PostsTest, ARelayThatHadNoPlaceForAPostTakesTheNextCopyThatReachesIt)
{
    mesh[2].reachable.clear(); // p2 keeps what it queues
    // Takes up every relay place, again 30 posts to a minute.
    for (int i = 0; i < PrivateGroupEngine::maxRelayed; ++i) {
        if (i % 30 == 0) {
            mesh.setNow(mesh.nowMs + 60000);
        }
        mesh[2].receive(mesh[1].local, handPost(3, Json::object(), i + 1));
    }
    mesh.setNow(mesh.nowMs + 60000);
    // One packet, offered three times below. The fixed token makes its parcel id and its seen key
    // known.
    const Json late = handPost(3, Json::object(), 1000, kToken);
    const QString parcel =
        id + u':' + MeshIdentity::publicId(mesh[1].local.identity->publicKeys()) + u':' + kToken + QStringLiteral(":p3");
    // Seen entries are keyed group:epoch:parcel, whereas the queue uses the parcel id alone.
    const QString seenKey = id + u':' + QString::number(group(2).epoch()) + u':' + parcel;
    // Copy 0 comes from the owner and copy 1 from p1. Neither may be queued or marked seen, since
    // a seen mark would turn the next copy away.
    for (int copy = 0; copy < 2; ++copy) {
        mesh[2].receive(mesh[copy].local, late);
        EXPECT_FALSE(engine(2).queue().contains(parcel)) << "copy " << copy;
        EXPECT_FALSE(engine(2).seen().contains(seenKey)) << "copy " << copy;
    }
    EXPECT_EQ(relayedAtP2(), PrivateGroupEngine::maxRelayed);

    // p3 takes a window's share of the relayed posts, and their places come free.
    mesh[2].reachable = {mesh[3].local.profile};
    run(engine(2).flush());
    // How many places come free depends on what p3 admits in one window, so the test asks for no
    // exact number.
    ASSERT_LT(relayedAtP2(), PrivateGroupEngine::maxRelayed);
    // Cut off again, so the packet accepted next stays in the queue and can be looked at.
    mesh[2].reachable.clear();
    mesh[2].receive(mesh[0].local, late);
    ASSERT_TRUE(engine(2).queue().contains(parcel)) << "the owner's copy is carried";
    EXPECT_TRUE(engine(2).seen().contains(seenKey));
    EXPECT_TRUE(engine(2).queue().at(parcel)->at("sent").contains("owner")) << "not sent back the way it came";
    EXPECT_TRUE(mesh[2].errors.isEmpty()) << mesh[2].errors.join(u'\n').toStdString();
}

} // namespace

namespace {

// A late arrival doesn't extend a post: its end is counted from its creation, plus the allowance
// for differing clocks, not from its reception 23 hours later.
TEST_F(PostsTest, AReceivedPostExpiresWithinItsAuthorsLifetime)
{
    const Json late = handPost(2, Json::object(), 1, kToken);
    const std::int64_t created = mesh.nowMs;
    mesh.setNow(created + 23 * 3600000);
    mesh[2].receive(mesh[1].local, late);
    // This is the message id; inside the test it hides the fixture's group id.
    const QString id = MeshIdentity::publicId(mesh[1].local.identity->publicKeys()) + u':' + kToken;
    EXPECT_EQ(message(2, id)["expires"], created + 86400000 + PrivateGroupEngine::clockAllowanceMs);
}

// Each purge of a reception or a flush drops what has expired or names a blocked peer at that
// moment, whether it came first or last, and a failed change leaves it to the next purge.
TEST_F(PostsTest, ExpiredAndBlockedWorkGoesAtTheMomentItIsDue)
{
    mesh[2].reachable.clear(); // p2 keeps what it queues
    const std::int64_t start = mesh.nowMs;
    const QString p1Id = MeshIdentity::publicId(mesh[1].local.identity->publicKeys());
    // At p2: p1's post to p3 made 23 h ago is relayed, then p1's fresh post to p2 is received.
    const Json old = handPost(3, Json::object(), 1, kToken);
    // The old post was made before this step and the fresh one after it, so their lifetimes start
    // 23 hours apart.
    mesh.setNow(start + 23 * 3600000);
    const Json fresh = handPost(2, Json::object(), 2, kOtherToken);
    // The fresh post is handed over first, so the packet that expires earlier is the one that came
    // later. A purge that trusted the order of arrival would miss it.
    mesh[2].receive(mesh[1].local, fresh);
    mesh[2].receive(mesh[1].local, old);
    const QString relayed = id + u':' + p1Id + u':' + kToken + QStringLiteral(":p3");
    const QString parcel = id + u':' + p1Id + u':' + kOtherToken + QStringLiteral(":p2");
    const QString seenKey = id + u':' + QString::number(group(2).epoch()) + u':' + parcel;
    ASSERT_TRUE(engine(2).queue().contains(relayed));
    ASSERT_TRUE(engine(2).receipts().contains(parcel));
    ASSERT_TRUE(engine(2).seen().contains(seenKey));
    ASSERT_EQ(engine(2).queue().size(), 2u); // the relayed post and the receipt for p1

    // Moves the clock of one node and leaves the others, then flushes it, which purges what is
    // due.
    auto flushAt = [&](int at, std::int64_t ms) {
        mesh[at].nowMs = ms;
        run(engine(at).flush());
    };
    // The relayed copy lives as long as its author gave it, though it came after a longer one.
    const std::int64_t relayedEnd = start + 86400000 + PrivateGroupEngine::clockAllowanceMs;
    // The end itself counts as expired: one millisecond before it the packet is kept, at the end
    // it goes.
    flushAt(2, relayedEnd - 1);
    EXPECT_TRUE(engine(2).queue().contains(relayed));
    flushAt(2, relayedEnd);
    EXPECT_FALSE(engine(2).queue().contains(relayed));
    // The purge must reach the store as well, where the key is the kind, a bar and the packet's
    // key.
    EXPECT_FALSE(mesh[2].memory.held.contains(QStringLiteral("queue|") + relayed));
    ASSERT_EQ(engine(2).queue().size(), 1u);

    // The receipt, its queue entry and the seen entry end 24 h after the reception; a change that
    // fails at that moment keeps them, and the next purge drops them.
    const std::int64_t receivedEnd = start + 23 * 3600000 + 86400000;
    // The receipt was made 23 hours after the start, so its 24 hours end 47 hours after it, well
    // past the relayed post.
    flushAt(2, receivedEnd - 1);
    EXPECT_TRUE(engine(2).receipts().contains(parcel));
    EXPECT_TRUE(engine(2).seen().contains(seenKey));
    mesh[2].nowMs = receivedEnd;
    // The next commit fails, so the purge within it must not show in memory either: receipt and
    // queue entry are still there afterwards.
    mesh[2].memory.failNext = true;
    expectError<StateError>([&] { run(engine(2).flush()); }, QStringLiteral("Store failed"));
    EXPECT_TRUE(engine(2).receipts().contains(parcel));
    EXPECT_EQ(engine(2).queue().size(), 1u);
    // Same time as the failed flush; the second attempt still finds the expired entries.
    run(engine(2).flush());
    EXPECT_FALSE(engine(2).receipts().contains(parcel));
    EXPECT_FALSE(engine(2).seen().contains(seenKey));
    EXPECT_TRUE(engine(2).queue().empty());
    EXPECT_FALSE(mesh[2].memory.held.contains(QStringLiteral("receipt|") + parcel));
    EXPECT_FALSE(mesh[2].memory.held.contains(QStringLiteral("seen|") + seenKey));

    // A block drops the queued packets naming the peer and fails its pending deliveries at the
    // next purge, with nothing expired.
    mesh.setNow(receivedEnd);
    const QString mine = post(1, QStringLiteral("hello"));
    EXPECT_EQ(engine(1).queue().size(), 3u);
    mesh[1].blocked.insert(QStringLiteral("p3"));
    // One millisecond later nothing has expired, so the block is the sole reason for what the
    // purge drops.
    flushAt(1, receivedEnd + 1);
    EXPECT_EQ(message(1, mine)["status"], (Json{{"owner", "pending"}, {"p2", "pending"}, {"p3", "failed"}}));
    for (const auto &[packetId, entry] : engine(1).queue()) {
        EXPECT_FALSE(packetId.endsWith(QStringLiteral(":p3")));
    }
    EXPECT_EQ(engine(1).queue().size(), 2u);
    // The others fail when the post expires, not before.
    const std::int64_t postEnd = message(1, mine)["expires"].get<std::int64_t>();
    flushAt(1, postEnd - 1);
    EXPECT_EQ(message(1, mine)["status"]["p2"], "pending");
    flushAt(1, postEnd);
    EXPECT_EQ(message(1, mine)["status"], (Json{{"owner", "failed"}, {"p2", "failed"}, {"p3", "failed"}}));
    EXPECT_TRUE(engine(1).queue().empty());
}

} // namespace

namespace {

// The owner links p1, p2 and p3, which reach each other only through it. p1 and p3 each post 30
// messages at once: the owner has 120 parcels and their receipts to pass on to each member, more
// than one reception window admits from one sender.
TEST(GroupRelayTest, ABurstThroughARelayReachesEveryTargetWithinThePeersReceptionRates)
{
    GroupMesh mesh;
    // The third argument gives the star described above, with the owner in the middle.
    const QString id = joinedGroup(mesh, 3, true);
    std::vector<std::pair<int, QString>> posted;
    for (int author : {1, 3}) {
        for (int n = 0; n < 30; ++n) {
            // 30 is the most an author may post in one window. The author's index is kept with the
            // message id, as the statuses are held in the author's copy.
            posted.push_back({author, run(mesh[author].engine->post(id, QStringLiteral("post %1").arg(n), {}))});
        }
    }
    mesh.settle();
    // Each step opens a new window at the receivers, and settling then sends part of what the
    // owner had to hold back.
    for (int window = 0; window < 8; ++window) {
        mesh.setNow(mesh.nowMs + PrivateGroupEngine::rateWindowMs);
        mesh.settle();
    }
    // No receiver ever refused a packet for its rate: the relay has to wait by itself instead of
    // running into errors.
    EXPECT_TRUE(mesh.errors.isEmpty()) << mesh.errors.join(u'\n').toStdString();
    for (const auto &[author, messageId] : posted) {
        Json statuses;
        for (const GroupMessage &held : mesh[author].engine->groups().at(id)->messages) {
            if (json::textField(*held, "id") == messageId) {
                statuses = held->at("status");
            }
        }
        // Also fails if the author no longer holds the message, since the statuses then stay null
        // and have size 0.
        ASSERT_EQ(statuses.size(), 3u) << messageId.toStdString();
        for (const auto &[member, status] : statuses.items()) {
            EXPECT_EQ(status, "delivered") << messageId.toStdString() << " for " << member;
        }
    }
    // In a star every packet reaches each node once: none goes back the way it came.
    QHash<QString, QSet<QString>> arrived;
    // One set per receiver across all senders, so a packet that reached a node from two sides
    // would be caught too.
    for (int from = 0; from <= 3; ++from) {
        for (const GroupEngineHarness::Sent &one : mesh[from].sent) {
            EXPECT_FALSE(arrived[one.peerId].contains(one.id)) << one.id.toStdString() << " again to " << one.peerId.toStdString();
            arrived[one.peerId].insert(one.id);
        }
    }
}


// A receipt leaves the queue once every member it may go to has had it, so that a group that
// keeps talking never fills its queue with answered posts; each packet still reaches each member
// once from each device.
TEST(GroupReceiptLifeTest, ALongRunningGroupOfThreeKeepsOnlyItsLiveEntries)
{
    GroupMesh mesh;
    const QString id = joinedGroup(mesh, 2);
    std::vector<std::pair<int, QString>> posted;
    // The three members take turns, one post per rate window, and the mesh settles each time. A
    // single entry left behind per post would soon add up.
    for (int n = 0; n < 640; ++n) {
        mesh.setNow(mesh.nowMs + PrivateGroupEngine::rateWindowMs);
        const int author = n % 3;
        posted.push_back({author, run(mesh[author].engine->post(id, QStringLiteral("post %1").arg(n)))});
        mesh.settle();
        // What the forming of the group queued stays; no post or receipt does.
        for (int node = 0; node < 3; ++node) {
            for (const auto &[key, entry] : mesh[node].engine->queue()) {
                const QString kind = json::textField(groupPacketBody(entry->at("packet")), "kind").value_or(QString());
                // Checked after every post, so a failure names the first post that left something
                // and the node holding it.
                ASSERT_TRUE(kind != u"post" && kind != u"receipt")
                    << "after post " << n << ", node " << node << " holds the " << kind.toStdString() << " " << key.toStdString();
            }
        }
    }
    EXPECT_TRUE(mesh.errors.isEmpty()) << mesh.errors.join(u'\n').toStdString();
    // The last 500 messages are kept; each was delivered to both other members.
    for (auto one = posted.end() - 400; one != posted.end(); ++one) {
        const auto [author, messageId] = *one;
        Json statuses;
        for (const GroupMessage &held : mesh[author].engine->groups().at(id)->messages) {
            if (json::textField(*held, "id") == messageId) {
                statuses = held->at("status");
            }
        }
        ASSERT_EQ(statuses.size(), 2u) << messageId.toStdString();
        for (const auto &[member, status] : statuses.items()) {
            EXPECT_EQ(status, "delivered") << messageId.toStdString() << " for " << member;
        }
    }
    // Here the set is per sender, unlike in the star: the members are linked directly and by way
    // of each other, so the same packet may reach one from two devices but not twice from one.
    for (int from = 0; from < 3; ++from) {
        QSet<QString> sent;
        for (const GroupEngineHarness::Sent &one : mesh[from].sent) {
            const QString key = one.peerId + u' ' + one.id;
            EXPECT_FALSE(sent.contains(key)) << key.toStdString() << " again from " << from;
            sent.insert(key);
        }
    }
}

// A later receipt for a parcel takes the place of the one still queued, and a late "delivered"
// gives way to a queued "read".
TEST(GroupReceiptLifeTest, ALaterReceiptForAParcelTakesThePlaceOfTheQueuedOne)
{
    GroupMesh mesh;
    const QString id = joinedGroup(mesh, 2);
    // Kept so that p1 can be connected again at the end, when its receipt has to get out.
    const QList<PeerProfile> reach = mesh[1].reachable;
    mesh[1].reachable.clear(); // p1 keeps its receipts
    const QString messageId = run(mesh[0].engine->post(id, QStringLiteral("hello")));
    mesh.settle();
    const QString parcel = id + u':' + messageId + QStringLiteral(":p1");
    // Lists the statuses of all queued receipts for this parcel. A list and not a single value, so
    // that two receipts side by side would show.
    const auto receiptsAt = [&](int node) {
        QStringList statuses;
        for (const auto &[key, entry] : mesh[node].engine->queue()) {
            const Json body = groupPacketBody(entry->at("packet"));
            if (json::textField(body, "kind") == u"receipt" && json::textField(body, "parcel") == parcel) {
                statuses.append(json::textField(body, "status").value_or(QString()));
            }
        }
        return statuses;
    };
    ASSERT_EQ(receiptsAt(1), QStringList{QStringLiteral("delivered")});
    // Copied before markRead, which puts the read receipt in its place; the packet is needed again
    // below as the late one.
    const Json delivered = mesh[1].engine->receipts().at(parcel)->at("packet");
    run(mesh[1].engine->markRead(id));
    // One entry, so the read receipt replaced the delivered one and wasn't added beside it.
    EXPECT_EQ(receiptsAt(1), QStringList{QStringLiteral("read")});

    // At p2, a relay: the read receipt, then the delivered one it made first.
    mesh[2].reachable.clear();
    const Json read = mesh[1].engine->receipts().at(parcel)->at("packet");
    mesh[2].receive(mesh[1].local, read);
    // The relay compares the statuses and not the order of arrival, so the weaker receipt doesn't
    // displace the queued one.
    mesh[2].receive(mesh[1].local, delivered);
    EXPECT_EQ(receiptsAt(2), QStringList{QStringLiteral("read")});

    mesh[1].reachable = reach;
    mesh.settle();
    EXPECT_TRUE(mesh.errors.isEmpty()) << mesh.errors.join(u'\n').toStdString();
    for (const GroupMessage &held : mesh[0].engine->groups().at(id)->messages) {
        if (json::textField(*held, "id") == messageId) {
            EXPECT_EQ(held->at("status")["p1"], "read");
        }
    }
    // With p1 connected again its receipt got out, and nothing stays queued there.
    EXPECT_TRUE(mesh[1].engine->queue().empty());
}

} // namespace
