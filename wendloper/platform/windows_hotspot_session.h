#pragma once

#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "lan/hotspot_parameters.h"
#include "platform/windows_wlan_api.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace wendloper {

// One temporary Wi-Fi join: moves the first Wi-Fi interface from its network to a nearby
// device's hotspot, waits for an address on the hotspot's subnet on a network categorised
// public, and on stop puts the interface back on the saved network it was on. Runs on the WLAN
// worker's loop; the temporary profile is never saved, so leaving needs nothing deleted.
class WindowsHotspotSession {
public:
    static constexpr std::chrono::seconds joinDeadline{15};
    static constexpr std::chrono::seconds restoreDeadline{15};
    static constexpr std::chrono::milliseconds pollInterval{500};

    // FormatError "Invalid hotspot token" unless the token is 24 characters of [A-Za-z0-9_-].
    // `time` gives the session's clock and its polling delay; it and `api` outlive the session.
    WindowsHotspotSession(WindowsWlanApi &api, wendl::HotspotParameters parameters, QString token,
                          wendl::TimeSource &time);
    ~WindowsHotspotSession();
    WindowsHotspotSession(const WindowsHotspotSession &) = delete;
    WindowsHotspotSession &operator=(const WindowsHotspotSession &) = delete;

    // "Wendloper-" and the token.
    static QString profileName(const QString &token);
    const QString &token() const { return token_; }

    // The interface's IPv4 address on the hotspot. StateError "Wi-Fi change requires
    // confirmation" when not confirmed (a later confirmed start may follow), "Hotspot session
    // already owned" after a start or a stop; the join's own failures otherwise.
    QCoro::Task<QString> start(bool confirmed);
    // Cancels a running join, then restores the previous network. Concurrent calls share one
    // run; a failed one is tried afresh by the next call.
    QCoro::Task<> stop();

    struct Shared; // one run that several callers await

private:
    QCoro::Task<QString> join();
    QCoro::Task<> restore();
    void checkActive() const;
    bool ours(const std::optional<WindowsWlanConnection> &connection) const;
    bool reached(wendl::Timestamp deadline) const;
    QCoro::Task<> wait();

    WindowsWlanApi &api_;
    QString token_;
    wendl::HotspotParameters parameters_;
    wendl::TimeSource &time_;
    wendl::ProtocolClock clock_;
    std::optional<QString> interface_;
    std::optional<WindowsWlanConnection> previous_;
    std::shared_ptr<Shared> start_;
    std::shared_ptr<Shared> stop_;
    bool cancelled_ = false;
    bool connectStarted_ = false;
    bool joined_ = false;
};

} // namespace wendloper
