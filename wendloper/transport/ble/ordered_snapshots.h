#pragma once

// Copies of an ordered table's keys or values, for a loop whose steps may change the table.

#include "core/ordered_map.h"

#include <type_traits>
#include <vector>

namespace wendloper {

// The `part` of each entry, in the table's order.
template<typename K, typename V, typename Part>
auto partsOf(const wendl::OrderedMap<K, V> &map, Part part)
{
    std::vector<std::decay_t<std::invoke_result_t<Part, const std::pair<K, V> &>>> parts;
    parts.reserve(map.size());
    for (const auto &entry : map) {
        parts.push_back(part(entry));
    }
    return parts;
}

template<typename K, typename V>
std::vector<K> keysOf(const wendl::OrderedMap<K, V> &map)
{
    return partsOf(map, [](const std::pair<K, V> &entry) { return entry.first; });
}

template<typename K, typename V>
std::vector<V> valuesOf(const wendl::OrderedMap<K, V> &map)
{
    return partsOf(map, [](const std::pair<K, V> &entry) { return entry.second; });
}

} // namespace wendloper
