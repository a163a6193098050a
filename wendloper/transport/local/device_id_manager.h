#pragma once

// Reads nearby endpoint names ("display part@device id", the display part "name|age|gender code"),
// makes a temporary device id for an endpoint whose name carries none, and moves a connection from
// its temporary id to the real one once that is known.

#include "model/device.h"
#include "service/core/logging_service.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace wendloper {

class ConnectionRegistry;
class DeviceService;

struct NearbyDisplayName {
    QString username;
    int age = 0;
    Gender gender = Gender::other;
};

class DeviceIdManager {
public:
    static constexpr const char *kTemporaryPrefix = "temp_";

    DeviceIdManager() = delete;

    // The text before the first "@", or the whole name.
    static QString extractDisplayName(const QString &endpointName);
    // The text after the first "@" (possibly empty); none without an "@".
    static std::optional<QString> extractDeviceIdFromName(const QString &endpointName);
    // Fewer than three "|" pieces: the whole text as the name, age 0, gender other. Otherwise the
    // first piece, the second as a decimal age (0 when it does not parse) and the gender code of
    // the third ("M", "F", "O"; anything else is unspecified). Later pieces are ignored.
    static NearbyDisplayName parseDisplayName(const QString &text);
    // "temp_" and the first six lowercase hexadecimal digits of SHA-256(UTF-8 endpoint id).
    static QString generateTemporaryId(const QString &endpointId);
    static bool isTemporary(const QString &id) { return id.startsWith(QLatin1String(kTemporaryPrefix)); }

    // Moves the endpoint registered under `temporaryId` to `realId` and records the change in the
    // mapping file. A non-temporary id, or one without an endpoint, is logged and changes nothing.
    static QCoro::Task<> updateTemporaryId(QString temporaryId, QString realId, DeviceService &devices,
                                           ConnectionRegistry &connections, Logger log);
};

} // namespace wendloper
