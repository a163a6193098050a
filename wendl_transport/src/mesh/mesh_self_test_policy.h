#pragma once

// The vocabulary of the self test: the probed media, the test token and packet id rules, and the
// event the router publishes for every self-test packet it accepts.

#include "mesh/mesh_link.h"

#include <QMetaType>
#include <QString>

#include <cstdint>
#include <optional>

namespace wendl {

// A probed medium and its mask: Bluetooth LE 1, the local network 2, either of them 3.
enum class SelfTestMedium : std::uint8_t { bluetooth = 1, localNetwork = 2, mixed = 3 };

struct MeshSelfTestPolicy {
    static constexpr std::int64_t maxSequence = 4'294'967'295;
    static constexpr int maxCapabilities = 3;

    static int mask(SelfTestMedium medium) { return int(medium); }
    // None for 0 and anything but 1, 2 or 3.
    static std::optional<SelfTestMedium> fromMask(std::int64_t mask);
    // Whether a link of `link` medium may carry a packet probing `medium`.
    static bool permits(SelfTestMedium medium, MeshLinkMedium link);

    // 16 secure random bytes in base64url without padding.
    static QString newToken();
    static bool validToken(const QString &value);
    // "st:<sender>:<token>:<sequence>:<mask>:<r|p>".
    static QString packetId(const QString &senderId, const QString &token, std::int64_t sequence,
                            SelfTestMedium medium, bool reply);

    MeshSelfTestPolicy() = delete;
};

struct MeshSelfTestEvent {
    QString senderId;
    QString token;
    std::int64_t sequence = 0;
    SelfTestMedium medium = SelfTestMedium::bluetooth;
    bool reply = false;
    // Links crossed, at least 1.
    std::int64_t hops = 1;
    std::int64_t testHops = 1;
    // The path medium when the path checks out.
    std::optional<SelfTestMedium> testPath;
    int capabilities = 0;
    // Replies only.
    std::optional<std::int64_t> probeHops;
    std::optional<SelfTestMedium> probePath;
};

} // namespace wendl

Q_DECLARE_METATYPE(wendl::MeshSelfTestEvent)
