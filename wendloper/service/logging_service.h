#pragma once

#include "app/app_lifecycle.h"

#include <QString>

#include <functional>

namespace wendloper {

// Development builds log; a release build writes nothing at all.
#ifdef QT_NO_DEBUG
inline constexpr bool kDevelopmentBuild = false;
#else
inline constexpr bool kDevelopmentBuild = true;
#endif

enum class LogLevel { debug, warning, error, fatal };

// One logger per service. Entries go to the console ("[level] name: text") through the filter,
// which passes nothing in a release build. Fatal entries are only written; they never abort.
class Logger {
public:
    using Sink = std::function<void(LogLevel level, const QString &entry)>;

    explicit Logger(QString name, bool enabled = kDevelopmentBuild, Sink sink = {});

    void debug(const QString &text) const { write(LogLevel::debug, text); }
    void warning(const QString &text) const { write(LogLevel::warning, text); }
    void error(const QString &text) const { write(LogLevel::error, text); }
    void fatal(const QString &text) const { write(LogLevel::fatal, text); }
    void write(LogLevel level, const QString &text) const;

    bool enabled() const { return enabled_; }
    const QString &name() const { return name_; }

private:
    QString name_;
    bool enabled_;
    Sink sink_;
};

// The logger of services that have none of their own.
class LoggingService : public AppLifecycle {
    Q_OBJECT

public:
    explicit LoggingService(bool enabled = kDevelopmentBuild, Logger::Sink sink = {});

    const Logger &logger() const { return logger_; }
    // A logger for one service, with the same filter and sink.
    Logger createLogger(const QString &name) const { return Logger(name, enabled_, sink_); }

private:
    bool enabled_;
    Logger::Sink sink_;
    Logger logger_;
};

} // namespace wendloper
