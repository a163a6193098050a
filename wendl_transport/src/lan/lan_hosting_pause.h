#pragma once

#include "lan/lan_host.h"
#include "lan/lan_transport.h"

#include <QCoro/QCoroTask>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {

class AppInvitation;
class LanInvitationHost;

// The token of one hosting pause for a temporary network.
class LanHostingPause {
public:
    using HostInvitation = std::function<QCoro::Task<LanInvitationHost *>(
        std::shared_ptr<AppInvitation> invitation, std::optional<QSet<QString>> bindAddresses,
        LanHost::Content content, LanTransport::CurrentOverride current, LanHost::StreamContent streamContent)>;

    LanHostingPause(std::function<void()> release, HostInvitation hostInvitation)
        : release_(std::move(release)), hostInvitation_(std::move(hostInvitation))
    {
    }

    // Ends the pause; a second release does nothing. StateError "Temporary invitation still owns
    // its listener", after which the pause holds and may be released again.
    void release();
    bool isReleased() const { return !release_; }
    // StateError "Temporary network reservation ended" once released.
    QCoro::Task<LanInvitationHost *> hostInvitation(std::shared_ptr<AppInvitation> invitation,
                                                    std::optional<QSet<QString>> bindAddresses,
                                                    LanHost::Content content, LanTransport::CurrentOverride current,
                                                    LanHost::StreamContent streamContent);

private:
    std::function<void()> release_;
    HostInvitation hostInvitation_;
};

} // namespace wendl
