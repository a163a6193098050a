#pragma once

// Copies of an ordered table's keys or values, for a loop whose steps may change the table.

#include "core/ordered_map.h"

#include <vector>

namespace wendloper {

template<typename K, typename V>
std::vector<K> keysOf(const wendl::OrderedMap<K, V> &map)
{
    std::vector<K> keys;
    keys.reserve(map.size());
    for (const auto &entry : map) {
        keys.push_back(entry.first);
    }
    return keys;
}

template<typename K, typename V>
std::vector<V> valuesOf(const wendl::OrderedMap<K, V> &map)
{
    std::vector<V> values;
    values.reserve(map.size());
    for (const auto &entry : map) {
        values.push_back(entry.second);
    }
    return values;
}

} // namespace wendloper
