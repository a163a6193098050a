#pragma once

// How contact moments reach the transport: the endpoint the moment runtime attaches, the binding
// the transport keeps for it, a channel to one connected contact (port), a signing context for
// one contact (author), one received moment (receipt), the lifetime rule and the moment frame.
// Ports, authors and receipts are made only by the transport service, which records who owns
// them; each one's check latches false at its first failure.

#include "service/moments/moment_check.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/timestamp.h"
#include "identity/peer_profile.h"
#include "moments/signed_moment.h"
#include "session/secure_session_frame.h"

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

namespace wendl {
class MeshReceivedLifetime;
} // namespace wendl

namespace wendloper {

class ContactMomentPort;
class ContactMomentReceipt;
class SociableEndpoint;

// The remaining lifetime a caller allows a moment now.
using MomentRemaining = std::function<wendl::Micros()>;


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

// Made by the moment runtime and handed to the transport service.
class ContactMomentEndpoint {
public:
    using Receive = std::function<QCoro::Task<>(std::shared_ptr<ContactMomentReceipt> receipt)>;
    using Synchronize = std::function<QCoro::Task<>(std::shared_ptr<ContactMomentPort> port)>;
    using Resume = std::function<QCoro::Task<>(QString peerId)>;
    // A check that stays true while sociable mode, its policy generation and the band hold.
    using PolicyCapture = std::function<MomentCheck()>;

    ContactMomentEndpoint(std::shared_ptr<SociableEndpoint> sociable, QString accountId, PolicyCapture capture,
                          Receive receive, Synchronize synchronize, Resume resume);

    const std::shared_ptr<SociableEndpoint> &sociable() const { return sociable_; }
    const QString &accountId() const { return accountId_; }
    // A fresh capture; a capture that throws gives a check that answers false.
    MomentCheck capturePolicy() const;
    QCoro::Task<> receive(std::shared_ptr<ContactMomentReceipt> receipt) const { return receive_(std::move(receipt)); }
    QCoro::Task<> synchronize(std::shared_ptr<ContactMomentPort> port) const { return synchronize_(std::move(port)); }
    QCoro::Task<> resume(QString peerId) const { return resume_(std::move(peerId)); }

private:
    std::shared_ptr<SociableEndpoint> sociable_;
    QString accountId_;
    PolicyCapture capture_;
    Receive receive_;
    Synchronize synchronize_;
    Resume resume_;
};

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

// A channel to one connected contact.
class ContactMomentPort {
public:
    using Send = std::function<QCoro::Task<>(wendl::SignedMoment moment, MomentRemaining remaining, MomentCheck check)>;

    ContactMomentPort(wendl::PeerProfile local, wendl::PeerProfile peer, MomentCheck current, Send send)
        : local_(std::move(local)), peer_(std::move(peer)), current_(std::move(current)), send_(std::move(send))
    {
    }

    // The account with the transport's own keys; the contact with its known keys.
    const wendl::PeerProfile &local() const { return local_; }
    const wendl::PeerProfile &peer() const { return peer_; }
    const QString &peerId() const { return peer_.id; }
    bool current() const { return momentCheckHolds(current_); }
    // MomentOperationCancelled when a check fails at any step; the sealing's and router's errors.
    QCoro::Task<> send(wendl::SignedMoment moment, MomentRemaining remaining, MomentCheck check) const
    {
        return send_(std::move(moment), std::move(remaining), std::move(check));
    }

private:
    wendl::PeerProfile local_;
    wendl::PeerProfile peer_;
    MomentCheck current_;
    Send send_;
};

// A signing context for one contact.
class ContactMomentAuthor {
public:
    using Publish = std::function<QCoro::Task<wendl::SignedMoment>(QString reference, QString text, MomentCheck check)>;
    using Withdraw = std::function<QCoro::Task<wendl::SignedMoment>(wendl::SignedMoment publication, MomentCheck check)>;

    ContactMomentAuthor(wendl::PeerProfile local, wendl::PeerProfile peer, MomentCheck current, Publish publish,
                        Withdraw withdraw)
        : local_(std::move(local)), peer_(std::move(peer)), current_(std::move(current)),
          publish_(std::move(publish)), withdraw_(std::move(withdraw))
    {
    }

    const wendl::PeerProfile &local() const { return local_; }
    const wendl::PeerProfile &peer() const { return peer_; }
    const QString &peerId() const { return peer_.id; }
    bool current() const { return momentCheckHolds(current_); }
    QCoro::Task<wendl::SignedMoment> publish(QString reference, QString text, MomentCheck check) const
    {
        return publish_(std::move(reference), std::move(text), std::move(check));
    }
    QCoro::Task<wendl::SignedMoment> withdraw(wendl::SignedMoment publication, MomentCheck check) const
    {
        return withdraw_(std::move(publication), std::move(check));
    }

private:
    wendl::PeerProfile local_;
    wendl::PeerProfile peer_;
    MomentCheck current_;
    Publish publish_;
    Withdraw withdraw_;
};

// One received moment.
class ContactMomentReceipt {
public:
    ContactMomentReceipt(std::shared_ptr<ContactMomentPort> port, wendl::SignedMoment moment,
                         wendl::ReceivedSessionPacket packet, std::shared_ptr<wendl::MeshReceivedLifetime> lifetime)
        : port_(std::move(port)), moment_(std::move(moment)), packet_(std::move(packet)), lifetime_(std::move(lifetime))
    {
    }

    const std::shared_ptr<ContactMomentPort> &port() const { return port_; }
    const wendl::SignedMoment &moment() const { return moment_; }
    const wendl::ReceivedSessionPacket &packet() const { return packet_; }
    const std::shared_ptr<wendl::MeshReceivedLifetime> &lifetime() const { return lifetime_; }
    // What the mesh packet has left now; zero when the sampler reports none.
    wendl::Micros remaining() const;

private:
    std::shared_ptr<ContactMomentPort> port_;
    wendl::SignedMoment moment_;
    wendl::ReceivedSessionPacket packet_;
    std::shared_ptr<wendl::MeshReceivedLifetime> lifetime_;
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
