#pragma once

// The Bitchat feature in the graph: on a device with a Bluetooth LE transport, the mode runtime
// and the discovery runtime, registered right after the transport service.

#include <exception>
#include <functional>
#include <memory>

namespace wendloper {

class AppServices;
class BitchatDiscoveryRuntime;

// The registered discovery runtime; none without a Bluetooth LE transport. Throws when the
// graph's parts are not one account's ("Bitchat requires its original account graph") or the
// transport already has its Bitchat owner ("Original Bitchat owner unavailable"), leaving the
// discovery runtime unregistered.
std::shared_ptr<BitchatDiscoveryRuntime> installBitchatFeature(AppServices &services,
                                                               std::function<void(std::exception_ptr)> error);

} // namespace wendloper
