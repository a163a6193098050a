/*
 * Drives a mesh of group engines through the life of a private group: creation, invitation,
 * joining, declining, leaving and closing. Node 0 is the owner and node i is the person pi, so
 * indexes and ids name the same people. MembershipTest lets the engines exchange their own packets
 * through mesh.settle(), whereas ReceptionRulesTest starts from a joined group and hands packets
 * built and signed by hand to one engine. The epoch, which goes up by one for a join, a decline or
 * a departure, shows how much the owner has processed.
 */
#include "support/expect_error.h"
#include "support/group_fixture.h"

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// The kind sits in the body of the wrapped packet, not in the queue entry. A body without one
// gives an empty string, which matches none of the kinds the tests ask for.
QString kindOf(const Json &entry)
{
    return json::textField(groupPacketBody(entry.at("packet")), "kind").value_or(QString());
}

// Adds the result of the comparison itself, so a match counts 1 and anything else 0.
int queuedOfKind(const PrivateGroupEngine &engine, const QString &kind)
{
    int count = 0;
    for (const auto &[id, entry] : engine.queue()) {
        count += kindOf(*entry) == kind;
    }
    return count;
}

// Refers to the record held at the time of the call. The tests ask again after a change, or copy
// the group when they want to compare it later.
const PrivateGroup &groupOf(GroupEngineHarness &node, const QString &id)
{
    return *node.engine->groups().at(id);
}

// An owner and `count` people, each linked with the owner.
struct MembershipTest : ::testing::Test {
    // Empty until people() runs; from then on index 0 is the owner and index i is pi.
    GroupMesh mesh;

    // The order of the add calls fixes the indexes. The links form a star: p1 and p2 are both
    // linked with the owner but not with each other.
    void people(int count)
    {
        mesh.add(QStringLiteral("owner"));
        for (int i = 1; i <= count; ++i) {
            mesh.add(QStringLiteral("p%1").arg(i));
            mesh.link(0, i);
        }
    }
    // Both ends are included: invitees(1, 3) gives p1, p2 and p3, in that order.
    QList<PeerProfile> invitees(int from, int to)
    {
        QList<PeerProfile> list;
        for (int i = from; i <= to; ++i) {
            list.append(mesh[i].local.profile);
        }
        return list;
    }
    // The owner creates the group, and what the engine throws comes out through run, so a caller
    // can wrap this in expectError.
    QString create(const QList<PeerProfile> &list, const QString &name = QStringLiteral("Crew"))
    {
        return run(mesh[0].engine->create(name, list))->id();
    }
};

// A refused creation must leave no trace: no commit to the store and no group, whichever member
// rule it broke.
TEST_F(MembershipTest, CreationChecksItsMembersBeforeAnyChange)
{
    people(16);
    // Taken before the refused calls and compared after the last of them.
    const std::size_t commits = mesh[0].memory.commits.size();
    const PeerProfile self = mesh[0].local.profile;
    // Differs from p1's valid profile in its id alone, so the refusal comes from the id and not
    // from the keys.
    PeerProfile piped = mesh[1].local.profile;
    piped.id = QStringLiteral("a|b");
    // In order: 16 invitees, which with the owner would make 17; nobody; p1 twice; the owner
    // inviting itself; an id with a bar in it.
    const std::vector<QList<PeerProfile>> invalid = {
        invitees(1, 16), {}, {mesh[1].local.profile, mesh[1].local.profile}, {self}, {piped}};
    for (const QList<PeerProfile> &list : invalid) {
        expectError<ArgumentError>([&] { create(list); }, QStringLiteral("Invalid group members"));
    }
    // One blocked person fails the whole list, although p1 in it is fine. The block is lifted
    // again so that the next refusals have causes of their own.
    mesh[0].blocked.insert(QStringLiteral("p2"));
    expectError<StateError>([&] { create(invitees(1, 2)); }, QStringLiteral("Unsupported or unconsented member"));
    mesh[0].blocked.clear();
    // Well formed, but never added to the mesh, so the owner has no link with this person. That is
    // a StateError, not an ArgumentError: the argument is valid and the owner's state forbids it.
    PeerProfile stranger = groupPerson(QStringLiteral("stranger")).profile;
    expectError<StateError>([&] { create({stranger}); }, QStringLiteral("Unsupported or unconsented member"));
    // A contact's id with other keys is not that contact.
    PeerProfile impostor = groupPerson(QStringLiteral("p1")).profile;
    expectError<StateError>([&] { create({impostor}); }, QStringLiteral("Unsupported or unconsented member"));
    EXPECT_EQ(mesh[0].memory.commits.size(), commits);
    EXPECT_TRUE(mesh[0].engine->groups().empty());

    // The largest group that passes: 15 invitees and the owner make 16. The spaces around the name
    // are trimmed.
    const QString id = create(invitees(1, 15), QStringLiteral("  Crew  "));
    const PrivateGroup &group = groupOf(mesh[0], id);
    EXPECT_EQ(group.name(), QStringLiteral("Crew"));
    EXPECT_EQ(group.epoch(), 1);
    const QStringList roster = *group.rosterCommitments();
    ASSERT_EQ(roster.size(), 16);
    // The roster starts with the owner and follows the order of the invitees, so p15 is at index
    // 15. A commitment is made from the group id and the profile together.
    EXPECT_EQ(roster[0], PrivateGroup::memberCommitment(id, mesh[0].local.profile));
    EXPECT_EQ(roster[15], PrivateGroup::memberCommitment(id, mesh[15].local.profile));
    EXPECT_EQ(queuedOfKind(*mesh[0].engine, QStringLiteral("invite")), 15);
    for (const auto &[packetId, entry] : mesh[0].engine->queue()) {
        const Json body = groupPacketBody(entry->at("packet"));
        // The recipient noted in the queue entry must agree with the target inside the packet
        // body.
        EXPECT_EQ(json::textField(*entry, "recipient"), json::textField(body, "target"));
        EXPECT_EQ(body.at("invitees").size(), 15u);
    }
}

// A group that was left stays in groups() as declined but frees its place: 32 live, one left makes
// 31, and one more creation fits again.
TEST_F(MembershipTest, LiveGroupsAreLimitedToThirtyTwo)
{
    people(1);
    std::vector<QString> ids;
    for (int i = 0; i < 32; ++i) {
        ids.push_back(create(invitees(1, 1)));
    }
    expectError<StateError>([&] { create(invitees(1, 1)); }, QStringLiteral("Group limit reached"));
    run(mesh[0].engine->leave(ids[0]));
    EXPECT_TRUE(groupOf(mesh[0], ids[0]).declined);
    create(invitees(1, 1));
}

// Walks one group from invitation to close and follows the epoch: 1 at creation, 4 after three
// decisions, 5 after a departure.
TEST_F(MembershipTest, InviteesJoinAndDeclineThroughTheOwnersManifests)
{
    people(3);
    const QString id = create(invitees(1, 3));
    mesh.settle();
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(groupOf(mesh[i], id).pending());
        // An invitee sees the names of all invitees, its own among them, but not the owner's.
        EXPECT_EQ(groupOf(mesh[i], id).invitationNames, (QStringList{"p1", "p2", "p3"}));
    }
    run(mesh[1].engine->decide(id, true));
    run(mesh[2].engine->decide(id, true));
    // The first decision uses up the invitation at once, before the owner has heard of it. An
    // unknown group id gets the same error.
    expectError<StateError>([&] { run(mesh[1].engine->decide(id, true)); }, QStringLiteral("No pending invitation"));
    expectError<StateError>([&] { run(mesh[1].engine->decide(QStringLiteral("none"), true)); },
                QStringLiteral("No pending invitation"));
    run(mesh[3].engine->decide(id, false));
    mesh.settle();
    EXPECT_TRUE(mesh.errors.isEmpty()) << mesh.errors.join(u'\n').toStdString();

    const PrivateGroup &owned = groupOf(mesh[0], id);
    // 1 + two joins + one decline = 4: a decline makes an epoch too, since it moves p3 from the
    // invited to the retired.
    EXPECT_EQ(owned.epoch(), 4);
    EXPECT_EQ(owned.joined, (QStringList{"owner", "p1", "p2"}));
    EXPECT_EQ(owned.retiredCommitments(), QStringList{PrivateGroup::memberCommitment(id, mesh[3].local.profile)});
    EXPECT_TRUE(owned.invited.isEmpty());
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(groupOf(mesh[i], id).epoch(), 4);
        EXPECT_TRUE(groupOf(mesh[i], id).accepted);
    }
    EXPECT_TRUE(groupOf(mesh[3], id).declined);
    // Having declined, p3 still holds the manifest its invitation brought, from epoch 1.
    EXPECT_EQ(groupOf(mesh[3], id).epoch(), 1);

    // A member leaves: a new epoch without it; it keeps its finished record.
    run(mesh[2].engine->leave(id));
    mesh.settle();
    // The member that left refuses the owner's manifest that no longer lists it.
    EXPECT_EQ(mesh.errors.size(), 1);
    EXPECT_TRUE(mesh.errors.value(0).startsWith(QStringLiteral("p2: Unauthorized membership update")));
    // Emptied so that the check at the end of the test speaks of the close alone.
    mesh.errors.clear();
    EXPECT_EQ(groupOf(mesh[0], id).epoch(), 5);
    EXPECT_EQ(groupOf(mesh[1], id).joined, (QStringList{"owner", "p1"}));
    EXPECT_TRUE(groupOf(mesh[2], id).declined);

    // The owner closes it for everyone.
    run(mesh[0].engine->leave(id));
    mesh.settle();
    EXPECT_TRUE(groupOf(mesh[1], id).declined);
    EXPECT_TRUE(mesh.errors.isEmpty()) << mesh.errors.join(u'\n').toStdString();
}

// Owner, p1 and p2 in one group at epoch 3; packets are made by hand from here.
struct ReceptionRulesTest : MembershipTest {
    QString id;

    // p3 is linked with the owner but not invited. Creation gives epoch 1 and the two joins bring
    // it to 3, which the default epoch of body() relies on.
    void SetUp() override
    {
        people(3);
        id = create(invitees(1, 2));
        mesh.settle();
        run(mesh[1].engine->decide(id, true));
        run(mesh[2].engine->decide(id, true));
        mesh.settle();
        ASSERT_EQ(groupOf(mesh[1], id).epoch(), 3);
    }
    GroupPerson &person(int i) { return mesh[i].local; }
    // Fields common to the hand-made packets. The id is a new token on each call, because an
    // engine ignores a packet whose id it has already handled.
    Json body(const char *kind, int author, std::int64_t epoch = 3)
    {
        Json b = Json::object();
        b["id"] = json::fromString(SocialProfileControl::newToken());
        b["kind"] = kind;
        b["group"] = json::fromString(id);
        b["epoch"] = epoch;
        b["author"] = json::fromString(person(author).profile.id);
        return b;
    }
    // `from` is the peer that hands the packet over, which need not be the author or the signer;
    // several tests depend on that difference.
    void receive(int at, int from, const Json &packet) { mesh[at].receive(person(from), packet); }
    // The owner's manifest of `members` at `epoch`, keeping the roster.
    Json manifestPacket(const std::vector<const GroupPerson *> &members, std::int64_t epoch, int target,
                        std::function<void(Json &)> edit = {})
    {
        // Starts from the owner's current content, so name, roster and retired list carry over
        // unless `edit` changes them.
        Json manifest = groupOf(mesh[0], id).content();
        manifest["epoch"] = epoch;
        Json list = Json::array();
        for (const GroupPerson *member : members) {
            list.push_back(member->profile.toJson());
        }
        manifest["members"] = list;
        // Runs before the text is written and signed. An edited manifest therefore has a valid
        // signature and can be refused for its content only.
        if (edit) {
            edit(manifest);
        }
        // Written once and used twice: the signature covers exactly this text, so the same string
        // must go into the packet.
        const QString text = json::writeString(manifest);
        Json b = body("membership", 0, epoch);
        b["target"] = json::fromString(person(target).profile.id);
        b["manifest"] = json::fromString(text);
        b["manifestSignature"] = json::fromString(signText(person(0), text));
        return signedPacket(person(0), b);
    }
};

// Sends p1 manifests that break one rule at a time, then removes it from the group and checks that
// p2 will not take it back.
TEST_F(ReceptionRulesTest, MembershipUpdatesAreTheOwnersAndKeepTheRoster)
{
    const std::vector<const GroupPerson *> all = {&person(0), &person(1), &person(2)};
    const QString held = groupOf(mesh[1], id).manifest;
    // Stale: nothing changes, no error.
    receive(1, 0, manifestPacket(all, 3, 1));
    // p1 holds epoch 3, so an equal epoch and a lower one are both stale.
    receive(1, 0, manifestPacket(all, 2, 1));
    EXPECT_EQ(groupOf(mesh[1], id).manifest, held);

    // The same commitments with two swapped: the order of the roster counts as well. Epoch 4 is
    // new, so staleness can't hide the refusal.
    expectError([&] { receive(1, 0, manifestPacket(all, 4, 1, [](Json &m) { std::swap(m["roster"][1], m["roster"][2]); })); },
                QStringLiteral("Group invitation roster changed"));
    // Signed by a member, not by the owner.
    Json forged = manifestPacket(all, 4, 1);
    // The body stays the owner's, with its valid manifest signature; just the packet signature is
    // replaced by p2's.
    forged["signature"] = json::fromString(signText(person(2), json::toQString(forged["body"])));
    expectError([&] { receive(1, 2, forged); }, QStringLiteral("Unauthorized membership update"));

    // A removal finishes the group, keeps its manifest and empties its queue.
    run(mesh[1].engine->post(id, QStringLiteral("still here")));
    // Makes sure there is something to empty, or the later check of the queue would prove nothing.
    ASSERT_FALSE(mesh[1].engine->queue().empty());
    receive(1, 0, manifestPacket({&person(0), &person(2)}, 4, 1, [&](Json &m) {
        m["retired"] = Json::array({json::fromString(PrivateGroup::memberCommitment(id, person(1).profile))});
    }));
    EXPECT_TRUE(groupOf(mesh[1], id).declined);
    EXPECT_EQ(groupOf(mesh[1], id).manifest, held);
    EXPECT_TRUE(mesh[1].engine->queue().empty());

    // p2 saw the retirement; bringing p1 back is refused.
    receive(2, 0, manifestPacket({&person(0), &person(2)}, 4, 2, [&](Json &m) {
        m["retired"] = Json::array({json::fromString(PrivateGroup::memberCommitment(id, person(1).profile))});
    }));
    // The owner's own group never saw the hand-made removal, so this manifest lists p1 again and
    // retires nobody. p2 compares it with the epoch 4 it accepted.
    expectError([&] { receive(2, 0, manifestPacket(all, 5, 2)); }, QStringLiteral("Retired group member restored"));
}

// Tries decisions, invitations and a close with the wrong receiver, keys, signer, manifest or
// author, and counts epochs for the joins that are valid.
TEST_F(ReceptionRulesTest, DecisionsInvitationsAndClosesAreChecked)
{
    // A decision reaches only the owner, from its author.
    Json join = body("join", 1);
    join["member"] = person(1).profile.toJson();
    expectError([&] { receive(2, 1, signedPacket(person(1), join)); },
                QStringLiteral("Group decision must reach its owner"));
    // The same id with newly made keys; p1's real signature on the packet doesn't make up for
    // that.
    GroupPerson other = groupPerson(QStringLiteral("p1"));
    join["member"] = other.profile.toJson();
    expectError([&] { receive(0, 1, signedPacket(person(1), join)); }, QStringLiteral("Group join key changed"));
    EXPECT_EQ(groupOf(mesh[0], id).epoch(), 3);
    // The body names p1 as author, but p2 signed it.
    expectError([&] { receive(0, 1, signedPacket(person(2), join)); }, QStringLiteral("Invalid group decision"));

    // A repeated join is ignored; a new one makes a new epoch with the same members.
    join["member"] = person(1).profile.toJson();
    const Json once = signedPacket(person(1), join);
    receive(0, 1, once);
    EXPECT_EQ(groupOf(mesh[0], id).epoch(), 4);
    receive(0, 1, once);
    EXPECT_EQ(groupOf(mesh[0], id).epoch(), 4);
    // A new packet id turns the same statement into a new decision: the epoch goes from 4 to 5
    // while the members stay three.
    join["id"] = json::fromString(SocialProfileControl::newToken());
    receive(0, 1, signedPacket(person(1), join));
    EXPECT_EQ(groupOf(mesh[0], id).epoch(), 5);
    EXPECT_EQ(groupOf(mesh[0], id).members().size(), 3);
    // Brings p1 and p2 up to epoch 5, the epoch the close below states.
    mesh.settle();

    // Invitations are bound to their owner, manifest and target.
    const PrivateGroup &owned = groupOf(mesh[0], id);
    Json invite = body("invite", 0);
    invite.erase("epoch");
    invite["invitees"] = Json::array({"p1"});
    // The owner's current manifest, at epoch 5 and validly signed. The invitation that the next
    // test gets accepted carries epoch 1 with the owner as sole member.
    invite["manifest"] = json::fromString(owned.manifest);
    invite["manifestSignature"] = json::fromString(owned.signature);
    invite["target"] = "p1";
    expectError([&] { receive(1, 0, signedPacket(person(0), invite)); }, QStringLiteral("Unbound group invitation"));
    expectError([&] { receive(1, 2, signedPacket(person(0), invite)); }, QStringLiteral("Unbound group invitation"));

    // A close from a member who is not the owner.
    Json close = body("close", 2, 5);
    // Signature, sender and epoch are all right here, so what refuses it is that p2 isn't the
    // owner.
    expectError([&] { receive(1, 2, signedPacket(person(2), close)); }, QStringLiteral("Only owner can close a group"));
}

// p1 has already joined when another invitation arrives; its manifest and its acceptance must
// survive.
TEST_F(ReceptionRulesTest, ASecondInvitationOnlyReplacesNames)
{
    // A copy, not a reference, since the reception below changes the group.
    const PrivateGroup first = groupOf(mesh[1], id);
    // The owner's first manifest, as its invitations carried it.
    Json manifest = groupOf(mesh[0], id).content();
    manifest["epoch"] = 1;
    manifest["members"] = Json::array({person(0).profile.toJson()});
    const QString text = json::writeString(manifest);
    Json invite = body("invite", 0);
    invite.erase("epoch");
    invite["invitees"] = Json::array({"Bea", "Cal"});
    invite["manifest"] = json::fromString(text);
    invite["manifestSignature"] = json::fromString(signText(person(0), text));
    invite["target"] = "p1";
    receive(1, 0, signedPacket(person(0), invite));
    const PrivateGroup &after = groupOf(mesh[1], id);
    EXPECT_EQ(after.invitationNames, (QStringList{"Bea", "Cal"}));
    EXPECT_EQ(after.manifest, first.manifest);
    EXPECT_TRUE(after.accepted);

    Json many = invite;
    // Without a new id the packet could pass for a repeat of the one just accepted. 16 names is
    // one over the 15 a group can invite.
    many["id"] = json::fromString(SocialProfileControl::newToken());
    many["invitees"] = Json::array();
    for (int i = 0; i < 16; ++i) {
        many["invitees"].push_back("x");
    }
    expectError([&] { receive(1, 0, signedPacket(person(0), many)); }, QStringLiteral("Invalid invitation roster"));
}

} // namespace
