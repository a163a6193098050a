#pragma once

#include "core/json.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace wendl {

// The twelve quick messages. A message travels as its code, so each receiver shows the phrase in
// its own language; codes never change meaning, declaration indexes are local.
enum class ExpressMessage : std::uint8_t {
    safe = 1,
    help = 2,
    water = 3,
    medical = 4,
    where = 5,
    stay = 6,
    coming = 7,
    exit = 8,
    meeting = 9,
    battery = 10,
    yes = 11,
    no = 12,
};

// Every value in declaration order.
inline constexpr std::array<ExpressMessage, 12> expressMessages{
    ExpressMessage::safe,    ExpressMessage::help,    ExpressMessage::water, ExpressMessage::medical,
    ExpressMessage::where,   ExpressMessage::stay,    ExpressMessage::coming, ExpressMessage::exit,
    ExpressMessage::meeting, ExpressMessage::battery, ExpressMessage::yes,   ExpressMessage::no,
};

template<typename E>
std::optional<E> fromCode(const Json &value);

// The value with this wire code; none for an integer that is no code and for anything that is
// not a JSON integer (2.0 and "2" included).
template<>
std::optional<ExpressMessage> fromCode<ExpressMessage>(const Json &value);

inline constexpr int code(ExpressMessage value)
{
    return int(value);
}
inline constexpr int index(ExpressMessage value)
{
    return int(value) - 1;
}
// "safe", "help", ...
QString name(ExpressMessage value);
// "ExpressMessage.safe"
QString toString(ExpressMessage value);

} // namespace wendl
