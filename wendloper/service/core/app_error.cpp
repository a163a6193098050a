/*
 * Turns error severities, categories and whole errors into text of the form "EnumName.value" or
 * "AppError{...}". The member function builds on the two free functions.
 */
#include "service/core/app_error.h"

namespace wendloper {

QString toString(ErrorSeverity severity)
{
    // Without a default label, compilers can warn when a new enumerator has no case here. The
    // return after the switch covers values outside the enumeration.
    switch (severity) {
    case ErrorSeverity::low:
        return QStringLiteral("ErrorSeverity.low");
    case ErrorSeverity::medium:
        return QStringLiteral("ErrorSeverity.medium");
    case ErrorSeverity::high:
        return QStringLiteral("ErrorSeverity.high");
    case ErrorSeverity::critical:
        return QStringLiteral("ErrorSeverity.critical");
    }
    return {};
}

QString toString(ErrorCategory category)
{
    switch (category) {
    case ErrorCategory::network:
        return QStringLiteral("ErrorCategory.network");
    case ErrorCategory::bluetooth:
        return QStringLiteral("ErrorCategory.bluetooth");
    case ErrorCategory::permission:
        return QStringLiteral("ErrorCategory.permission");
    case ErrorCategory::database:
        return QStringLiteral("ErrorCategory.database");
    case ErrorCategory::encryption:
        return QStringLiteral("ErrorCategory.encryption");
    case ErrorCategory::ui:
        return QStringLiteral("ErrorCategory.ui");
    case ErrorCategory::system:
        return QStringLiteral("ErrorCategory.system");
    case ErrorCategory::messaging:
        return QStringLiteral("ErrorCategory.messaging");
    case ErrorCategory::unknown:
        return QStringLiteral("ErrorCategory.unknown");
    }
    return {};
}

QString AppError::toString() const
{
    // The qualified calls are needed because the member toString() hides the free functions of
    // that name. Stack trace and context are left out of the text, even when they are set.
    return QStringLiteral("AppError{message: ") + message + QStringLiteral(", severity: ")
        + wendloper::toString(severity) + QStringLiteral(", category: ") + wendloper::toString(category)
        + QStringLiteral(", timestamp: ") + timestamp.toIsoLocal() + QStringLiteral("}");
}

} // namespace wendloper
