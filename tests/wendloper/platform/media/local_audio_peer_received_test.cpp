// The listener's received media: which tracks a local audio peer accepts, the recording targets
// it lends and the statistics it reads.
#include "platform/media/local_audio_peer.h"

#include "testing/fake_media_engine.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

namespace wendloper::platform {
namespace {

using testing::FakeMediaEngine;
using testing::FakeMediaReceiver;
using testing::FakeMediaStream;
using testing::FakeMediaTrack;
using testing::FakePeerConnection;
using wendl::test::errorText;

QString vector(const char *name)
{
    return QString::fromUtf8(wendl::test::readVector(QStringLiteral("monitor/") + QLatin1String(name)));
}

// Runs a future to its end and hands back its value, so the tests can stay plain functions. The
// future is moved in and used up.
template<typename T>
T await(wendl::Future<T> future)
{
    return wendl::test::run(wendl::toTask(std::move(future)));
}

std::shared_ptr<MediaTrack> track(const char *id, const char *kind)
{
    return std::make_shared<FakeMediaTrack>(QString::fromLatin1(id), QString::fromLatin1(kind));
}

// The default owner is the id the tests expect of the fake connection, "pc-1". Passing "local"
// gives a stream that does not count as received from the other side. The tracks listed here are
// only members of the stream; each still needs its own arrival() to be delivered.
std::shared_ptr<MediaStream> stream(const char *id, std::vector<std::shared_ptr<MediaTrack>> tracks,
                                    const char *owner = "pc-1")
{
    return std::make_shared<FakeMediaStream>(QString::fromLatin1(id), QString::fromLatin1(owner), std::move(tracks));
}

// A well-formed event: the receiver holds the very track that arrives, and there is one stream.
// Unless given, the receiver id comes from the track, so "a1" arrives on "r-a1".
MediaTrackEvent arrival(std::shared_ptr<MediaTrack> received, std::shared_ptr<MediaStream> in,
                        const char *receiver = nullptr)
{
    const QString receiverId = receiver ? QString::fromLatin1(receiver) : QStringLiteral("r-") + received->id();
    return MediaTrackEvent{received, std::make_shared<FakeMediaReceiver>(receiverId, received), {std::move(in)}};
}

class ReceivedMediaTest : public ::testing::Test {
public:
    // Gives a peer that has already accepted an offer. The answer is put into the engine first,
    // since accepting the offer needs it, and the listener is attached before the offer so that no
    // event is missed. Offer and answer have to be of the same kind, hence the one flag for both.
    std::shared_ptr<LocalAudioPeer> listener(bool video, bool videoAllowed = true)
    {
        engine.answerSdp = vector(video ? "webrtcbin-video-answer.sdp" : "webrtcbin-audio-answer.sdp");
        // The callback reads the member when it is called, so a test can set `current` to false
        // later and the existing peer sees it.
        auto peer = LocalAudioPeer::create(engine, videoAllowed, [this] { return current; }, LocalAudioRole::listener);
        peer->events().listen([this](const LocalAudioEvent &event) { events.push_back(event); });
        await(peer->acceptMonitorOffer(vector(video ? "webrtcbin-video-offer.sdp" : "webrtcbin-audio-offer.sdp")));
        return peer;
    }
    template<typename E>
    int count() const
    {
        int n = 0;
        for (const LocalAudioEvent &event : events) {
            n += std::holds_alternative<E>(event) ? 1 : 0;
        }
        return n;
    }
    // Error texts in order of arrival, so tests can check the sequence as well as the content.
    QStringList failures() const
    {
        QStringList texts;
        for (const LocalAudioEvent &event : events) {
            if (const auto *failure = std::get_if<LocalAudioFailure>(&event)) {
                texts.append(errorText(failure->error));
            }
        }
        return texts;
    }

    FakeMediaEngine engine;
    // Stands for whether the session that owns the peer is still the present one, as far as the
    // peer can ask.
    bool current = true;
    std::vector<LocalAudioEvent> events;
};

TEST_F(ReceivedMediaTest, AcceptedTracksLendTargetsThatStayCurrentUntilReplacedOrClosed)
{
    auto peer = listener(true);
    auto audio = track("a1", "audio");
    auto video = track("v1", "video");
    auto both = stream("s1", {audio, video});
    engine.connection().track(arrival(audio, both));
    engine.connection().track(arrival(video, both));
    EXPECT_EQ(count<LocalAudioTrack>(), 2);
    EXPECT_EQ(peer->receivedVideo(), video);

    auto target = peer->recordingTarget();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->peerConnectionId(), QStringLiteral("pc-1"));
    EXPECT_EQ(target->receiverId(), QStringLiteral("r-a1"));
    EXPECT_EQ(target->trackId(), QStringLiteral("a1"));
    auto joint = peer->videoRecordingTarget();
    ASSERT_TRUE(joint);
    // Compared as pointers: as long as neither track changes, asking again gives the same object.
    EXPECT_EQ(peer->videoRecordingTarget(), joint);
    // The peer hands the joint target out under its base type, whose track id is that of the
    // sound; the cast is needed to reach the video half.
    EXPECT_EQ(std::static_pointer_cast<BorrowedAudioVideoTarget>(joint)->video()->trackId(), QStringLiteral("v1"));

    auto replacement = track("a2", "audio");
    // The stream id and the video track stay the same and only the sound is new. That is enough to
    // end the joint target too, since it covers both tracks.
    engine.connection().track(arrival(replacement, stream("s1", {replacement, video})));
    EXPECT_FALSE(target->current());
    EXPECT_FALSE(joint->current());
    auto rejoined = peer->videoRecordingTarget();
    ASSERT_TRUE(rejoined);
    // A target that has lost its tracks is not revived; the peer makes a new one around "a2".
    EXPECT_NE(rejoined, joint);
    EXPECT_EQ(rejoined->trackId(), QStringLiteral("a2"));

    await(peer->close());
    // A target lent out earlier outlives the close as an object, so its holder must ask current()
    // before using it.
    EXPECT_FALSE(rejoined->current());
    EXPECT_FALSE(peer->recordingTarget());
    EXPECT_FALSE(peer->videoRecordingTarget());
    EXPECT_FALSE(peer->receivedVideo());
}

// Video that breaks a rule costs the session its video but not its sound: one LocalVideoEnded, no
// failure, and no video track accepted afterwards, however well formed.
TEST_F(ReceivedMediaTest, AnUnfitVideoTrackEndsTheVideoForGood)
{
    struct Case {
        const char *name;
        std::function<void(FakePeerConnection &)> deliver;
    };
    const std::vector<Case> cases{
        {"a second video track",
         [](FakePeerConnection &connection) {
             auto first = track("v1", "video");
             // "a1" is only listed in the stream and never arrives by itself, so the case is about
             // the video alone.
             connection.track(arrival(first, stream("s1", {track("a1", "audio"), first})));
             auto second = track("v2", "video");
             connection.track(arrival(second, stream("s2", {second})));
         }},
        {"a stream with two video tracks",
         [](FakePeerConnection &connection) {
             auto first = track("v1", "video");
             connection.track(arrival(first, stream("s1", {first, track("v2", "video")})));
         }},
        {"a stream owned locally",
         [](FakePeerConnection &connection) {
             auto first = track("v1", "video");
             connection.track(arrival(first, stream("s1", {first}, "local")));
         }},
        {"a receiver holding another track",
         [](FakePeerConnection &connection) {
             auto first = track("v1", "video");
             // Built by hand because arrival() would give the receiver the same track. Here the
             // event names "v1" while its receiver holds "v9".
             connection.track(MediaTrackEvent{first, std::make_shared<FakeMediaReceiver>("r", track("v9", "video")),
                                              {stream("s1", {first})}});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine and an empty list for each case, so that the exact counts below start from
        // zero.
        engine = FakeMediaEngine();
        events.clear();
        auto peer = listener(true);
        c.deliver(engine.connection());
        // Taken before the late track and compared afterwards, so the check does not depend on how
        // many tracks a case had announced by then.
        const int tracks = count<LocalAudioTrack>();
        EXPECT_EQ(count<LocalVideoEnded>(), 1);
        EXPECT_FALSE(peer->receivedVideo());
        EXPECT_FALSE(peer->videoRecordingTarget());

        // Faultless on its own: own stream, right owner, matching receiver. It can only be turned
        // down because the video has already ended.
        auto later = track("v7", "video");
        engine.connection().track(arrival(later, stream("s7", {later})));
        EXPECT_EQ(count<LocalAudioTrack>(), tracks);
        EXPECT_FALSE(peer->receivedVideo());
        EXPECT_TRUE(failures().isEmpty());
    }
}

// Sound that cannot be pinned to exactly one remote stream with usable ids may still be heard, so
// it is announced once, but nothing is lent for recording it.
TEST_F(ReceivedMediaTest, AnAudioTrackWithUnfitIdsIsAnnouncedWithoutATarget)
{
    struct Case {
        const char *name;
        // Chooses the session that listener() sets up. The first case needs an audio session,
        // where a video track in the same stream is what disqualifies the target.
        bool video;
        std::function<MediaTrackEvent()> event;
    };
    const std::vector<Case> cases{
        {"a video track beside it in an audio session", false,
         [] {
             auto audio = track("a1", "audio");
             return arrival(audio, stream("s1", {audio, track("v1", "video")}));
         }},
        {"owner local", false,
         [] {
             auto audio = track("a1", "audio");
             return arrival(audio, stream("s1", {audio}, "local"));
         }},
        {"a space in the stream id", false,
         [] {
             auto audio = track("a1", "audio");
             return arrival(audio, stream("s 1", {audio}));
         }},
        {"a control character in the receiver id", true,
         [] {
             auto audio = track("a1", "audio");
             return arrival(audio, stream("s1", {audio}), "r\x01");
         }},
        {"two streams", true,
         [] {
             auto audio = track("a1", "audio");
             MediaTrackEvent event = arrival(audio, stream("s1", {audio}));
             // Each stream would do by itself; with two, it is no longer clear which one the track
             // belongs to.
             event.streams.push_back(stream("s2", {audio}));
             return event;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine = FakeMediaEngine();
        events.clear();
        auto peer = listener(c.video);
        engine.connection().track(c.event());
        EXPECT_EQ(count<LocalAudioTrack>(), 1);
        EXPECT_FALSE(peer->recordingTarget());
    }
}

TEST_F(ReceivedMediaTest, UnexpectedMediaIsReportedAndClosesThePeer)
{
    for (const bool monitor : {false, true}) {
        SCOPED_TRACE(monitor ? "any track on the monitor" : "video in an audio session");
        engine = FakeMediaEngine();
        events.clear();
        std::shared_ptr<LocalAudioPeer> peer;
        if (monitor) {
            // The monitor makes the offer instead of answering one, so the engine is given an
            // offer here, and listener() cannot be used.
            engine.offerSdp = vector("webrtcbin-audio-offer.sdp");
            peer = LocalAudioPeer::create(engine, true, [this] { return current; }, LocalAudioRole::monitor);
            peer->events().listen([this](const LocalAudioEvent &event) { events.push_back(event); });
            await(peer->startLocalMonitor(false));
        } else {
            peer = listener(false);
        }
        auto received = track(monitor ? "a1" : "v1", monitor ? "audio" : "video");
        engine.connection().track(arrival(received, stream("s1", {received})));
        // Read straight after the delivery, without running the queue: the failure must be
        // reported during the call.
        EXPECT_EQ(failures(), QStringList{QStringLiteral("StateError: Unexpected incoming media")});
        EXPECT_EQ(count<LocalAudioTrack>(), 0);
        // The peer has already begun closing on its own. A second close must complete without
        // disposing of the connection again, hence exactly one disposal.
        await(peer->close());
        EXPECT_EQ(engine.connection().disposals, 1);
    }
}

TEST_F(ReceivedMediaTest, AFailedCloseAfterUnexpectedMediaIsReportedToo)
{
    auto peer = listener(false);
    // Makes one disposal of the connection fail, which is the one started by the unexpected track.
    engine.connection().disposeFailures = 1;
    auto received = track("v1", "video");
    engine.connection().track(arrival(received, stream("s1", {received})));
    // Nobody awaits the close that the peer starts itself, so its error can only come out through
    // the queue. Draining repeats until nothing ran, because a task may queue further ones.
    while (wendl::MicrotaskQueue::drain() > 0) {
    }
    // The cause comes first and the failed close second; the later error must not replace the
    // earlier one.
    EXPECT_EQ(failures(), (QStringList{QStringLiteral("StateError: Unexpected incoming media"),
                                       QStringLiteral("StateError: Connection dispose refused")}));
}

TEST_F(ReceivedMediaTest, RemovedTracksAndStreamsDropWhatTheyCarried)
{
    auto peer = listener(true);
    auto audio = track("a1", "audio");
    auto video = track("v1", "video");
    // Sound and video sit in separate streams, so that either can be removed without touching the
    // other.
    auto pictures = stream("s2", {video});
    auto sound = stream("s1", {audio});
    engine.connection().track(arrival(audio, sound));
    engine.connection().track(arrival(video, pictures));
    ASSERT_TRUE(peer->recordingTarget());
    ASSERT_TRUE(peer->receivedVideo());

    engine.connection().streamRemoved(pictures);
    // Losing the video is an ordinary end with its own event, while losing the sound, below, is
    // reported as a failure.
    EXPECT_EQ(count<LocalVideoEnded>(), 1);
    EXPECT_FALSE(peer->receivedVideo());
    engine.connection().trackRemoved(sound, audio);
    EXPECT_EQ(failures(), QStringList{QStringLiteral("StateError: Received audio track removed")});
    EXPECT_FALSE(peer->recordingTarget());

    // Sound is not ended for good as video is: after a removal a new audio track can arrive, and
    // it is then lost by the other route, the removal of its whole stream.
    auto again = track("a2", "audio");
    auto resent = stream("s3", {again});
    engine.connection().track(arrival(again, resent));
    engine.connection().streamRemoved(resent);
    EXPECT_EQ(failures().last(), QStringLiteral("StateError: Received audio stream removed"));

    auto last = track("a3", "audio");
    auto closing = stream("s4", {last});
    engine.connection().track(arrival(last, closing));
    const std::size_t before = events.size();
    // Deliberately not awaited. The removal comes while the close may still be under way, and from
    // the call on it must add no event.
    peer->close();
    engine.connection().streamRemoved(closing);
    EXPECT_EQ(events.size(), before);
}

// An inbound report with its kind and a single figure. The value is a QVariant so that fractions,
// negative numbers and text can be passed as they are.
MediaStatsReport report(const char *id, const char *kind, const char *key, QVariant value)
{
    return MediaStatsReport{QString::fromLatin1(id), QStringLiteral("inbound-rtp"),
                            {{QStringLiteral("kind"), QString::fromLatin1(kind)}, {QString::fromLatin1(key), value}}};
}

TEST_F(ReceivedMediaTest, StatisticsCountOnlyWholeFiguresOfTheOneQualifyingReport)
{
    auto peer = listener(true);
    auto &connection = engine.connection();
    // Every report but the last fails for one reason: outbound, a fraction, below zero, 2^53, or
    // text instead of a number. The last one names its kind under "mediaType" and carries 2^53 - 1
    // = 9007199254740991, the largest value accepted, so it is the only one left to count.
    connection.reports = {
        MediaStatsReport{QStringLiteral("out"), QStringLiteral("outbound-rtp"),
                         {{QStringLiteral("kind"), QStringLiteral("audio")}, {QStringLiteral("bytesReceived"), 5}}},
        report("half", "audio", "bytesReceived", 12.5),
        report("negative", "audio", "bytesReceived", -1),
        report("huge", "audio", "bytesReceived", 9007199254740992.0),
        report("text", "audio", "bytesReceived", QStringLiteral("7")),
        MediaStatsReport{QStringLiteral("typed"), QStringLiteral("inbound-rtp"),
                         {{QStringLiteral("mediaType"), QStringLiteral("audio")},
                          {QStringLiteral("bytesReceived"), qint64(9007199254740991LL)}}},
    };
    const std::optional<LocalAudioBytes> bytes = await(peer->receivedAudioBytes());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->bytes, 9007199254740991LL);
    EXPECT_EQ(bytes->id, QStringLiteral("typed"));

    // No received video track yet: no read at all.
    const int requests = connection.statsRequests;
    EXPECT_FALSE(await(peer->receivedVideoFrames()));
    EXPECT_EQ(connection.statsRequests, requests);

    auto video = track("v1", "video");
    // The video has to arrive first, since frames are read only for a received video track.
    connection.track(arrival(video, stream("s1", {track("a1", "audio"), video})));
    connection.reports = {report("v", "video", "framesDecoded", 30)};
    const std::optional<LocalVideoFrames> frames = await(peer->receivedVideoFrames());
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->frames, 30);
    // Now two reports qualify, with 30 and 31 frames. Neither is preferred and they are not added
    // up; the read gives no figure.
    connection.reports.push_back(report("w", "video", "framesDecoded", 31));
    EXPECT_FALSE(await(peer->receivedVideoFrames()));
}

TEST_F(ReceivedMediaTest, ConcurrentReadsShareOneStatisticsRequest)
{
    auto peer = listener(false);
    auto &connection = engine.connection();
    connection.reports = {report("a", "audio", "bytesReceived", 100)};
    // Holds the statistics request open until both reads have been made. Without it the first
    // could finish before the second starts, and sharing would not be tested.
    wendl::Completer<void> gate;
    connection.statsGate = gate.future();
    wendl::Future<std::optional<LocalAudioBytes>> first = peer->receivedAudioBytes();
    wendl::Future<std::optional<LocalAudioBytes>> second = peer->receivedAudioBytes();
    gate.complete();
    EXPECT_EQ(await(first)->bytes, 100);
    EXPECT_EQ(await(second)->bytes, 100);
    // Both reads got the 100 bytes from the same request.
    EXPECT_EQ(connection.statsRequests, 1);

    // Once the session is no longer current, a read gives nothing and does not even ask the
    // connection, so the number of requests stays at one.
    current = false;
    EXPECT_FALSE(await(peer->receivedAudioBytes()));
    EXPECT_EQ(connection.statsRequests, 1);
}

} // namespace
} // namespace wendloper::platform
