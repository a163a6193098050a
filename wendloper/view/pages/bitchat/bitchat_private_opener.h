#pragma once

// What the Bitchat lists open for a peer: the private chat page, given the runtime, the peer id,
// the nickname and, from a thread, the local persona and the peer's Noise fingerprint.

#include <QString>

#include <functional>
#include <memory>

class QObject;

namespace wendloper {

class BitchatDiscoveryRuntime;

struct BitchatPrivateTarget {
    QString peerId;
    QString nickname;
    // Empty when opened from the people strip.
    QString persona;
    QString noise;
};

using BitchatPrivatePageMaker = std::function<void(
    QObject *context, const std::shared_ptr<BitchatDiscoveryRuntime> &runtime, const BitchatPrivateTarget &target)>;

// Opens the private chat page over `context`; the page reads the registered runtime itself.
void openBitchatPrivatePage(QObject *context, const std::shared_ptr<BitchatDiscoveryRuntime> &runtime,
                            const BitchatPrivateTarget &target);

} // namespace wendloper
