#pragma once

#include "core/ordered_map.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

namespace wendl {

// Where the group media transfer keeps its jobs across restarts: job id to the job's JSON text.
class GroupMediaJournal {
public:
    using Records = OrderedMap<QString, QString>;
    using CommitTest = std::function<bool()>;

    virtual ~GroupMediaJournal() = default;
    // Every stored job.
    virtual QCoro::Task<Records> load() = 0;
    // Deletes `deletions`, then writes `records` in order, in one transaction. Raises
    // GroupAdmissionCancelled, with nothing written, when `test` answers false before the
    // deletions, before any write or after the last.
    virtual QCoro::Task<> commit(Records records, QStringList deletions, CommitTest test) = 0;
};

} // namespace wendl
