#pragma once

#include "monitor/baby_monitor_capture.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace wendl {

// The listener's native recorder of one attempt, as its capture drives it.
class BabyMonitorRecorder {
public:
    using Check = std::function<bool()>;

    virtual ~BabyMonitorRecorder() = default;
    virtual bool available() = 0;
    virtual Future<void> showRecordingIndicator(Check permitted) = 0;
    virtual Future<void> openRecording(Check permitted) = 0;
    virtual Future<void> closeRecording() = 0;
    virtual Future<void> hideRecordingIndicator() = 0;
};

// The named arguments of BabyMonitorRecording.
struct BabyMonitorRecordingOptions {
    std::shared_ptr<BabyMonitorRecorder> recorder;
    std::function<void()> changed = {};
    // Asked while starting: the monitor page is in the foreground.
    std::function<bool()> confirm;
    // The attempt is still the session's current one.
    std::function<bool()> current;
    // Withdraws the consent of a token.
    std::function<void(const QString &token)> release;
    // Asks the monitor's consent for a token; the check says whether it is still wanted.
    std::function<Future<bool>(const QString &token, std::function<bool()> check)> authorize;
    TimeSource *time = nullptr;
};

// One recording attempt on the listener: the monitor's consent, then the listener's own mark,
// then the recorder; undone in the opposite order.
class BabyMonitorRecording {
public:
    using Options = BabyMonitorRecordingOptions;

    static constexpr Micros consentWithin = std::chrono::seconds(20);

    explicit BabyMonitorRecording(Options options);
    ~BabyMonitorRecording();

    BabyMonitorRecording(const BabyMonitorRecording &) = delete;
    BabyMonitorRecording &operator=(const BabyMonitorRecording &) = delete;

    Future<bool> start();
    Future<void> stop();
    Future<void> refresh();
    BabyMonitorCaptureState state() const;
    bool ownsResources() const;
    std::exception_ptr lastError() const;
    // The recording id consent is asked under.
    const QString &token() const;

private:
    class Backend;

    std::shared_ptr<Backend> backend_;
    std::unique_ptr<BabyMonitorCapture> owner_;
};

} // namespace wendl
