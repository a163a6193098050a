#pragma once

#include "service/core/app_lifecycle.h"
#include "service/core/logging_service.h"

#include "core/time_source.h"
#include "core/timestamp.h"

#include <QDateTime>
#include <QString>

namespace wendloper {

class AppLocalizations;

// The short relative text of a message or activity time: "Just now", today's time, yesterday,
// a weekday or a full date, in the catalogue's locale and the system's time zone.
class DatesController final : public AppLifecycle {
    Q_OBJECT

public:
    DatesController(wendl::TimeSource &time, Logger log);

    QString getVerboseDateTimeRepresentation(const QDateTime &time, const AppLocalizations &texts) const;
    QString getVerboseDateTimeRepresentation(wendl::Timestamp time, const AppLocalizations &texts) const;
    QCoro::Task<> onClose() override;

private:
    wendl::TimeSource &time_;
    Logger log_;
};

} // namespace wendloper
