#pragma once

// What the router knows of a link: its medium, its bandwidth and the write operations its owner
// registered. Writers are held as shared objects and compared by identity, so a write that ends
// after its link was registered again never touches the new registration.

#include "session/transmission_scheduler.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>

namespace wendl {

enum class MeshLinkMedium : std::uint8_t { bluetooth = 0, localNetwork = 1, accelerator = 2, unspecified = 3 };

enum class LinkBandwidth : std::uint8_t { high = 0, low = 1 };

// The medium's bit in a self-test path: 1 for Bluetooth LE, 2 for the local network, else none.
constexpr std::int64_t selfTestPathBit(MeshLinkMedium medium)
{
    switch (medium) {
    case MeshLinkMedium::bluetooth:
        return 1;
    case MeshLinkMedium::localNetwork:
        return 2;
    case MeshLinkMedium::accelerator:
    case MeshLinkMedium::unspecified:
        return 0;
    }
    return 0;
}

// A validity test: once it answers false the write must not happen.
using MeshCurrent = std::function<bool()>;

using MeshLinkWrite = std::function<QCoro::Task<>(QByteArray bytes)>;
using MeshPrioritizedWrite = std::function<QCoro::Task<>(QByteArray bytes, TransmissionPriority priority)>;
using MeshGuardedWrite =
    std::function<QCoro::Task<>(QByteArray bytes, TransmissionPriority priority, MeshCurrent current)>;

// The plain writer of one registration; its address is the registration's identity.
using MeshLinkWriter = std::shared_ptr<const MeshLinkWrite>;

// A generation token of a link registration: a fresh value per addLink.
using MeshLinkGeneration = std::uint64_t;

} // namespace wendl
