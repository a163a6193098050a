/*
 * Gives the device enums their text form and builds Device values, either from the details of a
 * nearby peer or as a changed copy of another Device.
 */
#include "model/device.h"

namespace wendloper {

QString toString(DeviceStatus status)
{
    switch (status) {
    case DeviceStatus::all: return QStringLiteral("DeviceStatus.all");
    case DeviceStatus::online: return QStringLiteral("DeviceStatus.online");
    case DeviceStatus::nearby: return QStringLiteral("DeviceStatus.nearby");
    // The last value leaves the switch for the return below, so a number outside the enum also
    // reads as offline. Without a default label, compilers can warn when a new value has no case.
    case DeviceStatus::offline: break;
    }
    return QStringLiteral("DeviceStatus.offline");
}

QString toString(DeviceType type)
{
    switch (type) {
    case DeviceType::all: return QStringLiteral("DeviceType.all");
    case DeviceType::trusted: return QStringLiteral("DeviceType.trusted");
    case DeviceType::blacklisted: break;
    }
    return QStringLiteral("DeviceType.blacklisted");
}

QString toString(SortCriteria criteria)
{
    switch (criteria) {
    case SortCriteria::none: return QStringLiteral("SortCriteria.none");
    case SortCriteria::ageAsc: return QStringLiteral("SortCriteria.ageAsc");
    case SortCriteria::ageDesc: return QStringLiteral("SortCriteria.ageDesc");
    case SortCriteria::nameAsc: return QStringLiteral("SortCriteria.nameAsc");
    case SortCriteria::nameDesc: break;
    }
    return QStringLiteral("SortCriteria.nameDesc");
}

Device Device::fromNearby(int age, QString endpointId, Gender gender, QString id, bool isConnected, QString serviceId,
                          QString username)
{
    // Fields not assigned below keep what a default-constructed Device holds.
    Device device;
    device.id = std::move(id);
    device.username = std::move(username);
    device.age = age;
    device.gender = gender;
    device.endpointId = std::move(endpointId);
    device.serviceId = std::move(serviceId);
    device.isConnected = isConnected;
    return device;
}

// An empty optional keeps the old value, which is not the same as false: copyWith({}, false) marks
// the copy as disconnected and keeps its id. The original stays unchanged.
Device Device::copyWith(std::optional<QString> newId, std::optional<bool> connected) const
{
    Device copy = *this;
    if (newId) {
        copy.id = std::move(*newId);
    }
    if (connected) {
        copy.isConnected = *connected;
    }
    return copy;
}

} // namespace wendloper
