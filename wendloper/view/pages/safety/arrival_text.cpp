/*
 * Builds the display texts for arrival check-ins and their deliveries. The functions keep no
 * state: each result depends on the arguments passed in, apart from systemUses24HourTime, which
 * asks the system locale and supplies the kind of answer localArrivalTime takes as use24Hour.
 * Countdown minutes are rounded up, so a started minute still counts.
 */
#include "view/pages/safety/arrival_text.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"

#include <QLocale>

#include <cmath>

namespace wendloper {

QString arrivalMinutes(const AppLocalizations &l, wendl::Micros duration)
{
    // The division is in floating point so that ceil sees the fraction: 90 seconds give 1.5 and
    // show 2 minutes, while exactly 60 seconds stay 1.
    const double minutes = double(duration.count()) / 60'000'000.0;
    return l.arrivalMinutes(qint64(std::ceil(minutes)));
}

QString arrivalMessage(const AppLocalizations &l, const wendl::ArrivalCheckIn &checkIn)
{
    QString text;
    switch (checkIn.state()) {
    case wendl::ArrivalState::active:
        text = l.arrivalActiveMessage(qint64(std::ceil(double(checkIn.remainingSeconds()) / 60.0)));
        break;
    case wendl::ArrivalState::confirmed:
        text = l.arrivalConfirmed();
        break;
    case wendl::ArrivalState::cancelled:
        text = l.arrivalCancelled();
        break;
    }
    if (!checkIn.note().isEmpty()) {
        text += QStringLiteral("\n\n") + checkIn.note();
    }
    return text;
}

QString arrivalDeliveryLabel(const AppLocalizations &l, const ArrivalDelivery &delivery,
                             const QList<SafetyGroup> &groups)
{
    // Failure and abandonment are decided before the group count, so a post that some members
    // already received still shows the issue or the pending cancellation.
    if (delivery.state() == ArrivalDeliveryState::failed) {
        return l.arrivalDeliveryIssue();
    }
    if (delivery.state() == ArrivalDeliveryState::abandoned) {
        return l.safetyCancelPending();
    }
    if (delivery.target().isGroup() && delivery.messageId()) {
        for (const SafetyGroup &group : groups) {
            if (group.id != delivery.target().id) {
                continue;
            }
            for (const wendl::Json &message : group.messages) {
                const auto id = message.find("id");
                if (id == message.end() || !id->is_string() ||
                    QString::fromStdString(id->get<std::string>()) != *delivery.messageId()) {
                    continue;
                }
                const auto status = message.find("status");
                // With two entries, "read" and "sent", received is 1 and the text gets 1 of 2.
                // With none received, the line falls back to the delivery's own state below.
                if (status != message.end() && status->is_object() && !status->empty()) {
                    qint64 received = 0;
                    for (const auto &[member, value] : status->items()) {
                        if (value.is_string() && (value == "delivered" || value == "read")) {
                            ++received;
                        }
                    }
                    if (received > 0) {
                        return l.arrivalGroupReceived(received, qint64(status->size()));
                    }
                }
                break;
            }
            break;
        }
    }
    return delivery.state() == ArrivalDeliveryState::delivered ? l.arrivalReceived() : l.arrivalSendingPending();
}

QString localArrivalTime(const QString &localeName, const QDateTime &base, wendl::Micros remaining, bool use24Hour)
{
    const QDateTime at = base.addMSecs(remaining.count() / 1000);
    const QString time = LocaleFormat::formatDate(use24Hour ? QStringLiteral("Hm") : QStringLiteral("hm"), localeName, at);
    // Calendar days are compared, not elapsed hours: 23:50 plus 20 minutes is 00:10 on the next
    // day and gets the date, 08:00 plus 10 hours does not.
    if (at.date() == base.date()) {
        return time;
    }
    return LocaleFormat::formatDate(QStringLiteral("yMd"), localeName, at) + QLatin1Char(' ') + time;
}

bool systemUses24HourTime()
{
    // Qt writes the AM/PM marker of a time format as a or A, so HH:mm counts as 24-hour.
    const QString format = QLocale::system().timeFormat(QLocale::ShortFormat);
    return !format.contains(QLatin1Char('a')) && !format.contains(QLatin1Char('A'));
}

} // namespace wendloper
