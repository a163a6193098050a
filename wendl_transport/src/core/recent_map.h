#pragma once

#include <QHashFunctions>
#include <QString>

#include <cstddef>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

namespace wendl {

// An insertion-ordered map that forgets its oldest entries beyond a limit. Every operation takes
// constant time, where OrderedMap's erase is linear in its size.
template<typename K, typename V>
class RecentMap {
public:
    explicit RecentMap(std::size_t limit) : limit_(limit) {}

    // Sets the value of `key`, which keeps its place when present; a new key beyond the limit
    // drops the oldest entry.
    void put(const K &key, V value)
    {
        auto found = index_.find(key);
        if (found != index_.end()) {
            found->second->second = std::move(value);
            return;
        }
        entries_.emplace_back(key, std::move(value));
        index_.emplace(key, std::prev(entries_.end()));
        while (entries_.size() > limit_) {
            index_.erase(entries_.front().first);
            entries_.pop_front();
        }
    }

    const V *find(const K &key) const
    {
        auto found = index_.find(key);
        return found == index_.end() ? nullptr : &found->second->second;
    }
    bool remove(const K &key)
    {
        auto found = index_.find(key);
        if (found == index_.end()) {
            return false;
        }
        entries_.erase(found->second);
        index_.erase(found);
        return true;
    }
    bool contains(const K &key) const { return index_.find(key) != index_.end(); }
    void clear()
    {
        index_.clear();
        entries_.clear();
    }
    std::size_t size() const { return entries_.size(); }

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    using Entries = std::list<std::pair<K, V>>;
    std::size_t limit_;
    Entries entries_;
    std::unordered_map<K, typename Entries::iterator> index_;
};

} // namespace wendl
