/*
 * Stateless conversions and checks around the Wi-Fi access: adapter GUIDs to text ids and back,
 * Windows return codes to typed failures, and hotspot parameters to the profile XML. The session
 * and the implementations of the interface rely on these for one common reading of ids, codes and
 * names.
 */
#include "platform/windows_wlan_api.h"

#include "core/bytes.h"
#include "platform/windows_hotspot_session.h"

namespace wendloper {
namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorNotFound = 1168;
constexpr std::uint32_t kErrorNotConnected = 2250;
constexpr qsizetype kMaxProfileName = 255; // WLAN_MAX_NAME_LENGTH less its NUL

const QString kProfileNamespace = QStringLiteral("http://www.microsoft.com/networking/WLAN/profile/v1");

// Works in one pass over the input, so the ampersand of an inserted entity is not escaped again.
QString escapedKeyMaterial(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&#39;"); break;
        case '/': out += QLatin1String("&#47;"); break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

WindowsWlanFailure::WindowsWlanFailure(QString code)
    : WendlError(QStringLiteral("Windows WLAN unavailable (") + code + QLatin1Char(')')), code_(std::move(code))
{
}

WindowsPublicNetworkRequired::WindowsPublicNetworkRequired()
    : WendlError(QStringLiteral("Windows public network required"))
{
}

// Memory order differs from the printed GUID: on Windows, one whose text begins 12345678 gives an
// id beginning "78563412".
QString wlanInterfaceId(const WlanGuid &guid)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(guid.data()), qsizetype(guid.size())).toHex());
}

std::optional<WlanGuid> wlanGuidOf(const QString &interfaceId)
{
    if (interfaceId.size() != 32) {
        return std::nullopt;
    }
    // Checked by hand because fromHex skips characters that are not hex digits and would return
    // fewer than 16 bytes. Upper case is refused too, which leaves each GUID exactly one id.
    for (const QChar c : interfaceId) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f'))) {
            return std::nullopt;
        }
    }
    const QByteArray bytes = QByteArray::fromHex(interfaceId.toLatin1());
    WlanGuid guid{};
    std::copy(bytes.begin(), bytes.end(), guid.begin());
    return guid;
}

void checkWlanCode(std::uint32_t code)
{
    if (code == 0) {
        return;
    }
    // Access denied keeps its own code because the hotspot driver turns it into a request for
    // permission.
    throw WindowsWlanFailure(code == kErrorAccessDenied ? wlan_code::permission : wlan_code::unavailable);
}

void checkWlanProfileName(const QString &profileName)
{
    if (profileName.isEmpty() || profileName.size() > kMaxProfileName) {
        throw WindowsWlanFailure(wlan_code::invalidProfile);
    }
}

std::optional<bool> windowsPublicNetworkAnswer(std::uint32_t code, std::int32_t value)
{
    // Neither code is final while a join is settling, so the empty result lets the session poll
    // again.
    if (code == kErrorNotFound || code == kErrorNotConnected) {
        return std::nullopt;
    }
    // The value counts only with code 0: (0, 2) and (5, 1) both raise.
    if (code == 0 && (value == 0 || value == 1)) {
        return value == 1;
    }
    throw WindowsPublicNetworkRequired();
}

QString temporaryWindowsWlanProfile(const QString &token, const wendl::HotspotParameters &parameters)
{
    // The token goes into the XML unescaped as part of the profile name, so its restricted
    // alphabet has to be checked first.
    if (!wendl::isToken(token)) {
        wendl::raise<wendl::FormatError>("Invalid temporary Wi-Fi profile token");
    }
    // Hex needs no escaping and carries any SSID: "Cafe" becomes "43616665".
    const QString ssidHex = QString::fromLatin1(parameters.ssid().toUtf8().toHex());
    return QStringLiteral("<WLANProfile xmlns=\"") + kProfileNamespace + QStringLiteral("\"><name>") +
           WindowsHotspotSession::profileName(token) +
           QStringLiteral("</name><SSIDConfig><SSID><hex>") + ssidHex +
           QStringLiteral("</hex></SSID><nonBroadcast>false</nonBroadcast></SSIDConfig>"
                          "<connectionType>ESS</connectionType><connectionMode>manual</connectionMode>"
                          "<MSM><security><authEncryption><authentication>WPA2PSK</authentication>"
                          "<encryption>AES</encryption><useOneX>false</useOneX></authEncryption>"
                          "<sharedKey><keyType>passPhrase</keyType><protected>false</protected><keyMaterial>") +
           escapedKeyMaterial(parameters.password()) +
           QStringLiteral("</keyMaterial></sharedKey></security></MSM></WLANProfile>");
}

} // namespace wendloper
