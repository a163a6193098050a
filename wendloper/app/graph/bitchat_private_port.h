#pragma once

// The private chat page's port over the discovery runtime: the peer's conversation, outbox and
// moderation as the page reads them, and its operations.

#include "view/pages/bitchat/bitchat_private_row.h"

#include <memory>
#include <vector>

namespace wendloper {

class AppServices;
class BitchatDiscoveryRuntime;
class BitchatHistoryRow;

// A thread page's rows as the page reads them, in the page's order.
std::vector<BitchatPrivateRow> bitchatPrivateThreadRows(const std::vector<BitchatHistoryRow> &page);

// Registers the page's port over `runtime`.
void addBitchatPrivatePort(AppServices &services, const std::shared_ptr<BitchatDiscoveryRuntime> &runtime);

} // namespace wendloper
