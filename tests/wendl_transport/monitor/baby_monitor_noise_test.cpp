/*
 * Checks how the noise meter turns little-endian 16-bit audio into a level per 320-sample frame,
 * and how calibration, threshold and alerts build on that level. Chunks go in through add(), which
 * may complete no frame, one or several. A finished calibration sets the floor and the threshold;
 * setThreshold() can then move the threshold, and loudness is judged against it. The fixture
 * supplies a hand-set clock and a `current` flag, so time and validity change only where a test
 * changes them.
 */
#include "monitor/baby_monitor_noise.h"

#include "core/errors.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace wendl;
using namespace std::chrono_literals;
using wendl::test::expectError;

namespace {

// `count` samples of `value`, little-endian.
QByteArray samples(int count, qint16 value)
{
    // The value becomes an int before the shift, so a negative sample keeps its two's complement
    // bytes: -32768 is appended as 00 80.
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        bytes.append(char(value & 0xff));
        bytes.append(char((value >> 8) & 0xff));
    }
    return bytes;
}

QByteArray frame(qint16 value)
{
    return samples(BabyMonitorNoise::frameLength, value);
}

struct NoiseFixture : ::testing::Test {
    // `clock` and `current` stand before `noise` because members are built in order and the
    // callbacks read both through `this`.
    Micros clock = 100s;
    bool current = true;
    BabyMonitorNoise noise{[this] { return clock; }, [this] { return current; }};

    // Calibrated on `frames` frames of `value`.
    void calibrate(qint16 value = 0, int frames = 7)
    {
        // Seven frames are the fewest that finishCalibration() accepts. A failed assertion leaves
        // this helper, but not the test that called it.
        noise.beginCalibration();
        for (int i = 0; i < frames; ++i) {
            noise.add(frame(value));
        }
        ASSERT_TRUE(noise.finishCalibration());
    }
};

TEST_F(NoiseFixture, MeasuresFramesOfThreeHundredTwentySamples)
{
    struct Case {
        qint16 value;
        double level;
    };
    // The level is the magnitude over 32768, so -32768, which has no positive counterpart in 16
    // bits, gives exactly 1.0.
    for (const Case &c : {Case{16384, 0.5}, Case{-32768, 1.0}, Case{-16384, 0.5}, Case{0, 0.0}}) {
        const BabyMonitorNoise::Result result = noise.add(frame(c.value));
        ASSERT_TRUE(result.level) << c.value;
        EXPECT_DOUBLE_EQ(*result.level, c.level) << c.value;
        EXPECT_FALSE(result.loud);
    }

    // 319 samples complete nothing, the 320th completes the frame.
    EXPECT_FALSE(noise.add(samples(319, 16384)).level);
    EXPECT_DOUBLE_EQ(noise.add(samples(1, 16384)).level.value_or(-1), 0.5);

    // The loudest frame of a chunk is its level.
    EXPECT_DOUBLE_EQ(noise.add(frame(8192) + frame(16384) + frame(4096)).level.value_or(-1), 0.5);
}

TEST_F(NoiseFixture, CarriesTheByteOfASplitSampleIntoTheNextChunk)
{
    // 0x4000 is bytes 00 40: losing or misplacing the carried byte shifts every later sample.
    const QByteArray bytes = frame(16384);
    // The split is 1 + 638 + 1 bytes. With the bytes out of step, samples would read 0x0040, a
    // level near 0.002 instead of 0.5.
    EXPECT_FALSE(noise.add(bytes.left(1)).level);
    EXPECT_FALSE(noise.add(bytes.mid(1, 638)).level);
    EXPECT_DOUBLE_EQ(noise.add(bytes.mid(639)).level.value_or(-1), 0.5);
    // And again across an odd split of a longer run.
    const QByteArray two = frame(16384) + frame(16384);
    // 641 bytes are one whole frame and the first byte of the next, which the remaining 639
    // complete.
    EXPECT_DOUBLE_EQ(noise.add(two.left(641)).level.value_or(-1), 0.5);
    EXPECT_DOUBLE_EQ(noise.add(two.mid(641)).level.value_or(-1), 0.5);
}

TEST_F(NoiseFixture, AlertsAboveTheThresholdAtMostOnceInFiveSeconds)
{
    // Nothing is loud before a calibration, however loud.
    EXPECT_FALSE(noise.add(frame(-32768)).loud);
    calibrate();
    noise.setThreshold(0.2);
    const QByteArray quarter = frame(8192);
    // 6553 / 32768 is about 0.19998, the largest sample value that stays quiet; 6554 would exceed
    // 0.2.
    EXPECT_FALSE(noise.add(frame(6553)).loud) << "0.2 is not above the threshold";
    struct Step {
        Micros at;
        bool loud;
    };
    // The interval runs from the last alert, not the last loud frame: the suppressed frame at
    // 104.98 s does not delay the alert at 105 s. That alert starts a new interval, so 109.999999
    // s is still silent.
    for (const Step &step : {Step{100s, true}, Step{100'020ms, false}, Step{104'980ms, false}, Step{105s, true},
                             Step{109'999'999us, false}, Step{110s, true}}) {
        clock = step.at;
        const BabyMonitorNoise::Result result = noise.add(quarter);
        EXPECT_EQ(result.loud, step.loud) << step.at.count();
        EXPECT_DOUBLE_EQ(result.level.value_or(-1), 0.25);
    }
}

TEST_F(NoiseFixture, LearnsTheLoudestCalibrationFrameOnceSevenFramesWereSeen)
{
    noise.beginCalibration();
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(noise.add(frame(4096)).loud);
    }
    // The loudest frame comes sixth and a quieter one follows, so keeping the last frame or an
    // average would not give 0.25.
    EXPECT_FALSE(noise.add(frame(8192)).loud) << "no alert while calibrating";
    // Finishing too early returns false but leaves the calibration running, so one more frame is
    // enough.
    EXPECT_FALSE(noise.finishCalibration()) << "1920 samples are too few";
    EXPECT_TRUE(noise.calibrating());
    EXPECT_FALSE(noise.threshold());
    noise.add(frame(4096));
    ASSERT_TRUE(noise.finishCalibration()) << "2240 samples";
    EXPECT_DOUBLE_EQ(noise.threshold().value_or(-1), 0.25);
    EXPECT_DOUBLE_EQ(noise.floor().value_or(-1), 0.25);
    EXPECT_FALSE(noise.calibrating());
    EXPECT_FALSE(noise.finishCalibration()) << "no calibration runs";

    // A full-scale frame spoils the calibration until it begins again.
    noise.beginCalibration();
    EXPECT_FALSE(noise.threshold()) << "a new calibration clears the threshold";
    noise.add(frame(-32768));
    // Ten quiet frames are enough in number, so the refusal comes from the full-scale frame alone.
    for (int i = 0; i < 10; ++i) {
        noise.add(frame(0));
    }
    EXPECT_FALSE(noise.finishCalibration());
    EXPECT_FALSE(noise.finishCalibration());
    calibrate(4096);
    EXPECT_DOUBLE_EQ(noise.threshold().value_or(-1), 0.125);

    // A frame left unfinished at the start of a calibration does not count towards it.
    noise.add(samples(100, 0));
    noise.beginCalibration();
    // 319 + 6 * 320 = 2239 samples, one short of seven frames. With the 100 earlier samples
    // counted there would be 2339, and the calibration would succeed.
    noise.add(samples(319, 0) + frame(0) + frame(0) + frame(0) + frame(0) + frame(0) + frame(0));
    EXPECT_FALSE(noise.finishCalibration());
}

TEST_F(NoiseFixture, AcceptsOnlyThresholdsBetweenTheFloorAndFullScale)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // 0.5 lies in the range, but without a calibration there is no floor to compare it with.
    expectError<ArgumentError>([&] { noise.setThreshold(0.5); }, QStringLiteral("Invalid local sound threshold"));
    calibrate(4096);
    // Both bounds are inclusive: the floor is 4096 / 32768 = 0.125, full scale is 1.0.
    noise.setThreshold(0.125);
    EXPECT_DOUBLE_EQ(noise.threshold().value_or(-1), 0.125);
    noise.setThreshold(1.0);
    EXPECT_DOUBLE_EQ(noise.threshold().value_or(-1), 1.0);
    // NaN compares false with everything, so a check made of two rejecting comparisons would let
    // it through.
    for (const double value : {0.1249, 1.0001, nan, infinity, -infinity}) {
        expectError<ArgumentError>([&] { noise.setThreshold(value); }, QStringLiteral("Invalid local sound threshold"));
    }
    EXPECT_DOUBLE_EQ(noise.threshold().value_or(-1), 1.0) << "a refused value changes nothing";

    current = false;
    expectError<ArgumentError>([&] { noise.setThreshold(0.5); }, QStringLiteral("Invalid local sound threshold"));
    current = true;
    noise.close();
    expectError<ArgumentError>([&] { noise.setThreshold(0.5); }, QStringLiteral("Invalid local sound threshold"));
}

TEST_F(NoiseFixture, ClosesForGoodOnceNoLongerCurrent)
{
    calibrate();
    current = false;
    // Closing happens inside add(): the frame that meets a false `current` is dropped without a
    // level. Setting the flag back does not reopen the meter, and later calls do nothing rather
    // than throw.
    const BabyMonitorNoise::Result result = noise.add(frame(16384));
    EXPECT_FALSE(result.loud);
    EXPECT_FALSE(result.level);
    EXPECT_TRUE(noise.closed());
    current = true;
    noise.beginCalibration();
    EXPECT_FALSE(noise.calibrating());
    EXPECT_FALSE(noise.add(frame(16384)).level);
    EXPECT_FALSE(noise.finishCalibration());
}

} // namespace
