#pragma once

// A public tunnel packet for tests, benches and fuzzing: fixed bytes that stay current while
// `live` holds, until its expiry.

#include "mesh/mesh_public_tunnel.h"

#include "core/timestamp.h"

#include <QByteArray>

#include <memory>
#include <optional>

namespace wendl::test {

class FixedTunnelPacket final : public MeshPublicTunnelPacket {
public:
    FixedTunnelPacket(QByteArray bytes, Timestamp expiry) : bytes_(std::move(bytes)), expiry_(expiry) {}

    std::optional<QByteArray> admissionBytes() const override
    {
        return *live ? std::optional<QByteArray>(bytes_) : std::nullopt;
    }
    bool current() const override { return *live; }
    Timestamp expiry() const override { return expiry_; }

    std::shared_ptr<bool> live = std::make_shared<bool>(true);

private:
    QByteArray bytes_;
    Timestamp expiry_;
};

} // namespace wendl::test
