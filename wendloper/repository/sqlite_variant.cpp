/*
 * Converts a SqliteValue to a QVariant by compile-time branching on whichever alternative the
 * variant holds.
 */
#include "repository/sqlite_variant.h"

#include <variant>

namespace wendloper {

QVariant sqliteVariant(const SqliteValue &value)
{
    return std::visit(
        [](const auto &held) -> QVariant {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return QVariant();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // On platforms where std::int64_t is long, QVariant has no exact constructor, so
                // the cast avoids an ambiguous call.
                return QVariant(qlonglong(held));
            } else {
                return QVariant(held);
            }
        },
        value);
}

} // namespace wendloper
