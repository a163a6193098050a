/*
 * Routes calls both ways between the runner and the application: `callNative` finds a handler by
 * channel name, and `sendToApplication` passes calls to the single installed sink. Nothing here
 * locks, so handlers and sink must not change while another thread uses them.
 */
#include "runner_messenger.h"

namespace wendloper::runner {

void RunnerMessenger::setNativeHandler(const std::string &channel, Handler handler)
{
    if (handler) {
        handlers_[channel] = std::move(handler);
    } else {
        handlers_.erase(channel);
    }
}

void RunnerMessenger::sendToApplication(const std::string &channel, const std::string &method,
                                        const host::ChannelValue &arguments) const
{
    // A copy: the sink may replace itself while it runs.
    if (const ApplicationSink sink = sink_) {
        sink(channel, method, arguments);
    }
}

std::vector<std::string> RunnerMessenger::nativeChannels() const
{
    std::vector<std::string> names;
    for (const auto &entry : handlers_) {
        names.push_back(entry.first);
    }
    return names;
}

void RunnerMessenger::callNative(const std::string &channel, const std::string &method,
                                 const host::ChannelValue &arguments, const Reply &reply)
{
    const auto it = handlers_.find(channel);
    if (it == handlers_.end()) {
        reply(host::ChannelReply::notImplemented());
        return;
    }
    // The copy keeps the handler alive if it removes or replaces its own channel while it runs.
    const Handler handler = it->second;
    handler(method, arguments, reply);
}

void RunnerMessenger::setApplicationSink(ApplicationSink sink)
{
    sink_ = std::move(sink);
}

} // namespace wendloper::runner
