/*
 * Converts a device to a map for QML and back. The way back prefers the whole record over the
 * plain fields, so changing a plain field in a map that still holds its record does not change the
 * resulting device.
 */
#include "view/widgets/device_value.h"

#include <QVariantMap>

namespace wendloper {

QVariantMap deviceToVariant(const Device &device)
{
    return QVariantMap{{QStringLiteral("id"), device.id},
                       {QStringLiteral("username"), device.username},
                       {QStringLiteral("age"), device.age},
                       {QStringLiteral("gender"), genderName(device.gender)},
                       {QStringLiteral("endpointId"), device.endpointId},
                       {QStringLiteral("serviceId"), device.serviceId},
                       {QStringLiteral("isConnected"), device.isConnected},
                       {QStringLiteral("record"), QVariant::fromValue(device)}};
}

Device deviceFromVariant(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<Device>()) {
        return value.value<Device>();
    }
    // A value that cannot become a map gives an empty one here and goes on to the last step.
    const QVariantMap map = value.toMap();
    const QVariant record = map.value(QStringLiteral("record"));
    if (record.metaType() == QMetaType::fromType<Device>()) {
        return record.value<Device>();
    }
    // Missing keys are passed on as 0, false or an empty string: a map with just "id" gives age 0
    // and not connected.
    return Device::fromNearby(map.value(QStringLiteral("age")).toInt(), map.value(QStringLiteral("endpointId")).toString(),
                              genderFromName(map.value(QStringLiteral("gender")).toString()),
                              map.value(QStringLiteral("id")).toString(),
                              map.value(QStringLiteral("isConnected")).toBool(),
                              map.value(QStringLiteral("serviceId")).toString(),
                              map.value(QStringLiteral("username")).toString());
}

} // namespace wendloper
