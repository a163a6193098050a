// The UWB distance signal's freshness rules on a manual protocol clock, and the log texts.
#include "features/finding/finding_uwb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wendl {
namespace {

constexpr std::int64_t second = 1'000'000;

// Both functions read this object's fields at each call, so a test can age the signal or end its
// liveness by assignment. The lab must not be moved while the signal is in use.
struct SignalLab {
    Timestamp now = Timestamp::fromMillis(1'700'000'000'000);
    bool live = true;
    FindingUwbSignal signal{[this] { return live; }, [this] { return now; }};
    Timestamp at(std::int64_t micros) const { return now.plusMicros(micros); }
};

TEST(FindingUwbSignal, BadDistancesRetireTheSignal)
{
    struct Case {
        const char *name;
        double meters;
        // Also decides the state afterwards: a distance that is not taken retires the signal and
        // leaves no reading.
        bool taken;
    };
    const Case cases[]{
        {"zero", 0.0, true},
        {"negative zero", -0.0, true},
        {"negative", -0.5, false},
        {"infinite", std::numeric_limits<double>::infinity(), false},
        {"not a number", std::nan(""), false},
    };
    for (const Case &sample : cases) {
        SCOPED_TRACE(sample.name);
        SignalLab lab;
        lab.now = lab.at(second);
        EXPECT_EQ(lab.signal.observe(lab.now, sample.meters), sample.taken);
        EXPECT_EQ(lab.signal.retired(), !sample.taken);
        EXPECT_EQ(lab.signal.reading().has_value(), sample.taken);
    }
}

TEST(FindingUwbSignal, SamplesMustBeFreshAndInOrder)
{
    SignalLab lab;
    lab.now = lab.at(30 * second);
    // The sample is 19.999999 s old, the oldest that is still accepted.
    EXPECT_TRUE(lab.signal.observe(lab.at(-20 * second + 1), 2.0));
    EXPECT_EQ(lab.signal.reading(), FindingUwbReading{2.0});
    // The same time again is refused, and the signal stays live.
    EXPECT_FALSE(lab.signal.observe(lab.at(-20 * second + 1), 3.0));
    EXPECT_FALSE(lab.signal.retired());
    EXPECT_EQ(lab.signal.reading(), FindingUwbReading{2.0});
    // The last sample turning 20 s old ends the signal.
    lab.now = lab.at(1);
    EXPECT_EQ(lab.signal.reading(), std::nullopt);
    EXPECT_TRUE(lab.signal.retired());

    SignalLab stale;
    stale.now = stale.at(30 * second);
    // A sample that arrives already 20 s old retires the signal, whereas a repeated time is merely
    // refused.
    EXPECT_FALSE(stale.signal.observe(stale.at(-20 * second), 1.0));
    EXPECT_TRUE(stale.signal.retired());

    SignalLab ahead;
    EXPECT_FALSE(ahead.signal.observe(ahead.at(1), 1.0));
    EXPECT_TRUE(ahead.signal.retired());

    SignalLab backwards;
    backwards.now = backwards.at(5 * second);
    EXPECT_TRUE(backwards.signal.observe(backwards.at(0), 1.0));
    // This stamp is fresh, so only its order is wrong: it lies 1 µs before the previous one.
    EXPECT_FALSE(backwards.signal.observe(backwards.at(-1), 1.0));
    EXPECT_TRUE(backwards.signal.retired());

    SignalLab ended;
    ended.live = false;
    EXPECT_FALSE(ended.signal.observe(ended.now, 1.0));
    // Retirement is permanent: being live again does not make the signal accept samples.
    ended.live = true;
    EXPECT_FALSE(ended.signal.observe(ended.now, 1.0));
}

TEST(FindingUwbSignal, TheTypesHaveTheirLogTexts)
{
    // The Text functions put the type's name in front of the value, while the Name function gives
    // the bare value.
    EXPECT_EQ(findingUwbFamilyText(FindingUwbFamily::fira), QStringLiteral("FindingUwbFamily.fira"));
    EXPECT_EQ(findingUwbRoleName(FindingUwbRole::target), QStringLiteral("target"));
    EXPECT_EQ(findingUwbRoleText(FindingUwbRole::seeker), QStringLiteral("FindingUwbRole.seeker"));
}

} // namespace
} // namespace wendl
