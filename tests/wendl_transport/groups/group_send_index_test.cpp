/*
 * Checks an index that tells which queued packets a peer's pump has still to send, and in what
 * order. Entries sit in a journaled queue, the index listens to its edits, and a walk lists the
 * keys for one peer and pump. Expected lists are written out by hand where the order matters;
 * elsewhere the index is compared with a new one built from the same queue, so a missed or doubled
 * edit shows as a difference. The index has to be walked before a change if the test is to
 * exercise its updating and not its first building.
 */
#include "groups/group_send_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

using namespace wendl;

namespace {

using Entry = GroupSendIndex::Entry;
using Queue = JournaledMap<Entry>;

// An entry of pump `pump`, addressed to `target` ("" for none), for `recipient` only when given,
// and already sent to `sent`.
Entry entry(int pump, std::int64_t order, const char *target, std::vector<const char *> sent = {},
            const char *recipient = nullptr)
{
    // The sent marks are an object keyed by peer, and order, marks and recipient are not among the
    // facts that readFacts returns; the index takes them from the entry itself.
    Json made{{"_localQueueOrder", order}, {"pump", pump}, {"target", target}, {"sent", Json::object()}};
    for (const char *peer : sent) {
        made["sent"][peer] = true;
    }
    made["recipient"] = recipient ? Json(recipient) : Json(nullptr);
    // Entries are shared and constant, so a test changes one by putting a new entry under the same
    // key.
    return std::make_shared<const Json>(std::move(made));
}

// Absent fields fall back to pump 0, an empty group and no parcel. An empty target becomes no
// target, so it cannot be mistaken for a peer with an empty name.
GroupSendIndex::Facts readFacts(const Json &one)
{
    const QString target = json::textField(one, "target").value_or(QString());
    return {int(json::intField(one, "pump").value_or(0)),
            target.isEmpty() ? std::nullopt : std::optional<QString>(target),
            json::textField(one, "group").value_or(QString()), json::isTrue(one, "outside"),
            json::textField(one, "parcel")};
}

// `entry` in group `group`, answering `parcel` when given, or for peers outside its group.
Entry inGroup(Entry made, const char *group, const char *parcel = nullptr, bool outside = false)
{
    // The entry is constant, so the fields are added to a copy. Without a parcel the field stays
    // absent and the entry answers nothing.
    Json copy = *made;
    copy["group"] = group;
    if (parcel) {
        copy["parcel"] = parcel;
    }
    copy["outside"] = outside;
    return std::make_shared<const Json>(std::move(copy));
}

// What `peer`'s pump walks, in the groups `in` names (every group without it).
QStringList keys(GroupSendIndex &index, const Queue &queue, const QString &peer, int pump,
                 std::optional<QSet<QString>> in = std::nullopt)
{
    // No set at all admits every group, while an empty set admits none. The visitor returns true
    // throughout, so the walk runs to its end.
    QStringList all;
    index.walk(
        queue.map(), peer, pump, [&](const QString &group) { return !in || in->contains(group); },
        [&](const GroupSendIndex::Slot &slot) {
            all.append(slot.key);
            return true;
        });
    return all;
}

// These are the peers that the entries in fill and in the edits name as target, recipient or
// already served.
const QStringList kPeers = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};

// Every view of `index` equals that of an index made afresh on the queue.
void expectFresh(GroupSendIndex &index, const Queue &queue)
{
    // This index never listens to the queue; it reads the map as it is now and so carries nothing
    // over from earlier edits.
    GroupSendIndex fresh(readFacts);
    for (const QString &peer : kPeers) {
        for (int pump = 0; pump < GroupSendIndex::pumps; ++pump) {
            EXPECT_EQ(keys(index, queue, peer, pump), keys(fresh, queue, peer, pump))
                << peer.toStdString() << " pump " << pump;
        }
    }
    for (const QString &parcel : {QStringLiteral("x"), QStringLiteral("y")}) {
        // Both lists are sorted first because only their content is compared. For the walks above,
        // order is part of the result.
        QStringList held = index.receiptsFor(queue.map(), parcel);
        QStringList made = fresh.receiptsFor(queue.map(), parcel);
        held.sort();
        made.sort();
        EXPECT_EQ(held, made) << parcel.toStdString();
    }
}

void fill(Queue &queue)
{
    // p1 is open to anyone, p2 is addressed to b and already sent to a, p3 is for c alone, and p4
    // is addressed to a. The two receipts answer the same parcel, so erasing one must leave the
    // other to be found.
    queue.set(QStringLiteral("p1"), entry(2, 1, ""));
    queue.set(QStringLiteral("p2"), entry(2, 2, "b", {"a"}));
    queue.set(QStringLiteral("p3"), entry(1, 3, "", {}, "c"));
    queue.set(QStringLiteral("p4"), entry(2, 4, "a"));
    queue.set(QStringLiteral("r1"), inGroup(entry(3, 5, "a"), "g2", "x"));
    queue.set(QStringLiteral("r2"), inGroup(entry(3, 6, "a"), "g2", "x"));
    queue.markCommitted();
}

} // namespace

TEST(GroupSendIndexTest, EachPeerSeesWhatItLacksAddressedToItFirstThenByOrder)
{
    Queue queue;
    fill(queue);
    GroupSendIndex index(readFacts);
    queue.listen(&index);
    // p4 comes before p1 despite its higher order because it is addressed to a; p2 is missing
    // because a has it already.
    EXPECT_EQ(keys(index, queue, QStringLiteral("a"), 2), (QStringList{"p4", "p1"}));
    // A target only moves a packet to the front for that peer. b is still offered p4, which is
    // addressed to a, whereas p3 with its recipient c does not show up for b at all.
    EXPECT_EQ(keys(index, queue, QStringLiteral("b"), 2), (QStringList{"p2", "p1", "p4"}));
    EXPECT_EQ(keys(index, queue, QStringLiteral("b"), 1), QStringList{});
    EXPECT_EQ(keys(index, queue, QStringLiteral("c"), 1), QStringList{"p3"});

    queue.set(QStringLiteral("p1"), entry(2, 1, "", {"a", "b"}));
    queue.erase(QStringLiteral("p4"));
    // Order 0 puts p5 ahead of the undirected packets but not ahead of p2, which is addressed to b
    // and so stays first in b's list.
    queue.set(QStringLiteral("p5"), entry(2, 0, ""));
    EXPECT_EQ(keys(index, queue, QStringLiteral("a"), 2), QStringList{"p5"});
    EXPECT_EQ(keys(index, queue, QStringLiteral("b"), 2), (QStringList{"p2", "p5"}));
    expectFresh(index, queue);
}

TEST(GroupSendIndexTest, ItFollowsChangesKeptAndUndone)
{
    struct Edit {
        const char *name;
        std::function<void(Queue &)> apply;
    };
    const std::vector<Edit> edits = {
        {"sent marks", [](Queue &q) {
             q.set(QStringLiteral("p1"), entry(2, 1, "", {"a"}));
             q.set(QStringLiteral("p4"), entry(2, 4, "a", {"a", "c"}));
         }},
        {"added and erased", [](Queue &q) {
             // p9 comes and goes within one change, so neither the kept nor the undone result may
             // hold a trace of it.
             q.set(QStringLiteral("p9"), entry(3, 9, "c"));
             q.set(QStringLiteral("r3"), inGroup(entry(3, 10, "a"), "g3", "y"));
             q.erase(QStringLiteral("p2"));
             q.erase(QStringLiteral("p9"));
             q.erase(QStringLiteral("r1"));
         }},
        {"erased and added again", [](Queue &q) {
             q.erase(QStringLiteral("p1"));
             // The key returns in another pump with another order and target, so its old place in
             // pump 2 has to be given up.
             q.set(QStringLiteral("p1"), entry(4, 7, "b"));
         }},
        {"replaced whole, then edited", [](Queue &q) {
             Queue::Map next;
             next.insert({QStringLiteral("p3"), entry(1, 3, "", {}, "c")});
             // Replacing the map gives the index no single edits to follow, and the set after it
             // checks that an edit arriving at that point is neither lost nor counted twice.
             q.replace(std::move(next));
             q.set(QStringLiteral("p6"), entry(0, 6, "a"));
         }},
    };
    for (const bool undone : {false, true}) {
        for (const Edit &edit : edits) {
            SCOPED_TRACE(std::string(edit.name) + (undone ? ", undone" : ", kept"));
            Queue queue;
            fill(queue);
            GroupSendIndex index(readFacts);
            queue.listen(&index);
            expectFresh(index, queue); // every view made before the change
            queue.beginChange();
            // This edit comes first in all cases and takes p2 from b's list, so an undo has
            // something to restore even where the case itself leaves b alone.
            queue.set(QStringLiteral("p2"), entry(2, 2, "b", {"a", "b"}));
            edit.apply(queue);
            if (undone) {
                queue.rollback();
                EXPECT_EQ(keys(index, queue, QStringLiteral("b"), 2), (QStringList{"p2", "p1", "p4"}));
            } else {
                queue.endChange();
            }
            expectFresh(index, queue);
        }
    }
}

TEST(GroupSendIndexTest, APumpWalksOnlyTheGroupsItsPeerIsInInOneOrder)
{
    // Orders run across the two groups, 1 and 3 in g1 and the rest in g2, so a correct walk must
    // merge the groups and not finish one before the next.
    Queue queue;
    queue.set(QStringLiteral("g1-old"), inGroup(entry(2, 1, ""), "g1"));
    queue.set(QStringLiteral("g2-mid"), inGroup(entry(2, 2, ""), "g2"));
    queue.set(QStringLiteral("g1-new"), inGroup(entry(2, 3, ""), "g1"));
    queue.set(QStringLiteral("g2-for-b"), inGroup(entry(2, 4, "b"), "g2"));
    queue.set(QStringLiteral("g2-only-b"), inGroup(entry(2, 5, "", {}, "b"), "g2"));
    queue.set(QStringLiteral("g2-invite"), inGroup(entry(2, 6, ""), "g2", nullptr, true));
    GroupSendIndex index(readFacts);
    queue.listen(&index);
    const QSet<QString> g1 = {QStringLiteral("g1")};
    // Packets for the peer alone or for peers outside their group go whatever its groups.
    EXPECT_EQ(keys(index, queue, QStringLiteral("b"), 2, g1),
              (QStringList{"g1-old", "g1-new", "g2-only-b", "g2-invite"}));
    EXPECT_EQ(keys(index, queue, QStringLiteral("b"), 2),
              (QStringList{"g2-for-b", "g1-old", "g2-mid", "g1-new", "g2-only-b", "g2-invite"}));
    // Without any group only the invite is left, since g2-only-b is meant for another peer.
    EXPECT_EQ(keys(index, queue, QStringLiteral("a"), 2, QSet<QString>{}), QStringList{"g2-invite"});

    // A walk ends where its visitor says.
    QStringList seen;
    index.walk(queue.map(), QStringLiteral("b"), 2, [](const QString &) { return true; },
               [&](const GroupSendIndex::Slot &slot) {
                   seen.append(slot.key);
                   // The answer is given after the key is added, so the second packet is still
                   // visited and the third is not.
                   return seen.size() < 2;
               });
    EXPECT_EQ(seen, (QStringList{"g2-for-b", "g1-old"}));

    // A group emptied for the peer and filled again.
    queue.set(QStringLiteral("g1-old"), inGroup(entry(2, 1, "", {"b"}), "g1"));
    queue.set(QStringLiteral("g1-new"), inGroup(entry(2, 3, "", {"b"}), "g1"));
    EXPECT_EQ(keys(index, queue, QStringLiteral("b"), 2, g1), (QStringList{"g2-only-b", "g2-invite"}));
    // g1 had nothing left for b, so the index must take the group up again when this packet
    // arrives. Order 7 puts it after the two from g2.
    queue.set(QStringLiteral("g1-next"), inGroup(entry(2, 7, ""), "g1"));
    EXPECT_EQ(keys(index, queue, QStringLiteral("b"), 2, g1), (QStringList{"g2-only-b", "g2-invite", "g1-next"}));
}
