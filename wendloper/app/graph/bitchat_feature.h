#pragma once

// The Bitchat feature in the graph: on a device with a Bluetooth LE transport, the mode runtime
// and the discovery runtime, registered right after the transport service.

#include <exception>
#include <functional>
#include <memory>

#include "service/shell/app_ui.h"

namespace wendloper {

class AppServices;
class BitchatDiscoveryRuntime;
class BitchatNotificationPart;
class NotificationController;
class NotificationEnvironment;
struct BitchatNotificationTarget;

// The registered discovery runtime; none without a Bluetooth LE transport. Throws when the
// graph's parts are not one account's ("Bitchat requires its original account graph") or the
// transport already has its Bitchat owner ("Original Bitchat owner unavailable"), leaving the
// discovery runtime unregistered.
std::shared_ptr<BitchatDiscoveryRuntime> installBitchatFeature(AppServices &services,
                                                               std::function<void(std::exception_ptr)> error);

// The Bitchat notification part of `controller`, owned by it: the registered discovery runtime's
// notices, the stored messages a tap names (read under the mode runtime's read guard and the
// history generation), and refreshes on changes of the visible Bitchat view and the hidden list.
std::shared_ptr<BitchatNotificationPart> installBitchatNotifications(AppServices &services,
                                                                     NotificationController &controller,
                                                                     std::shared_ptr<NotificationEnvironment> env);

// The private page of a tapped notification's peer; none yet, so a tap opens nothing.
PageBuilder bitchatNotificationPage(const BitchatNotificationTarget &target, const QString &nickname);

} // namespace wendloper
