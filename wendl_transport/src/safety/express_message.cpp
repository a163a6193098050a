/*
 * Converts quick messages between wire code, name and display text; a range check is enough for
 * parsing because the codes run from 1 to 12 without gaps.
 */
#include "safety/express_message.h"

namespace wendl {
namespace {

// Ordered by index(), the code minus one: help has code 2 and reads entry 1.
constexpr std::array<const char *, 12> kNames{
    "safe", "help", "water", "medical", "where", "stay", "coming", "exit", "meeting", "battery", "yes", "no",
};

} // namespace

template<>
std::optional<ExpressMessage> fromCode<ExpressMessage>(const Json &value)
{
    const std::optional<std::int64_t> number = json::integer(value);
    if (!number || *number < code(expressMessages.front()) || *number > code(expressMessages.back())) {
        return std::nullopt;
    }
    return ExpressMessage(*number);
}

QString name(ExpressMessage value)
{
    return QString::fromLatin1(kNames[std::size_t(index(value))]);
}

QString toString(ExpressMessage value)
{
    return QStringLiteral("ExpressMessage.") + name(value);
}

} // namespace wendl
