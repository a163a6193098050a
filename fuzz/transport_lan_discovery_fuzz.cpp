// Arbitrary DNS-SD service records handed to a started transport stack's LAN discovery, as its
// browser reports them: a run of events (found, resolved, updated, lost, stopped) whose instance,
// type, port, addresses and TXT record come from the input. The stack lives for the whole process,
// so its service tables fill up to their bounds as the corpus grows. Only this system's errors may
// leave a detached step, and nothing may crash or leak.
#include "fuzz_application.h"

#include "testing/transport_test_stack.h"
#include "transport/peers/peer_directory.h"

#include "support/async_test_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using wendloper::TransportTestPlatform;
using wendloper::TransportTestStack;
using Kind = wendl::ServiceBrowserEvent::Kind;

// Forms the host parser must tell apart; arbitrary text follows them. No record can make the
// stack dial: automatic connections go to recognised contacts only, and these ids are strangers.
constexpr std::array kAddresses{
    "192.168.1.5", "10.0.0.7", "fd00::5", "fe80::1", "FE80::2", "fe80::1%eth0", "febf::1", "127.0.0.1",
    "::1", "0.0.0.0", "::ffff:192.168.1.9", "224.0.0.251", "255.255.255.255", "1.2.3", "[::1]", "",
};
constexpr std::array kKeys{"id", "name", "age", "gender", "visible", "r0", "r1", "v", "port", "join"};

QString text(FuzzedDataProvider &input, std::size_t most)
{
    const std::string bytes = input.ConsumeRandomLengthString(most);
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

QString hexId(FuzzedDataProvider &input)
{
    // Mostly well-formed ids from a small set, so that later events name earlier services.
    if (input.ConsumeBool()) {
        return QStringLiteral("%1").arg(input.ConsumeIntegralInRange<int>(0, 600), 64, 16, QLatin1Char('0'));
    }
    return text(input, 80);
}

wendl::BrowsedService record(FuzzedDataProvider &input)
{
    wendl::BrowsedService service;
    service.instanceName = input.ConsumeBool() ? QStringLiteral("Peer %1").arg(input.ConsumeIntegral<std::uint8_t>())
                                               : text(input, 80);
    service.serviceType = input.ConsumeBool() ? QString::fromLatin1(wendloper::PeerDirectory::kLanServiceType)
                                              : text(input, 24);
    service.port = input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(1, 65535) : input.ConsumeIntegral<int>();
    const int addresses = input.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < addresses; ++i) {
        service.addresses.push_back(input.ConsumeBool() ? QString::fromLatin1(input.PickValueInArray(kAddresses))
                                                        : text(input, 48));
    }
    service.attributes.insert(QStringLiteral("id"), hexId(input));
    const int attributes = input.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < attributes; ++i) {
        const QString key = input.ConsumeBool() ? QString::fromLatin1(input.PickValueInArray(kKeys)) : text(input, 12);
        service.attributes.insert(key, text(input, 300));
    }
    return service;
}

struct Site {
    TransportTestPlatform platform;
    std::unique_ptr<TransportTestStack> stack;

    Site()
    {
        platform.serviceBrowsing = &platform.bus();
        stack = wendl::test::run(TransportTestStack::create(platform));
        wendl::test::run(stack->service->initialize());
        stack->service->onInit();
        wendl::test::run(stack->service->start());
        wendl::test::settle();
    }
};

Site &site()
{
    return wendl::fuzz::processSite<Site>("transport_lan_discovery_fuzz");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &s = site();
    FuzzedDataProvider input(data, size);
    for (int event = 0; event < 32 && input.remaining_bytes() > 0; ++event) {
        constexpr std::array kinds{Kind::found, Kind::resolved, Kind::updated, Kind::lost, Kind::stopped, Kind::other};
        const Kind kind = input.PickValueInArray(kinds);
        s.stack->service->onLanDiscoveryEvent({kind, record(input)});
        wendl::test::settle();
    }
    // The announcement and reconciliation steps the events started run out on the stack's clock.
    s.platform.clock().advance(std::chrono::seconds(1));
    wendl::test::settle();
    return 0;
}
