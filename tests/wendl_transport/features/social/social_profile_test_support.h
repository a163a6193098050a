#pragma once

// Printers and small builders shared by the social profile tests.

#include "core/json.h"
#include "features/social/social_profile_wire.h"

#include <ostream>

namespace wendl {

inline void PrintTo(const ReceivedSocialProfile &p, std::ostream *os)
{
    *os << "{avatar ";
    if (!p.avatar) {
        *os << "hidden";
    } else {
        *os << code(p.avatar->color()) << ' ' << p.avatar->symbol().value_or(QStringLiteral("-")).toStdString();
    }
    *os << ", about \"" << p.about.toStdString() << "\", availability " << code(p.availability)
        << ", interests [";
    for (const ProfileInterest interest : p.interests) {
        *os << code(interest) << ' ';
    }
    *os << "], photo " << p.photoHint << ", remaining "
        << (p.remaining ? std::to_string(p.remaining->count()) : "none") << ", age "
        << (p.age ? std::to_string(*p.age) : "none") << '}';
}

namespace test {

// A list of the wire form with `changes` applied at their positions.
inline Json profileList(std::initializer_list<std::pair<std::size_t, Json>> changes = {},
                        std::size_t size = 7)
{
    Json list = Json::array({1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    list.get_ref<Json::array_t &>().resize(size);
    if (size > 0) {
        list[0] = 1;
    }
    for (const auto &[index, value] : changes) {
        list[index] = value;
    }
    return list;
}

} // namespace test
} // namespace wendl
