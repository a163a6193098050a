#pragma once

#include "platform/windows_wlan_api.h"
#include "platform/windows_wlan_native.h"

#include <QHash>
#include <QSet>

#include <memory>
#include <utility>

namespace wendloper {

// The Wi-Fi access over the Windows WLAN API, the IP helper and the Wi-Fi helper library. Lives
// on the WLAN worker only: the WLAN calls block that thread, and each helper call (which may
// block for 15 s) runs on a one-shot thread of its own.
class NativeWindowsWlanApi final : public WindowsWlanApi {
public:
    NativeWindowsWlanApi(std::unique_ptr<native::WlanSystem> system, std::shared_ptr<native::WifiHelper> helper);
    ~NativeWindowsWlanApi() override;

    QCoro::Task<QStringList> interfaces() override;
    QCoro::Task<std::optional<WindowsWlanConnection>> connection(QString interfaceId) override;
    QCoro::Task<std::optional<WindowsWlanAddress>> localAddress(QString interfaceId) override;
    QCoro::Task<> connectTemporary(QString interfaceId, QString token, wendl::HotspotParameters parameters) override;
    QCoro::Task<> connectProfile(QString interfaceId, QString profileName) override;
    QCoro::Task<> disconnect(QString interfaceId) override;
    QCoro::Task<std::optional<bool>> readWindowsPublicNetwork(QString interfaceId) override;
    QCoro::Task<> close() override;

    // The helper's (profile name, SSID) of the interface's connected profile.
    QCoro::Task<std::pair<QString, QString>> readWindowsWifiConnection(QString interfaceId);

private:
    std::uint64_t client();
    const WlanGuid &guidOf(const QString &interfaceId) const;
    std::uint32_t state(const WlanGuid &guid);
    QSet<QString> savedProfiles(const WlanGuid &guid);
    void connectWith(const QString &interfaceId, bool temporaryProfile, const QString &profile);

    std::unique_ptr<native::WlanSystem> system_;
    std::shared_ptr<native::WifiHelper> helper_;
    std::optional<std::uint64_t> handle_;
    bool closed_ = false;
    QHash<QString, WlanGuid> interfaceTable_;
};

} // namespace wendloper
