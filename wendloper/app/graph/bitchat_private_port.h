#pragma once

// The private chat page's port over the discovery runtime: the peer's conversation, outbox and
// moderation as the page reads them, and its operations.

#include <memory>

namespace wendloper {

class AppServices;
class BitchatDiscoveryRuntime;

// Registers the page's port over `runtime`.
void addBitchatPrivatePort(AppServices &services, const std::shared_ptr<BitchatDiscoveryRuntime> &runtime);

} // namespace wendloper
