// The paths the recording preview hands to the native player, on each platform's table.
#include "service/monitor/recording_preview_methods.h"

#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "core/errors.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// The id encodes idBytes copies of `fill`, so equal fills give equal ids and different fills give
// different ones, all of the proper length.
MonitorRecording recording(char fill, MonitorRecordingKind kind)
{
    MonitorRecordingFields fields;
    fields.id = wendl::base64UrlEncode(QByteArray(wendl::InventoryIds::idBytes, fill));
    fields.account = QStringLiteral("me");
    fields.peer = QStringLiteral("baby");
    fields.createdAt = MonitorRecordingTime(std::chrono::microseconds(1'767'000'000'000'000));
    fields.reservedBytes = 1000;
    fields.kind = kind;
    return MonitorRecording(fields);
}

} // namespace

// Both tables use the wendlWindows prefix, the POSIX one too, so the method names do not tell the
// platforms apart. Of the fields checked here only drivePaths differs.
TEST(RecordingPreviewMethods, BothTablesSendTheSameMethodsAndNameTheSameFiles)
{
    const SelectedRecordingPreviewMethods windows = SelectedRecordingPreviewMethods::windows();
    const SelectedRecordingPreviewMethods posix = SelectedRecordingPreviewMethods::posix();
    for (const SelectedRecordingPreviewMethods &methods : {windows, posix}) {
        EXPECT_EQ(methods.channel, QStringLiteral("wendloper_native/media"));
        EXPECT_EQ(methods.prefix, QStringLiteral("wendlWindows"));
        EXPECT_EQ(methods.pictureWidth, 640);
        EXPECT_EQ(methods.pictureHeight, 480);
        EXPECT_EQ(recordingPreviewFileName(methods, MonitorRecordingKind::audioVideo), QStringLiteral("video.mp4"));
        EXPECT_EQ(recordingPreviewFileName(methods, MonitorRecordingKind::audio), QStringLiteral("audio.m4a"));
    }
    EXPECT_TRUE(windows.drivePaths);
    EXPECT_FALSE(posix.drivePaths);
}

TEST(RecordingPreviewMethods, OnlyThisRecordingsOwnFileInThePlatformsFormIsAccepted)
{
    // Audio and video share fill 5 and therefore the id, so in the cases that swap file names only
    // the recording's kind can decide.
    const MonitorRecording audio = recording('\x05', MonitorRecordingKind::audio);
    const MonitorRecording video = recording('\x05', MonitorRecordingKind::audioVideo);
    const QString id = audio.id();
    const QString other = recording('\x06', MonitorRecordingKind::audio).id();
    // `drive` picks the table, `path` is tried against `recording`, and `name` labels a failure.
    struct Case {
        const char *name;
        bool drive;
        const MonitorRecording *recording;
        QString path;
        bool accepted;
    };
    // Everything after the NUL is a correct ending, with the right id and file name. A check of
    // the last two parts alone would accept it, and a C string would be cut off at the NUL.
    const QString nul = QStringLiteral("/home/me/WendloperRecordings/") + QChar(u'\0') + u'/' + id
                        + QStringLiteral("/audio.m4a");
    // Most refusals change one thing in an otherwise good path. On POSIX a backslash is an
    // ordinary character, so "/r\id\audio.m4a" is a single name under the root and does not lie in
    // the id's directory. "C:r\..." has a drive but no separator after the colon, so it depends on
    // that drive's current directory. "/r/../id/audio.m4a" ends correctly but is refused for its
    // ".." part.
    const std::vector<Case> cases = {
        {"posix audio", false, &audio, QStringLiteral("/home/me/WendloperRecordings/%1/audio.m4a").arg(id), true},
        {"posix video", false, &video, QStringLiteral("/home/me/WendloperRecordings/%1/video.mp4").arg(id), true},
        {"posix video's name for audio", false, &audio, QStringLiteral("/r/%1/video.mp4").arg(id), false},
        {"posix audio's name for video", false, &video, QStringLiteral("/r/%1/audio.m4a").arg(id), false},
        {"posix another recording's directory", false, &audio, QStringLiteral("/r/%1/audio.m4a").arg(other), false},
        {"posix id as a name's end", false, &audio, QStringLiteral("/r/x%1/audio.m4a").arg(id), false},
        {"posix relative", false, &audio, QStringLiteral("r/%1/audio.m4a").arg(id), false},
        {"posix NUL", false, &audio, nul, false},
        {"posix climbing out", false, &audio, QStringLiteral("/r/../%1/audio.m4a").arg(id), false},
        {"posix drive path", false, &audio, QStringLiteral("C:/r/%1/audio.m4a").arg(id), false},
        {"posix backslashes", false, &audio, QStringLiteral("/r\\%1\\audio.m4a").arg(id), false},
        {"drive with backslashes", true, &audio, QStringLiteral("C:\\Users\\me\\%1\\audio.m4a").arg(id), true},
        {"drive with slashes", true, &video, QStringLiteral("d:/r/%1/video.mp4").arg(id), true},
        {"drive, mixed", true, &audio, QStringLiteral("C:\\r/%1\\audio.m4a").arg(id), true},
        {"drive another recording's directory", true, &audio, QStringLiteral("C:\\r\\%1\\audio.m4a").arg(other),
         false},
        {"drive relative to the drive", true, &audio, QStringLiteral("C:r\\%1\\audio.m4a").arg(id), false},
        {"drive POSIX path", true, &audio, QStringLiteral("/r/%1/audio.m4a").arg(id), false},
        {"drive UNC path", true, &audio, QStringLiteral("\\\\host\\r\\%1\\audio.m4a").arg(id), false},
        {"drive NUL", true, &audio, QStringLiteral("C:") + nul, false},
        {"drive climbing out", true, &audio, QStringLiteral("C:\\r\\..\\%1\\audio.m4a").arg(id), false},
    };
    for (const Case &c : cases) {
        const SelectedRecordingPreviewMethods methods =
            c.drive ? SelectedRecordingPreviewMethods::windows() : SelectedRecordingPreviewMethods::posix();
        // The predicate and the throwing check must agree on every case. For an accepted path the
        // check simply returns; an exception there would fail the test.
        EXPECT_EQ(recordingPreviewPathAccepted(methods, *c.recording, c.path), c.accepted) << c.name;
        if (c.accepted) {
            checkRecordingPreviewPath(methods, *c.recording, c.path);
        } else {
            wendl::test::expectError<wendl::FormatError>(
                [&] { checkRecordingPreviewPath(methods, *c.recording, c.path); },
                QStringLiteral("Local recording path unavailable"));
        }
    }
}
