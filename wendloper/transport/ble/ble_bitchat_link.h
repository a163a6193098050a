#pragma once

// The Bitchat side's hold on the shared Bluetooth LE radio: one link the transport reserved for it,
// and the write queues whose writes wait while the own mesh has frames pending.

#include "core/async.h"
#include "transport/ble/ble_event.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class BitchatSendQueue;

// What the Bitchat queues and links need of the transport that owns the radio.
class BleBitchatHost {
public:
    virtual ~BleBitchatHost() = default;

    // True while an own mesh link's send queue holds frames.
    virtual bool hasPendingWendlWrites() const = 0;
    // `listener` runs whenever that answer may have changed; the id removes it again.
    virtual int addWritePriorityListener(std::function<void()> listener) = 0;
    virtual void removeWritePriorityListener(int id) = 0;
    virtual std::shared_ptr<class BitchatWriteScope> _openBitchatWriter(const QString &device, BleRole role) = 0;
    // Drops `link` from the transport's Bitchat links when it is still stored there.
    virtual void _forgetBitchatLink(const class BleBitchatLink &link) = 0;
};

// One writer's hold on a queue; retiring it stops every further write of the writer.
class BitchatWriteScope {
public:
    explicit BitchatWriteScope(std::shared_ptr<BitchatSendQueue> queue) : queue_(std::move(queue)) {}

    void retire() { retired_ = true; }
    bool isRetired() const { return retired_; }
    BitchatSendQueue &queue() const { return *queue_; }
    // Completes once no own frame is pending; StateError "Original Bitchat writer retired" once the
    // scope is retired.
    QCoro::Task<> awaitTurn();

private:
    std::shared_ptr<BitchatSendQueue> queue_;
    bool retired_ = false;
};

// The Bitchat writes of one writer key: each step waits while the own mesh has frames pending.
// Lives while some scope holds it; on release it leaves the host's listeners and runs `onRelease`.
class BitchatSendQueue : public std::enable_shared_from_this<BitchatSendQueue> {
public:
    BitchatSendQueue(std::weak_ptr<BleBitchatHost> host, std::function<void()> onRelease);
    ~BitchatSendQueue();
    BitchatSendQueue(const BitchatSendQueue &) = delete;
    BitchatSendQueue &operator=(const BitchatSendQueue &) = delete;

    // StateError "Original foreign queue closed" after close().
    std::shared_ptr<BitchatWriteScope> open();
    void close();
    bool isClosed() const { return closed_; }
    // Completes once the host has no own frame pending (at once when it has none or is gone).
    QCoro::Task<> awaitTurn();

private:
    void wake();

    std::weak_ptr<BleBitchatHost> host_;
    std::function<void()> onRelease_;
    std::optional<int> listener_;
    std::optional<wendl::Completer<void>> waiting_;
    bool closed_ = false;
};

// One Bitchat link on the radio, from its reservation until it closes.
class BleBitchatLink : public std::enable_shared_from_this<BleBitchatLink> {
public:
    using Operation = std::function<QCoro::Task<>()>;
    using Live = std::function<bool()>;

    // Opens its write scope through the host at once.
    BleBitchatLink(std::weak_ptr<BleBitchatHost> host, QString device, BleRole role, Live live, Operation open,
                   Operation disconnect);

    const QString &device() const { return device_; }
    BleRole role() const { return role_; }
    // "c:" or "p:" by role, then the device id.
    QString physicalKey() const;
    bool isClosing() const { return closing_; }
    void markClosing() { closing_ = true; }
    const std::shared_ptr<BitchatWriteScope> &writeScope() const { return writes_; }
    // False once closing or when the runtime no longer wants the link.
    bool current() const;

    // Once: runs the open operation without waiting; a failure closes the link.
    void start();
    // Retires the link, runs the disconnect and leaves the host's links; failures are raised. A
    // second call joins the first.
    wendl::Future<void> close();
    // As close(), but runs again when the last close failed.
    wendl::Future<void> retryClose();

private:
    QCoro::Task<> opening();
    QCoro::Task<> closing();

    std::weak_ptr<BleBitchatHost> host_;
    QString device_;
    BleRole role_;
    Live live_;
    Operation open_;
    Operation disconnect_;
    std::shared_ptr<BitchatWriteScope> writes_;
    std::optional<wendl::Future<void>> close_;
    bool closing_ = false;
    bool started_ = false;
};

} // namespace wendloper
