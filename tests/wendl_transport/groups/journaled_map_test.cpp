/*
 * Runs one table of edits through a map that can undo a change and tell what differs from its last
 * commit. Most tests start from the same four committed entries, begin a change, apply an edit,
 * and then either keep or undo it. They then compare order and values, the changes reported for a
 * commit, the running class counts, or a listener's copy with what the map itself holds. Ending a
 * change does not commit it: differences stay reported until markCommitted is called.
 */
#include "groups/journaled_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

using namespace wendl;

namespace {

using Map = JournaledMap<int>;
using Pairs = std::vector<std::pair<QString, int>>;

// Keeps the map's own order, so comparing two results also catches a key that came back in the
// wrong place.
Pairs pairs(const Map &map)
{
    Pairs all;
    for (const auto &[key, value] : map) {
        all.push_back({key, value});
    }
    return all;
}

// The values are the character codes 97 to 100. Marking them committed matters, since otherwise
// these four keys would be reported as changes along with those of the edit.
Map filled()
{
    Map map;
    for (const char *key : {"a", "b", "c", "d"}) {
        map.set(QString::fromLatin1(key), int(key[0]));
    }
    map.markCommitted();
    return map;
}

struct Edit {
    const char *name;
    std::function<void(Map &)> apply;
    // What a commit after it writes and deletes.
    QStringList changed;
    // Listed in sorted order, because the commit test sorts what it collects before comparing.
    QStringList gone;
};

const std::vector<Edit> &edits()
{
    static const std::vector<Edit> all = {
        {"a value replaced in place", [](Map &m) { m.set(QStringLiteral("b"), 1); }, {"b"}, {}},
        {"a key added", [](Map &m) { m.set(QStringLiteral("e"), 5); }, {"e"}, {}},
        {"one in the middle erased", [](Map &m) { m.erase(QStringLiteral("b")); }, {}, {"b"}},
        {"erased then added again last", [](Map &m) {
             // The key moves from first to last place, yet a commit only has to write it: it
             // exists before and after, so it is not reported as gone.
             m.erase(QStringLiteral("a"));
             m.set(QStringLiteral("a"), 7);
         }, {"a"}, {}},
        {"set back to what it held", [](Map &m) {
             // The value goes from 99 to 9 and back to 99. A commit compares with the last
             // committed value, not with the number of edits, and so has nothing to write.
             m.set(QStringLiteral("c"), 9);
             m.set(QStringLiteral("c"), int('c'));
         }, {}, {}},
        {"added and erased", [](Map &m) {
             // The last commit never held x, so there is nothing to delete either.
             m.set(QStringLiteral("x"), 1);
             m.erase(QStringLiteral("x"));
         }, {}, {}},
        {"replaced whole, then edited", [](Map &m) {
             Map::Map next;
             // d survives the replacement with its old value and is erased afterwards, so it must
             // still be reported as gone along with the three keys the replacement dropped.
             next.insert({QStringLiteral("d"), int('d')});
             next.insert({QStringLiteral("z"), 26});
             m.replace(std::move(next));
             m.erase(QStringLiteral("d"));
             m.set(QStringLiteral("y"), 25);
         }, {"z", "y"}, {"a", "b", "c", "d"}},
        {"cleared", [](Map &m) { m.clear(); }, {}, {"a", "b", "c", "d"}},
    };
    return all;
}

TEST(JournaledMapTest, ARollbackRestoresValuesAndOrder)
{
    for (const Edit &edit : edits()) {
        Map map = filled();
        const Pairs before = pairs(map);
        const auto revision = map.revision();
        map.beginChange();
        edit.apply(map);
        map.rollback();
        EXPECT_EQ(pairs(map), before) << edit.name;
        // The content is back to what it was but the revision is not, so whoever remembers a
        // revision can tell that the map was touched in between.
        EXPECT_NE(map.revision(), revision) << edit.name;
        // Undone work is no change to commit.
        QStringList written;
        // Both callbacks write to one list, so a leftover value and a leftover deletion fail the
        // same check.
        map.visitChanges([&](const QString &key, int) { written.append(key); },
                         [&](const QString &key) { written.append(key); });
        EXPECT_TRUE(written.isEmpty()) << edit.name;
    }
}

TEST(JournaledMapTest, ACommitSeesOnlyWhatDiffersFromTheLastOne)
{
    for (const Edit &edit : edits()) {
        Map map = filled();
        map.beginChange();
        edit.apply(map);
        map.endChange();
        QStringList changed;
        QStringList gone;
        map.visitChanges([&](const QString &key, int value) {
            EXPECT_EQ(map.at(key), value);
            changed.append(key);
        }, [&](const QString &key) { gone.append(key); });
        gone.sort();
        EXPECT_EQ(changed, edit.changed) << edit.name; // in the map's order
        EXPECT_EQ(gone, edit.gone) << edit.name;
        map.markCommitted();
        // After the commit the same edits no longer count as differences, so either callback being
        // reached is a failure.
        map.visitChanges([&](const QString &key, int) { ADD_FAILURE() << edit.name << " " << key.toStdString(); },
                         [&](const QString &key) { ADD_FAILURE() << edit.name << " " << key.toStdString(); });
    }
}

// Counts kept edit by edit, read before and after each edit, equal a count made afresh, after a
// change that is kept and after one that is undone.
TEST(JournaledMapTest, ClassCountsFollowEveryEdit)
{
    // Class -1 is counted nowhere. The starting values 97, 98, 99 and 100 give classes 1, 2, none
    // and 0, so the three counts begin at one each.
    auto classOf = [](int value) { return value % 4 == 3 ? -1 : value % 4; };
    auto counted = [&](const Map &map) {
        std::vector<int> counts(3, 0);
        for (const auto &[key, value] : map) {
            if (classOf(value) >= 0) {
                ++counts[std::size_t(classOf(value))];
            }
        }
        return counts;
    };
    auto kept = [](const Map &map) { return std::vector<int>{map.count(0), map.count(1), map.count(2)}; };
    for (const bool undone : {false, true}) {
        for (const Edit &edit : edits()) {
            SCOPED_TRACE(std::string(edit.name) + (undone ? ", undone" : ", kept"));
            Map map = filled();
            // Counting is switched on while the map already holds entries, so these have to be
            // counted at once and not only the edits that follow.
            map.countBy(classOf, 3);
            EXPECT_EQ(kept(map), counted(map));
            map.beginChange();
            edit.apply(map);
            EXPECT_EQ(kept(map), counted(map));
            // A further edit after the counts were read. 6 is class 2, so b moves there from class
            // 1 where the edit had set it to 1, and is added anew where the edit had removed it.
            map.set(QStringLiteral("b"), 6);
            EXPECT_EQ(kept(map), counted(map));
            if (undone) {
                map.rollback();
            } else {
                map.endChange();
            }
            EXPECT_EQ(kept(map), counted(map));
        }
    }
}

// A listener told of each edit holds what the map holds, after a change that is kept and after one
// that is undone; a reset has it read the map again.
TEST(JournaledMapTest, AListenerFollowsEveryEditAndEveryUndoneOne)
{
    struct Mirror : Map::Listener {
        const Map *map = nullptr;
        std::map<QString, int> held;
        bool stale = true;
        // A null before means the key is new, and a null now means it is gone. Comparing the old
        // value with the copy catches an edit that is skipped, repeated or reported out of order.
        void edited(const QString &key, const int *before, const int *now) override
        {
            // A stale copy is read again in full by current, so applying single edits to it first
            // would be of no use.
            if (stale) {
                return;
            }
            if (before) {
                EXPECT_EQ(held.count(key), 1u) << key.toStdString();
                EXPECT_EQ(held[key], *before) << key.toStdString();
                held.erase(key);
            } else {
                EXPECT_EQ(held.count(key), 0u) << key.toStdString();
            }
            if (now) {
                held[key] = *now;
            }
        }
        void reset() override { stale = true; }
        std::map<QString, int> current()
        {
            if (stale) {
                held.clear();
                for (const auto &[key, value] : *map) {
                    held[key] = value;
                }
                stale = false;
            }
            return held;
        }
    };
    // Sorted by key, so this compares content only; the rollback test looks at order.
    auto content = [](const Map &map) {
        std::map<QString, int> all;
        for (const auto &[key, value] : map) {
            all[key] = value;
        }
        return all;
    };
    for (const bool undone : {false, true}) {
        for (const Edit &edit : edits()) {
            SCOPED_TRACE(std::string(edit.name) + (undone ? ", undone" : ", kept"));
            Map map = filled();
            Mirror mirror;
            mirror.map = &map;
            map.listen(&mirror);
            // This first read also clears the stale flag. Without it the mirror would ignore the
            // edits below and simply read the finished map.
            EXPECT_EQ(mirror.current(), content(map));
            map.beginChange();
            map.set(QStringLiteral("c"), 8);
            edit.apply(map);
            // After the cleared and the replaced cases a is already gone, so this also covers
            // erasing a key that is not there.
            map.erase(QStringLiteral("a"));
            if (undone) {
                map.rollback();
            } else {
                map.endChange();
            }
            EXPECT_EQ(mirror.current(), content(map));
        }
    }
}

// Two changes, the second undone: the first one's work is still to be committed.
TEST(JournaledMapTest, AnUndoneChangeKeepsWhatEarlierOnesLeftToCommit)
{
    Map map = filled();
    map.beginChange();
    map.set(QStringLiteral("b"), 2);
    map.endChange();
    map.beginChange();
    // The rollback must return b to 2, the value left by the first change, and not to the
    // committed 98. It also has to put a back in first place.
    map.set(QStringLiteral("b"), 3);
    map.erase(QStringLiteral("a"));
    map.rollback();
    EXPECT_EQ(pairs(map), (Pairs{{"a", 'a'}, {"b", 2}, {"c", 'c'}, {"d", 'd'}}));
    QStringList changed;
    map.visitChanges([&](const QString &key, int) { changed.append(key); },
                     [&](const QString &key) { changed.append(QStringLiteral("-") + key); });
    EXPECT_EQ(changed, QStringList{QStringLiteral("b")});
}

} // namespace
