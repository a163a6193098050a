#pragma once

// The marks a contact's row draws, as QML names them: its presence dot (Presence.Online) and its
// gender mark (GenderSign.Male).

#include "model/device.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace wendloper {

// A device's status as the presence dot colours it: online, nearby, anything else offline. The
// values are those of DeviceStatus, which the models hand to QML as numbers.
class Presence : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Presence only names the statuses of a presence dot")

public:
    enum class Status {
        All = int(DeviceStatus::all),
        Online = int(DeviceStatus::online),
        Nearby = int(DeviceStatus::nearby),
        Offline = int(DeviceStatus::offline),
    };
    Q_ENUM(Status)
};

// A contact's gender mark: male blue, female pink, other grey; none for unspecified where the
// caller hides it.
class GenderSign : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("GenderSign only names the gender marks of a contact")

public:
    enum class Mark { None, Male, Female, Person };
    Q_ENUM(Mark)
};

} // namespace wendloper
