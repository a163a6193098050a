#pragma once

#include "core/errors.h"

namespace wendloper {

// Another holder (another instance, or another owner in this process) has the lock file open.
class StorageAlreadyOwned : public wendl::WendlError {
public:
    StorageAlreadyOwned() : WendlError(QStringLiteral("Attachment storage is active in another instance")) {}
    const char *typeName() const noexcept override { return "StorageAlreadyOwned"; }
};

// For lock holders that cannot lend a held lock to native code.
class StorageOwnershipUnavailable : public wendl::WendlError {
public:
    StorageOwnershipUnavailable() : WendlError(QStringLiteral("Storage ownership could not be established")) {}
    const char *typeName() const noexcept override { return "StorageOwnershipUnavailable"; }
};

} // namespace wendloper
