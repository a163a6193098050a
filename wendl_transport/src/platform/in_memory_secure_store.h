#pragma once

#include "platform/secure_store.h"

#include <QHash>

namespace wendl {

// A secure store held in memory, for tests. Each kind of operation can be made to fail.
class InMemorySecureStore final : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    bool failReads = false;
    bool failWrites = false;
    bool failRemovals = false;
    int reads = 0;
    int writes = 0;

    QHash<QString, QString> entries;
};

} // namespace wendl
