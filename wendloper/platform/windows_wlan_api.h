#pragma once

// The Wi-Fi access that a temporary hotspot join needs: which adapters there are, what each is
// connected to, its address on the hotspot, connecting with a temporary or a saved profile, and
// whether the network is categorised public. Windows is the product's platform (the WLAN API and
// the Wi-Fi helper library); on Linux NetworkManager answers the same questions.

#include "core/errors.h"
#include "lan/hotspot_parameters.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

namespace wendloper {

// The current connection of one interface. `temporary`: its profile is not one of the saved ones.
struct WindowsWlanConnection {
    QString profileName;
    QString ssid;
    bool connected = true;
    bool temporary = false;

    friend bool operator==(const WindowsWlanConnection &, const WindowsWlanConnection &) = default;
};

// An interface's IPv4 address on a hotspot network, with its on-link prefix length.
struct WindowsWlanAddress {
    QString address;
    int prefixLength = 0;

    friend bool operator==(const WindowsWlanAddress &, const WindowsWlanAddress &) = default;
};

// The one failure of the WLAN layer: a short upper-case code, and only the code (no profile text,
// passphrase or request body ever reaches it).
class WindowsWlanFailure : public wendl::WendlError {
public:
    explicit WindowsWlanFailure(QString code);
    const QString &code() const { return code_; }
    const char *typeName() const noexcept override { return "WindowsWlanFailure"; }

private:
    QString code_;
};

// The joined network is not categorised public, or the system could not say in a way that lets
// the join go on.
class WindowsPublicNetworkRequired : public wendl::WendlError {
public:
    WindowsPublicNetworkRequired();
    const char *typeName() const noexcept override { return "WindowsPublicNetworkRequired"; }
};

// Failure codes of the WLAN layer.
namespace wlan_code {
inline const QString unknownInterface = QStringLiteral("INTERFACE");
inline const QString permission = QStringLiteral("PERMISSION");
inline const QString unavailable = QStringLiteral("UNAVAILABLE");
inline const QString closed = QStringLiteral("CLOSED");
inline const QString invalidState = QStringLiteral("INVALID_STATE");
inline const QString invalidProfile = QStringLiteral("INVALID_PROFILE");
inline const QString busy = QStringLiteral("BUSY");
inline const QString invalid = QStringLiteral("INVALID");
inline const QString publicNetwork = QStringLiteral("PUBLIC_NETWORK");
inline const QString worker = QStringLiteral("WORKER");
} // namespace wlan_code

// Interface ids are the 16 bytes of the adapter GUID as they lie in memory, as 32 lowercase hex
// digits (not the braced GUID text).
using WlanGuid = std::array<std::uint8_t, 16>;
QString wlanInterfaceId(const WlanGuid &guid);
// The GUID of a well-formed id (^[0-9a-f]{32}$), else nothing.
std::optional<WlanGuid> wlanGuidOf(const QString &interfaceId);

// The rule for every Windows return code: 0 passes, 5 (access denied) raises "PERMISSION",
// anything else "UNAVAILABLE".
void checkWlanCode(std::uint32_t code);

// A saved profile name as WlanConnect takes it: 1..255 characters, else "INVALID_PROFILE".
void checkWlanProfileName(const QString &profileName);

// The Wi-Fi helper's public-network answer: (0, 1) public, (0, 0) not, 1168 (not found) and
// 2250 (not connected) not known yet; everything else raises WindowsPublicNetworkRequired.
std::optional<bool> windowsPublicNetworkAnswer(std::uint32_t code, std::int32_t value);

// The one-line WLAN profile (v1 schema) for joining the hotspot with a temporary profile:
// WPA2-Personal with AES, manual connection, the SSID by its UTF-8 bytes and the passphrase as
// plain key material (the profile is handed to WlanConnect and never saved). FormatError
// "Invalid temporary Wi-Fi profile token" unless the token is 24 characters of [A-Za-z0-9_-].
QString temporaryWindowsWlanProfile(const QString &token, const wendl::HotspotParameters &parameters);

class WindowsWlanApi {
public:
    virtual ~WindowsWlanApi() = default;

    // Interface ids in the order the system lists them.
    virtual QCoro::Task<QStringList> interfaces() = 0;
    virtual QCoro::Task<std::optional<WindowsWlanConnection>> connection(QString interfaceId) = 0;
    // The first hotspot address of the interface, if any.
    virtual QCoro::Task<std::optional<WindowsWlanAddress>> localAddress(QString interfaceId) = 0;
    // Start joining with a temporary profile; callers poll connection() to see it complete.
    virtual QCoro::Task<> connectTemporary(QString interfaceId, QString token, wendl::HotspotParameters parameters) = 0;
    // Start joining with a saved profile ("INVALID_PROFILE" for a name of 0 or 256+ characters).
    virtual QCoro::Task<> connectProfile(QString interfaceId, QString profileName) = 0;
    // Succeeds on an interface that is already disconnected.
    virtual QCoro::Task<> disconnect(QString interfaceId) = 0;
    // True public, false not, nothing when not known yet; WindowsPublicNetworkRequired otherwise.
    virtual QCoro::Task<std::optional<bool>> readWindowsPublicNetwork(QString interfaceId) = 0;
    // Releases every handle; a second call does nothing; afterwards calls fail with "CLOSED".
    virtual QCoro::Task<> close() = 0;
};

} // namespace wendloper
