#pragma once

// Recording doubles of what the home page reads: the transport's start, requests and identity
// state, and the notification controller's readiness. Both write to one shared log so that a
// test sees the order of their calls.

#include "service/shell/notification_readiness.h"
#include "view/pages/home/home_ports.h"

#include "core/async.h"

#include <QStringList>

#include <memory>
#include <optional>

namespace wendloper {

class FakeHomeTransport final : public HomeTransport {
public:
    explicit FakeHomeTransport(std::shared_ptr<QStringList> log) : log_(std::move(log)) {}

    QCoro::Task<> start() override
    {
        log_->append(QStringLiteral("start"));
        if (holdStart) {
            held_.emplace();
            const wendl::Future<void> released = held_->future();
            co_await released;
        }
        if (failStart) {
            throw std::runtime_error("start failed");
        }
    }
    QCoro::Task<> pendingBluetoothStart() override { co_return; }
    QBindable<QList<PeerConnectionRequest>> bindableConnectionRequests() override { return &requests; }
    QBindable<bool> bindableIdentityPersisted() override { return &identityPersisted; }

    // Ends a start held by holdStart.
    void releaseStart()
    {
        if (held_) {
            wendl::Completer<void> held = *held_;
            held_.reset();
            held.complete();
        }
    }
    int starts() const { return int(log_->count(QStringLiteral("start"))); }

    bool holdStart = false;
    bool failStart = false;
    QProperty<QList<PeerConnectionRequest>> requests;
    QProperty<bool> identityPersisted{true};

private:
    std::shared_ptr<QStringList> log_;
    std::optional<wendl::Completer<void>> held_;
};

class FakeNotificationReadiness final : public NotificationReadiness {
public:
    explicit FakeNotificationReadiness(std::shared_ptr<QStringList> log) : log_(std::move(log)) {}
    void uiReady() override { log_->append(QStringLiteral("uiReady")); }
    void uiUnavailable() override { log_->append(QStringLiteral("uiUnavailable")); }

private:
    std::shared_ptr<QStringList> log_;
};

} // namespace wendloper
