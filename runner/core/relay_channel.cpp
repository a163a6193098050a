/*
 * Answers the application's power queries and ties the keep-awake lease to mains power. `handle`
 * takes or drops the lease on request, `powerNotice` drops it when mains power is lost, and
 * `close` ends it; `keepAwakeHeld_` carries the outcome between them.
 */
#include "relay_channel.h"

namespace wendloper::runner {

using host::ChannelMap;
using host::ChannelReply;
using host::ChannelValue;

RelayChannel::RelayChannel(PowerApi &power, Notify notify) : power_(power), notify_(std::move(notify)) {}

RelayChannel::~RelayChannel()
{
    close();
}

ChannelReply RelayChannel::handle(const std::string &method, const ChannelValue &arguments)
{
    if (closed_) {
        return ChannelReply::notImplemented();
    }
    if (method == "state") {
        const auto mains = power_.mainsPowered();
        return ChannelReply::success(ChannelMap{{"powered", mains ? ChannelValue(*mains) : ChannelValue()}});
    }
    if (method == "active") {
        // An unreadable power state counts as battery: `enabled` true without mains power asks for
        // no lease and answers false.
        const bool onMains = power_.mainsPowered().value_or(false);
        const ChannelValue *enabled = arguments.find("enabled");
        const bool wanted = enabled && enabled->as<bool>() && *enabled->as<bool>();
        const bool held = wanted && onMains;
        if (!power_.setKeepAwake(held)) {
            return ChannelReply::error("UNAVAILABLE", "Suspend lease unavailable");
        }
        keepAwakeHeld_ = held;
        return ChannelReply::success(held);
    }
    return ChannelReply::notImplemented();
}

void RelayChannel::powerNotice()
{
    if (closed_) {
        return;
    }
    // The flag is cleared only when the release succeeded, so a refused one is tried again at the
    // next notice or at `close`.
    if (keepAwakeHeld_ && !power_.mainsPowered().value_or(false) && power_.setKeepAwake(false)) {
        keepAwakeHeld_ = false;
    }
    if (notify_) {
        notify_("changed", ChannelValue());
    }
}

void RelayChannel::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    if (keepAwakeHeld_) {
        power_.setKeepAwake(false);
        keepAwakeHeld_ = false;
    }
}

} // namespace wendloper::runner
