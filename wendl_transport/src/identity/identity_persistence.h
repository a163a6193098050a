#pragma once

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace wendl {

class SecureStore;

// Serialises the reads and writes of the private identity's secret text. Every load and save
// starts after all earlier ones of the same object have settled, whatever their outcome; a
// failure reaches only the caller of that operation. Loads made while one is in flight share it.
// Nothing here applies a time limit; callers bound each operation by timeLimit.
class IdentityPersistence {
public:
    using ReadOperation = std::function<QCoro::Task<std::optional<QString>>()>;
    using WriteOperation = std::function<QCoro::Task<void>(QString)>;

    // The secure store entry of the private identity.
    static constexpr const char *storageKey = "wendl_mesh_identity";
    static constexpr Micros timeLimit = std::chrono::seconds(10);

    IdentityPersistence(ReadOperation read, WriteOperation write);
    // Reads and writes `store` under storageKey; the store must outlive this object.
    static IdentityPersistence overSecureStore(SecureStore &store);

    // The stored secret text, or nothing when none is stored.
    Future<std::optional<QString>> load();
    Future<void> save(QString secret);
    // Settles once every write asked for so far has settled.
    Future<void> idle() const { return chain_.idle(); }

private:
    ReadOperation read_;
    WriteOperation write_;
    SerialChain chain_;
    std::optional<Future<std::optional<QString>>> loading_;
};

} // namespace wendl
