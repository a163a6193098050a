#pragma once

// The moment runtime's side of the exchange with the transport: the endpoint the runtime attaches,
// a channel to one connected contact (port), a signing context for one contact (author) and one
// received moment (receipt). Ports, authors and receipts are made only by the transport, which
// records who owns them; each one's check latches false at its first failure.

#include "service/moments/moment_check.h"

#include "core/time_source.h"
#include "core/timestamp.h"
#include "identity/peer_profile.h"
#include "moments/signed_moment.h"
#include "session/secure_session_frame.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace wendl {
class MeshReceivedLifetime;
} // namespace wendl

namespace wendloper {

class ContactMomentPort;
class ContactMomentReceipt;
class SociableEndpoint;

// The remaining lifetime a caller allows a moment now.
using MomentRemaining = std::function<wendl::Micros()>;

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

} // namespace wendloper
