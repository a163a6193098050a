#pragma once

#include "platform/secure_store.h"

namespace wendloper {

// The secure store over the platform keyring through qtkeychain (Secret Service on Linux, the
// Credential Manager on Windows). Never falls back to a plaintext file: where no keyring service
// answers, each operation fails with a StateError.
class KeychainSecureStore final : public wendl::SecureStore {
public:
    explicit KeychainSecureStore(QString service = QStringLiteral("Wendloper"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString service_;
};

} // namespace wendloper
