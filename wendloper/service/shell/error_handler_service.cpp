/*
 * Turns Qt messages, errors escaping detached tasks and errors reported by services into AppError
 * records and passes them through one path, handleError: log, store, broadcast, then perhaps a
 * message on screen. onInit installs two process-wide hooks and remembers the handlers they
 * replace; onClose puts those back. The Qt hook is a static function that reaches its service
 * through hookedService(), and it hands messages from other threads to the service's own thread.
 * Severity picks the log level and, together with the category, decides whether the user sees
 * anything.
 */
#include "service/shell/error_handler_service.h"

#include "service/shell/app_ui.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace wendloper {
namespace {

// The service whose Qt message hook is installed. Qt's hook is a plain function, so it finds
// the service here.
QPointer<ErrorHandlerService> &hookedService()
{
    // A QPointer turns null when the service is destroyed, so the hook then finds no service
    // instead of a dangling address.
    static QPointer<ErrorHandlerService> service;
    return service;
}

// Set while this thread is handling a message as an error. Anything Qt reports during that time
// goes to the previous handler, which prevents endless recursion.
thread_local bool insideHook = false;

void writeDefault(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // qFormatLogMessage applies the message pattern but adds no line end, hence the '\n'.
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
}

bool isQmlWarning(const QMessageLogContext &context)
{
    // Qt may leave category and file null, for instance when built without message context, so
    // both are checked before use.
    const QLatin1String category(context.category ? context.category : "");
    const QLatin1String file(context.file ? context.file : "");
    return category == QLatin1String("qml") || category == QLatin1String("js") || file.endsWith(QLatin1String(".qml"));
}

// Qt Quick's complaints about how items are sized and placed: the screen is still drawn, so they
// are written to the log as warnings and not recorded as errors.
bool isLayoutWarning(QtMsgType type, const QString &message)
{
    static const QLatin1String layoutTexts[] = {
        QLatin1String("Binding loop detected for property"),
        QLatin1String("Detected anchors on an item that is managed by a layout"),
        QLatin1String("Possible anchor loop detected"),
        QLatin1String("possible QQuickItem::polish() loop"),
    };
    // Only warnings are exempted; a critical message with the same text still counts as an error.
    return type == QtWarningMsg && std::any_of(std::begin(layoutTexts), std::end(layoutTexts), [&](QLatin1String text) {
               return message.contains(text, Qt::CaseInsensitive);
           });
}

// Catalogue key of the on-screen text for a category. A category without a key is logged, stored
// and broadcast, but not shown.
std::optional<QString> feedbackKey(ErrorCategory category)
{
    switch (category) {
    case ErrorCategory::network:
        return QStringLiteral("error_connection");
    case ErrorCategory::bluetooth:
        return QStringLiteral("error_bluetooth");
    case ErrorCategory::permission:
        return QStringLiteral("error_permission");
    case ErrorCategory::database:
        return QStringLiteral("error_database");
    case ErrorCategory::encryption:
        return QStringLiteral("error_encryption");
    case ErrorCategory::ui:
    case ErrorCategory::system:
    case ErrorCategory::messaging:
    case ErrorCategory::unknown:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

// The installed detached-task hook; its type tells whether it is still the one in force.
struct ErrorHandlerService::DetachedHook {
    // The hook is copied into global state and may outlive the service; once this pointer is null,
    // calls do nothing.
    QPointer<ErrorHandlerService> service;
    void operator()(const QString &what, std::exception_ptr error) const
    {
        if (service) {
            service->handlePlatformError(what, std::move(error));
        }
    }
};

namespace {

class AppUiFeedback final : public ErrorFeedbackPort {
public:
    explicit AppUiFeedback(AppUi &ui) : ui_(ui) {}

    bool mounted() const override { return ui_.context() != nullptr; }
    AppTheme theme() const override { return ui_.theme(); }
    void show(const QString &title, const QString &text, QColor background, QColor foreground) override
    {
        ui_.message(title, text, background, foreground);
    }

private:
    AppUi &ui_;
};

} // namespace

std::shared_ptr<ErrorFeedbackPort> errorFeedbackOf(AppUi &ui)
{
    return std::make_shared<AppUiFeedback>(ui);
}

// An empty `texts` is replaced by englishText here, so texts_ can be called later without a check.
ErrorHandlerService::ErrorHandlerService(AppServices &services, const LoggingService &logging,
                                         wendl::TimeSource &time, std::shared_ptr<ErrorFeedbackPort> feedback,
                                         TextLookup texts)
    : AppComponent(services),
      logger_(logging.createLogger(QStringLiteral("ErrorHandlerService"))),
      time_(time),
      feedback_(std::move(feedback)),
      texts_(texts ? std::move(texts) : TextLookup(&ErrorHandlerService::englishText))
{
}

ErrorHandlerService::~ErrorHandlerService()
{
    // Applies when the service is destroyed without onClose; after onClose the slot no longer
    // names this service and nothing is restored twice.
    if (hookedService() == this) {
        qInstallMessageHandler(previousMessageHandler_);
        hookedService() = nullptr;
    }
}

QString ErrorHandlerService::englishText(const QString &key)
{
    static const QMap<QString, QString> texts{
        {QStringLiteral("error"), QStringLiteral("Error")},
        {QStringLiteral("error_connection"), QStringLiteral("Connection failed. Please try again.")},
        {QStringLiteral("error_bluetooth"), QStringLiteral("Bluetooth is unavailable. Check its settings.")},
        {QStringLiteral("error_permission"), QStringLiteral("Permission is required to continue.")},
        {QStringLiteral("error_database"), QStringLiteral("Unable to save data. Please try again.")},
        {QStringLiteral("error_encryption"), QStringLiteral("Unable to secure the connection. Pair again.")},
    };
    // An unknown key is returned as its own text, so "abc" gives "abc".
    return texts.value(key, key);
}

void ErrorHandlerService::onInit()
{
    setupGlobalErrorHandling();
}

void ErrorHandlerService::setupGlobalErrorHandling()
{
    // A second run would save this service's own detached hook as the previous one, and onClose
    // would then put it back.
    if (hooksInstalled_) {
        return;
    }
    hooksInstalled_ = true;
    previousDetachedHandler_ = wendl::detachedErrorHandler();
    wendl::setDetachedErrorHandler(DetachedHook{this});
    previousMessageHandler_ = qInstallMessageHandler(&ErrorHandlerService::messageHook);
    if (previousMessageHandler_ == &ErrorHandlerService::messageHook) {
        // Another service's hook is in place: take over the handler it replaced, which would
        // otherwise be lost for good once both are closed.
        previousMessageHandler_ = hookedService() ? hookedService()->previousMessageHandler_ : nullptr;
    }
    // Assigned last, because the lines above still need the older service in this slot to read the
    // handler it replaced.
    hookedService() = this;
}

QCoro::Task<> ErrorHandlerService::onClose()
{
    if (hooksInstalled_) {
        hooksInstalled_ = false;
        // Qt reveals the current handler only by replacing it, so the previous one is installed
        // first and the returned pointer shows whose hook was in force.
        QtMessageHandler current = qInstallMessageHandler(previousMessageHandler_);
        if (current != &ErrorHandlerService::messageHook) {
            qInstallMessageHandler(current); // someone else's hook: leave it in place
        }
        if (hookedService() == this) {
            hookedService() = nullptr;
        }
        const wendl::DetachedErrorHandler detached = wendl::detachedErrorHandler();
        // target() gives null when another kind of callable is installed; the service comparison
        // then tells this service's hook from that of another instance.
        const DetachedHook *installed = detached.target<DetachedHook>();
        if (installed && installed->service == this) {
            wendl::setDetachedErrorHandler(previousDetachedHandler_);
        }
        previousDetachedHandler_ = nullptr;
    }
    disconnect(this, &ErrorHandlerService::errorHandled, nullptr, nullptr);
    co_await AppComponent::onClose();
}

void ErrorHandlerService::messageHook(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    ErrorHandlerService *service = hookedService().data();
    // Critical and fatal messages count as errors, and so do warnings that come from QML or
    // JavaScript. An ordinary warning from C++ code goes to the previous handler. Messages raised
    // while a log entry is being written are left out, since handling them would write another
    // entry.
    const bool toolkitError = !writingLogEntry()
        && (type == QtCriticalMsg || type == QtFatalMsg || (type == QtWarningMsg && isQmlWarning(context)))
        && !isLayoutWarning(type, message);
    if (!service || !toolkitError || insideHook) {
        // Without a service or a previous handler the message still reaches stderr, so it is not
        // lost.
        QtMessageHandler previous = service ? service->previousMessageHandler_ : nullptr;
        if (previous) {
            previous(type, context, message);
        } else {
            writeDefault(type, context, message);
        }
        return;
    }
    insideHook = true;
    const QString library = QString::fromLatin1(context.category ? context.category : "default");
    std::optional<QString> where;
    if (context.file) {
        where = QString::fromUtf8(context.file) + QLatin1Char(':') + QString::number(context.line);
    }
    // Qt may report from any thread; errors are handled on the event-loop thread.
    if (QThread::currentThread() == service->thread()) {
        service->handleToolkitError(message, library, where);
    } else {
        // The strings are captured by value because the context's pointers are only valid during
        // this call. Qt drops the queued call if the service is destroyed before it runs.
        QMetaObject::invokeMethod(service, [service, message, library, where] {
            service->handleToolkitError(message, library, where);
        }, Qt::QueuedConnection);
    }
    insideHook = false;
}

AppError ErrorHandlerService::makeError(QString message, ErrorSeverity severity, ErrorCategory category,
                                        std::optional<QString> stackTrace, std::optional<wendl::Json> context) const
{
    // The timestamp comes from the injected time source, so getRecentErrors compares times of one
    // clock.
    return AppError{std::move(message), severity, category, std::move(stackTrace), std::move(context), time_.now()};
}

void ErrorHandlerService::handleToolkitError(const QString &message, const QString &library,
                                             const std::optional<QString> &where)
{
    wendl::Json context = wendl::Json::object();
    context["library"] = library.toStdString();
    // The key is present even when Qt gave no location; its value is then JSON null.
    context["context"] = where ? wendl::Json(where->toStdString()) : wendl::Json(nullptr);
    // High severity would allow a screen message, but the ui category has no feedback key, so
    // these errors stay in the log, the list and the signal.
    handleError(makeError(message, ErrorSeverity::high, ErrorCategory::ui, std::nullopt, std::move(context)));
}

void ErrorHandlerService::handlePlatformError(const QString &what, std::exception_ptr error)
{
    wendl::Json context = wendl::Json::object();
    context["task"] = what.toStdString();
    handleError(makeError(wendl::exceptionMessage(error), ErrorSeverity::critical, ErrorCategory::system,
                          std::nullopt, std::move(context)));
}

void ErrorHandlerService::handleError(const AppError &error)
{
    if (closed()) {
        return;
    }
    // Stored before the signal, so a listener that reads recentErrors() already finds this error
    // there. After close, errors are dropped altogether.
    logError(error);
    storeError(error);
    Q_EMIT errorHandled(error);
    showProductionFeedback(error);
}

void ErrorHandlerService::handleDatabaseError(const QString &message, const QString &operation,
                                              const std::optional<wendl::Json> &context)
{
    wendl::Json details = wendl::Json::object();
    details["operation"] = operation.toStdString();
    // Anything but a JSON object is ignored. Entries are copied after "operation" was set, so a
    // context entry of that name replaces the argument.
    if (context && context->is_object()) {
        for (const auto &[key, value] : context->items()) {
            details[key] = value;
        }
    }
    handleError(makeError(QStringLiteral("Database Error: ") + message, ErrorSeverity::high,
                          ErrorCategory::database, std::nullopt, std::move(details)));
}

void ErrorHandlerService::handleEncryptionError(const QString &message, const wendl::Json &context)
{
    handleError(makeError(QStringLiteral("Encryption Error: ") + message, ErrorSeverity::critical,
                          ErrorCategory::encryption, std::nullopt, context));
}

void ErrorHandlerService::handleException(std::exception_ptr exception, const std::optional<wendl::Json> &context)
{
    // Medium severity is logged as a warning and stays below the threshold for a screen message,
    // although the network category has a text.
    handleError(makeError(wendl::exceptionMessage(exception), ErrorSeverity::medium, ErrorCategory::network,
                          std::nullopt, context));
}

void ErrorHandlerService::logError(const AppError &error) const
{
    QString entry = error.message;
    // An empty context adds nothing, so the entry is then just the message.
    if (error.context && !error.context->empty()) {
        entry += QStringLiteral(" | Context: ") + QString::fromStdString(error.context->dump());
    }
    switch (error.severity) {
    case ErrorSeverity::low:
        logger_.debug(entry);
        return;
    case ErrorSeverity::medium:
        logger_.warning(entry);
        return;
    case ErrorSeverity::high:
        logger_.error(entry);
        return;
    case ErrorSeverity::critical:
        logger_.fatal(entry);
        return;
    }
}

void ErrorHandlerService::storeError(const AppError &error)
{
    // Works on a copy and assigns it once, so observers of the property see the finished list and
    // not one that is over the limit. With 100 errors stored, the next makes 101 and the oldest is
    // removed.
    QList<AppError> errors = recentErrors_.value();
    errors.append(error);
    if (errors.size() > kRecentLimit) {
        errors.removeFirst();
    }
    recentErrors_ = std::move(errors);
}

QList<AppError> ErrorHandlerService::getRecentErrors() const
{
    QList<AppError> errors = recentErrors_.value();
    // Sorts a copy, so the stored order stays oldest first. Timestamps 5, 9, 7, 9 give 9, 9, 7,
    // with the two equal ones in the order they were stored.
    std::stable_sort(errors.begin(), errors.end(),
                     [](const AppError &a, const AppError &b) { return a.timestamp > b.timestamp; });
    if (errors.size() > 3) {
        errors.resize(3);
    }
    return errors;
}

QMap<ErrorCategory, int> ErrorHandlerService::getErrorStatistics() const
{
    QMap<ErrorCategory, int> statistics;
    // Fills in zeros first, so a category without errors appears as 0 rather than being absent.
    for (ErrorCategory category : kErrorCategories) {
        statistics.insert(category, 0);
    }
    for (const AppError &error : recentErrors_.value()) {
        ++statistics[error.category];
    }
    return statistics;
}

QColor ErrorHandlerService::errorColor(ErrorSeverity severity, const AppTheme &theme)
{
    switch (severity) {
    case ErrorSeverity::low:
        // The container colour is optional in a theme; the plain surface colour stands in for it.
        return theme.surfaceContainerHighest.value_or(theme.surface);
    case ErrorSeverity::medium:
        return theme.secondary;
    case ErrorSeverity::high:
    case ErrorSeverity::critical:
        return theme.error;
    }
    return theme.error;
}

// Shows a message only for high or critical errors with a mounted screen and a category that has a
// text. A high database error passes all three checks; a high ui error stops at the key.
void ErrorHandlerService::showProductionFeedback(const AppError &error)
{
    if (error.severity != ErrorSeverity::high && error.severity != ErrorSeverity::critical) {
        return;
    }
    if (!feedback_ || !feedback_->mounted()) {
        return;
    }
    const std::optional<QString> key = feedbackKey(error.category);
    if (!key) {
        return;
    }
    // Copied because `error` is a reference that may be gone when the timer fires. With `this` as
    // its context object, the timer call is also cancelled when the service is destroyed.
    const ErrorSeverity severity = error.severity;
    // After the next frame: the UI may be gone by then, or this service closed.
    QTimer::singleShot(0, this, [this, key = *key, severity] {
        if (closed() || !feedback_->mounted()) {
            return;
        }
        // The theme is read when the message is shown, so a theme change made in the meantime is
        // respected.
        const AppTheme theme = feedback_->theme();
        feedback_->show(texts_(QStringLiteral("error")), texts_(key), errorColor(severity, theme), theme.onError);
    });
}

} // namespace wendloper
