#pragma once

// The in-memory finding engine's loudspeaker: "soundRing" plays a 440 Hz tone on the default audio
// output, rising over "rampMs" and ending after "maximumMs" of sound, and "fenceRing" or
// "closeRing" silences it.

#include "testing/fake_finding_engine.h"

#include <QObject>

#include <chrono>
#include <memory>

class QAudioSink;

namespace wendloper {

class FakeFindingRingTone final : public QObject {
    Q_OBJECT

public:
    explicit FakeFindingRingTone(FakeFindingEngine &engine);
    ~FakeFindingRingTone() override;

    bool playing() const;
    // The sound handed to the output so far.
    std::chrono::milliseconds played() const;

private:
    class Generator;

    void start(std::int64_t maximumMs, std::int64_t rampMs);
    void stop();

    FakeFindingEngine &engine_;
    std::unique_ptr<Generator> generator_;
    std::unique_ptr<QAudioSink> sink_;
};

} // namespace wendloper
