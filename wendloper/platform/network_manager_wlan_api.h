#pragma once

#include "platform/windows_wlan_api.h"

#include <QDBusConnection>

namespace wendloper {

// The Wi-Fi access over NetworkManager on the system bus, answering what the WLAN API and the
// Wi-Fi helper answer on Windows. The interfaces are the Wi-Fi devices (by object path); a
// device's connection is its active one; the temporary connection is a volatile one (never
// written to disk) named by the session's profile name, in the firewall zone "public", which is
// what the public-network question reads.
class NetworkManagerWlanApi final : public WindowsWlanApi {
public:
    explicit NetworkManagerWlanApi(QDBusConnection bus);
    ~NetworkManagerWlanApi() override;

    QCoro::Task<QStringList> interfaces() override;
    QCoro::Task<std::optional<WindowsWlanConnection>> connection(QString interfaceId) override;
    QCoro::Task<std::optional<WindowsWlanAddress>> localAddress(QString interfaceId) override;
    QCoro::Task<> connectTemporary(QString interfaceId, QString token, wendl::HotspotParameters parameters) override;
    QCoro::Task<> connectProfile(QString interfaceId, QString profileName) override;
    QCoro::Task<> disconnect(QString interfaceId) override;
    QCoro::Task<std::optional<bool>> readWindowsPublicNetwork(QString interfaceId) override;
    QCoro::Task<> close() override;

private:
    struct Active;
    QCoro::Task<std::optional<Active>> active(QString device);
    void checkOpen() const;

    QDBusConnection bus_;
    bool closed_ = false;
};

} // namespace wendloper
