#pragma once

// A `Device` as QML passes it around: a map of its plain fields ("id", "username", "age",
// "gender", "endpointId", "serviceId", "isConnected") that also carries the whole record under
// "record", so that nothing (the social profile) is lost on the way back.

#include "model/device.h"

#include <QMetaType>
#include <QVariant>

Q_DECLARE_METATYPE(wendloper::Device)

namespace wendloper {

QVariantMap deviceToVariant(const Device &device);

// The record of a map made by deviceToVariant, a bare Device, or a map of plain fields; a device
// without an id for anything else.
Device deviceFromVariant(const QVariant &value);

} // namespace wendloper
