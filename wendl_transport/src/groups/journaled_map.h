#pragma once

#include "core/ordered_map.h"

#include <QHash>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wendl {

// An insertion-ordered map that can undo what one change did to it, and knows which keys were
// touched since it was last committed and what they held then. Both cost what was done, not the
// size of the map: a change neither copies the map nor compares it whole. It can also keep how
// many of its values fall in each class of a classification, with every edit.
template<typename V>
class JournaledMap {
public:
    using Map = OrderedMap<QString, V>;

    // Told of every edit, those a rollback makes included: `key` held `before` and holds `now`
    // (null: not held), told before the map changes. `reset` when the whole content changed at
    // once: a replace, its rollback, a rebuild.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void edited(const QString &key, const V *before, const V *now) = 0;
        virtual void reset() = 0;
    };
    // One listener, or none; it is reset at once.
    void listen(Listener *listener)
    {
        listener_ = listener;
        if (listener_) {
            listener_->reset();
        }
    }

    const Map &map() const { return map_; }
    auto begin() const { return map_.begin(); }
    auto end() const { return map_.end(); }
    auto find(const QString &key) const { return map_.find(key); }
    bool contains(const QString &key) const { return map_.find(key) != map_.end(); }
    const V &at(const QString &key) const { return map_.at(key); }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    // Changes with every edit, so that what is read of the whole map can be kept until then.
    std::uint64_t revision() const { return revision_; }

    // From now on counts the values that `classify` puts in each of `classes` classes (-1: in none).
    void countBy(std::function<int(const V &)> classify, int classes)
    {
        classify_ = std::move(classify);
        counts_.assign(std::size_t(classes), 0);
        countsStale_ = true;
    }
    // How many values are in class `index`; after a rollback, a replace or a rebuild the values
    // are counted again at the first call.
    int count(int index) const
    {
        if (countsStale_) {
            std::fill(counts_.begin(), counts_.end(), 0);
            countsStale_ = false;
            for (const auto &[key, value] : map_) {
                tally(value, 1);
            }
        }
        return counts_[std::size_t(index)];
    }

    // Replaces the value of a held key in place, or adds the key at the end.
    void set(const QString &key, V value)
    {
        auto found = map_.find(key);
        ++revision_;
        touch(key, found);
        tally(value, 1);
        if (listener_) {
            listener_->edited(key, found != map_.end() ? &found->second : nullptr, &value);
        }
        if (found != map_.end()) {
            tally(found->second, -1);
            if (journaling_) {
                journal_.push_back({Step::assigned, key, found->second, 0, nullptr});
            }
            found.value() = std::move(value);
            return;
        }
        if (journaling_) {
            journal_.push_back({Step::inserted, key, std::nullopt, 0, nullptr});
        }
        map_.insert({key, std::move(value)});
    }

    // Removes a key keeping the order of the others.
    bool erase(const QString &key)
    {
        const auto found = map_.find(key);
        if (found == map_.end()) {
            return false;
        }
        ++revision_;
        touch(key, found);
        tally(found->second, -1);
        if (listener_) {
            listener_->edited(key, &found->second, nullptr);
        }
        if (journaling_) {
            journal_.push_back({Step::erased, key, found->second, std::size_t(found - map_.begin()), nullptr});
        }
        map_.erase(found);
        return true;
    }

    // The whole content at once.
    void replace(Map next)
    {
        ++revision_;
        for (auto it = map_.begin(); it != map_.end(); ++it) {
            touch(it->first, it);
        }
        for (const auto &[key, value] : next) {
            if (!before_.contains(key) && !map_.contains(key)) {
                before_.insert(key, std::nullopt);
            }
        }
        if (journaling_) {
            journal_.push_back({Step::replaced, QString(), std::nullopt, 0, std::make_unique<Map>(std::move(map_))});
        }
        map_ = std::move(next);
        countsStale_ = true;
        if (listener_) {
            listener_->reset();
        }
    }
    void clear() { replace({}); }

    // A change begins: what follows can be undone until endChange.
    void beginChange()
    {
        journal_.clear();
        journaling_ = true;
    }
    void endChange()
    {
        journal_.clear();
        journaling_ = false;
    }
    // Undoes the running change, restoring values and order.
    void rollback()
    {
        ++revision_;
        countsStale_ = true;
        for (auto step = journal_.rbegin(); step != journal_.rend(); ++step) {
            switch (step->kind) {
            case Step::inserted:
                if (const auto held = map_.find(step->key); held != map_.end() && listener_) {
                    listener_->edited(step->key, &held->second, nullptr);
                }
                map_.erase(step->key);
                break;
            case Step::assigned: {
                auto held = map_.find(step->key);
                if (listener_) {
                    listener_->edited(step->key, &held->second, &*step->value);
                }
                held.value() = std::move(*step->value);
                break;
            }
            case Step::erased:
                if (listener_) {
                    listener_->edited(step->key, nullptr, &*step->value);
                }
                map_.insert_at_position(map_.begin() + std::ptrdiff_t(step->position),
                                        {step->key, std::move(*step->value)});
                break;
            case Step::replaced:
                map_ = std::move(*step->whole);
                if (listener_) {
                    listener_->reset();
                }
                break;
            }
        }
        endChange();
    }

    // What the store holds now is the map as it stands.
    void markCommitted() { before_.clear(); }
    // Forgets every record of the past: after the map was built anew, or for a whole comparison.
    void resetTracking()
    {
        ++revision_;
        before_.clear();
        endChange();
    }
    // Direct access for a rebuild, which is neither journaled nor tracked: resetTracking after it.
    Map &rebuilding()
    {
        ++revision_;
        countsStale_ = true;
        if (listener_) {
            listener_->reset();
        }
        return map_;
    }

    // The keys touched since the last commit that now differ: `changed(key, value)` in map order
    // for those held, then `gone(key)` for those no longer held.
    template<typename Changed, typename Gone>
    void visitChanges(const Changed &changed, const Gone &gone) const
    {
        std::vector<std::pair<std::size_t, const std::pair<QString, V> *>> held;
        for (auto it = before_.cbegin(); it != before_.cend(); ++it) {
            const auto now = map_.find(it.key());
            if (now == map_.end()) {
                continue;
            }
            if (!it.value() || *it.value() != now->second) {
                held.push_back({std::size_t(now - map_.begin()), &*now});
            }
        }
        std::sort(held.begin(), held.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[index, entry] : held) {
            changed(entry->first, entry->second);
        }
        for (auto it = before_.cbegin(); it != before_.cend(); ++it) {
            if (it.value() && !map_.contains(it.key())) {
                gone(it.key());
            }
        }
    }

private:
    struct Step {
        enum Kind { inserted, assigned, erased, replaced } kind;
        QString key;
        std::optional<V> value;
        std::size_t position = 0;
        std::unique_ptr<Map> whole;
    };

    void tally(const V &value, int step) const
    {
        if (!classify_ || countsStale_) {
            return;
        }
        if (const int index = classify_(value); index >= 0) {
            counts_[std::size_t(index)] += step;
        }
    }

    template<typename It>
    void touch(const QString &key, It found)
    {
        if (!before_.contains(key)) {
            before_.insert(key, found == map_.end() ? std::nullopt : std::optional<V>(found->second));
        }
    }

    Map map_;
    // The committed value of each key touched since the last commit (none: it was not held).
    QHash<QString, std::optional<V>> before_;
    std::vector<Step> journal_;
    bool journaling_ = false;
    std::uint64_t revision_ = 0;
    std::function<int(const V &)> classify_;
    mutable std::vector<int> counts_;
    mutable bool countsStale_ = true;
    Listener *listener_ = nullptr;
};

} // namespace wendl
