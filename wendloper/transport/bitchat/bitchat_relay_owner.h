#pragma once

// The part of one discovery generation that passes the Bitchat frames it hears on one link on to
// its other links: it asks the relay rule table and the relay authentication, drops frames it has
// already taken, budgets fragment streams, claims ingress from the transport, picks the target
// links and writes the relayed copy after a short random delay. It delivers nothing to the user.

#include "transport/bitchat/discovery_generation_ports.h"

#include "bitchat/bitchat_relay_policy.h"
#include "core/time_source.h"
#include "core/timestamp.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace wendloper {

class DiscoveryGeneration;

// What the relay owner reaches of the transport service: whether relaying is allowed and its token,
// the ingress claim, the protocol clock, the timers and wall clock, and the secure random source.
class BitchatRelayHost {
public:
    virtual ~BitchatRelayHost() = default;
    virtual bool relayAllowed() = 0;
    // Replaced by the transport whenever relayAllowed changes its value.
    virtual std::shared_ptr<const void> relayEpoch() = 0;
    // One relay claim of the transport's public ingress under `key`.
    virtual bool claimIngress(const QString &key) = 0;
    virtual wendl::Timestamp protocolNow() = 0;
    virtual wendl::TimeSource &timeSource() = 0;
    // Secure random bytes; tests seed their own.
    virtual QByteArray randomBytes(qsizetype count);
};

// One scheduled relay of one frame.
struct BitchatRelayJob {
    BitchatLinkPtr arrival;
    BitchatLinks targets;
    wendl::BitchatRelayAuthenticationPtr authentication;
    std::unique_ptr<wendl::Timer> timer;
    // Made on first need and shared by all targets.
    std::optional<QByteArray> fragmentId;
    bool retired = false;

    void retire();
};
using BitchatRelayJobPtr = std::shared_ptr<BitchatRelayJob>;

// One fragment stream from one link.
struct BitchatRelayFlow {
    BitchatRelayFlow(BitchatLinkPtr link, int total, int innerType, wendl::Timestamp started)
        : link(std::move(link)), total(total), innerType(innerType), started(started)
    {
    }

    BitchatLinkPtr link;
    int total;
    int innerType;
    wendl::Timestamp started;
    bool complete = false;
    qsizetype bytes = 0;
    std::set<int> indexes;
};

class BitchatRelayOwner final : public BitchatRelay, public std::enable_shared_from_this<BitchatRelayOwner> {
public:
    static constexpr std::size_t maxSeen = 1000;
    static constexpr std::size_t trimmedSeen = 750;
    static constexpr std::size_t maxJobs = 512;
    static constexpr std::size_t maxFlows = 128;
    static constexpr qsizetype maxFlowBytes = 4'194'304;
    static constexpr wendl::Micros seenLifetime = std::chrono::seconds(300);
    static constexpr wendl::Micros flowLifetime = std::chrono::seconds(30);

    BitchatRelayOwner(std::shared_ptr<DiscoveryGeneration> generation, BitchatGenerationRoomPtr room,
                      BitchatGenerationRadioPtr radio, std::shared_ptr<BitchatRelayHost> host);

    bool current() override;
    void retire() override;
    const BitchatGenerationRoomPtr &room() const override { return room_; }
    const BitchatGenerationRadioPtr &radio() const override { return radio_; }
    // Completes at once unless the frame is relayed and has a target.
    QCoro::Task<> receive(wendl::BitchatFrame frame, BitchatLinkPtr link, BitchatLinks targets) override;

    bool isRetired() const { return retired_; }
    std::size_t seenCount() const { return seenOrder_.size(); }
    bool hasSeen(const QString &key) const { return seen_.contains(key); }
    const std::map<QString, BitchatRelayJobPtr> &jobs() const { return jobs_; }
    std::size_t flowCount() const { return flows_.size(); }
    qsizetype flowBytes() const { return flowBytes_; }

    // The dedup key: sender hex, timestamp, type and the first 4 bytes of the payload's SHA-256
    // in hex, joined by "-"; none without a payload.
    static std::optional<QString> dedupKey(const wendl::BitchatFrame &frame);
    // The fan-out of a broadcast frame over n links of one role.
    static int fanOut(int n);
    static BitchatLinks _select(const BitchatLinks &targets, const wendl::BitchatFrame &frame, const QString &key);

private:
    using FlowKey = std::pair<const BleBitchatLink *, QString>;

    bool _usable(const BitchatLinkPtr &link) const;
    bool _registered(const BitchatLinkPtr &link) const;
    QCoro::Task<> _receive(wendl::BitchatRelayDecision decision, BitchatLinkPtr arrival, BitchatLinks targets,
                           int degree);
    bool _claim(const wendl::BitchatFrame &frame, const BitchatLinkPtr &arrival, wendl::Timestamp now);
    void _prune(wendl::Timestamp now);
    void _dropFlow(std::map<FlowKey, BitchatRelayFlow>::iterator it);
    int _delay(int minimum, int maximum);
    void _fire(QString key, BitchatRelayJobPtr job, QByteArray bytes);
    // The forwarding as a job of the generation; the job leaves `jobs` and retires afterwards.
    static QCoro::Task<> _run(std::weak_ptr<BitchatRelayOwner> weak, BitchatRelayJobPtr job, QByteArray bytes,
                              QString key);
    static QCoro::Task<> _forwardAll(std::weak_ptr<BitchatRelayOwner> weak, BitchatRelayJobPtr job, QByteArray bytes);
    static QCoro::Task<> _forward(std::weak_ptr<BitchatRelayOwner> weak, BitchatRelayJobPtr job,
                                  BitchatLinkPtr target, QByteArray bytes);
    bool _forwardable(const BitchatRelayJob &job, const BitchatLinkPtr &target);

    std::weak_ptr<DiscoveryGeneration> generation_;
    BitchatGenerationRoomPtr room_;
    BitchatGenerationRadioPtr radio_;
    std::shared_ptr<BitchatRelayHost> host_;
    std::shared_ptr<const void> relayEpoch_;
    // Insertion-ordered: the list holds the order, the hash the times.
    std::list<QString> seenOrder_;
    QHash<QString, std::pair<wendl::Timestamp, std::list<QString>::iterator>> seen_;
    std::map<QString, BitchatRelayJobPtr> jobs_;
    std::map<FlowKey, BitchatRelayFlow> flows_;
    qsizetype flowBytes_ = 0;
    std::uint64_t nextFragmentJob_ = 0;
    bool retired_ = false;
    std::optional<wendl::Timestamp> lastObserved_;
};

} // namespace wendloper
