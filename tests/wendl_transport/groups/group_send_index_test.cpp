#include "groups/group_send_index.h"

#include <gtest/gtest.h>

#include <functional>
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
    Json made{{"_localQueueOrder", order}, {"pump", pump}, {"target", target}, {"sent", Json::object()}};
    for (const char *peer : sent) {
        made["sent"][peer] = true;
    }
    made["recipient"] = recipient ? Json(recipient) : Json(nullptr);
    return std::make_shared<const Json>(std::move(made));
}

GroupSendIndex::Facts readFacts(const Json &one)
{
    const QString target = json::textField(one, "target").value_or(QString());
    return {int(json::intField(one, "pump").value_or(0)),
            target.isEmpty() ? std::nullopt : std::optional<QString>(target)};
}

QStringList keys(const GroupSendIndex::Pending &pending)
{
    QStringList all;
    for (const GroupSendIndex::Slot &slot : pending) {
        all.append(slot.key);
    }
    return all;
}

const QStringList kPeers = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};

// Every view of `index` equals that of an index made afresh on the queue.
void expectFresh(GroupSendIndex &index, const Queue &queue)
{
    GroupSendIndex fresh(readFacts);
    for (const QString &peer : kPeers) {
        for (int pump = 0; pump < GroupSendIndex::pumps; ++pump) {
            EXPECT_EQ(keys(index.pending(queue.map(), peer, pump)), keys(fresh.pending(queue.map(), peer, pump)))
                << peer.toStdString() << " pump " << pump;
        }
    }
}

void fill(Queue &queue)
{
    queue.set(QStringLiteral("p1"), entry(2, 1, ""));
    queue.set(QStringLiteral("p2"), entry(2, 2, "b", {"a"}));
    queue.set(QStringLiteral("p3"), entry(1, 3, "", {}, "c"));
    queue.set(QStringLiteral("p4"), entry(2, 4, "a"));
    queue.markCommitted();
}

} // namespace

TEST(GroupSendIndexTest, EachPeerSeesWhatItLacksAddressedToItFirstThenByOrder)
{
    Queue queue;
    fill(queue);
    GroupSendIndex index(readFacts);
    queue.listen(&index);
    EXPECT_EQ(keys(index.pending(queue.map(), QStringLiteral("a"), 2)), (QStringList{"p4", "p1"}));
    EXPECT_EQ(keys(index.pending(queue.map(), QStringLiteral("b"), 2)), (QStringList{"p2", "p1", "p4"}));
    EXPECT_EQ(keys(index.pending(queue.map(), QStringLiteral("b"), 1)), QStringList{});
    EXPECT_EQ(keys(index.pending(queue.map(), QStringLiteral("c"), 1)), QStringList{"p3"});

    queue.set(QStringLiteral("p1"), entry(2, 1, "", {"a", "b"}));
    queue.erase(QStringLiteral("p4"));
    queue.set(QStringLiteral("p5"), entry(2, 0, ""));
    EXPECT_EQ(keys(index.pending(queue.map(), QStringLiteral("a"), 2)), QStringList{"p5"});
    EXPECT_EQ(keys(index.pending(queue.map(), QStringLiteral("b"), 2)), (QStringList{"p2", "p5"}));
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
             q.set(QStringLiteral("p9"), entry(3, 9, "c"));
             q.erase(QStringLiteral("p2"));
             q.erase(QStringLiteral("p9"));
         }},
        {"erased and added again", [](Queue &q) {
             q.erase(QStringLiteral("p1"));
             q.set(QStringLiteral("p1"), entry(4, 7, "b"));
         }},
        {"replaced whole, then edited", [](Queue &q) {
             Queue::Map next;
             next.insert({QStringLiteral("p3"), entry(1, 3, "", {}, "c")});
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
            queue.set(QStringLiteral("p2"), entry(2, 2, "b", {"a", "b"}));
            edit.apply(queue);
            if (undone) {
                queue.rollback();
                EXPECT_EQ(keys(index.pending(queue.map(), QStringLiteral("b"), 2)), (QStringList{"p2", "p1", "p4"}));
            } else {
                queue.endChange();
            }
            expectFresh(index, queue);
        }
    }
}
