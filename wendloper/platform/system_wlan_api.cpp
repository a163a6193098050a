/*
 * Picks the WLAN implementation at compile time: the native API with its helper on Windows,
 * NetworkManager over the system D-Bus elsewhere. The caller owns the result.
 */
#include "platform/windows_wlan_worker.h"

#ifdef Q_OS_WIN
#include "platform/native_windows_wlan_api.h"
#include "platform/windows_wlan_native.h"
#else
#include "platform/network_manager_wlan_api.h"

#include <QDBusConnection>
#endif

namespace wendloper {

std::unique_ptr<WindowsWlanApi> createSystemWlanApi()
{
#ifdef Q_OS_WIN
    return std::make_unique<NativeWindowsWlanApi>(native::windowsWlanSystem(), native::windowsWifiHelper());
#else
    return std::make_unique<NetworkManagerWlanApi>(QDBusConnection::systemBus());
#endif
}

} // namespace wendloper
