/*
 * Exercises the scopes through which a group engine lets file parcels be sealed, opened, relayed
 * or stopped, and the message changes that acknowledgements, stops and a peer's retirement cause.
 * A MediaWorld holds three linked engines and one large posted file; a test builds a header, asks
 * one engine for a scope, seals a parcel through it and offers that parcel to another engine. A
 * refused scope is a null result, while a scope that was granted and has lapsed throws when it is
 * used. Tests provoke the lapse by editing the mesh's state for one node, such as its policy
 * revision, clock or reachable peers. Engine tasks have to be driven by `run`, and a post has to
 * settle, before the outcome is checked.
 */
#include "support/expect_error.h"
#include "support/group_fixture.h"

#include "codec/canonical_cbor.h"
#include "groups/group_media_parcel.h"
#include "groups/group_media_scope.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// One route id of 64 characters for all headers that MediaWorld::header builds, with revision 1
// each time. Parcels made from them therefore differ by kind, direction, payload or acknowledged
// id, not by route.
const QString kRoute = QString(64, u'e');
// These are indices into the mesh. The matching profile ids are "owner", "p1" and "p2", which is
// why calls take the constants while checks on attachmentStatus use the strings.
constexpr int kOwner = 0;
constexpr int kP1 = 1;
constexpr int kP2 = 2;

// Payload of a control parcel, a CBOR array with the version as its one element: control() encodes
// [1]. control(2) keeps the shape and changes the number, which is what makes applyMediaStop
// refuse it further down.
QByteArray control(int version = 1)
{
    return CanonicalCbor::encode(QCborArray{version});
}

// The owner and p1, p2, all linked and joined; the owner has posted a 300,000-byte file and
// everybody holds the post.
struct MediaWorld {
    GroupMesh mesh;
    QString id;
    QString big;

    // The post has to settle here: until it has travelled, only the owner's engine holds a message
    // with the id `big`, and the headers made by the tests name that id as their reference at p1
    // and p2 too.
    MediaWorld()
    {
        id = joinedGroup(mesh, 2);
        big = post(kOwner, 300000);
        mesh.settle();
    }
    PrivateGroupEngine &engine(int i) { return *mesh[i].engine; }
    // A reference into the mesh, not a copy. When a test replaces mesh[i].local.profile.identity,
    // later calls see the new keys under the old id.
    const PeerProfile &profile(int i) { return mesh[i].local.profile; }
    // Posts a description of a file and no bytes: the size is whatever the test asks for, and the
    // 64-character string is fixed. The returned message id is what media headers later carry as
    // their reference.
    QString post(int at, std::int64_t size)
    {
        GroupPostRequest request;
        request.attachment = GroupAttachment::make(QStringLiteral("photo.jpg"), size, QString(64, u'c'),
                                                   QStringLiteral("image/jpeg"), false);
        return run(engine(at).post(id, QStringLiteral("look"), std::move(request)));
    }
    // Gives a copy of the message as that one engine holds it at this moment. Call it again after
    // a change, since an earlier copy does not follow; an id the engine does not hold gives a
    // default Json.
    Json message(int at, const QString &messageId)
    {
        for (const GroupMessage &held : engine(at).groups().at(id)->messages) {
            if (json::textField(*held, "id") == messageId) {
                return *held;
            }
        }
        return Json();
    }
    // `from` and `to` only fill in ids, so a header can name a sender other than the engine that
    // is asked for a scope. The epoch is read from the owner's engine whoever sends, which fits as
    // long as all members stand at the same epoch.
    GroupMediaHeader header(int from, int to, const QString &kind, const QString &reference,
                            std::optional<QString> acknowledged = {})
    {
        return GroupMediaHeader(1, id, engine(kOwner).groups().at(id)->epoch(), profile(from).id, profile(to).id,
                                reference, kind, std::move(acknowledged), kRoute, 1);
    }
    // A parcel sealed through the sender's own send scope, over a fast link to the target.
    GroupMediaParcel sealed(int from, int to, const QString &kind, const QString &reference, QByteArray payload,
                            std::optional<QString> acknowledged = {})
    {
        // Fast is passed for each kind because a block of `big` would get no scope otherwise.
        // ADD_FAILURE records the refusal without leaving the function, which still has to return
        // a parcel.
        const auto scope = engine(from).mediaSendScope(header(from, to, kind, reference, acknowledged), profile(to), true);
        if (!scope) {
            ADD_FAILURE() << "no send scope for " << kind.toStdString();
            return GroupMediaParcel::parse(QByteArray());
        }
        return run(scope->seal(std::move(payload)));
    }
    // Asks the owner's engine anew on each call, so the result shows what is granted at that
    // moment. Tests call it after a change to see whether a new scope is refused, and keep an
    // earlier result to see whether a held one lapses.
    std::shared_ptr<const GroupMediaSendScope> query(bool fast = false)
    {
        return engine(kOwner).mediaSendScope(header(kOwner, kP1, QStringLiteral("query"), big), profile(kP1), fast);
    }
};

} // namespace

TEST(GroupMediaScopes, LargeFilesMoveBlocksOnlyOverFastLinks)
{
    MediaWorld w;
    const QString small = w.post(kOwner, 1000);
    w.mesh.settle();
    const GroupMediaHeader block = w.header(kOwner, kP1, QStringLiteral("block"), w.big);
    // Size, kind and link speed decide together. A block of the 300,000-byte file needs the fast
    // link, a query about the same file passes on either, and a block of the 1,000-byte file
    // passes on the slow one.
    EXPECT_FALSE(w.engine(kOwner).mediaSendScope(block, w.profile(kP1), false));
    EXPECT_TRUE(w.engine(kOwner).mediaSendScope(block, w.profile(kP1), true));
    EXPECT_TRUE(w.query(false));
    EXPECT_TRUE(w.query(true));
    EXPECT_TRUE(w.engine(kOwner).mediaSendScope(w.header(kOwner, kP1, QStringLiteral("block"), small),
                                                w.profile(kP1), false));

    const GroupMediaParcel parcel = w.sealed(kOwner, kP1, QStringLiteral("block"), w.big, QByteArray(100, 'b'));
    // The receiver applies the speed rule itself: the parcel was sealed over a link the sender
    // called fast, yet p1 refuses it when its own side of the link is reported slow.
    EXPECT_FALSE(w.engine(kP1).mediaScope(parcel, w.profile(kOwner), false));
    const auto incoming = w.engine(kP1).mediaScope(parcel, w.profile(kOwner), true);
    ASSERT_TRUE(incoming);
    EXPECT_EQ(run(incoming->open()), QByteArray(100, 'b'));
    EXPECT_FALSE(incoming->fromRecipient);
    EXPECT_EQ(incoming->author, QStringLiteral("owner"));
    // The profiles a scope holds are bare.
    EXPECT_TRUE(incoming->sender.recognition.isEmpty());
    EXPECT_EQ(incoming->sender.identity, w.profile(kOwner).identity);

    // p2 relays from the owner to p1: fast only when both links are.
    PrivateGroupEngine &relay = w.engine(kP2);
    EXPECT_FALSE(relay.mediaRelayScope(parcel, w.profile(kOwner), w.profile(kP1), true, false));
    EXPECT_FALSE(relay.mediaRelayScope(parcel, w.profile(kOwner), w.profile(kP1), false, true));
    const auto relayed = relay.mediaRelayScope(parcel, w.profile(kOwner), w.profile(kP1), true, true);
    ASSERT_TRUE(relayed);
    // Relaying must not re-encode or re-sign: the bytes that go on are exactly the bytes that came
    // in, so the sender's signature still covers them at p1.
    EXPECT_EQ(run(relayed->authenticatedBytes()), parcel.bytes());
    // Not back to where it came from, and never by an end.
    EXPECT_FALSE(relay.mediaRelayScope(parcel, w.profile(kOwner), w.profile(kOwner), true, true));
    EXPECT_FALSE(w.engine(kP1).mediaRelayScope(parcel, w.profile(kOwner), w.profile(kP2), true, true));
    EXPECT_TRUE(w.mesh.errors.isEmpty()) << w.mesh.errors.join(u'\n').toStdString();
}

TEST(GroupMediaScopes, KindsMustFitTheWayTheyTravel)
{
    MediaWorld w;
    PrivateGroupEngine &owner = w.engine(kOwner);
    PrivateGroupEngine &p1 = w.engine(kP1);
    // The owner wrote the file, so blocks go out from it and inventories come back to it. The
    // first two requests have the direction reversed; the third is an inventory headed the right
    // way, which shows that the kind itself is allowed.
    EXPECT_FALSE(owner.mediaSendScope(w.header(kOwner, kP1, QStringLiteral("inventory"), w.big), w.profile(kP1), true));
    EXPECT_FALSE(p1.mediaSendScope(w.header(kP1, kOwner, QStringLiteral("block"), w.big), w.profile(kOwner), true));
    EXPECT_TRUE(p1.mediaSendScope(w.header(kP1, kOwner, QStringLiteral("inventory"), w.big), w.profile(kOwner), true));
    // Between two recipients, and from a sender that is not this device.
    EXPECT_FALSE(p1.mediaSendScope(w.header(kP1, kP2, QStringLiteral("inventory"), w.big), w.profile(kP2), true));
    EXPECT_FALSE(p1.mediaSendScope(w.header(kOwner, kP1, QStringLiteral("query"), w.big), w.profile(kOwner), true));
    // A version-2 header gets no send scope.
    EXPECT_FALSE(owner.mediaSendScope(GroupMediaHeader(2, w.id, 1, QStringLiteral("owner"), QStringLiteral("p1"), w.big,
                                                       QStringLiteral("query"), std::nullopt),
                                      w.profile(kP1), true));
    // A blocked or unreachable link.
    w.mesh[kOwner].blocked.insert(QStringLiteral("p1"));
    EXPECT_FALSE(w.query(true));
    // The block is lifted before the reachable set is emptied, so the second refusal can come only
    // from the missing link.
    w.mesh[kOwner].blocked.clear();
    w.mesh[kOwner].reachable.clear();
    EXPECT_FALSE(w.query(true));
}

TEST(GroupMediaScopes, AnAuthorsStopGoesOnToAFailedRecipientAndNothingElse)
{
    MediaWorld w;
    PrivateGroupEngine &owner = w.engine(kOwner);
    const GroupMediaHeader stop = w.header(kOwner, kP1, QStringLiteral("stop"), w.big);
    // A stop scope is asked for with the header alone, without a peer profile or a link speed, so
    // an author can record a stop before any neighbour is chosen to carry it. Headers of another
    // kind get none.
    const auto stopScope = owner.mediaStopScope(stop);
    ASSERT_TRUE(stopScope);
    EXPECT_FALSE(owner.mediaStopScope(w.header(kOwner, kP1, QStringLiteral("query"), w.big)));
    expectError([&] { run(owner.cancelMediaRecipient(w.query(true))); }, QStringLiteral("Invalid local group file stop"));
    run(owner.cancelMediaRecipient(stopScope));
    const Json message = w.message(kOwner, w.big);
    EXPECT_EQ(message["attachmentStatus"]["p1"], "failed");
    EXPECT_EQ(message["attachmentStatus"]["p2"], "pending");
    EXPECT_EQ(message["attachmentStopRequested"], true);

    // Failing p1 must not cut off the stop itself: the owner can still take a stop scope and a
    // send scope for it, even on a slow link, or p1 could not be told. A query for the same file
    // is refused from now on.
    EXPECT_TRUE(owner.mediaStopScope(stop));
    EXPECT_TRUE(owner.mediaSendScope(stop, w.profile(kP1), false));
    EXPECT_FALSE(w.query(true));
    // p1's own stop of a file of another author is not a local author's stop.
    const auto recipientStop = w.engine(kP1).mediaStopScope(w.header(kP1, kOwner, QStringLiteral("stop"), w.big));
    ASSERT_TRUE(recipientStop);
    expectError([&] { run(w.engine(kP1).cancelMediaRecipient(recipientStop)); },
                QStringLiteral("Invalid local group file stop"));
}

TEST(GroupMediaScopes, AHeldScopeTurnsNonCurrentForGood)
{
    // Each case applies one change to a world of its own, so a scope cannot appear ended because
    // of an earlier case.
    struct Case {
        const char *what;
        std::function<void(MediaWorld &)> change;
    };
    // The expiry case moves the owner's clock to one past the message's own "expires" value. The
    // last case puts p2's keys under the owner's unchanged id, so a comparison of ids alone would
    // not notice it.
    const std::vector<Case> cases = {
        {"a policy revision", [](MediaWorld &w) { ++w.mesh[kOwner].policyRevision; }},
        {"a peer revision", [](MediaWorld &w) { w.mesh[kOwner].peerRevisions[QStringLiteral("p1")] = 1; }},
        {"the peer retired", [](MediaWorld &w) { run(toTask(w.engine(kOwner).retireMediaForPeer(QStringLiteral("p1")))); }},
        {"the message expired",
         [](MediaWorld &w) { w.mesh[kOwner].nowMs = json::intField(w.message(kOwner, w.big), "expires").value() + 1; }},
        {"the engine closed", [](MediaWorld &w) { run(w.engine(kOwner).close()); }},
        {"a local profile with other keys",
         [](MediaWorld &w) { w.mesh[kOwner].local.profile.identity = w.profile(kP2).identity; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MediaWorld w;
        const auto scope = w.query(true);
        ASSERT_TRUE(scope);
        EXPECT_TRUE(scope->isCurrent());
        c.change(w);
        EXPECT_FALSE(scope->isCurrent());
        // Asked twice so that the first refusal is seen to hold. seal has to refuse on its own as
        // well, because a caller may have asked isCurrent before the change and seal after it.
        EXPECT_FALSE(scope->isCurrent());
        expectError<StateError>([&] { run(scope->seal(control())); }, QStringLiteral("Group media transmission retired"));
    }
}

TEST(GroupMediaScopes, AKeyChangeInTheLiveRecordAloneEndsEveryScopeOfTheGroup)
{
    MediaWorld w;
    PrivateGroupEngine &owner = w.engine(kOwner);
    const auto scope = w.query(true);
    // This stop is addressed to p2, while the key that changes below is p1's. It must end too,
    // since the change concerns the group's manifest and not just the scope's own target.
    const auto stop = owner.mediaStopScope(w.header(kOwner, kP2, QStringLiteral("stop"), w.big));
    ASSERT_TRUE(scope && stop);
    // Keeps the change open after the manifest was edited in the live record. The checks before
    // gate.complete() therefore look at the scopes while the engine has not yet finished the
    // change.
    Completer<void> gate;
    // Starts as true so that the final check also fails if the body never gets as far as the line
    // that sets it.
    bool midway = true;
    const Future<void> change = share(owner._change([&]() -> QCoro::Task<> {
        PrivateGroup *group = owner._editGroup(w.id);
        Json manifest = group->content();
        for (Json &member : manifest["members"]) {
            if (member["id"] == "p1") {
                member["identity"] = *w.profile(kP2).identity;
            }
        }
        group->manifest = json::writeString(manifest);
        co_await gate.future();
        midway = scope->isCurrent() || stop->isCurrent();
    }));
    EXPECT_FALSE(scope->isCurrent());
    EXPECT_FALSE(stop->isCurrent());
    gate.complete();
    run(toTask(change));
    EXPECT_FALSE(midway);
    EXPECT_FALSE(scope->isCurrent());
}

TEST(GroupMediaScopes, ARelayAndAReceptionEndWithTheirRetirement)
{
    MediaWorld w;
    const GroupMediaParcel parcel = w.sealed(kOwner, kP1, QStringLiteral("block"), w.big, QByteArray(10, 'b'));
    const auto relayed = w.engine(kP2).mediaRelayScope(parcel, w.profile(kOwner), w.profile(kP1), true, true);
    const auto incoming = w.engine(kP1).mediaScope(parcel, w.profile(kOwner), true);
    const auto query = w.engine(kP1).mediaScope(w.sealed(kOwner, kP1, QStringLiteral("query"), w.big, control()),
                                                 w.profile(kOwner), false);
    ASSERT_TRUE(relayed && incoming && query);
    // Only p1's reception is retired, so its block scope lapses while p2's relay scope for the
    // same parcel stays usable. The relay ends later, through p2's own policy revision.
    w.engine(kP1).retireMediaBytes(w.id, w.big);
    EXPECT_FALSE(incoming->current());
    EXPECT_TRUE(query->current()); // only blocks and completions watch the reception
    expectError<StateError>([&] { run(incoming->open()); }, QStringLiteral("Group media authorization changed"));
    ++w.mesh[kP2].policyRevision;
    expectError<StateError>([&] { run(relayed->authenticatedBytes()); }, QStringLiteral("Group media relay retired"));

    // A relay of a parcel whose signature is not the sender's.
    QCborArray forged = CanonicalCbor::decode(parcel.bytes()).toArray();
    // Element 1 of the parcel's array is the signature. Replacing it with 64 other bytes keeps the
    // encoding well formed, so parse and mediaRelayScope both accept the parcel and the refusal
    // comes only when the bytes are asked for.
    forged[1] = QByteArray(64, 's');
    const GroupMediaParcel bad = GroupMediaParcel::parse(CanonicalCbor::encode(QCborValue(forged)));
    // A new scope is taken under the new policy; it still checks the signature.
    const auto fresh = w.engine(kP2).mediaRelayScope(bad, w.profile(kOwner), w.profile(kP1), true, true);
    ASSERT_TRUE(fresh);
    expectError([&] { run(fresh->authenticatedBytes()); }, QStringLiteral("Invalid group media signature"));
}

TEST(GroupMediaOutcomes, AcknowledgementsMoveTheStatusForwardOnly)
{
    MediaWorld w;
    PrivateGroupEngine &owner = w.engine(kOwner);
    const GroupMediaParcel query = w.sealed(kOwner, kP1, QStringLiteral("query"), w.big, control());
    // Plays one acknowledgement from p1 back to the owner. It names the id of the parcel it
    // answers, and applyMediaReceipt is given that saved query to compare with; passing another id
    // breaks the tie on purpose.
    auto receipt = [&](GroupMediaAckState state, std::optional<QString> acknowledged = {}) {
        const GroupMediaParcel ack = w.sealed(kP1, kOwner, QStringLiteral("ack"), w.big, GroupMediaAck(state).encode(),
                                              acknowledged.value_or(query.id()));
        const auto scope = owner.mediaScope(ack, w.profile(kP1), false);
        EXPECT_TRUE(scope);
        return run(owner.applyMediaReceipt(scope, {}, query));
    };
    // The result says whether the status moved. "stored" leaves p1 at pending, "read" moves it,
    // and a "delivered" that arrives after "read" returns false and must not take the status back.
    EXPECT_FALSE(receipt(GroupMediaAckState::stored));
    EXPECT_EQ(w.message(kOwner, w.big)["attachmentStatus"]["p1"], "pending");
    EXPECT_TRUE(receipt(GroupMediaAckState::read));
    EXPECT_FALSE(receipt(GroupMediaAckState::delivered));
    EXPECT_EQ(w.message(kOwner, w.big)["attachmentStatus"]["p1"], "read");
    EXPECT_EQ(w.message(kOwner, w.big)["attachmentStatus"]["p2"], "pending");

    expectError([&] { receipt(GroupMediaAckState::read, QString(64, u'0')); },
                QStringLiteral("Unbound group byte receipt"));

    // A saved request that is not the local member's own parcel.
    QCborArray forged = CanonicalCbor::decode(query.bytes()).toArray();
    forged[1] = QByteArray(64, 's');
    const GroupMediaParcel notMine = GroupMediaParcel::parse(CanonicalCbor::encode(QCborValue(forged)));
    const auto ackScope = owner.mediaScope(w.sealed(kP1, kOwner, QStringLiteral("ack"), w.big,
                                                    GroupMediaAck(GroupMediaAckState::read).encode(), notMine.id()),
                                           w.profile(kP1), false);
    ASSERT_TRUE(ackScope);
    expectError([&] { run(owner.applyMediaReceipt(ackScope, {}, notMine)); },
                QStringLiteral("Invalid saved group media request"));
    expectError([&] { run(owner.applyMediaStop(ackScope, {})); }, QStringLiteral("Unbound group media stop"));
    // The same forged request gave a signature error above and now ends as cancelled: once the
    // caller's callback says no, that is what gets reported, not the state of the parcel.
    expectError<GroupAdmissionCancelled>([&] { run(owner.applyMediaReceipt(ackScope, [] { return false; }, notMine)); },
                                         QString());
}

TEST(GroupMediaOutcomes, ARecipientsStopFailsItsPendingFile)
{
    MediaWorld w;
    PrivateGroupEngine &owner = w.engine(kOwner);
    // Takes a fresh receiving scope on each call. The scope is granted even for control(2), so a
    // wrong payload is found only when applyMediaStop opens it.
    auto stopFrom = [&](int member, QByteArray payload) {
        const auto scope = owner.mediaScope(w.sealed(member, kOwner, QStringLiteral("stop"), w.big, std::move(payload)),
                                            w.profile(member), false);
        EXPECT_TRUE(scope);
        return scope;
    };
    expectError([&] { run(owner.applyMediaStop(stopFrom(kP1, control(2)), {})); },
                QStringLiteral("Invalid group media stop"));
    expectError<GroupAdmissionCancelled>([&] { run(owner.applyMediaStop(stopFrom(kP1, control()), [] { return false; })); },
                                         QString());
    // Neither the malformed stop nor the one turned down by the callback may have touched the
    // message; only the third call, with a valid payload and no callback, fails p1.
    EXPECT_EQ(w.message(kOwner, w.big)["attachmentStatus"]["p1"], "pending");
    run(owner.applyMediaStop(stopFrom(kP1, control()), {}));
    EXPECT_EQ(w.message(kOwner, w.big)["attachmentStatus"]["p1"], "failed");
    EXPECT_EQ(w.message(kOwner, w.big)["attachmentStatus"]["p2"], "pending");
    // A stop held by the author of the file is no recipient's stop.
    const auto outgoing = w.engine(kP1).mediaScope(w.sealed(kOwner, kP1, QStringLiteral("stop"), w.big, control()),
                                                    w.profile(kOwner), false);
    ASSERT_TRUE(outgoing);
    expectError([&] { run(w.engine(kP1).applyMediaStop(outgoing, {})); }, QStringLiteral("Unbound group media stop"));
}

TEST(GroupMediaOutcomes, RetiringAPeerIsOneSharedRunOverMessagesAndQueue)
{
    MediaWorld w;
    PrivateGroupEngine &owner = w.engine(kOwner);
    const QString theirs = w.post(kP1, 500);
    w.mesh.settle();
    // A new post of the owner's waits in the queue for both recipients, who are out of reach.
    w.mesh[kOwner].reachable.clear();
    const QString queued = w.post(kOwner, 2000);
    const QString text = run(owner.post(w.id, QStringLiteral("plain")));
    // Collects the targets of the queued packets that carry one message. They are sorted because
    // the queue's own order is not what the test is about.
    auto queuedFor = [&](const QString &messageId) {
        QStringList targets;
        for (const auto &[packetId, entry] : owner.queue()) {
            const Json body = groupPacketBody(entry->at("packet"));
            if (json::textField(body, "message") == messageId) {
                targets.append(json::textField(body, "target").value_or(QString()));
            }
        }
        targets.sort();
        return targets;
    };
    ASSERT_EQ(queuedFor(queued), (QStringList{QStringLiteral("p1"), QStringLiteral("p2")}));

    // The chain is busy: both calls wait for one run.
    Completer<void> gate;
    // Occupies the engine's chain of changes until the gate opens, so both retirement calls below
    // are made before either could have run.
    const Future<void> busy = share(owner._change([&]() -> QCoro::Task<> { co_await gate.future(); }));
    const Future<void> first = owner.retireMediaForPeer(QStringLiteral("p1"));
    const Future<void> second = owner.retireMediaForPeer(QStringLiteral("p1"));
    // The count goes up when a run is requested, not when it ends, and the second call joins the
    // first: two calls, one retirement. A scope that compares this number can therefore lapse at
    // once.
    EXPECT_EQ(owner.mediaRetirements(QStringLiteral("p1")), 1);
    const GroupMediaHeader stop = w.header(kOwner, kP1, QStringLiteral("stop"), w.big);
    EXPECT_FALSE(owner.mediaStopScope(stop)); // refused while the run goes
    gate.complete();
    run(toTask(busy));
    run(toTask(second));
    EXPECT_TRUE(first.isReady());
    EXPECT_FALSE(first.hasError());

    // One run covers three places: p1's own file is stopped at the owner, the owner's file is
    // failed for p1 alone, and the queued file packet for p1 is dropped while p2's stays.
    EXPECT_EQ(w.message(kOwner, theirs)["attachmentStopped"], true);
    EXPECT_EQ(w.message(kOwner, w.big)["attachmentStatus"]["p1"], "failed");
    EXPECT_EQ(w.message(kOwner, w.big)["attachmentStatus"]["p2"], "pending");
    EXPECT_EQ(queuedFor(queued), QStringList{QStringLiteral("p2")});
    EXPECT_EQ(queuedFor(text).size(), 2); // a post without a file stays
    EXPECT_TRUE(owner.mediaStopScope(stop));
    // A later call is a new run.
    run(toTask(owner.retireMediaForPeer(QStringLiteral("p1"))));
    EXPECT_EQ(owner.mediaRetirements(QStringLiteral("p1")), 2);
}
