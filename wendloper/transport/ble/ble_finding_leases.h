#pragma once

// What device finding holds of the Bluetooth LE transport while a user searches for a contact
// nearby: the signal of one central link, a say in which side is central towards a peer, and
// continuous scanning. Each lease closes exactly once and runs its release then.

#include "core/timestamp.h"
#include "features/finding/finding_signal.h"
#include "mesh/mesh_direct_ingress.h"
#include "transport/ble/ble_event.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

struct BleIngressFacts;

class BleFindingSignalLease {
public:
    using Check = std::function<bool()>;
    using Owns = std::function<bool(const wendl::MeshDirectIngress &)>;
    using Facts = std::function<std::optional<BleIngressFacts>(const wendl::MeshDirectIngress &)>;

    BleFindingSignalLease(std::shared_ptr<const wendl::MeshDirectIngress> ingress, QString device, Check live,
                          Check authorized, Owns owns, Facts facts, std::unique_ptr<wendl::FindingSignalFilter> filter,
                          std::function<void()> release);

    const QString &device() const { return device_; }
    bool isClosed() const { return closed_; }
    const std::shared_ptr<const wendl::MeshDirectIngress> &ingress() const { return ingress_; }

    // Closes the lease when one of its checks fails.
    bool current();
    // True, with the ingress replaced, for a newer ingress of the same peer and link.
    bool renew(std::shared_ptr<const wendl::MeshDirectIngress> ingress);
    std::optional<wendl::FindingSignalReading> reading();
    void close();
    void setRelease(std::function<void()> release) { release_ = std::move(release); }
    // A discovery of the lease's device with a signal strength and a time feeds the filter;
    // true when the reading changed.
    bool _observe(const BleEvent &event);

private:
    std::shared_ptr<const wendl::MeshDirectIngress> ingress_;
    QString device_;
    Check live_;
    Check authorized_;
    Owns owns_;
    Facts facts_;
    std::unique_ptr<wendl::FindingSignalFilter> filter_;
    std::function<void()> release_;
    bool closed_ = false;
};

class BleFindingRoleLease {
public:
    using Peer = std::function<std::optional<QString>()>;

    BleFindingRoleLease(Peer peer, bool wantsCentral, std::function<bool()> live, std::function<void()> release);

    bool wantsCentral() const { return wantsCentral_; }
    bool isClosed() const { return closed_; }
    // None, and closed, once the lease is no longer live.
    std::optional<QString> peer();
    void close();
    void setRelease(std::function<void()> release) { release_ = std::move(release); }

private:
    Peer peer_;
    bool wantsCentral_;
    std::function<bool()> live_;
    std::function<void()> release_;
    bool closed_ = false;
};

class BleFindingScanLease {
public:
    BleFindingScanLease(std::function<bool()> live, std::function<void()> release);

    bool isClosed() const { return closed_; }
    // Closes the lease when its check fails.
    bool current();
    void close();
    void setRelease(std::function<void()> release) { release_ = std::move(release); }

private:
    std::function<bool()> live_;
    std::function<void()> release_;
    bool closed_ = false;
};

} // namespace wendloper
