/*
 * Keeps the transfer's journal as feature records, loading them into a map and committing
 * deletions and writes in one transaction.
 */
#include "service/groups/group_media_database_journal.h"

#include "groups/group_errors.h"

namespace wendloper {

QCoro::Task<GroupMediaDatabaseJournal::Records> GroupMediaDatabaseJournal::load()
{
    const std::vector<FeatureRecord> rows = co_await store_.list(QString::fromLatin1(nameSpace));
    Records records;
    for (const FeatureRecord &row : rows) {
        records.insert({row.id, row.data});
    }
    co_return records;
}

QCoro::Task<> GroupMediaDatabaseJournal::commit(Records records, QStringList deletions, CommitTest test)
{
    const QString space = QString::fromLatin1(nameSpace);
    // Asked before the deletions, before each record and at the end of the body: two records mean
    // four calls. An empty test admits everything; a refusal throws out of the transaction body.
    auto admit = [&test] {
        if (test && !test()) {
            throw wendl::GroupAdmissionCancelled();
        }
    };
    co_await store_.transact([&](DatabaseTransaction &transaction, std::int64_t updated) {
        admit();
        FeatureStore::write(transaction, space, {}, deletions, updated);
        for (const auto &[id, text] : records) {
            admit();
            FeatureStore::write(transaction, space, Records{{id, text}}, {}, updated);
        }
        admit();
    });
}

} // namespace wendloper
