/*
 * Checks which session descriptions the monitor's video policy accepts and which it refuses.
 * Fixture descriptions for both directions, with and without video, give the basic verdicts; the
 * refusals mostly come from small edits to one accepted offer. Those edits split the text at CR
 * LF, change or move lines and join them again, and the result goes to the policy as one string. A
 * separate table tries the plain search for a video line on short fragments that are not complete
 * descriptions.
 */
#include "monitor/local_monitor_video_policy.h"

#include "monitor/local_media_policy.h"

#include "monitor_descriptions.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <vector>

using namespace wendl;
using wendl::test::descriptionLines;
using wendl::test::joinDescription;
using wendl::test::monitorDescription;
using wendl::test::replaceLine;

namespace {

// One table row. `accepted` is the expected answer of whichever call the test makes: `accepts` in
// the first table, `hasVideo` in the second. `name` is printed on a failure, since the loops would
// otherwise not show which row failed.
struct Case {
    const char *name;
    QString text;
    bool accepted;
};

// The lines from the first "m=video " line on moved in front of the first "m=audio " line.
QString videoFirst(const QString &description)
{
    const QStringList lines = descriptionLines(description);
    const qsizetype audio = lines.indexOf(QRegularExpression(QStringLiteral("^m=audio ")));
    const qsizetype video = lines.indexOf(QRegularExpression(QStringLiteral("^m=video ")));
    return joinDescription(lines.mid(0, audio) + lines.mid(video) + lines.mid(audio, video - audio));
}

} // namespace

TEST(LocalMonitorVideoPolicyTest, FixtureDescriptionsCarryVideoExactlyWhenTheFlagSaysSo)
{
    // `sending` is the direction the fixture was written for: true for the offers, false for the
    // answers. It is passed as the second argument of `accepts`; the third says whether video is
    // expected.
    for (const auto &[name, sending] : std::vector<std::pair<const char *, bool>>{
             {"webrtcbin-video-offer.sdp", true},
             {"webrtcbin-video-answer.sdp", false},
             {"browser-video-offer.sdp", true},
             {"browser-video-answer.sdp", false},
         }) {
        const QString text = monitorDescription(name);
        EXPECT_TRUE(LocalMonitorVideoPolicy::hasVideo(text)) << name;
        EXPECT_TRUE(LocalMonitorVideoPolicy::accepts(text, sending, true)) << name;
        // From here one argument at a time is wrong while the text stays valid, so a refusal can
        // come from the direction alone, and in the next line from the video flag alone.
        EXPECT_FALSE(LocalMonitorVideoPolicy::accepts(text, !sending, true)) << name;
        EXPECT_FALSE(LocalMonitorVideoPolicy::accepts(text, sending, false)) << name;
    }
    for (const auto &[name, sending] : std::vector<std::pair<const char *, bool>>{
             {"webrtcbin-audio-offer.sdp", true},
             {"webrtcbin-audio-answer.sdp", false},
             {"browser-audio-offer.sdp", true},
             {"browser-audio-answer.sdp", false},
         }) {
        const QString text = monitorDescription(name);
        EXPECT_FALSE(LocalMonitorVideoPolicy::hasVideo(text)) << name;
        EXPECT_TRUE(LocalMonitorVideoPolicy::accepts(text, sending, false)) << name;
        // Without video the verdict has to agree with the audio policy's own, so a change to the
        // audio rules that reaches just one of the two classes shows up here.
        EXPECT_EQ(LocalMonitorVideoPolicy::accepts(text, sending, false),
                  LocalMediaPolicy::acceptsOneWayAudioDescription(text, sending))
            << name;
        EXPECT_FALSE(LocalMonitorVideoPolicy::accepts(text, sending, true)) << name;
    }
}

TEST(LocalMonitorVideoPolicyTest, AudioAndVideoNeedTwoBundledSectionsAndVp8Alone)
{
    const QString offer = monitorDescription("webrtcbin-video-offer.sdp");
    const QString browser = monitorDescription("browser-video-offer.sdp");
    // Matched as a whole line by `replaceLine`, so it has to equal the fixture's media line
    // exactly; otherwise the helper reports a failure and returns the text unedited.
    const QString videoLine = QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 97");
    // Several rows make two edits so that the rest of the text stays consistent. "equal mids" also
    // rewrites the bundle line to name audio0 twice, leaving the duplicate as the fault, and the
    // retransmission row both lists format 98 and maps it. Format 128 is one past 127, the largest
    // value of RTP's seven-bit payload type. The lone CR is built by hand, because
    // `joinDescription` ends its text with CR LF.
    const std::vector<Case> cases{
        {"the fixture", offer, true},
        {"video section first", videoFirst(offer), false},
        {"equal mids",
         replaceLine(replaceLine(offer, QStringLiteral("a=mid:video1"), QStringLiteral("a=mid:audio0")),
                     QStringLiteral("a=group:BUNDLE*"), QStringLiteral("a=group:BUNDLE audio0 audio0")),
         false},
        {"bundle mids reversed",
         replaceLine(offer, QStringLiteral("a=group:BUNDLE*"), QStringLiteral("a=group:BUNDLE video1 audio0")), false},
        {"bundle only inside a section",
         replaceLine(replaceLine(offer, QStringLiteral("a=group:BUNDLE*"), {}), QStringLiteral("a=mid:audio0"),
                     QStringLiteral("a=mid:audio0\r\na=group:BUNDLE audio0 video1")),
         false},
        {"two bundle lines",
         replaceLine(offer, QStringLiteral("a=group:BUNDLE*"),
                     QStringLiteral("a=group:BUNDLE audio0 video1\r\na=group:BUNDLE audio0 video1")),
         false},
        {"two mids in a section",
         replaceLine(offer, QStringLiteral("a=mid:video1"), QStringLiteral("a=mid:video1\r\na=mid:video2")), false},
        {"mid with a dot",
         replaceLine(replaceLine(offer, QStringLiteral("a=mid:video1"), QStringLiteral("a=mid:video.1")),
                     QStringLiteral("a=group:BUNDLE*"), QStringLiteral("a=group:BUNDLE audio0 video.1")),
         false},
        {"retransmission at 90000 Hz",
         replaceLine(replaceLine(offer, videoLine, videoLine + QStringLiteral(" 98")),
                     QStringLiteral("a=rtpmap:97 VP8/90000"),
                     QStringLiteral("a=rtpmap:97 VP8/90000\r\na=rtpmap:98 rtx/90000")),
         false},
        {"format without rtpmap", replaceLine(offer, videoLine, videoLine + QStringLiteral(" 98")), false},
        {"format 128",
         replaceLine(replaceLine(offer, videoLine, QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 128")),
                     QStringLiteral("a=rtpmap:97 VP8/90000"), QStringLiteral("a=rtpmap:128 VP8/90000")),
         false},
        {"repeated format", replaceLine(offer, videoLine, videoLine + QStringLiteral(" 97")), false},
        {"format mapped twice",
         replaceLine(offer, QStringLiteral("a=rtpmap:97 VP8/90000"),
                     QStringLiteral("a=rtpmap:97 VP8/90000\r\na=rtpmap:97 VP8/90000")),
         false},
        {"rtpmap with parameters",
         replaceLine(offer, QStringLiteral("a=rtpmap:97 VP8/90000"), QStringLiteral("a=rtpmap:97 VP8/90000/1")), false},
        {"H264", replaceLine(offer, QStringLiteral("a=rtpmap:97 VP8/90000"), QStringLiteral("a=rtpmap:97 H264/90000")),
         false},
        {"codec name in lower case",
         replaceLine(offer, QStringLiteral("a=rtpmap:97 VP8/90000"), QStringLiteral("a=rtpmap:97 vp8/90000")), true},
        {"the browser's rtpmap 96 in capitals", browser, true},
        {"video port 0", replaceLine(offer, videoLine, QStringLiteral("m=video 0 UDP/TLS/RTP/SAVPF 97")), false},
        {"third section",
         joinDescription(descriptionLines(offer)
                         << QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 96") << QStringLiteral("a=mid:audio2")),
         false},
        {"a lone CR at the end", offer.chopped(2) + QLatin1Char('\r'), false},
    };
    // The rows all derive from offers, so they are judged as the sending side with video expected.
    // A row built from an answer would be refused for its direction, whatever its edit.
    for (const Case &c : cases) {
        EXPECT_EQ(LocalMonitorVideoPolicy::accepts(c.text, true, true), c.accepted) << c.name;
    }

    // Every section carries its own direction: the video section's alone set wrong fails.
    QStringList lines = descriptionLines(offer);
    // The offer has its video section last, so the last sendonly line is the video section's.
    // Taking the first one would turn the audio direction instead and leave the video check
    // untested.
    lines[lines.lastIndexOf(QStringLiteral("a=sendonly"))] = QStringLiteral("a=recvonly");
    EXPECT_FALSE(LocalMonitorVideoPolicy::accepts(joinDescription(lines), true, true));
}

TEST(LocalMonitorVideoPolicyTest, VideoIsAMediaLineBeginningWithVideoAndASpace)
{
    // A line starts at the beginning of the text or after a line feed, so LF alone is enough while
    // a lone CR leaves the words in the middle of the v= line. The space after the word is what
    // separates "m=video 9" from "m=videos 9".
    const std::vector<Case> cases{
        {"video line", QStringLiteral("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"), true},
        {"after line feeds alone", QStringLiteral("v=0\nm=video 9\n"), true},
        {"no space", QStringLiteral("v=0\r\nm=video\r\n"), false},
        {"another word", QStringLiteral("v=0\r\nm=videos 9\r\n"), false},
        {"not at a line start", QStringLiteral("v=0\r\na=x m=video 9\r\n"), false},
        {"after a lone CR", QStringLiteral("v=0\rm=video 9\r\n"), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(LocalMonitorVideoPolicy::hasVideo(c.text), c.accepted) << c.name;
    }
}
