#pragma once

#include "core/json.h"
#include "core/timestamp.h"

#include <QString>

#include <optional>

namespace wendloper {

enum class ErrorSeverity { low, medium, high, critical };

enum class ErrorCategory { network, bluetooth, permission, database, encryption, ui, system, messaging, unknown };

inline constexpr ErrorCategory kErrorCategories[] = {
    ErrorCategory::network, ErrorCategory::bluetooth, ErrorCategory::permission,
    ErrorCategory::database, ErrorCategory::encryption, ErrorCategory::ui,
    ErrorCategory::system, ErrorCategory::messaging, ErrorCategory::unknown,
};

// "ErrorSeverity.high", "ErrorCategory.database".
QString toString(ErrorSeverity severity);
QString toString(ErrorCategory category);

// One handled error. Immutable; the timestamp is local time at creation.
struct AppError {
    QString message;
    ErrorSeverity severity = ErrorSeverity::medium;
    ErrorCategory category = ErrorCategory::unknown;
    std::optional<QString> stackTrace;
    // A JSON object (insertion-ordered) of details such as the failed operation.
    std::optional<wendl::Json> context;
    wendl::Timestamp timestamp;

    QString toString() const;
    bool operator==(const AppError &) const = default;
};

} // namespace wendloper
