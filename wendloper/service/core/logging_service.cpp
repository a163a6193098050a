/*
 * Formats log entries, filters them by level and hands them to a sink, which is a Qt logging
 * category unless the caller supplies one. While the category sink writes, a per-thread flag is
 * up, and writingLogEntry() reports it.
 */
#include "service/core/logging_service.h"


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

thread_local bool writingEntry = false;

Logger::Sink categorySink(const QLoggingCategory &category)
{
    // Holds the category by reference, so the category must outlive the sink.
    return [&category](LogLevel level, const QString &entry) {
        writingEntry = true;
        switch (level) {
        case LogLevel::debug:
            // The stream delivers its message at the end of this statement, so a message handler
            // runs while the flag is still set.
            qCDebug(category).noquote() << entry;
            break;
        case LogLevel::warning:
            qCWarning(category).noquote() << entry;
            break;
        case LogLevel::error:
        case LogLevel::fatal:
            qCCritical(category).noquote() << entry;
            break;
        }
        writingEntry = false;
    };
}

} // namespace

bool writingLogEntry()
{
    return writingEntry;
}

Logger::Logger(QString name, bool development, Sink sink, const QLoggingCategory &category)
    : name_(std::move(name)), development_(development), sink_(sink ? std::move(sink) : categorySink(category)),
      category_(&category)
{
}

bool Logger::passes(LogLevel level) const
{
    return development_ || level != LogLevel::debug || category_->isDebugEnabled();
}

void Logger::write(LogLevel level, const QString &text) const
{
    if (!passes(level)) {
        return;
    }
    // One arg() call fills all three places together, so a "%1" inside the text stays as written.
    sink_(level, QStringLiteral("[%1] %2: %3").arg(QLatin1String(levelName(level)), name_, text));
}

// Uses the member sink_, since the parameter has already been moved from; this relies on sink_
// being declared before logger_.
LoggingService::LoggingService(bool development, Logger::Sink sink)
    : development_(development), sink_(std::move(sink)), logger_(QStringLiteral("Wendloper"), development_, sink_)
{
}

} // namespace wendloper
