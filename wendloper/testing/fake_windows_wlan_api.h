#pragma once

// Wi-Fi access in memory: one or more scripted interfaces whose connection moves as the session
// under test connects, disconnects and reconnects, with scripted addresses, public-network
// answers and failures. Every call is logged in `calls`.

#include "platform/windows_wlan_api.h"

#include <QStringList>

#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wendloper {

class FakeWindowsWlanApi final : public WindowsWlanApi {
public:
    static inline const QString kInterface = QStringLiteral("00112233445566778899aabbccddeeff");

    FakeWindowsWlanApi();
    ~FakeWindowsWlanApi() override;

    QStringList interfaceIds{kInterface};
    // What the (first) interface is on now.
    std::optional<WindowsWlanConnection> current;
    // The hotspot address answered while the interface is on the temporary connection.
    std::optional<WindowsWlanAddress> hotspotAddress{WindowsWlanAddress{QStringLiteral("192.168.49.20"), 24}};
    // Wi-Fi helper answers (code, value) to the public-network question, in order; the last repeats.
    std::deque<std::pair<std::uint32_t, std::int32_t>> publicAnswers{{0, 1}};
    // Reads of connection() after a temporary connect before it lands (the previous connection
    // shows meanwhile); a negative count never lands.
    int joinAfterReads = 0;
    // Reads after connectProfile before the saved connection is back; negative: never.
    int restoreAfterReads = 0;
    // Runs before each connection() read answers, with the number of reads so far.
    std::function<void(int)> onConnectionRead;
    // A WindowsWlanFailure with this code from the call of that name ("interfaces", ...).
    QString failingCall;
    QString failureCode;
    // interfaces() ends the loop of the thread it runs on and never answers while the fake lives.
    bool endThreadOnInterfaces = false;

    QStringList calls;
    bool closed = false;
    int connectionReads = 0;

    // Saved connection with that profile name (and its name as the SSID).
    static WindowsWlanConnection saved(const QString &profileName);

    QCoro::Task<QStringList> interfaces() override;
    QCoro::Task<std::optional<WindowsWlanConnection>> connection(QString interfaceId) override;
    QCoro::Task<std::optional<WindowsWlanAddress>> localAddress(QString interfaceId) override;
    QCoro::Task<> connectTemporary(QString interfaceId, QString token, wendl::HotspotParameters parameters) override;
    QCoro::Task<> connectProfile(QString interfaceId, QString profileName) override;
    QCoro::Task<> disconnect(QString interfaceId) override;
    QCoro::Task<std::optional<bool>> readWindowsPublicNetwork(QString interfaceId) override;
    QCoro::Task<> close() override;

private:
    void enter(const QString &call);

    struct Gate;
    std::shared_ptr<Gate> gate_;
    std::optional<WindowsWlanConnection> pending_; // a connection on its way
    int pendingReads_ = 0;
};

} // namespace wendloper
