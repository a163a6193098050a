#pragma once

#include "core/ordered_map.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

namespace wendl {

// What a caller binds to one commit beside its admission check (the attachment source's
// completion of a posted file's row); each store knows its own kind.
class GroupCommitAdmission {
public:
    virtual ~GroupCommitAdmission() = default;
};

// The group engine's store: every record as key to JSON text ("seen|" values are decimal text).
// Records are read back as their stored UTF-8 bytes, which the engine parses as they are.
class GroupStore {
public:
    using Records = OrderedMap<QString, QString>;
    using StoredRecords = OrderedMap<QString, QByteArray>;
    using Admission = std::function<bool()>;

    virtual ~GroupStore() = default;
    // Every stored record.
    virtual QCoro::Task<StoredRecords> load() = 0;
    // Writes the upserts and deletions in one transaction. Raises GroupAdmissionCancelled, with
    // nothing written, when `canAdmit` (if given) answers false before or after the writes.
    virtual QCoro::Task<> commit(Records records, QStringList deletions, Admission canAdmit = {},
                                 GroupCommitAdmission *admission = nullptr) = 0;
};

} // namespace wendl
