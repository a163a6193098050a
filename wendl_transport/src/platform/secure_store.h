#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace wendl {

// The platform's store for secrets (a keyring service). There is no plaintext fallback: where no
// keyring service runs, every operation fails.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // The stored text, or nothing when the key has no entry. StateError when the store fails.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // StateError when the store fails; the previous entry may then still be in place.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Deleting a key without entry succeeds. StateError when the store fails.
    virtual QCoro::Task<void> remove(QString key) = 0;
};

} // namespace wendl
