#include "service/notifications/journey_reminder_service.h"

#include "core/labels.h"

#include <QCryptographicHash>

namespace wendloper {

QString JourneyReminderService::key(const QString &owner, const QString &checkInId)
{
    const QByteArray text =
        QByteArray(wendl::labels::journeyReminder.data(), qsizetype(wendl::labels::journeyReminder.size())) +
        (owner + QLatin1Char(':') + checkInId).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

NotificationActionContext JourneyReminderService::context(const QString &owner, const OutgoingArrival &trip,
                                                          wendl::Timestamp at, NotificationOptions extensions)
{
    const wendl::ArrivalCheckIn &checkIn = trip.watch.update();
    NotificationActionContext::Fields f;
    f.scope = NotificationScope::journey;
    f.owner = owner;
    f.target = key(owner, checkIn.id());
    f.reference = checkIn.id();
    f.revision = checkIn.revision();
    f.issuedAt = at;
    f.extensions = std::move(extensions);
    return NotificationActionContext(std::move(f));
}

} // namespace wendloper
