#pragma once

// Two nearby-connections facilities that carry each other's traffic, for two stacks in one test.
// Each side is known to the other under `endpointId` and advertises `endpointName`. The bridge
// reports found endpoints, initiated connections and their results to both sides, delivers bytes
// payloads to the other side's accepted handlers (or, before any accept, to `onUnacceptedPayload`)
// and reports a disconnect to the other side. Everything arrives as a posted step, as from a radio.

#include "service/messaging/nearby_connection_service.h"

#include "core/async.h"
#include "core/microtask_queue.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class FakeNearbyBridge final : public NearbyConnectionService {
public:
    static inline const QString kServiceId = QStringLiteral("wendloper.nearby");

    static void link(FakeNearbyBridge &a, FakeNearbyBridge &b)
    {
        a.peer_ = &b;
        b.peer_ = &a;
    }

    ~FakeNearbyBridge() override
    {
        *alive_ = false;
        if (peer_) {
            peer_->peer_ = nullptr;
        }
    }

    // Each side finds the other.
    void discover()
    {
        later([](FakeNearbyBridge &self, FakeNearbyBridge &peer) {
            if (self.events.onEndpointFound) {
                self.events.onEndpointFound(peer.endpointId, peer.endpointName, kServiceId);
            }
            if (peer.events.onEndpointFound) {
                peer.events.onEndpointFound(self.endpointId, self.endpointName, kServiceId);
            }
        });
    }

    QCoro::Task<> sendBytesPayload(QString, QByteArray bytes) override
    {
        ++payloads;
        const std::int64_t id = ++lastPayloadId_;
        later([bytes, id](FakeNearbyBridge &self, FakeNearbyBridge &peer) {
            if (peer.accepted_ && peer.accepted_->onPayload) {
                NearbyPayload payload;
                payload.id = id;
                payload.kind = NearbyPayload::Kind::bytes;
                payload.bytes = bytes;
                wendl::runDetached(peer.accepted_->onPayload(self.endpointId, payload),
                                   QStringLiteral("Bridged nearby payload"));
            } else if (peer.onUnacceptedPayload) {
                peer.onUnacceptedPayload(self.endpointId, bytes);
            }
        });
        co_return;
    }

    // The other side's facility reports the endpoint lost.
    QCoro::Task<> disconnectFromEndpoint(QString) override
    {
        disconnected = true;
        later([](FakeNearbyBridge &self, FakeNearbyBridge &peer) {
            peer.accepted_.reset();
            self.accepted_.reset();
            if (peer.events.onDisconnected) {
                peer.events.onDisconnected(self.endpointId);
            } else if (peer.onLost) {
                peer.onLost(self.endpointId);
            }
        });
        co_return;
    }

    QCoro::Task<> requestConnection(QString endpointName, QString, NearbyConnectionHandlers handlers) override
    {
        requestHandlers_ = std::move(handlers);
        later([endpointName](FakeNearbyBridge &self, FakeNearbyBridge &peer) {
            self.initiated(peer.endpointId, NearbyConnectionInfo{peer.endpointName, false});
            peer.initiated(self.endpointId, NearbyConnectionInfo{endpointName, true});
        });
        co_return;
    }

    QCoro::Task<> acceptConnection(QString, NearbyPayloadHandlers handlers) override
    {
        accepted_ = std::move(handlers);
        later([](FakeNearbyBridge &self, FakeNearbyBridge &peer) {
            if (self.accepted_ && peer.accepted_) {
                self.result(peer.endpointId, NearbyConnectionStatus::connected);
                peer.result(self.endpointId, NearbyConnectionStatus::connected);
            }
        });
        co_return;
    }

    QCoro::Task<> rejectConnection(QString endpointId) override
    {
        rejected.push_back(std::move(endpointId));
        later([](FakeNearbyBridge &self, FakeNearbyBridge &peer) {
            self.accepted_.reset();
            peer.accepted_.reset();
            self.result(peer.endpointId, NearbyConnectionStatus::rejected);
            peer.result(self.endpointId, NearbyConnectionStatus::rejected);
        });
        co_return;
    }

    bool linkAuthenticated(const QString &) const override { return false; }

    bool isAccepted() const { return accepted_.has_value(); }

    QString endpointId;
    QString endpointName;
    // This side's connection events: the device service's callbacks.
    NearbyEventHandlers events;
    // Payloads for this side before it accepted: a stack that sets its sessions up directly.
    std::function<void(const QString &from, const QByteArray &bytes)> onUnacceptedPayload;
    // The other side dropped the endpoint, and this side has no events.
    std::function<void(const QString &from)> onLost;
    int payloads = 0;
    bool disconnected = false;
    std::vector<QString> rejected;

private:
    // Runs `step` on a later turn while both sides still live.
    void later(std::function<void(FakeNearbyBridge &self, FakeNearbyBridge &peer)> step)
    {
        std::weak_ptr<bool> alive = alive_;
        FakeNearbyBridge *self = this;
        wendl::MicrotaskQueue::post([alive, self, step = std::move(step)] {
            const std::shared_ptr<bool> held = alive.lock();
            if (held && *held && self->peer_) {
                step(*self, *self->peer_);
            }
        });
    }

    void initiated(const QString &from, const NearbyConnectionInfo &info)
    {
        if (requestHandlers_ && requestHandlers_->onConnectionInitiated) {
            requestHandlers_->onConnectionInitiated(from, info);
        } else if (events.onConnectionInitiated) {
            events.onConnectionInitiated(from, info);
        }
    }

    void result(const QString &from, NearbyConnectionStatus status)
    {
        if (requestHandlers_ && requestHandlers_->onConnectionResult) {
            wendl::runDetached(requestHandlers_->onConnectionResult(from, status), QStringLiteral("Bridged result"));
        } else if (events.onConnectionResult) {
            wendl::runDetached(events.onConnectionResult(from, status), QStringLiteral("Bridged result"));
        }
    }

    FakeNearbyBridge *peer_ = nullptr;
    std::optional<NearbyConnectionHandlers> requestHandlers_;
    std::optional<NearbyPayloadHandlers> accepted_;
    std::int64_t lastPayloadId_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper
