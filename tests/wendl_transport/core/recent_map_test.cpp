/*
 * Exercises a map bounded by the limit given to its constructor, using the order of iteration to
 * show which key is the oldest and so the next to be forgotten.
 */
#include "core/recent_map.h"

#include <gtest/gtest.h>

#include <vector>

using wendl::RecentMap;

namespace {

std::vector<QString> keys(const RecentMap<QString, int> &map)
{
    std::vector<QString> out;
    for (const auto &[key, value] : map) {
        out.push_back(key);
    }
    return out;
}

} // namespace

TEST(RecentMap, ForgetsTheOldestBeyondItsLimitAndKeepsAReplacedKeysPlace)
{
    RecentMap<QString, int> map(3);
    map.put(QStringLiteral("a"), 1);
    map.put(QStringLiteral("b"), 2);
    map.put(QStringLiteral("c"), 3);
    // The map is full, but replacing a value adds no entry, so nothing is forgotten and "a" stays
    // the oldest.
    map.put(QStringLiteral("a"), 10);
    EXPECT_EQ(keys(map), (std::vector<QString>{"a", "b", "c"}));
    ASSERT_NE(map.find(QStringLiteral("a")), nullptr);
    EXPECT_EQ(*map.find(QStringLiteral("a")), 10);

    // A fourth key pushes out "a": its new value did not make it recent.
    map.put(QStringLiteral("d"), 4);
    EXPECT_EQ(keys(map), (std::vector<QString>{"b", "c", "d"}));
    EXPECT_EQ(map.find(QStringLiteral("a")), nullptr);

    EXPECT_TRUE(map.remove(QStringLiteral("c")));
    EXPECT_FALSE(map.remove(QStringLiteral("c")));
    // The removal left b and d, so "e" fits in the freed place and only "f" pushes out "b".
    map.put(QStringLiteral("e"), 5);
    map.put(QStringLiteral("f"), 6);
    EXPECT_EQ(keys(map), (std::vector<QString>{"d", "e", "f"}));
    EXPECT_EQ(map.size(), 3u);
    EXPECT_TRUE(map.contains(QStringLiteral("d")));
    EXPECT_FALSE(map.contains(QStringLiteral("c")));

    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_FALSE(map.contains(QStringLiteral("d")));
    map.put(QStringLiteral("g"), 7);
    EXPECT_EQ(keys(map), (std::vector<QString>{"g"}));
}
