/*
 * Turns the engine's ring calls into sound. The constructor hooks a callback into the engine;
 * "soundRing" builds a generator and an audio output that pulls samples from it, and the other
 * ring methods tear both down. The engine is held by reference and called again in the destructor,
 * so it must outlive this object.
 */
#include "testing/fake_finding_ring_tone.h"

#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace wendloper {

namespace {

constexpr int sampleRate = 44'100;
constexpr double frequency = 440.0;
constexpr double level = 0.5;

// Yields the fallback both when the key is absent and when its value is not a 64-bit integer.
std::int64_t integerOf(const host::ChannelValue &arguments, const char *key, std::int64_t fallback)
{
    const host::ChannelValue *value = arguments.find(key);
    const std::int64_t *number = value ? value->as<std::int64_t>() : nullptr;
    return number ? *number : fallback;
}

} // namespace

// Mono 16-bit samples of the ramped tone, then nothing once the maximum is reached.
class FakeFindingRingTone::Generator final : public QIODevice {
public:
    // Converts milliseconds to sample counts: 120000 ms becomes 5292000 samples. The ramp is at
    // least one sample because readData divides by it.
    Generator(std::int64_t maximumMs, std::int64_t rampMs)
        : total_(maximumMs * sampleRate / 1000), ramp_(std::max<std::int64_t>(1, rampMs * sampleRate / 1000))
    {
        open(QIODevice::ReadOnly);
    }

    std::int64_t produced() const { return produced_; }
    bool atEnd() const override { return produced_ >= total_; }
    qint64 bytesAvailable() const override { return (total_ - produced_) * 2 + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 size) override
    {
        // Counts whole samples only, so a 5-byte request yields 2 samples (4 bytes). At the end
        // the count is 0.
        const std::int64_t samples = std::min<std::int64_t>(size / 2, total_ - produced_);
        for (std::int64_t i = 0; i < samples; ++i) {
            const std::int64_t n = produced_ + i;
            // With a ramp of 44100 samples, sample 22050 gets gain 0.25; from 44100 on it stays at
            // 0.5.
            const double gain = level * std::min(1.0, double(n) / double(ramp_));
            const auto sample =
                std::int16_t(std::lround(32767.0 * gain * std::sin(2 * std::numbers::pi * frequency * n / sampleRate)));
            std::memcpy(data + i * 2, &sample, 2);
        }
        // Carrying the position over keeps wave and ramp continuous from one read to the next.
        produced_ += samples;
        return samples * 2;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    std::int64_t total_;
    std::int64_t ramp_;
    std::int64_t produced_ = 0;
};

FakeFindingRingTone::FakeFindingRingTone(FakeFindingEngine &engine) : engine_(engine)
{
    engine_.setRingSink([this](const std::string &method, const host::ChannelValue &arguments) {
        if (method == "soundRing") {
            start(integerOf(arguments, "maximumMs", 120'000), integerOf(arguments, "rampMs", 1'000));
        } else {
            stop();
        }
    });
}

FakeFindingRingTone::~FakeFindingRingTone()
{
    // The callback captures this object, so it is removed before the members go.
    engine_.setRingSink({});
    stop();
}

bool FakeFindingRingTone::playing() const
{
    return sink_ && sink_->state() == QAudio::ActiveState;
}

std::chrono::milliseconds FakeFindingRingTone::played() const
{
    return std::chrono::milliseconds(sink_ ? sink_->processedUSecs() / 1000 : 0);
}

void FakeFindingRingTone::start(std::int64_t maximumMs, std::int64_t rampMs)
{
    stop();
    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    generator_ = std::make_unique<Generator>(maximumMs, rampMs);
    sink_ = std::make_unique<QAudioSink>(QMediaDevices::defaultAudioOutput(), format);
    sink_->start(generator_.get());
}

void FakeFindingRingTone::stop()
{
    // The output reads through a raw pointer to the generator, so it must be stopped and destroyed
    // first.
    if (sink_) {
        sink_->stop();
        sink_.reset();
    }
    generator_.reset();
}

} // namespace wendloper
