/*
 * Ends a hosting pause once and, until then, forwards invitation hosting to the callback it was
 * given; emptied callbacks are what mark the pause as over.
 */
#include "lan/lan_hosting_pause.h"

#include "core/errors.h"

namespace wendl {

void LanHostingPause::release()
{
    if (!release_) {
        return;
    }
    // Called before the members are cleared, so an exception leaves the pause held and release()
    // can be tried again.
    release_();
    release_ = nullptr;
    hostInvitation_ = nullptr;
}

QCoro::Task<LanInvitationHost *> LanHostingPause::hostInvitation(std::shared_ptr<AppInvitation> invitation,
                                                                 std::optional<QSet<QString>> bindAddresses,
                                                                 LanHost::Content content,
                                                                 LanTransport::CurrentOverride current,
                                                                 LanHost::StreamContent streamContent)
{
    if (!hostInvitation_) {
        raise<StateError>("Temporary network reservation ended");
    }
    // The copy lives in the coroutine frame, so a release() during the await cannot destroy the
    // running callable.
    HostInvitation host = hostInvitation_;
    co_return co_await host(std::move(invitation), std::move(bindAddresses), std::move(content), std::move(current),
                            std::move(streamContent));
}

} // namespace wendl
