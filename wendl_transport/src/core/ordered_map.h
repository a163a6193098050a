#pragma once

#include "core/errors.h"

#include <tsl/ordered_map.h>

#include <QHashFunctions>
#include <QString>

#include <cstddef>

namespace wendl {

// A hash map that iterates in insertion order (std::map sorts, QHash scrambles).
template<typename K, typename V>
using OrderedMap = tsl::ordered_map<K, V>;

// An insertion-ordered table with a fixed bound. Adding a new key to a full table throws
// StateError(fullMessage); replacing an existing key's value always works.
template<typename K, typename V>
class BoundedTable {
public:
    BoundedTable(std::size_t capacity, QString fullMessage)
        : capacity_(capacity), fullMessage_(std::move(fullMessage))
    {
    }

    void insertOrAssign(const K &key, V value)
    {
        auto it = map_.find(key);
        if (it != map_.end()) {
            it.value() = std::move(value);
            return;
        }
        if (map_.size() >= capacity_) {
            throw StateError(fullMessage_);
        }
        map_.emplace(key, std::move(value));
    }

    const V *find(const K &key) const
    {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    V *find(const K &key)
    {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it.value();
    }
    bool contains(const K &key) const { return map_.find(key) != map_.end(); }
    // Removes keeping the order of the others (linear time).
    bool remove(const K &key) { return map_.erase(key) > 0; }
    void clear() { map_.clear(); }

    std::size_t size() const { return map_.size(); }
    std::size_t capacity() const { return capacity_; }
    bool full() const { return map_.size() >= capacity_; }

    auto begin() const { return map_.begin(); }
    auto end() const { return map_.end(); }

private:
    std::size_t capacity_;
    QString fullMessage_;
    OrderedMap<K, V> map_;
};

} // namespace wendl
