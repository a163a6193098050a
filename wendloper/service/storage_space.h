#pragma once

#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace wendloper {

// The attachment directory's volume has too little usable space. Carries no message; the screens
// show their own notice for it.
class AttachmentSpaceException : public wendl::WendlError {
public:
    AttachmentSpaceException() : WendlError(QString()) {}
    const char *typeName() const noexcept override { return "AttachmentSpaceException"; }
};

// Keeping 1 % of the volume free: free - total / 100, clamped to 0 .. free.
qint64 usableStorageBytes(qint64 free, qint64 total);

// The usable bytes of the volume that holds `path`. StateError("Storage unavailable") when the
// system's free-space query fails.
QCoro::Task<qint64> availableStorageBytes(QString path);

// Sets nothing aside; ArgumentError for a negative count.
QCoro::Task<> reserveStorageBytes(QString path, qint64 bytes);

} // namespace wendloper
