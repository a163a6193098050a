#pragma once

// A mesh store held in memory, in insertion order (a replaced record keeps its place). For tests,
// and for records that need not outlive the process.

#include "core/ordered_map.h"
#include "mesh/mesh_store.h"

namespace wendl {

class MemoryMeshStore final : public FeatureBackedMeshStore {
public:
    QCoro::Task<QStringList> load() override
    {
        QStringList texts;
        for (const auto &[id, text] : records_) {
            texts.append(text);
        }
        co_return texts;
    }

    QCoro::Task<> put(QString id, QString text) override
    {
        records_.insert_or_assign(std::move(id), std::move(text));
        co_return;
    }

    QCoro::Task<> remove(QString id) override
    {
        records_.erase(id);
        co_return;
    }

    QCoro::Task<> clear() override
    {
        records_.clear();
        co_return;
    }

    QCoro::Task<bool> putGuarded(QString id, QString text, Guard canCommit,
                                 QSet<QString> evictions) override
    {
        if (canCommit && !canCommit()) {
            co_return false;
        }
        for (const QString &evicted : evictions) {
            records_.erase(evicted);
        }
        records_.insert_or_assign(std::move(id), std::move(text));
        co_return true;
    }

    const OrderedMap<QString, QString> &records() const { return records_; }

private:
    OrderedMap<QString, QString> records_;
};

} // namespace wendl
