/*
 * Opening and joining both count the attempt, fail if a refusal is set, and otherwise go through
 * started(), which creates the operation, publishes it and then awaits its start. Gates hold the
 * opening or the address lookup until the test completes them. Expiry, operation changes and the
 * test itself go through bump(), which tells observers to read the state again.
 */
#pragma once

// The app invitation page's transport for tests: real operations whose opening, addresses and
// close the test steers, invitations that end at 120 s of a manual clock, and requests and a
// contact the test sets.

#include "view/pages/app_invitation/app_invitation_ports.h"

#include "transport/features/app_invitation_operation.h"

#include "core/async.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/time_source.h"
#include "lan/app_invitation_text.h"

#include <QProperty>

#include <chrono>

namespace wendloper {

class FakeAppInvitationTransport final : public AppInvitationTransport {
public:
    static constexpr wendl::Micros kLifetime = std::chrono::seconds(120);

    explicit FakeAppInvitationTransport(wendl::TimeSource &time) : time_(time) {}

    // A well-formed invitation text at `host` with the token's 24 characters from `seed`.
    static QString invitationText(const QString &host, char seed)
    {
        // The same text of 32 equal bytes fills both key slots, so one seed determines the whole
        // invitation apart from its host.
        const QString key = wendl::base64UrlEncode(QByteArray(32, seed), true);
        const QString token = QString(24, QLatin1Char(seed));
        return wendl::AppInvitationText(host, 5000, token, wendl::InvitationKeys::fromTexts(key, key)).encode();
    }

    QCoro::Task<std::shared_ptr<AppInvitationOperation>>
    openAppInvitation(std::shared_ptr<AppSharingContent>, OnOperation onOperation, std::function<bool()> allowed) override
    {
        // Counted before the refusal, so refused attempts are included.
        ++opens;
        if (refusal) {
            wendl::raise<wendl::StateError>(*refusal);
        }
        co_return co_await started(std::move(onOperation), std::move(allowed));
    }
    QCoro::Task<std::shared_ptr<AppInvitationOperation>>
    joinAppInvitation(std::shared_ptr<wendl::AppInvitationQr> qr, OnOperation onOperation,
                      std::function<bool()> allowed) override
    {
        ++joins;
        // Kept even when the join is then refused.
        joined = qr;
        if (refusal) {
            wendl::raise<wendl::StateError>(*refusal);
        }
        co_return co_await started(std::move(onOperation), std::move(allowed));
    }
    QCoro::Task<std::vector<std::shared_ptr<wendl::AppInvitationQr>>>
    addresses(std::shared_ptr<AppInvitationOperation>) override
    {
        if (addressGate) {
            // The future is taken into a local first, so the wait does not depend on the gate
            // member staying as it is.
            const wendl::Future<void> held = addressGate->future();
            co_await held;
        }
        std::vector<std::shared_ptr<wendl::AppInvitationQr>> found;
        for (const QString &host : hosts) {
            // Encodes and parses a real invitation text, so the page gets what a scanned code
            // would give. No hosts means an empty list.
            found.push_back(wendl::AppInvitationQr::parse(invitationText(host, seedOfLastOpen())));
        }
        co_return found;
    }
    bool hostCurrent(const AppInvitationOperation &) override { return true; }
    QList<PeerConnectionRequest> appInvitationRequests(const std::shared_ptr<AppInvitationOperation> &operation) const override
    {
        // Only the latest operation sees the requests, and only while it is current; an older or
        // expired one gets an empty list.
        return operation && operation == last && operation->current() ? requests : QList<PeerConnectionRequest>();
    }
    std::optional<wendl::PeerProfile>
    appInvitationContact(const std::shared_ptr<AppInvitationOperation> &operation) const override
    {
        return operation && operation == last && operation->current() ? contact : std::nullopt;
    }
    std::vector<QPropertyNotifier> observe(std::function<void()> changed) override
    {
        std::vector<QPropertyNotifier> notifiers;
        // A notifier unregisters when destroyed, so the caller must keep the returned vector for
        // as long as it wants the calls.
        notifiers.push_back(revision.addNotifier(std::move(changed)));
        return notifiers;
    }
    // QProperty notifies only when its value differs, hence a counter.
    void bump() { revision = revision.value() + 1; }

    // Steering.
    QStringList hosts{QStringLiteral("192.168.1.20")};
    std::optional<wendl::Completer<void>> openGate;
    std::optional<wendl::Completer<void>> addressGate;
    std::optional<QString> refusal;
    bool closeFails = false;
    QList<PeerConnectionRequest> requests;
    std::optional<wendl::PeerProfile> contact;
    // Observed.
    int opens = 0;
    int joins = 0;
    int closes = 0;
    std::shared_ptr<wendl::AppInvitationQr> joined;
    std::shared_ptr<AppInvitationOperation> last;
    // Weak, so a test can see whether an operation was released; `last` still keeps the newest one
    // alive.
    std::vector<std::weak_ptr<AppInvitationOperation>> operations;
    QProperty<int> revision{0};

private:
    // Gives successive opens different invitations: the first has 'a', the 26th 'z' and the 27th
    // 'a' again. It needs at least one open, and joins do not advance it.
    char seedOfLastOpen() const { return char('a' + (opens - 1) % 26); }

    QCoro::Task<std::shared_ptr<AppInvitationOperation>> started(OnOperation onOperation, std::function<bool()> allowed)
    {
        // Shared between the timer, which sets it, and the check for being current, which may
        // outlive this coroutine.
        auto expired = std::make_shared<bool>(false);
        std::shared_ptr<wendl::Timer> timer(time_.singleShot(kLifetime, [this, expired] {
            *expired = true;
            bump();
        }).release());
        std::optional<wendl::Future<void>> gate;
        // Read once here, so a gate set later affects only later operations.
        if (openGate) {
            gate = openGate->future();
        }
        auto start = [gate](std::function<bool()>) -> QCoro::Task<AppInvitationOperation::Result> {
            if (gate) {
                co_await *gate;
            }
            co_return AppInvitationOperation::Result(static_cast<wendl::LanInvitationHost *>(nullptr));
        };
        auto close = [this](AppInvitationOperation::Result) -> QCoro::Task<> {
            // Counted before the failure, so a failed close counts too.
            ++closes;
            if (closeFails) {
                wendl::raise<wendl::StateError>("Release failed");
            }
            co_return;
        };
        // Capturing the timer keeps it armed for as long as the operation holds this check. An
        // empty `allowed` makes the operation not current.
        auto current = [allowed, expired, timer] { return !*expired && allowed && allowed(); };
        const std::shared_ptr<AppInvitationOperation> operation =
            AppInvitationOperation::create(std::move(start), std::move(close), [this] { bump(); }, std::move(current));
        // Published before the start is awaited, so the page and the test can reach an operation
        // whose opening is still held at the gate.
        last = operation;
        operations.push_back(operation);
        if (onOperation) {
            onOperation(operation);
        }
        co_await operation->start();
        co_return operation;
    }

    wendl::TimeSource &time_;
};

} // namespace wendloper
