#pragma once

// The system database in a benchmark's temporary folder, on the benchmark's clock.

#include "platform/database_platform.h"
#include "service/storage/database_service.h"
#include "testing/drive.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace wendl::bench {

inline std::unique_ptr<wendloper::DatabaseService> databaseIn(const QString &path, const wendl::TimeSource &time)
{
    std::shared_ptr<wendloper::DatabaseFactory> factory =
        wendloper::drive(wendloper::initializeDatabasePlatform()).value.value();
    return std::make_unique<wendloper::DatabaseService>(
        wendloper::databaseConnection(factory, [path]() -> QCoro::Task<QString> { co_return path; }), time);
}

} // namespace wendl::bench
