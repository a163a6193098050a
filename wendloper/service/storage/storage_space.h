#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace wendloper {

// Keeping 1 % of the volume free: free - total / 100, clamped to 0 .. free.
qint64 usableStorageBytes(qint64 free, qint64 total);

// The usable bytes of the volume that holds `path`. StateError("Storage unavailable") when the
// system's free-space query fails.
QCoro::Task<qint64> availableStorageBytes(QString path);

// Sets nothing aside; ArgumentError for a negative count.
QCoro::Task<> reserveStorageBytes(QString path, qint64 bytes);

} // namespace wendloper
