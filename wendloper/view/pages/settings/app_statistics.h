#pragma once

// The statistics card: the stored messages' counts, the recorded errors with the two newest, and
// the build's two security facts. It requests the message counts each time it is built.

#include "service/core/app_error.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPropertyNotifier>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <map>
#include <optional>

namespace wendloper {

class AppServices;
class ErrorHandlerService;
class MessagesController;

// The four message counts; a missing key counts as 0.
QVariantMap messageStatisticsCounts(const std::map<QString, std::int64_t> &statistics);
// The sum of the nine category counts.
int totalErrorCount(const QMap<ErrorCategory, int> &statistics);
// The first two errors (newest first), each with its message, its icon name and severity name.
QVariantList recentIssueRows(const QList<AppError> &recent);

class AppStatisticsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    // total, sent, received, failed.
    Q_PROPERTY(QVariantMap counts READ counts NOTIFY changed)
    Q_PROPERTY(int totalErrors READ totalErrors NOTIFY changed)
    Q_PROPERTY(QVariantList recentIssues READ recentIssues NOTIFY changed)

public:
    explicit AppStatisticsModel(QObject *parent = nullptr);
    ~AppStatisticsModel() override;

    // The registry's messages controller and error handler; either may be missing.
    void attach(AppServices &services);

    bool loading() const { return !counts_ && !failed_; }
    bool failed() const { return failed_; }
    QVariantMap counts() const { return counts_.value_or(QVariantMap()); }
    int totalErrors() const;
    QVariantList recentIssues() const;

    // Requests the message counts anew.
    QCoro::Task<> load();
    Q_INVOKABLE void begin();

Q_SIGNALS:
    void changed();

private:
    MessagesController *messages_ = nullptr;
    ErrorHandlerService *errors_ = nullptr;
    std::optional<QVariantMap> counts_;
    bool failed_ = false;
    QPropertyNotifier errorsObserver_;
};

} // namespace wendloper
