#pragma once

// The relay channel "wendloper_app/relay": the power state and the keep-awake lease asked for
// while the application relays for other devices, and "changed" sent on every power notice.

#include "host_channels.h"
#include "power_api.h"

#include <functional>
#include <string>

namespace wendloper::runner {

class RelayChannel {
public:
    static constexpr const char *kName = "wendloper_app/relay";
    // Sends a call to the application without waiting for a reply.
    using Notify = std::function<void(const std::string &method, const host::ChannelValue &arguments)>;

    RelayChannel(PowerApi &power, Notify notify);
    ~RelayChannel();
    RelayChannel(const RelayChannel &) = delete;
    RelayChannel &operator=(const RelayChannel &) = delete;

    host::ChannelReply handle(const std::string &method, const host::ChannelValue &arguments);
    // The power source may have changed: drops a lease that lost mains power, then tells the app.
    void powerNotice();
    // Ends a held lease; the channel answers nothing more.
    void close();
    bool keepAwakeHeld() const { return keepAwakeHeld_; }

private:
    PowerApi &power_;
    Notify notify_;
    bool keepAwakeHeld_ = false;
    bool closed_ = false;
};

} // namespace wendloper::runner
