#pragma once

// The readable texts of arrival check-ins: countdowns, the fallback text of a revision, the
// status line of a delivery and the expected arrival time.

#include "model/outgoing_arrival.h"
#include "service/safety/safety_transport.h"

#include "safety/arrival_check_in.h"

#include "core/time_source.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace wendloper {

class AppLocalizations;

// The catalogue's minutes for `duration`, taken up to the next whole minute.
QString arrivalMinutes(const AppLocalizations &l, wendl::Micros duration);
// The text of one revision: active, confirmed or cancelled, then two line breaks and the note.
QString arrivalMessage(const AppLocalizations &l, const wendl::ArrivalCheckIn &checkIn);
// The status line of one delivery; a group delivery counts the members that received its post.
QString arrivalDeliveryLabel(const AppLocalizations &l, const ArrivalDelivery &delivery,
                             const QList<SafetyGroup> &groups);
// The time of day of base + remaining in the locale (24-hour when asked), preceded by the short
// date when it falls on another day than base.
QString localArrivalTime(const QString &localeName, const QDateTime &base, wendl::Micros remaining, bool use24Hour);
// Whether the system writes times of day in 24-hour form.
bool systemUses24HourTime();

} // namespace wendloper
