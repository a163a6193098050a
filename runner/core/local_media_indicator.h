#pragma once

// The runner's side of the local-media channel "wendloper_native/local_media": at most one
// presentation, shown in the tray while a baby monitor captures or a listener plays; "stop" sent
// when the user, the window or the shell withdraws it; a window close held back until the
// presentation is released; and the recording permission a media plug-in asks.

#include "local_media_platform.h"
#include "runner_messenger.h"

#include <memory>

namespace wendloper::runner {

// A close held this long after its stop request goes through all the same.
inline constexpr std::uint64_t kHeldCloseLimitMs = 20000;

class LocalMediaIndicator {
public:
    static constexpr const char *kChannel = "wendloper_native/local_media";
    static constexpr const char *kUnavailable = "Local media unavailable";

    // None without a messenger or a platform. `registrar` keys the recording permission; none: no
    // permission is registered.
    static std::unique_ptr<LocalMediaIndicator> create(RunnerMessenger *messenger,
                                                       std::unique_ptr<LocalMediaIndicatorPlatform> platform,
                                                       const void *registrar);
    ~LocalMediaIndicator();
    LocalMediaIndicator(const LocalMediaIndicator &) = delete;
    LocalMediaIndicator &operator=(const LocalMediaIndicator &) = delete;

    struct Handled {
        bool handled = false;
        std::int64_t result = 0;
    };
    // Offered every message of the host window first.
    Handled HandleWindowMessage(const HostMessage &message);
    // Stops answering and withdraws the permission; the icon stays until FinalRelease.
    void Close();
    // Removes the icon once no plug-in recording is under way (else when it settles).
    void FinalRelease();

    class Impl;

private:
    explicit LocalMediaIndicator(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace wendloper::runner
