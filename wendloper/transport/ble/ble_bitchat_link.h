#pragma once

// The Bitchat side's hold on the shared Bluetooth LE radio: one link the transport reserved for it,
// from its opening to its close, writing through its scope on a send queue.

#include "core/async.h"
#include "transport/ble/bitchat_send_queue.h"
#include "transport/ble/ble_event.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

// One Bitchat link on the radio, from its reservation until it closes. It never reopens.
class BleBitchatLink : public std::enable_shared_from_this<BleBitchatLink> {
public:
    using Operation = std::function<QCoro::Task<>()>;
    using Guard = std::function<bool()>;

    // Opens its write scope through the host at once.
    BleBitchatLink(std::weak_ptr<BleBitchatHost> host, QString device, BleRole role, Guard guard, Operation connect,
                   Operation disconnect);

    const QString &device() const { return device_; }
    BleRole role() const { return role_; }
    // "c:" or "p:" by role, then the device id.
    const QString &physicalKey() const { return physicalKey_; }
    const std::shared_ptr<BitchatWriteScope> &writeScope() const { return writes_; }

    // Completes once the link is open and still valid; fails otherwise.
    wendl::Future<void> whenReady() const { return whenReady_.future(); }
    bool ready() const { return ready_; }
    bool isRetired() const { return retired_; }
    bool closeFailed() const { return closeFailed_; }

    // False once retired; otherwise asks the transport and the guard, and retires when either
    // says no or the guard throws. A call from inside the guard gets false.
    bool current();
    void retire();
    // Moves whenever ready() or current() could change their answer other than through the host's
    // ownership count or the guard: on readiness and on every retirement.
    std::uint64_t changes() const { return changes_; }
    // The host's ownership count while the host lives and keeps one; 0 otherwise.
    std::uint64_t ownershipStamp() const { return ownershipAt_ && !host_.expired() ? *ownershipAt_ : 0; }

    // Once: starts the opening without waiting.
    void _start();

    // StateError "Foreign BLE write target retired" unless ready and current; then waits for
    // room and completes once `action` has run.
    QCoro::Task<> write(std::int64_t size, BitchatWriteAction action,
                        wendl::TransmissionPriority priority = wendl::TransmissionPriority::message);
    // False when not usable or the queue has no room now; true once `action` has run.
    QCoro::Task<bool> tryWrite(std::int64_t size, BitchatWriteAction action, wendl::TransmissionPriority priority);

    // Retires the link, disconnects, releases its write scope and leaves the transport's links.
    // A second call returns the first one's result, failed or not.
    wendl::Future<void> close() { return _close(false); }
    // As close(), but runs anew when the last close failed.
    wendl::Future<void> retryClose() { return _close(true); }

private:
    bool _owned();
    QCoro::Task<> _opening();
    wendl::Future<void> _close(bool retry);
    QCoro::Task<> _closing(wendl::Completer<void> result);

    std::weak_ptr<BleBitchatHost> host_;
    // The object host_ names, asked in place while host_ has not expired.
    BleBitchatHost *hostAt_ = nullptr;
    // The host's ownership count, read in place while host_ has not expired; and its value at
    // the host's last yes, 0 for none.
    const std::uint64_t *ownershipAt_ = nullptr;
    std::uint64_t ownedAt_ = 0;
    std::uint64_t changes_ = 1;
    QString device_;
    BleRole role_;
    QString physicalKey_;
    Guard guard_;
    Operation connect_;
    Operation disconnect_;
    wendl::Completer<void> whenReady_;
    wendl::Completer<void> opened_;
    std::shared_ptr<BitchatWriteScope> writes_;
    std::optional<wendl::Future<void>> closing_;
    bool retired_ = false;
    bool checking_ = false;
    bool started_ = false;
    bool ready_ = false;
    bool closeFailed_ = false;
};

} // namespace wendloper
