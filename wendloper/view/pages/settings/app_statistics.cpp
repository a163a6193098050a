/*
 * Supplies the statistics page with message counts and a short error summary, which arrive in
 * different ways. The counts are loaded once per load() call and kept in counts_, whereas the
 * error figures are read from the error service at each access and announced by its notifier.
 * begin attaches the services first and then starts the load. The free functions above the model
 * only reshape data and need no services.
 */
#include "view/pages/settings/app_statistics.h"

#include "controller/app_service_context.h"
#include "controller/messages_controller.h"
#include "service/core/app_services.h"
#include "service/shell/error_handler_service.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/async.h"
#include "core/errors.h"

#include <QPointer>

namespace wendloper {

namespace {

QString categoryIcon(ErrorCategory category)
{
    // Messaging and unknown errors share the general icon after the switch. There is no default
    // case, so a compiler with switch warnings can point out a newly added category.
    switch (category) {
    case ErrorCategory::network: return QStringLiteral("wifi_off");
    case ErrorCategory::bluetooth: return QStringLiteral("bluetooth");
    case ErrorCategory::permission: return QStringLiteral("security");
    case ErrorCategory::database: return QStringLiteral("storage");
    case ErrorCategory::encryption: return QStringLiteral("lock");
    case ErrorCategory::ui: return QStringLiteral("visibility");
    case ErrorCategory::system: return QStringLiteral("computer");
    case ErrorCategory::messaging:
    case ErrorCategory::unknown: break;
    }
    return QStringLiteral("error");
}

QString severityName(ErrorSeverity severity)
{
    switch (severity) {
    case ErrorSeverity::low: return QStringLiteral("low");
    case ErrorSeverity::medium: return QStringLiteral("medium");
    case ErrorSeverity::high: return QStringLiteral("high");
    case ErrorSeverity::critical: return QStringLiteral("critical");
    }
    // Reached only by a value outside the enumerators, which is then treated as medium.
    return QStringLiteral("medium");
}

} // namespace

QVariantMap messageStatisticsCounts(const std::map<QString, std::int64_t> &statistics)
{
    QVariantMap counts;
    // The result has these four keys whatever the input holds: a missing one becomes 0 and others
    // are dropped. An input of total 5 and sent 3 gives 5, 3, 0 and 0.
    for (const char *key : {"total", "sent", "received", "failed"}) {
        const auto found = statistics.find(QString::fromLatin1(key));
        counts.insert(QString::fromLatin1(key), qint64(found == statistics.end() ? 0 : found->second));
    }
    return counts;
}

int totalErrorCount(const QMap<ErrorCategory, int> &statistics)
{
    int total = 0;
    // Iterating a QMap yields its values, so categories with 2 and 1 errors give 3, and an empty
    // map gives 0.
    for (int count : statistics) {
        total += count;
    }
    return total;
}

QVariantList recentIssueRows(const QList<AppError> &recent)
{
    QVariantList rows;
    // Takes the first two in the order the service delivers them; of five errors, those at 0 and 1
    // become rows.
    for (qsizetype i = 0; i < recent.size() && i < 2; ++i) {
        const AppError &error = recent.at(i);
        rows.append(QVariantMap{{QStringLiteral("message"), error.message},
                                {QStringLiteral("icon"), categoryIcon(error.category)},
                                {QStringLiteral("severity"), severityName(error.severity)}});
    }
    return rows;
}

AppStatisticsModel::AppStatisticsModel(QObject *parent) : QObject(parent) {}

AppStatisticsModel::~AppStatisticsModel() = default;

void AppStatisticsModel::attach(AppServices &services)
{
    messages_ = services.contains<MessagesController>() ? &services.read<MessagesController>() : nullptr;
    errors_ = services.contains<ErrorHandlerService>() ? &services.read<ErrorHandlerService>() : nullptr;
    if (errors_) {
        // The member keeps the subscription alive, and a new assignment ends the former one. The
        // total is announced through this same notifier, so it is refreshed when the recent errors
        // change.
        errorsObserver_ = errors_->bindableRecentErrors().addNotifier([this] { Q_EMIT changed(); });
    }
    Q_EMIT changed();
}

int AppStatisticsModel::totalErrors() const
{
    return errors_ ? totalErrorCount(errors_->getErrorStatistics()) : 0;
}

QVariantList AppStatisticsModel::recentIssues() const
{
    return errors_ ? recentIssueRows(errors_->getRecentErrors()) : QVariantList();
}

QCoro::Task<> AppStatisticsModel::load()
{
    // Empty counts_ with failed_ false means loading. Clearing both first removes the old figures
    // or the old failure from view during a reload.
    counts_.reset();
    failed_ = false;
    Q_EMIT changed();
    QPointer<AppStatisticsModel> self(this);
    std::optional<QVariantMap> counts;
    try {
        // A missing controller takes the same path as a failed query, so the page has one failure
        // state to show.
        if (!messages_) {
            wendl::raise<wendl::StateError>("No messages controller");
        }
        const std::map<QString, std::int64_t> statistics = co_await messages_->getMessageStatistics();
        counts = messageStatisticsCounts(statistics);
    } catch (...) {
        qCWarning(lcPages).noquote() << "The message statistics could not be loaded:"
                                     << wendl::describeException(std::current_exception());
    }
    // The model may have been destroyed during the wait, so from here its members are reached only
    // through self.
    if (!self) {
        co_return;
    }
    self->counts_ = counts;
    // Counts that are all 0 are still a success; only an absent map counts as failed.
    self->failed_ = !counts;
    Q_EMIT self->changed();
}

void AppStatisticsModel::begin()
{
    // Must come before load(), which reads messages_ straight away. If that is still null, the
    // load ends in the failed state.
    PageModel::attach(this, lcPages, "Failed to attach the statistics to their services:",
                      [&](AppServices &services) { attach(services); });
    wendl::runDetached(load(), QStringLiteral("load the message statistics"));
}

} // namespace wendloper
