/*
 * Keeps an approval as a choice token and a calendar day, and converts it to and from its stored
 * list. The day alone survives, held as midnight UTC.
 */
#include "features/social/public_profile_photo_approval.h"

#include "codec/inventory_ids.h"
#include "core/errors.h"
#include "core/timestamp.h"

#include <QTimeZone>

namespace wendl {

// at.date() is the day in at's own zone: 00:30 on 5 May at UTC+2 is kept as 5 May, though it is
// still 4 May in UTC.
PublicProfilePhotoApproval::PublicProfilePhotoApproval(const QDateTime &at, QString choiceToken)
    : choiceToken_(std::move(choiceToken)), approvedOn_(at.date(), QTime(0, 0), QTimeZone::utc())
{
    InventoryIds::pack({choiceToken_});
}

Json PublicProfilePhotoApproval::encode() const
{
    return Json::array({version, json::fromString(choiceToken_), json::fromString(dayText(approvedOn_.date()))});
}

std::optional<PublicProfilePhotoApproval> PublicProfilePhotoApproval::restore(const std::optional<Json> &value)
{
    if (!value) {
        return std::nullopt;
    }
    const Json &list = *value;
    if (!list.is_array() || list.size() != 3 || json::integer(list[0]) != version || !list[1].is_string() ||
        !list[2].is_string()) {
        raise<FormatError>("Unavailable public profile photo choice");
    }
    const QString day = json::toQString(list[2]);
    const std::optional<Timestamp> parsed = Timestamp::parseIso(QString(day + QStringLiteral("T00:00:00Z")));
    // Converted to UTC because the constructor reads the day in the zone it is given.
    const QDateTime at = parsed ? parsed->toDateTime().toUTC() : QDateTime();
    // Formatting the day again and comparing admits only the exact text that encode writes.
    if (!at.isValid() || dayText(at.date()) != day) {
        raise<FormatError>("Invalid public profile photo choice day");
    }
    return PublicProfilePhotoApproval(at, json::toQString(list[1]));
}

} // namespace wendl
