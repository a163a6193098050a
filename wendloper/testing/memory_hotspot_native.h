#pragma once

// An in-memory hotspot driver: hosts on fixed addresses, joins in the bound form from a fixed
// source address, records its calls, may hold a host or join until released and reports lost
// tokens on request. Also a pair of in-memory hotspot byte links and sockets that connect over one.

#include "core/async.h"
#include "core/errors.h"
#include "lan/hotspot_byte_link.h"
#include "lan/hotspot_native.h"
#include "lan/hotspot_sockets.h"

#include <QSet>
#include <QStringList>

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace wendloper {

class MemoryHotspotNative final : public wendl::HotspotNative {
public:
    QCoro::Task<wendl::HotspotNativeState> state() override
    {
        if (holdState) {
            const wendl::Future<void> released = holdState->future();
            co_await released;
        }
        co_return closed ? wendl::HotspotNativeState{} : answer;
    }
    QCoro::Task<wendl::HotspotHostNetwork> host(QString token) override
    {
        calls << QStringLiteral("host ") + token;
        co_await admit(token);
        if (hostFailure) {
            std::rethrow_exception(hostFailure);
        }
        active.insert(token);
        co_return wendl::HotspotHostNetwork(addresses, password, ssid);
    }
    QCoro::Task<wendl::HotspotJoinedNetwork> join(QString token, wendl::HotspotParameters parameters) override
    {
        calls << QStringLiteral("join ") + token;
        joined.push_back(parameters);
        co_await admit(token);
        if (joinFailure) {
            std::rethrow_exception(joinFailure);
        }
        active.insert(token);
        wendl::HotspotJoinedNetwork network;
        network.sourceAddress = sourceAddress;
        co_return network;
    }
    QCoro::Task<> stop(QString token) override
    {
        calls << QStringLiteral("stop ") + token;
        active.remove(token);
        stopped.insert(token);
        co_return;
    }
    QCoro::Task<> close() override
    {
        closed = true;
        lost.end();
        co_return;
    }
    wendl::HotspotLostTokens &lostTokens() override { return lost; }

    wendl::HotspotNativeState answer{true, true};
    QSet<QString> addresses{QStringLiteral("192.168.49.1")};
    QString password = QStringLiteral("wendl-hotspot-pass");
    QString ssid = QStringLiteral("DIRECT-wendl");
    QString sourceAddress = QStringLiteral("192.168.49.2");
    std::exception_ptr hostFailure;
    std::exception_ptr joinFailure;
    // While set, host and join wait for it.
    std::optional<wendl::Completer<void>> hold;
    // While set, state waits for it.
    std::optional<wendl::Completer<void>> holdState;

    QStringList calls;
    std::vector<wendl::HotspotParameters> joined;
    // Tokens hosted or joined and not stopped.
    QSet<QString> active;
    QSet<QString> stopped;
    bool closed = false;
    wendl::HotspotLostTokens lost;

private:
    QCoro::Task<> admit(const QString &token)
    {
        if (hold) {
            const wendl::Future<void> released = hold->future();
            co_await released;
        }
        if (stopped.contains(token) || closed) {
            wendl::raise<wendl::StateError>("Hotspot stopped");
        }
    }
};

// A node without a hotspot: a driver that can neither host nor join. Test nodes take it in place
// of the system's WLAN worker, which answers in real time that a manual clock would not wait for.
inline std::unique_ptr<wendl::HotspotNative> noHotspotNative()
{
    auto none = std::make_unique<MemoryHotspotNative>();
    none->answer = wendl::HotspotNativeState{false, false};
    return none;
}

// Both ends of an in-memory message link; closing either ends both.
class MemoryHotspotByteLink final : public wendl::HotspotByteLink {
public:
    struct Shared {
        std::deque<QByteArray> queues[2];
        std::optional<wendl::Completer<void>> waiting[2];
        bool closed = false;
        qint64 written[2] = {0, 0};

        void wake(int side)
        {
            if (waiting[side] && !waiting[side]->isCompleted()) {
                waiting[side]->complete();
            }
            waiting[side].reset();
        }
    };

    MemoryHotspotByteLink(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}

    static std::pair<std::shared_ptr<MemoryHotspotByteLink>, std::shared_ptr<MemoryHotspotByteLink>> pair()
    {
        auto shared = std::make_shared<Shared>();
        return {std::make_shared<MemoryHotspotByteLink>(shared, 0), std::make_shared<MemoryHotspotByteLink>(shared, 1)};
    }

    QCoro::Task<std::optional<QByteArray>> next() override
    {
        const std::shared_ptr<Shared> shared = shared_;
        const int side = side_;
        while (shared->queues[side].empty() && !shared->closed) {
            shared->waiting[side].emplace();
            const wendl::Future<void> woken = shared->waiting[side]->future();
            co_await woken;
        }
        if (shared->queues[side].empty()) {
            co_return std::nullopt;
        }
        QByteArray message = std::move(shared->queues[side].front());
        shared->queues[side].pop_front();
        co_return message;
    }
    QCoro::Task<> write(QByteArray bytes) override
    {
        if (shared_->closed) {
            wendl::raise<wendl::StateError>("Hotspot link closed");
        }
        shared_->written[side_] += bytes.size();
        shared_->queues[1 - side_].push_back(std::move(bytes));
        shared_->wake(1 - side_);
        co_return;
    }
    QCoro::Task<> close() override
    {
        shared_->closed = true;
        shared_->wake(0);
        shared_->wake(1);
        co_return;
    }
    bool isClosed() const { return shared_->closed; }

private:
    std::shared_ptr<Shared> shared_;
    int side_;
};

// Connects to `peer` over an in-memory link; cannot listen (a socket host is the real sockets').
class MemoryHotspotSockets final : public wendl::HotspotSockets {
public:
    QCoro::Task<std::shared_ptr<wendl::HotspotByteLink>> connect(QString token, wendl::HotspotParameters,
                                                                 wendl::HotspotJoinedNetwork) override
    {
        connects << token;
        if (hold) {
            const wendl::Future<void> released = hold->future();
            co_await released;
        }
        if (connectFailure) {
            std::rethrow_exception(connectFailure);
        }
        auto [mine, theirs] = MemoryHotspotByteLink::pair();
        links.push_back(mine);
        peers.push_back(theirs);
        co_return mine;
    }
    QCoro::Task<std::unique_ptr<wendl::HotspotSocketHost>> listen(QString, QSet<QString>) override
    {
        wendl::raise<wendl::StateError>("Hotspot interface unavailable");
        co_return std::unique_ptr<wendl::HotspotSocketHost>();
    }

    QStringList connects;
    std::exception_ptr connectFailure;
    // While set, connects wait for it.
    std::optional<wendl::Completer<void>> hold;
    std::vector<std::shared_ptr<MemoryHotspotByteLink>> links;
    // The far ends of the links given.
    std::vector<std::shared_ptr<MemoryHotspotByteLink>> peers;
};

} // namespace wendloper
