#include "controller/dates_controller.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"

namespace wendloper {

namespace {

constexpr qint64 kJustNowSeconds = 60;
constexpr qint64 kDaySeconds = 86'400;
// More whole days than this show the full date instead of the weekday.
constexpr qint64 kWeekdayDays = 3;

} // namespace

DatesController::DatesController(wendl::TimeSource &time, Logger log) : time_(time), log_(std::move(log)) {}

QString DatesController::getVerboseDateTimeRepresentation(wendl::Timestamp time, const AppLocalizations &texts) const
{
    return getVerboseDateTimeRepresentation(time.toDateTime(), texts);
}

QString DatesController::getVerboseDateTimeRepresentation(const QDateTime &time, const AppLocalizations &texts) const
{
    const QDateTime now = time_.now().toDateTime().toLocalTime();
    const QDateTime local = time.toLocalTime();
    const qint64 elapsed = local.secsTo(now);
    if (elapsed <= kJustNowSeconds) {
        return texts.just_now();
    }
    const QString &locale = texts.localeName();
    const QString timeText = LocaleFormat::formatDate(QStringLiteral("jm"), locale, local);
    const QDate today = now.date();
    if (local.date() == today) {
        return timeText;
    }
    // The calendar day before today, whatever the length of the days between (a 23-hour or
    // 25-hour day at a clock change).
    if (local.date() == today.addDays(-1)) {
        return texts.yesterday(timeText);
    }
    if (elapsed / kDaySeconds > kWeekdayDays) {
        return texts.full_date(LocaleFormat::formatDate(QStringLiteral("yMd"), locale, local), timeText);
    }
    return texts.weekday(LocaleFormat::formatDate(QStringLiteral("EEEE"), locale, local), timeText);
}

QCoro::Task<> DatesController::onClose()
{
    log_.debug(QStringLiteral("Dates controller closed"));
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
