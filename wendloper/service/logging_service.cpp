/*
 * Filters log entries by a switch fixed at construction, formats them as one line and hands them
 * to a sink, which is stderr unless another is given.
 */
#include "service/logging_service.h"

#include <cstdio>

namespace wendloper {
namespace {

const char *levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::warning:
        return "warning";
    case LogLevel::error:
        return "error";
    case LogLevel::fatal:
        return "fatal";
    }
    return "?";
}

// Straight to stderr, not through Qt's message handler, which the error handler watches.
void writeToConsole(LogLevel, const QString &entry)
{
    const QByteArray line = entry.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
}

} // namespace

Logger::Logger(QString name, bool enabled, Sink sink)
    : name_(std::move(name)), enabled_(enabled), sink_(sink ? std::move(sink) : Sink(writeToConsole))
{
}

void Logger::write(LogLevel level, const QString &text) const
{
    if (!enabled_) {
        return;
    }
    // All three values go in through one arg call, so a %1 inside the text stays as written.
    sink_(level, QStringLiteral("[%1] %2: %3").arg(QLatin1String(levelName(level)), name_, text));
}

// logger_ is declared last, so enabled_ and sink_ are ready when it is built from them.
LoggingService::LoggingService(bool enabled, Logger::Sink sink)
    : enabled_(enabled), sink_(std::move(sink)), logger_(QStringLiteral("Wendloper"), enabled_, sink_)
{
}

} // namespace wendloper
