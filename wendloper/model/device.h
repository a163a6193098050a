#pragma once

#include <QString>

namespace wendloper {

enum class Gender { male, female, other, unspecified };

inline QString genderName(Gender gender)
{
    switch (gender) {
    case Gender::male: return QStringLiteral("male");
    case Gender::female: return QStringLiteral("female");
    case Gender::other: return QStringLiteral("other");
    case Gender::unspecified: break;
    }
    return QStringLiteral("unspecified");
}

// The last known profile of a peer device.
struct Device {
    QString id;
    QString username;
    int age = 0;
    Gender gender = Gender::unspecified;
};

} // namespace wendloper
