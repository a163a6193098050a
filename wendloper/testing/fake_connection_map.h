#pragma once

// The connection service as a table a test fills: device id -> endpoint id, read both ways.

#include "service/messaging_peers.h"

#include <QString>

#include <map>
#include <optional>

namespace wendloper {

class FakeConnectionMap final : public ConnectionService {
    Q_OBJECT

public:
    std::optional<QString> getEndpointId(const QString &deviceId) const override
    {
        const auto found = endpoints.find(deviceId);
        return found == endpoints.end() ? std::nullopt : std::optional<QString>(found->second);
    }
    std::optional<QString> getDeviceId(const QString &endpointId) const override
    {
        for (const auto &[device, endpoint] : endpoints) {
            if (endpoint == endpointId) {
                return device;
            }
        }
        return std::nullopt;
    }

    std::map<QString, QString> endpoints;
};

} // namespace wendloper
