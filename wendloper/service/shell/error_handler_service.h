#pragma once

#include "service/core/app_lifecycle.h"
#include "service/core/app_error.h"
#include "service/core/logging_service.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QColor>
#include <QList>
#include <QMap>
#include <QProperty>
#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppUi;
struct AppTheme;

// What the error handler needs of the screen: whether one is mounted, its theme, and a short
// message shown over it.
class ErrorFeedbackPort {
public:
    virtual ~ErrorFeedbackPort() = default;
    virtual bool mounted() const = 0;
    virtual AppTheme theme() const = 0;
    virtual void show(const QString &title, const QString &text, QColor background, QColor foreground) = 0;
};

// The port over the graph's UI state.
std::shared_ptr<ErrorFeedbackPort> errorFeedbackOf(AppUi &ui);

// The central record of errors: catches what nobody else caught (Qt and QML errors, errors that
// escape detached tasks), accepts errors reported by services, logs each, keeps the last 100,
// broadcasts each, and for serious errors the user can act on shows a short message.
class ErrorHandlerService : public AppComponent {
    Q_OBJECT

public:
    static constexpr int kRecentLimit = 100;
    // Text of a catalogue key for the UI's locale.
    using TextLookup = std::function<QString(const QString &key)>;

    // Without `feedback` nothing is shown on screen.
    ErrorHandlerService(AppServices &services, const LoggingService &logging, wendl::TimeSource &time,
                        std::shared_ptr<ErrorFeedbackPort> feedback = {}, TextLookup texts = {});
    ~ErrorHandlerService() override;

    // Installs the global hooks.
    void onInit() override;
    // Puts back the hooks it replaced (unless someone else replaced them since) and ends the
    // error stream.
    QCoro::Task<> onClose() override;

    void handleError(const AppError &error);
    void handleDatabaseError(const QString &message, const QString &operation,
                             const std::optional<wendl::Json> &context = std::nullopt);
    void handleEncryptionError(const QString &message, const wendl::Json &context);
    void handleException(std::exception_ptr exception, const std::optional<wendl::Json> &context = std::nullopt);

    // The three stored errors with the latest timestamps, latest first.
    QList<AppError> getRecentErrors() const;
    // Stored errors per category; every category has an entry.
    QMap<ErrorCategory, int> getErrorStatistics() const;

    // Oldest first, at most 100.
    QList<AppError> recentErrors() const { return recentErrors_.value(); }
    QBindable<QList<AppError>> bindableRecentErrors() { return &recentErrors_; }

    // English texts of the feedback keys, used while no catalogue is given.
    static QString englishText(const QString &key);

Q_SIGNALS:
    // The error stream: every handled error.
    void errorHandled(const wendloper::AppError &error);
    void recentErrorsChanged();

private:
    struct DetachedHook;
    static void messageHook(QtMsgType type, const QMessageLogContext &context, const QString &message);

    void setupGlobalErrorHandling();
    void handleToolkitError(const QString &message, const QString &library, const std::optional<QString> &where);
    void handlePlatformError(const QString &what, std::exception_ptr error);
    void logError(const AppError &error) const;
    void storeError(const AppError &error);
    void showProductionFeedback(const AppError &error);
    static QColor errorColor(ErrorSeverity severity, const AppTheme &theme);
    AppError makeError(QString message, ErrorSeverity severity, ErrorCategory category,
                       std::optional<QString> stackTrace, std::optional<wendl::Json> context) const;

    Logger logger_;
    wendl::TimeSource &time_;
    std::shared_ptr<ErrorFeedbackPort> feedback_;
    TextLookup texts_;
    Q_OBJECT_BINDABLE_PROPERTY(ErrorHandlerService, QList<AppError>, recentErrors_,
                               &ErrorHandlerService::recentErrorsChanged)
    bool hooksInstalled_ = false;
    QtMessageHandler previousMessageHandler_ = nullptr;
    wendl::DetachedErrorHandler previousDetachedHandler_;
};

} // namespace wendloper
