/*
 * Measures 16-bit little-endian samples in fixed frames and flags frames louder than a threshold,
 * at most once per cooldown. Alerts need a calibration first: beginCalibration, enough audio
 * through add, then finishCalibration. Closing is final, and add or finishCalibration does it once
 * current_ turns false.
 */
#include "monitor/baby_monitor_noise.h"

#include "core/errors.h"

#include <algorithm>
#include <cmath>

namespace wendl {

BabyMonitorNoise::BabyMonitorNoise(std::function<Micros()> now, std::function<bool()> current)
    : now_(std::move(now)), current_(std::move(current))
{
}

void BabyMonitorNoise::resetFrame()
{
    pendingByte_ = -1;
    frameSamples_ = 0;
    frameSquares_ = 0;
}

void BabyMonitorNoise::frameDone(double level, Result &result)
{
    // One add call may complete several frames; the loudest is reported. The level stays empty if
    // none completes.
    result.level = std::max(result.level.value_or(0.0), level);
    if (calibrating_) {
        calibrationSamples_ += frameLength;
        calibrationPeak_ = std::max(calibrationPeak_, level);
        return;
    }
    // Strictly louder, so a frame equal to the calibrated peak stays quiet.
    if (!threshold_ || !(level > *threshold_)) {
        return;
    }
    const Micros at = now_();
    if (!lastAlertAt_ || at - *lastAlertAt_ >= cooldown) {
        lastAlertAt_ = at;
        result.loud = true;
    }
}

BabyMonitorNoise::Result BabyMonitorNoise::add(const QByteArray &bytes)
{
    Result result;
    if (closed_) {
        return result;
    }
    if (!current_()) {
        close();
        return result;
    }
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype at = 0;
    while (at < size) {
        int value;
        // A sample may be split across two calls: its low byte waits in pendingByte_, where -1
        // means none.
        if (pendingByte_ >= 0) {
            value = pendingByte_ | (data[at] << 8);
            pendingByte_ = -1;
            at += 1;
        } else if (at + 1 < size) {
            value = data[at] | (data[at + 1] << 8);
            at += 2;
        } else {
            pendingByte_ = data[at];
            break;
        }
        // Maps the unsigned value to signed: 65535 becomes -1 and 32768 becomes -32768.
        if (value >= 32768) {
            value -= 65536;
        }
        frameSquares_ += std::int64_t(value) * value;
        if (++frameSamples_ == frameLength) {
            // Root mean square scaled to 0..1; a frame of only -32768 gives exactly 1.0.
            const double level = std::sqrt(double(frameSquares_) / frameLength) / 32768.0;
            frameSamples_ = 0;
            frameSquares_ = 0;
            frameDone(level, result);
        }
    }
    return result;
}

void BabyMonitorNoise::beginCalibration()
{
    if (closed_ || !current_()) {
        return;
    }
    calibrating_ = true;
    threshold_.reset();
    floor_.reset();
    calibrationPeak_ = 0;
    calibrationSamples_ = 0;
    lastAlertAt_.reset();
    resetFrame();
}

bool BabyMonitorNoise::finishCalibration()
{
    if (!closed_ && !current_()) {
        close();
    }
    // Failure for too few samples leaves calibration running, so more audio can be added. A peak
    // of 1.0 is refused, as no level could exceed it.
    if (closed_ || !calibrating_ || calibrationSamples_ < minCalibrationSamples || !(calibrationPeak_ < 1.0)) {
        return false;
    }
    calibrating_ = false;
    floor_ = calibrationPeak_;
    threshold_ = calibrationPeak_;
    resetFrame();
    return true;
}

void BabyMonitorNoise::setThreshold(double value)
{
    // The floor exists only after a finished calibration, so this also throws before and during
    // one. The threshold can move between floor and 1.0.
    if (closed_ || !floor_ || !current_() || !std::isfinite(value) || value < *floor_ || value > 1.0) {
        raise<ArgumentError>("Invalid local sound threshold");
    }
    threshold_ = value;
}

void BabyMonitorNoise::close()
{
    closed_ = true;
    threshold_.reset();
    floor_.reset();
    lastAlertAt_.reset();
    calibrationPeak_ = 0;
    calibrationSamples_ = 0;
    calibrating_ = false;
    resetFrame();
}

} // namespace wendl
