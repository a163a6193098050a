#pragma once

#include "service/core/app_lifecycle.h"
#include "service/core/service_log.h"

#include <QString>

#include <functional>

namespace wendloper {

// Development builds log every entry; a release build writes warnings and errors, and debug
// entries only where the log rules (QT_LOGGING_RULES) turn on its category's debug output.
#ifdef QT_NO_DEBUG
inline constexpr bool kDevelopmentBuild = false;
#else
inline constexpr bool kDevelopmentBuild = true;
#endif

enum class LogLevel { debug, warning, error, fatal };

// One logger per service. Entries ("[level] name: text") pass the filter and go to the sink: by
// default the log category of the service's folder (debug, warning, and critical for error and
// fatal), which Qt writes to standard error with the category's name. The filter lets every entry
// through in a development build; in a release build it keeps debug entries back unless the
// category's debug output is on. Entries carry no secret and no message body. Fatal entries never
// abort.
class Logger {
public:
    using Sink = std::function<void(LogLevel level, const QString &entry)>;

    explicit Logger(QString name, bool development = kDevelopmentBuild, Sink sink = {},
                    const QLoggingCategory &category = lcService());

    void debug(const QString &text) const { write(LogLevel::debug, text); }
    void warning(const QString &text) const { write(LogLevel::warning, text); }
    void error(const QString &text) const { write(LogLevel::error, text); }
    void fatal(const QString &text) const { write(LogLevel::fatal, text); }
    void write(LogLevel level, const QString &text) const;

    // Whether an entry of `level` passes the filter.
    bool passes(LogLevel level) const;
    const QString &name() const { return name_; }

private:
    QString name_;
    bool development_;
    Sink sink_;
    const QLoggingCategory *category_;
};

// The logger of services that have none of their own.
class LoggingService : public AppLifecycle {
    Q_OBJECT

public:
    explicit LoggingService(bool development = kDevelopmentBuild, Logger::Sink sink = {});

    const Logger &logger() const { return logger_; }
    // A logger for one service, with the same filter and sink, writing to `category` by default.
    Logger createLogger(const QString &name, const QLoggingCategory &category = lcService()) const
    {
        return Logger(name, development_, sink_, category);
    }

private:
    bool development_;
    Logger::Sink sink_;
    Logger logger_;
};

// True while a logger hands an entry to its log category, so that whoever watches Qt's messages
// can tell our own entries from the toolkit's.
bool writingLogEntry();

} // namespace wendloper
