#pragma once

// The application's side of the runner's local-media channel: at most one indicator at a time,
// and the runner's "stop" for the indicator it names.

#include "platform/local_media_indicator.h"
#include "platform/platform_channels.h"

#include "core/async.h"
#include "core/liveness.h"

#include <memory>

namespace wendloper {

class LocalMediaIndicators {
public:
    static constexpr const char *kChannel = "wendloper_native/local_media";
    static constexpr int kMaxAccountLength = 256;

    // `channels` outlives the indicators.
    LocalMediaIndicators(platform::PlatformChannels &channels, bool supported);
    ~LocalMediaIndicators();
    LocalMediaIndicators(const LocalMediaIndicators &) = delete;
    LocalMediaIndicators &operator=(const LocalMediaIndicators &) = delete;

    // Once, unless disposed: answers the runner's calls from here on.
    void initialize();
    // None unless supported, initialised, not disposed and free. FormatError "Invalid inventory
    // ID" for a token that is not an id; ArgumentError "Invalid local media account binding" for
    // an empty account or one longer than 256 characters.
    std::shared_ptr<LocalMediaIndicator> reserve(QString account, bool monitor, LocalMediaIndicator::StopCallback onStop,
                                                 QString token);
    // Stops and releases the current indicator, then stops answering the runner.
    wendl::Future<void> dispose();

    bool supported() const { return supported_; }
    bool initialized() const { return initialized_; }
    bool disposed() const { return disposed_; }
    const std::shared_ptr<LocalMediaIndicator> &current() const { return current_; }

private:
    friend class LocalMediaIndicator;

    QCoro::Task<QVariant> handleCall(QString method, QVariant arguments);
    QCoro::Task<> runDispose();

    platform::MethodChannel channel_;
    bool supported_;
    bool initialized_ = false;
    bool disposed_ = false;
    std::shared_ptr<LocalMediaIndicator> current_;
    wendl::SharedTask<void> disposing_;
    wendl::Liveness alive_;
};

} // namespace wendloper
