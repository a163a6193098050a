#pragma once

// The write path of the Bitchat links: one send queue per (role, device) that carries its packets
// one at a time, most urgent first, and always lets the own mesh's pending writes go first, and the
// write scopes through which each link writes on it.

#include "core/async.h"
#include "session/transmission_scheduler.h"
#include "transport/ble/ble_event.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace wendloper {

class BitchatSendQueue;
class BitchatWriteScope;
class BleBitchatLink;

// What the Bitchat queues and links need of the transport that owns the radio.
class BleBitchatHost {
public:
    virtual ~BleBitchatHost() = default;

    // True while an own mesh link's send queue holds frames.
    virtual bool hasPendingWendlWrites() const = 0;
    // `listener` runs whenever that answer may have changed; the id removes it again.
    virtual int addWritePriorityListener(std::function<void()> listener) = 0;
    virtual void removeWritePriorityListener(int id) = 0;
    virtual std::shared_ptr<BitchatWriteScope> _openBitchatWriter(const QString &device, BleRole role) = 0;
    // True while the transport runs, is not disposed and holds this very link under its key;
    // answered from the host's own tables, without calling out.
    virtual bool _ownsBitchatLink(const BleBitchatLink &link) const = 0;
    // Where the host counts the changes that may alter an answer of _ownsBitchatLink (a link
    // stored or dropped, the transport started, stopped or disposed), so that a link may keep a
    // yes while the count stays; valid for the host's life. None where the host keeps no count,
    // and every ask goes to _ownsBitchatLink.
    virtual const std::uint64_t *_bitchatOwnershipEpoch() const { return nullptr; }
    // Drops `link` from the transport's Bitchat links when it is still stored there.
    virtual void _forgetBitchatLink(const BleBitchatLink &link) = 0;
};

// The Bluetooth write that carries one packet.
using BitchatWriteAction = std::function<QCoro::Task<>()>;

// One writer's hold on a queue; retiring it fails its queued and waiting writes with
// "Transmission purpose retired".
class BitchatWriteScope : public std::enable_shared_from_this<BitchatWriteScope> {
public:
    explicit BitchatWriteScope(std::shared_ptr<BitchatSendQueue> queue);
    ~BitchatWriteScope();
    BitchatWriteScope(const BitchatWriteScope &) = delete;
    BitchatWriteScope &operator=(const BitchatWriteScope &) = delete;

    // Waits for room and completes once `action` has run; a failed action's error is passed on.
    QCoro::Task<> send(std::int64_t size, wendl::TransmissionPriority priority, BitchatWriteAction action);
    // False at once when the queue has no room; true once `action` has run.
    QCoro::Task<bool> trySend(std::int64_t size, wendl::TransmissionPriority priority, BitchatWriteAction action);
    void retire();
    bool isRetired() const { return scope_.isRetired(); }
    // Retires the scope, waits for its running writes and leaves the queue. Later calls share
    // the first one's result.
    wendl::Future<void> close();

    BitchatSendQueue &queue() const { return *queue_; }
    int runningCount() const { return int(running_.size()); }

private:
    friend class BitchatSendQueue;
    struct Run;
    QCoro::Task<bool> _submit(std::int64_t size, wendl::TransmissionPriority priority, bool wait,
                              BitchatWriteAction action);
    struct Wake;
    static QCoro::Task<bool> _runAction(Run *run);
    QCoro::Task<> _close();
    void _wakeAdmitted();

    std::shared_ptr<BitchatSendQueue> queue_;
    wendl::TransmissionScope scope_;
    std::vector<Run *> running_;
    Run *admitted_ = nullptr; // the admitted writes whose submission waits, linked through `next`
    std::optional<wendl::Future<void>> closing_;
};

// The Bitchat writes of one (role, device): one at a time, most urgent first, each waiting while
// the own mesh has frames pending. Closes when its last scope is released.
class BitchatSendQueue : public std::enable_shared_from_this<BitchatSendQueue> {
public:
    static constexpr std::int64_t capacity = 131072;
    static constexpr std::int64_t largestTransmission = 23552;

    BitchatSendQueue(std::weak_ptr<BleBitchatHost> host, std::function<void(BitchatSendQueue &)> onClosed);
    ~BitchatSendQueue();
    BitchatSendQueue(const BitchatSendQueue &) = delete;
    BitchatSendQueue &operator=(const BitchatSendQueue &) = delete;

    // StateError "Original foreign queue closed" once the queue has closed.
    std::shared_ptr<BitchatWriteScope> open();
    bool isClosed() const { return closed_; }
    int scopeCount() const { return int(scopes_.size()); }
    wendl::TransmissionScheduler &scheduler() { return *scheduler_; }

private:
    friend class BitchatWriteScope;

    // True once closed or while the own mesh has no writes pending: a step need not wait.
    bool _principalIdle() const;
    QCoro::Task<> _waitForPrincipal();
    void _wake();
    void _release(BitchatWriteScope *scope);
    void _wakeAdmitted();

    std::weak_ptr<BleBitchatHost> host_;
    std::function<void(BitchatSendQueue &)> onClosed_;
    std::unique_ptr<wendl::TransmissionScheduler> scheduler_;
    std::set<BitchatWriteScope *> scopes_;
    std::optional<wendl::Completer<void>> waiter_;
    std::uint64_t waiterId_ = 0;
    std::optional<int> listener_;
    bool closed_ = false;
};

} // namespace wendloper
