#pragma once

// Turns the public frames of one radio attachment of the public room into room history: its own
// receive-only public channel checks and decodes each frame, its own cache remembers the events
// handled and the announcements heard, and each new, acceptable event of an admitted, unblocked
// author is written as a public row or as its author's peer row.

#include "service/bitchat/bitchat_room_ingress.h"

#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_ingress.h"
#include "bitchat/bitchat_public_channel.h"
#include "core/async.h"

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

namespace wendl {
class BitchatPublicCache;
class SocialProfileAction;
} // namespace wendl

namespace wendloper {

class BitchatPublicIngress final : public BitchatRoomIngress,
                                   public std::enable_shared_from_this<BitchatPublicIngress> {
    struct Key {};

public:
    // ArgumentError "Bitchat public ingress needs its original journal" unless the snapshot is
    // the persona's current one and the history is of the account and the snapshot's peer.
    static std::shared_ptr<BitchatPublicIngress> create(BitchatRoomIngressParts parts);
    // The room's ingress factory.
    static BitchatRoomIngressFactory factory();

    BitchatPublicIngress(Key, BitchatRoomIngressParts parts);
    ~BitchatPublicIngress() override;

    // False for good once retired, once a guard or cache fails, or when asked from inside itself.
    bool current();
    // StateError "Bitchat public ingress still owned" while retired or receiving.
    wendl::Future<bool> receive(wendl::BitchatFrame frame, std::int64_t nowMs, wendl::BitchatGuard live) override;
    QStringList retainedHintAuthors() override;
    void retire() override;
    wendl::Future<void> close() override;

private:
    void check();
    QCoro::Task<wendl::BitchatPublicKeyReadPtr> keys(QByteArray sender);
    void reject(wendl::BitchatIngressRejection reason);
    QCoro::Task<bool> receiveNow(wendl::BitchatFrame frame, std::int64_t nowMs, wendl::BitchatGuard live);
    QCoro::Task<bool> persist(wendl::BitchatPublicEvent event);
    QCoro::Task<void> closeNow();

    BitchatRoomIngressParts parts_;
    std::shared_ptr<wendl::SocialProfileAction> photoPermission_;
    std::shared_ptr<wendl::BitchatPublicCache> cache_;
    std::shared_ptr<wendl::BitchatPublicChannel> channel_;
    std::map<std::uint64_t, wendl::Future<bool>> inFlight_;
    std::uint64_t nextReceive_ = 0;
    std::optional<wendl::Future<void>> channelClosing_;
    std::optional<wendl::Future<void>> closing_;
    bool retired_ = false;
    bool checking_ = false;
    bool busy_ = false;
};

} // namespace wendloper
