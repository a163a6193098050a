#pragma once

// The public tunnel of one discovery generation. Received type-160 envelopes are verified and
// handed to the own mesh; public posts and area flags the router offers are wrapped in envelopes
// and written to every owned link after a short random delay unless the same message was heard
// from Bitchat; an offered SOS is also written as readable Bitchat public text.

#include "transport/bitchat/discovery_generation.h"

#include "bitchat/bitchat_public_tunnel_packet.h"
#include "mesh/area/public_area.h"
#include "mesh/mesh_public_tunnel.h"
#include "mesh/mesh_router_deps.h"

#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace wendloper {

class AppLocalizations;
class BitchatSosCopyLease;

// What the public tunnel reaches of the transport service and the application.
class BitchatPublicTunnelService {
public:
    virtual ~BitchatPublicTunnelService() = default;
    // The router's outside rate for one key, purpose "v4-public", not strict.
    virtual bool claimIngress(const QString &key) = 0;
    // Admits a verified packet into the own mesh under the edge name.
    virtual QCoro::Task<> receive(QString edge, std::shared_ptr<const wendl::MeshPublicTunnelPacket> packet) = 0;
    virtual bool relayAllowed() = 0;
    virtual std::shared_ptr<const void> relayEpoch() = 0;
    // None when no copy of the post may be written.
    virtual std::shared_ptr<BitchatSosCopyLease> borrowSosCopy(const wendl::AreaPost &post) = 0;
    virtual std::int64_t wallMilliseconds() = 0;
    // The texts of the current display language.
    virtual std::shared_ptr<const AppLocalizations> texts() = 0;
    // Runs `fire` once after `ms` milliseconds unless the answered cancel ran first.
    virtual std::function<void()> schedule(int ms, std::function<void()> fire) = 0;
};

class BitchatPublicTunnelOwner final : public BitchatPublicTunnel,
                                       public std::enable_shared_from_this<BitchatPublicTunnelOwner> {
public:
    static constexpr std::size_t maxPending = 512;
    static constexpr std::size_t maxRemembered = 1000;
    static constexpr std::size_t trimmedTo = 750;
    static constexpr std::int64_t memoryMicros = 300'000'000;

    struct Send {
        wendl::MeshPublicTunnelOffer offer;
        std::function<bool()> allowed;
        std::function<void()> timer;
        bool retired = false;
        void retire();
    };
    struct Copy {
        wendl::MeshPublicTunnelOffer offer;
        wendl::AreaPost post;
        std::shared_ptr<BitchatSosCopyLease> lease;
        std::function<bool()> allowed;
        std::function<void()> timer;
        bool retired = false;
        bool sent = false;
        void retire();
    };
    using Memory = std::vector<std::pair<QString, wendl::Timestamp>>;

    BitchatPublicTunnelOwner(std::weak_ptr<DiscoveryGeneration> generation, BitchatGenerationRoomPtr room,
                             BitchatGenerationRadioPtr radio, std::shared_ptr<BitchatPublicTunnelService> service);
    ~BitchatPublicTunnelOwner() override;

    bool current();
    void retire() override;
    BitchatPublicArrivalPtr captureArrival(const wendl::BitchatFrame &frame) override;
    // "bitchat:" and the edge name of every owned link.
    QSet<QString> activeIngresses();
    // None when not current or without an owned link.
    wendl::MeshRouterDeps::PublicTunnelEgress borrowEgress();
    // 10 to 220 ms.
    static int relayDelayMs();
    // The readable text of an SOS copy in the given language.
    static QString sosText(const wendl::AreaPost &post, bool transit, const AppLocalizations &texts);

    QCoro::Task<> _receive(wendl::Timestamp time, std::int64_t wallMs, wendl::BitchatFrame frame, BitchatLinkPtr link);
    void _offer(const wendl::MeshPublicTunnelOffer &offer, std::function<bool()> allowed, BitchatLinks links);
    void _offerSos(const wendl::MeshPublicTunnelOffer &offer, std::function<bool()> allowed, BitchatLinks links);
    bool _owns(const BitchatLinkPtr &link);

    const std::map<QString, std::shared_ptr<Send>> &sends() const { return sends_; }
    const std::map<QString, std::shared_ptr<Copy>> &copies() const { return copies_; }
    const Memory &seen() const { return seen_; }
    const Memory &sosSeen() const { return sosSeen_; }

private:
    void _dropStale();
    void _remember(Memory &memory, const QString &key, wendl::Timestamp deadline);
    wendl::Timestamp _now();
    static QCoro::Task<> _sendJob(std::shared_ptr<BitchatPublicTunnelOwner> self, std::shared_ptr<Send> send,
                                  BitchatLinks links);
    static QCoro::Task<> _write(std::shared_ptr<BitchatPublicTunnelOwner> self, std::shared_ptr<Send> send,
                                BitchatLinkPtr link);
    static QCoro::Task<> _writeAction(std::shared_ptr<BitchatPublicTunnelOwner> self, std::shared_ptr<Send> send,
                                      BitchatLinkPtr link, int length);
    static QCoro::Task<> _copyJob(std::shared_ptr<BitchatPublicTunnelOwner> self, std::shared_ptr<Copy> copy,
                                  BitchatLinks links);
    static QCoro::Task<> _writeSos(std::shared_ptr<BitchatPublicTunnelOwner> self, std::shared_ptr<Copy> copy,
                                   BitchatLinks links);
    static QCoro::Task<> _writeSosLink(std::shared_ptr<BitchatPublicTunnelOwner> self, std::shared_ptr<Copy> copy,
                                       BitchatLinkPtr link, std::vector<wendl::BitchatPreparedPublic> frames,
                                       std::function<bool()> check);

    std::weak_ptr<DiscoveryGeneration> generation_;
    BitchatGenerationRoomPtr room_;
    BitchatGenerationRadioPtr radio_;
    std::shared_ptr<BitchatPublicTunnelService> service_;
    wendl::BitchatGuard visibility_;
    Memory seen_;
    std::map<QString, std::shared_ptr<Send>> sends_;
    Memory sosSeen_;
    std::map<QString, std::shared_ptr<Copy>> copies_;
    bool retired_ = false;
};

} // namespace wendloper
