// The recording permission lookup outside the program and over a given check.
#include "platform/local_recording_indication.h"
#include "platform/recording_permission_lookup.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

TEST(RecordingPermissionLookup, IsNoneInAProcessWithoutTheExport)
{
    // Just lends a non-null address to pass as the messenger.
    int messenger = 0;
    EXPECT_FALSE(RecordingPermissionLookup::forProgram(&messenger));
}

TEST(RecordingPermissionLookup, AsksItsCheckOnlyForAnIndicationThatStillHolds)
{
    int asked = 0;
    // Counts its calls through a reference, so the test can tell a refusal by the check from a
    // refusal made without asking it.
    const RecordingPermissionLookup lookup([&asked](const LocalRecordingIndication &indication, MonitorRecordingKind kind) {
        ++asked;
        return kind == indication.kind();
    });
    bool holds = true;
    // The last argument reads the local flag by reference, so clearing the flag retires this same
    // object without any call on it.
    LocalRecordingIndication indication(QStringLiteral("sessionToken0123456789AB"), QStringLiteral("account-1"),
                                        QStringLiteral("recordToken0123456789ABC"), MonitorRecordingKind::audio,
                                        [&holds] { return holds; });
    EXPECT_TRUE(lookup.permits(indication, MonitorRecordingKind::audio));
    EXPECT_FALSE(lookup.permits(indication, MonitorRecordingKind::audioVideo));
    holds = false;
    EXPECT_FALSE(lookup.permits(indication, MonitorRecordingKind::audio));
    // One call for the permitted kind, one for the refused kind, none after the flag was cleared.
    EXPECT_EQ(asked, 2) << "a retired indication asks nothing";
}

} // namespace
} // namespace wendloper
