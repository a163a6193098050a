// The program on a host with a native finding engine: the runner's host, with an in-memory engine
// answering the finding channel on its messenger, loading the same app library as the program.
// `scripts/run-app build/.../wendl_finding_host` runs it like the program.

#include "runner_app.h"
#include "runner_messenger.h"
#include "testing/fake_finding_engine.h"

int main(int argc, char **argv)
{
    using wendloper::FakeFindingEngine;
    using wendloper::host::ChannelValue;
    FakeFindingEngine engine;
    engine.setClockMs(10'000);
    return wendloper::runner::runApplication(argc, argv, [&engine](wendloper::runner::RunnerHost &host) {
        wendloper::runner::RunnerMessenger &messenger = host.messenger();
        messenger.setNativeHandler(
            FakeFindingEngine::channel,
            [&engine](const std::string &method, const ChannelValue &arguments,
                      const wendloper::host::HostMessenger::Reply &reply) {
                engine.callNative(FakeFindingEngine::channel, method, arguments, reply);
            });
        engine.setApplicationSink(
            [&messenger](const std::string &channel, const std::string &method, const ChannelValue &arguments) {
                messenger.sendToApplication(channel, method, arguments);
            });
    });
}
