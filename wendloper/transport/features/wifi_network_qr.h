#pragma once

// The text of the Wi-Fi QR code that the app-sharing screens show for a protected network.

#include <QString>

namespace wendloper {

// "WIFI:T:WPA;S:<ssid>;P:<password>;;". Each value has a backslash put before every backslash,
// semicolon, comma, colon and double quote, and is quoted when it is hexadecimal digits only, so
// that no reader takes it for a hexadecimal key. FormatError "Invalid protected Wi-Fi network"
// unless the SSID and password are valid hotspot parameters.
QString wifiNetworkQr(const QString &password, const QString &ssid);

} // namespace wendloper
