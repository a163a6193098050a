#pragma once

#include "core/time_source.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <optional>

namespace wendl {

// The noise detector of a monitor that sends noise alerts: reads 16-bit little-endian PCM in
// frames of 320 samples, learns the loudest frame of a calibration as the noise floor, and raises
// an alert for a frame louder than the threshold, at most once per cooldown on the given clock.
class BabyMonitorNoise {
public:
    static constexpr int frameLength = 320;
    static constexpr std::int64_t minCalibrationSamples = 2048;
    static constexpr Micros cooldown = std::chrono::seconds(5);

    // `loud`: this chunk raised an alert; `level`: the loudest frame completed in it (RMS over
    // 32768), none when no frame completed.
    struct Result {
        bool loud = false;
        std::optional<double> level;
    };

    // `current` is the capture's still-current check; once it fails the detector closes.
    BabyMonitorNoise(std::function<Micros()> now, std::function<bool()> current);

    Result add(const QByteArray &bytes);
    void beginCalibration();
    // True when a floor was learned: at least 2048 samples, all below full scale.
    bool finishCalibration();
    // ArgumentError "Invalid local sound threshold" unless calibrated, open and current, and the
    // value is finite within [floor, 1.0].
    void setThreshold(double value);
    void close();

    bool closed() const { return closed_; }
    bool calibrating() const { return calibrating_; }
    // What the running calibration has measured: whole frames' samples and the loudest level.
    std::int64_t calibrationSamples() const { return calibrationSamples_; }
    double calibrationPeak() const { return calibrationPeak_; }
    std::optional<double> floor() const { return floor_; }
    std::optional<double> threshold() const { return threshold_; }

private:
    void resetFrame();
    void frameDone(double level, Result &result);

    std::function<Micros()> now_;
    std::function<bool()> current_;
    int pendingByte_ = -1;
    int frameSamples_ = 0;
    std::int64_t frameSquares_ = 0;
    std::int64_t calibrationSamples_ = 0;
    double calibrationPeak_ = 0;
    std::optional<double> floor_;
    std::optional<double> threshold_;
    std::optional<Micros> lastAlertAt_;
    bool closed_ = false;
    bool calibrating_ = false;
};

} // namespace wendl
