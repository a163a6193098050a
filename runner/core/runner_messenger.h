#pragma once

// The messenger the runner owns and hands to the app library: the runner's channel handlers by
// name, and its calls to the application through the sink the app installs.

#include "host_channels.h"

#include <map>

namespace wendloper::runner {

class RunnerMessenger final : public host::HostMessenger {
public:
    using Handler =
        std::function<void(const std::string &method, const host::ChannelValue &arguments, const Reply &reply)>;

    // An empty handler removes the channel.
    void setNativeHandler(const std::string &channel, Handler handler);
    // Sends a call to the application without waiting for a reply; dropped while no sink is set.
    void sendToApplication(const std::string &channel, const std::string &method,
                           const host::ChannelValue &arguments) const;

    std::vector<std::string> nativeChannels() const override;
    void callNative(const std::string &channel, const std::string &method, const host::ChannelValue &arguments,
                    const Reply &reply) override;
    void setApplicationSink(ApplicationSink sink) override;

private:
    std::map<std::string, Handler> handlers_;
    ApplicationSink sink_;
};

} // namespace wendloper::runner
