/*
 * Works out how much of a volume may still be filled, from the system's free and total counts.
 */
#include "service/storage/storage_space.h"

#include "platform/storage_space_native.h"

#include "core/errors.h"

#include <QDir>

#include <algorithm>
#include <limits>

namespace wendloper {

qint64 usableStorageBytes(qint64 free, qint64 total)
{
    // With 500 free of 10000 this gives 400; with 50 free it gives -50, which the clamp turns into
    // 0.
    const qint64 usable = free - total / 100;
    // The inner max keeps the upper bound from falling below 0, since std::clamp needs ordered
    // bounds.
    return std::clamp<qint64>(usable, 0, std::max<qint64>(free, 0));
}

QCoro::Task<qint64> availableStorageBytes(QString path)
{
    const native::VolumeSpace space = native::queryVolumeSpace(QDir::toNativeSeparators(path).toStdU16String());
    if (!space.ok) {
        throw wendl::StateError(QStringLiteral("Storage unavailable"));
    }
    // The counts are unsigned, so they are capped before the cast; a larger one would turn
    // negative.
    constexpr std::uint64_t kLargest = std::uint64_t(std::numeric_limits<qint64>::max());
    co_return usableStorageBytes(qint64(std::min(space.freeForCaller, kLargest)),
                                 qint64(std::min(space.total, kLargest)));
}

QCoro::Task<> reserveStorageBytes(QString path, qint64 bytes)
{
    Q_UNUSED(path);
    if (bytes < 0) {
        throw wendl::ArgumentError(QStringLiteral("Invalid storage reservation: %1").arg(bytes));
    }
    co_return;
}

} // namespace wendloper
