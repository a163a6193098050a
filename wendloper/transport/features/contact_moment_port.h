#pragma once

// How contact moments reach the transport: the binding the transport keeps for the moment
// runtime's endpoint, the lifetime rule, the moment frame and the scope a datagram is opened in.

#include "service/moments/contact_moment_endpoint.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/timestamp.h"
#include "moments/signed_moment.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendloper {

// The deadline of a received moment: its arrival time plus what is left of its mesh lifetime, or an
// earlier deadline already known.
class MomentLifetime {
public:
    static constexpr wendl::Micros maxRemaining = std::chrono::hours(24);

    // FormatError "Invalid remaining moment lifetime" under one microsecond or over 24 hours.
    static MomentLifetime receive(wendl::Timestamp now, wendl::Micros remaining,
                                  std::optional<wendl::Timestamp> existing = std::nullopt);
    wendl::Timestamp deadline() const { return deadline_; }
    // True when `time` is not before the deadline.
    bool expiredAt(wendl::Timestamp time) const { return !(time < deadline_); }

private:
    explicit MomentLifetime(wendl::Timestamp deadline) : deadline_(deadline) {}
    wendl::Timestamp deadline_;
};

// The whole wire of the exchange: {"type": "moment", "payload": {"data": packet}} as a binary
// application frame (type 6).
QByteArray encodeMomentFrame(const wendl::SignedMoment &moment);

// What the transport service keeps for the attached endpoint. Every body it runs is tracked, so
// closing waits for them; the stop policy replaces the generation on every change it reports.
class ContactMomentBinding : public std::enable_shared_from_this<ContactMomentBinding> {
public:
    using Disposer = std::function<void()>;
    using StopPolicy = std::function<Disposer(std::function<void()> changed)>;

    // Runs the stop policy at once.
    ContactMomentBinding(std::shared_ptr<ContactMomentEndpoint> endpoint, StopPolicy stopPolicy);
    ~ContactMomentBinding();
    ContactMomentBinding(const ContactMomentBinding &) = delete;
    ContactMomentBinding &operator=(const ContactMomentBinding &) = delete;

    const std::shared_ptr<ContactMomentEndpoint> &endpoint() const { return endpoint_; }
    std::shared_ptr<const void> generation() const { return generation_; }
    bool closed() const { return closed_; }
    // The port last made per contact.
    QHash<QString, std::shared_ptr<ContactMomentPort>> &ports() { return ports_; }
    int running() const { return int(running_.size()); }

    // The body's outcome; MomentOperationCancelled once closed.
    QCoro::Task<> run(std::function<QCoro::Task<>()> body);
    template<typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> body)
    {
        std::optional<T> out;
        QCoro::Task<> running = run(std::function<QCoro::Task<>()>([&out, body]() -> QCoro::Task<> {
            out.emplace(co_await body());
        }));
        co_await std::move(running);
        co_return std::move(*out);
    }
    // Every call gets the first call's completion.
    wendl::Future<void> close();

private:
    QCoro::Task<> closeNow();

    std::shared_ptr<ContactMomentEndpoint> endpoint_;
    std::shared_ptr<const void> generation_;
    QHash<QString, std::shared_ptr<ContactMomentPort>> ports_;
    std::map<std::uint64_t, wendl::Future<void>> running_;
    std::uint64_t nextRun_ = 0;
    bool closed_ = false;
    Disposer stopPolicy_;
    std::optional<wendl::Future<void>> closing_;
};

// Captured by the dispatch when a datagram arrives, before it is opened: the binding, the audience
// policy and the binding's generation of that moment.
class ContactMomentScope {
public:
    std::weak_ptr<ContactMomentBinding> binding;
    MomentCheck policy;
    std::shared_ptr<const void> generation;
};

} // namespace wendloper
