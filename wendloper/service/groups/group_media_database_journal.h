#pragma once

#include "groups/group_media_journal.h"
#include "service/storage/feature_store.h"

namespace wendloper {

class DatabaseService;

// The group media transfer's journal as feature records of namespace "group_media_network", one
// row per job.
class GroupMediaDatabaseJournal : public wendl::GroupMediaJournal {
public:
    static constexpr const char *nameSpace = "group_media_network";

    explicit GroupMediaDatabaseJournal(DatabaseService &database) : store_(database) {}

    QCoro::Task<Records> load() override;
    QCoro::Task<> commit(Records records, QStringList deletions, CommitTest test) override;

private:
    FeatureStore store_;
};

} // namespace wendloper
