// The local audio peer over the engine in memory: negotiation, the policy on every description
// and candidate, the pending-candidate bounds, close and release.
#include "platform/media/local_audio_peer.h"
#include "platform/media/local_monitor_video_output.h"
#include "platform/media/unavailable_media_engine.h"

#include "testing/fake_media_engine.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

#include <QVariantList>

namespace wendloper::platform {
namespace {

using testing::FakeMediaEngine;
using testing::FakeMediaStream;
using testing::FakeMediaTrack;
using wendl::test::errorText;

QString vector(const char *name)
{
    return QString::fromUtf8(wendl::test::readVector(QStringLiteral("monitor/") + QLatin1String(name)));
}

const QString kHost = QStringLiteral("candidate:1 1 udp 2122260223 192.168.1.20 51234 typ host");

QString hostCandidate(int n)
{
    return QStringLiteral("candidate:%1 1 udp 2122260223 192.168.1.20 %2 typ host").arg(n).arg(50000 + n);
}

template<typename T>
T await(wendl::Future<T> future)
{
    return wendl::test::run(wendl::toTask(std::move(future)));
}

// The "<type>: <message>" of the future's failure, or "" when it succeeded.
template<typename T>
QString failureOf(wendl::Future<T> future)
{
    try {
        await(std::move(future));
        return {};
    } catch (...) {
        return errorText(std::current_exception());
    }
}

// Lets every deferred step that is due run.
void settle()
{
    while (wendl::MicrotaskQueue::drain() > 0) {
    }
}

class LocalAudioPeerTest : public ::testing::Test {
public:
    std::shared_ptr<LocalAudioPeer> make(LocalAudioRole role, bool videoAllowed,
                                         LocalAudioPeer::BeforeRelease beforeRelease = {})
    {
        auto peer = LocalAudioPeer::create(engine, videoAllowed, [this] { return current; }, role,
                                           std::move(beforeRelease));
        peer->events().listen([this](const LocalAudioEvent &event) { events.push_back(event); });
        return peer;
    }
    std::shared_ptr<LocalAudioPeer> startedMonitor(bool video)
    {
        engine.offerSdp = vector(video ? "webrtcbin-video-offer.sdp" : "webrtcbin-audio-offer.sdp");
        auto peer = make(LocalAudioRole::monitor, true);
        await(peer->startLocalMonitor(video));
        return peer;
    }
    template<typename E>
    std::vector<E> eventsOf() const
    {
        std::vector<E> found;
        for (const LocalAudioEvent &event : events) {
            if (const E *typed = std::get_if<E>(&event)) {
                found.push_back(*typed);
            }
        }
        return found;
    }

    FakeMediaEngine engine;
    bool current = true;
    std::vector<LocalAudioEvent> events;
};

TEST_F(LocalAudioPeerTest, MonitorOffersOneWayOpusAndVp8OnALocalOnlyConnection)
{
    for (const bool video : {false, true}) {
        SCOPED_TRACE(video ? "video" : "audio");
        engine = FakeMediaEngine();
        auto peer = startedMonitor(video);
        auto &connection = engine.connection();

        EXPECT_EQ(connection.configuration.value(QStringLiteral("iceServers")).toList().size(), 0);
        EXPECT_EQ(
            connection.configuration.value(QStringLiteral("bundlePolicy")).toString(), QStringLiteral("max-bundle"));
        EXPECT_EQ(
            connection.configuration.value(QStringLiteral("rtcpMuxPolicy")).toString(), QStringLiteral("require"));
        const QVariantMap audio = engine.captures.at(0).value(QStringLiteral("audio")).toMap();
        EXPECT_EQ(audio.value(QStringLiteral("sampleRate")).toInt(), 16000);
        EXPECT_FALSE(audio.value(QStringLiteral("echoCancellation")).toBool());
        EXPECT_EQ(engine.captures.at(0).value(QStringLiteral("video")).typeId() == QMetaType::QVariantMap, video);
        // Once for the connection and once per capability query; never for the capture.
        EXPECT_EQ(engine.initialisations, video ? 3 : 2);
        EXPECT_TRUE(engine.lastOptions.bypassVoiceProcessing);
        EXPECT_FALSE(engine.lastOptions.logging);

        ASSERT_EQ(connection.transceivers.size(), video ? 2U : 1U);
        const auto &sent = *connection.transceivers[0];
        EXPECT_EQ(sent.init.direction, MediaDirection::sendOnly);
        ASSERT_EQ(sent.init.sendEncodings.size(), 1U);
        EXPECT_EQ(sent.init.sendEncodings[0].maxBitrate, 20000);
        EXPECT_EQ(sent.init.sendEncodings[0].priority, QStringLiteral("low"));
        ASSERT_EQ(sent.preferences.size(), 1U);
        EXPECT_EQ(sent.preferences[0].mimeType, QStringLiteral("audio/opus"));
        EXPECT_EQ(sent.preferences[0].clockRate, 48000);
        if (video) {
            const auto &pictures = *connection.transceivers[1];
            EXPECT_EQ(pictures.init.sendEncodings.at(0).maxFramerate, 30);
            ASSERT_EQ(pictures.preferences.size(), 1U);
            EXPECT_EQ(pictures.preferences[0].mimeType, QStringLiteral("video/VP8"));
        }
        ASSERT_TRUE(connection.local);
        EXPECT_EQ(connection.local->sdp, engine.offerSdp);
        EXPECT_EQ(peer->hasVideo(), video);
    }
}

TEST_F(LocalAudioPeerTest, ListenerAnswersWithReceivingTransceiversAndReceiverCodecs)
{
    engine.answerSdp = vector("webrtcbin-video-answer.sdp");
    engine.videoSend.clear();
    auto peer = make(LocalAudioRole::listener, true);
    EXPECT_EQ(await(peer->acceptMonitorOffer(vector("webrtcbin-video-offer.sdp"))), engine.answerSdp);
    auto &connection = engine.connection();
    ASSERT_EQ(connection.transceivers.size(), 2U);
    EXPECT_EQ(connection.transceivers[0]->init.direction, MediaDirection::recvOnly);
    EXPECT_EQ(connection.transceivers[1]->preferences.at(0).mimeType, QStringLiteral("video/VP8"));
    ASSERT_TRUE(connection.remote);
    EXPECT_EQ(connection.remote->type, QStringLiteral("offer"));
    EXPECT_TRUE(peer->hasVideo());
}

TEST_F(LocalAudioPeerTest, FailuresCarryTheirExactTexts)
{
    struct Case {
        const char *name;
        std::function<void(FakeMediaEngine &)> setUp;
        std::function<wendl::Future<void>(LocalAudioPeerTest &)> call;
        QString expected;
    };
    const auto start = [](LocalAudioRole role, bool allowed, bool video) {
        return [=](LocalAudioPeerTest &test) {
            auto peer = test.make(role, allowed);
            wendl::Future<QString> offer = peer->startLocalMonitor(video);
            return wendl::share([](wendl::Future<QString> offer) -> QCoro::Task<> { co_await offer; }(offer));
        };
    };
    const auto none = [](FakeMediaEngine &) {};
    const std::vector<Case> cases{
        {"listener capture", none, start(LocalAudioRole::listener, true, false),
         "StateError: Listener cannot capture"},
        {"video not allowed", none, start(LocalAudioRole::monitor, false, true),
         "UnsupportedError: Local video unavailable"},
        {"no video track",
         [](FakeMediaEngine &engine) {
             engine.nextCapture = std::make_shared<FakeMediaStream>(
                 QStringLiteral("s"), QStringLiteral("local"),
                 std::vector<std::shared_ptr<MediaTrack>>{std::make_shared<FakeMediaTrack>("mic", "audio")});
         },
         start(LocalAudioRole::monitor, true, true), "StateError: Expected one audio capture track"},
        {"two audio tracks",
         [](FakeMediaEngine &engine) {
             engine.nextCapture = std::make_shared<FakeMediaStream>(
                 QStringLiteral("s"), QStringLiteral("local"),
                 std::vector<std::shared_ptr<MediaTrack>>{std::make_shared<FakeMediaTrack>("a", "audio"),
                                                          std::make_shared<FakeMediaTrack>("b", "audio")});
         },
         start(LocalAudioRole::monitor, true, false), "StateError: Expected one audio capture track"},
        {"no opus at 48000",
         [](FakeMediaEngine &engine) {
             engine.audioSend = {MediaCodec{QStringLiteral("audio/opus"), 16000, 2, {}}};
         },
         start(LocalAudioRole::monitor, true, false), "UnsupportedError: Local Opus codec unavailable"},
        {"no vp8", [](FakeMediaEngine &engine) { engine.videoSend.resize(1); },
         start(LocalAudioRole::monitor, true, true), "UnsupportedError: Local VP8 unavailable"},
        {"capture refused",
         [](FakeMediaEngine &engine) { engine.captureError = testing::stateError("Microphone busy"); },
         start(LocalAudioRole::monitor, true, false), "StateError: Microphone busy"},
        {"own offer of the wrong type", [](FakeMediaEngine &engine) { engine.offerType = QStringLiteral("answer"); },
         start(LocalAudioRole::monitor, true, false), "FormatError: Invalid local audio description"},
        {"own offer with a public address",
         [](FakeMediaEngine &engine) {
             engine.offerSdp.replace(QStringLiteral("192.168.1.20 51234"), QStringLiteral("8.8.8.8 51234"));
         },
         start(LocalAudioRole::monitor, true, false), "FormatError: Invalid local audio description"},
        {"offer on the monitor", none,
         [](LocalAudioPeerTest &test) {
             auto peer = test.make(LocalAudioRole::monitor, true);
             return wendl::share([](wendl::Future<QString> f) -> QCoro::Task<> { co_await f; }(
                 peer->acceptMonitorOffer(vector("webrtcbin-audio-offer.sdp"))));
         },
         "FormatError: Invalid monitor offer"},
        {"video offer where video is not allowed", none,
         [](LocalAudioPeerTest &test) {
             auto peer = test.make(LocalAudioRole::listener, false);
             return wendl::share([](wendl::Future<QString> f) -> QCoro::Task<> { co_await f; }(
                 peer->acceptMonitorOffer(vector("webrtcbin-video-offer.sdp"))));
         },
         "FormatError: Invalid monitor offer"},
        {"answer before the offer", none,
         [](LocalAudioPeerTest &test) {
             return test.make(LocalAudioRole::monitor, true)
                 ->acceptListenerAnswer(vector("webrtcbin-audio-answer.sdp"));
         },
         "FormatError: Invalid listener answer"},
        {"answer twice", none,
         [](LocalAudioPeerTest &test) {
             auto peer = test.startedMonitor(false);
             EXPECT_EQ(failureOf(peer->acceptListenerAnswer(vector("webrtcbin-audio-answer.sdp"))), QString());
             return peer->acceptListenerAnswer(vector("webrtcbin-audio-answer.sdp"));
         },
         "FormatError: Invalid listener answer"},
        {"video answer in an audio session", none,
         [](LocalAudioPeerTest &test) {
             return test.startedMonitor(false)->acceptListenerAnswer(vector("webrtcbin-video-answer.sdp"));
         },
         "FormatError: Invalid listener answer"},
        {"video sending in an audio session", none,
         [](LocalAudioPeerTest &test) { return test.startedMonitor(false)->setVideoSending(false); },
         "StateError: No locally selected video sender"},
        {"video sending refused",
         [](FakeMediaEngine &) {},
         [](LocalAudioPeerTest &test) {
             auto peer = test.startedMonitor(true);
             test.engine.connection().transceivers[1]->sent->applies = false;
             return peer->setVideoSending(false);
         },
         "StateError: Video suspension unavailable"},
        {"video sender without encodings", none,
         [](LocalAudioPeerTest &test) {
             auto peer = test.startedMonitor(true);
             test.engine.connection().transceivers[1]->sent->current.encodings.clear();
             return peer->setVideoSending(true);
         },
         "StateError: Video encoding unavailable"},
        {"start twice", none,
         [](LocalAudioPeerTest &test) {
             auto peer = test.startedMonitor(false);
             return wendl::share([](wendl::Future<QString> f) -> QCoro::Task<> { co_await f; }(
                 peer->startLocalMonitor(false)));
         },
         "StateError: Local media already started"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine = FakeMediaEngine();
        engine.offerSdp = vector("webrtcbin-audio-offer.sdp");
        c.setUp(engine);
        EXPECT_EQ(failureOf(c.call(*this)), c.expected);
    }
}

TEST_F(LocalAudioPeerTest, VideoSendingTurnsEveryEncodingOnAndOff)
{
    auto peer = startedMonitor(true);
    auto &sender = *engine.connection().transceivers[1]->sent;
    await(peer->setVideoSending(false));
    EXPECT_FALSE(sender.current.encodings.at(0).active);
    EXPECT_EQ(sender.current.encodings.at(0).maxFramerate, 30);
    await(peer->setVideoSending(true));
    EXPECT_TRUE(sender.current.encodings.at(0).active);
}

TEST_F(LocalAudioPeerTest, EarlyCandidatesWaitForTheRemoteDescriptionAndGoInArrivalOrder)
{
    auto peer = startedMonitor(false);
    await(peer->addCandidate(hostCandidate(1), QStringLiteral("audio0"), 0));
    await(peer->addCandidate(hostCandidate(2), std::nullopt, 0));
    EXPECT_TRUE(engine.connection().added.empty());
    await(peer->acceptListenerAnswer(vector("webrtcbin-audio-answer.sdp")));
    ASSERT_EQ(engine.connection().added.size(), 2U);
    EXPECT_EQ(engine.connection().added[0].candidate, hostCandidate(1));
    EXPECT_EQ(engine.connection().added[1].candidate, hostCandidate(2));
    await(peer->addCandidate(hostCandidate(3), QStringLiteral("audio0"), 0));
    EXPECT_EQ(engine.connection().added.size(), 3U);
}

TEST_F(LocalAudioPeerTest, RemoteCandidatesAreCheckedAtTheCallAndAgainstTheRemoteDescription)
{
    auto audioOnly = make(LocalAudioRole::listener, false);
    const QString bad = QStringLiteral("FormatError: Invalid local ICE candidate");
    EXPECT_EQ(failureOf(audioOnly->addCandidate(kHost, std::nullopt, 1)), bad);
    EXPECT_EQ(failureOf(audioOnly->addCandidate(kHost, QStringLiteral("a b"), 0)), bad);
    EXPECT_EQ(
        failureOf(audioOnly->addCandidate(
            QStringLiteral("candidate:1 1 udp 1686052607 203.0.113.7 51234 typ srflx raddr 192.168.1.20 rport 51234"),
            std::nullopt, 0)),
        bad);

    engine.answerSdp = vector("webrtcbin-audio-answer.sdp");
    auto videoDevice = make(LocalAudioRole::listener, true);
    wendl::Future<void> parked = videoDevice->addCandidate(kHost, std::nullopt, 1);
    wendl::Future<QString> answer = videoDevice->acceptMonitorOffer(vector("webrtcbin-audio-offer.sdp"));
    EXPECT_EQ(failureOf(parked), QString());
    EXPECT_EQ(failureOf(answer), QStringLiteral("FormatError: ICE candidate does not match selected media"));
    EXPECT_EQ(failureOf(videoDevice->addCandidate(kHost, QStringLiteral("video1"), 0)),
              QStringLiteral("FormatError: ICE candidate does not match selected media"));
}

TEST_F(LocalAudioPeerTest, PendingCandidatesAreBoundedInCountAndBytes)
{
    const QString full = QStringLiteral("StateError: Local ICE candidate queue full");
    auto peer = startedMonitor(false);
    for (int i = 0; i < LocalAudioPeer::kMaxPendingCandidates; ++i) {
        EXPECT_EQ(failureOf(peer->addCandidate(hostCandidate(i), std::nullopt, 0)), QString());
    }
    EXPECT_EQ(failureOf(peer->addCandidate(hostCandidate(16), std::nullopt, 0)), full);
    await(peer->acceptListenerAnswer(vector("webrtcbin-audio-answer.sdp")));
    EXPECT_EQ(failureOf(peer->addCandidate(hostCandidate(16), std::nullopt, 0)), QString());

    // Runs of spaces between fields keep a candidate valid and make it large.
    auto second = startedMonitor(false);
    const QString padded = QStringLiteral("candidate:1 1 udp 2122260223 192.168.1.20 51234") + QString(30000, ' ')
        + QStringLiteral("typ host");
    EXPECT_EQ(failureOf(second->addCandidate(padded, std::nullopt, 0)), QString());
    EXPECT_EQ(failureOf(second->addCandidate(padded, std::nullopt, 0)), QString());
    EXPECT_EQ(failureOf(second->addCandidate(padded, std::nullopt, 0)), full);
    EXPECT_EQ(failureOf(second->addCandidate(kHost, std::nullopt, 0)), QString());
}

TEST_F(LocalAudioPeerTest, OnlyLocalCandidatesOfSelectedMediaAreEmitted)
{
    auto peer = startedMonitor(false);
    auto &connection = engine.connection();
    connection.candidate(0, kHost, QStringLiteral("audio0"));
    connection.candidate(1, hostCandidate(2), QStringLiteral("video1"));
    connection.candidate(0, QStringLiteral("candidate:9 1 udp 1686052607 203.0.113.7 51234 typ srflx raddr "
                                           "192.168.1.20 rport 51234"));
    connection.candidate(0, QString());
    const auto emitted = eventsOf<LocalAudioCandidate>();
    ASSERT_EQ(emitted.size(), 1U);
    EXPECT_EQ(emitted[0].candidate, kHost);
    EXPECT_EQ(emitted[0].mid, QStringLiteral("audio0"));
}

TEST_F(LocalAudioPeerTest, CloseDuringStartRetiresItAndReleasesAfterIt)
{
    engine.offerSdp = vector("webrtcbin-audio-offer.sdp");
    wendl::Completer<void> gate;
    engine.captureGate = gate.future();
    auto peer = make(LocalAudioRole::monitor, true);
    wendl::Future<QString> offer = peer->startLocalMonitor(false);
    settle();
    wendl::Future<void> closing = peer->close();
    wendl::Future<void> again = peer->close();
    EXPECT_FALSE(closing.isReady());
    gate.complete();
    EXPECT_EQ(failureOf(offer), QStringLiteral("StateError: Local media purpose retired"));
    EXPECT_EQ(failureOf(closing), QString());
    EXPECT_TRUE(again.isReady());
    EXPECT_EQ(engine.connection().disposals, 1);
    EXPECT_TRUE(engine.connection().closed);
    EXPECT_EQ(std::static_pointer_cast<FakeMediaTrack>(engine.captured->tracks()[0])->stops, 1);
    EXPECT_EQ(engine.captured->disposals, 1);
    EXPECT_FALSE(peer->events().isOpen());
    EXPECT_EQ(failureOf(peer->addCandidate(kHost, std::nullopt, 0)),
              QStringLiteral("StateError: Local media purpose retired"));
}

TEST_F(LocalAudioPeerTest, AFailedReleaseFailsCloseAndTheNextCloseRetries)
{
    int hooks = 0;
    engine.offerSdp = vector("webrtcbin-audio-offer.sdp");
    auto peer = make(LocalAudioRole::monitor, true, [&hooks]() -> QCoro::Task<> {
        ++hooks;
        co_return;
    });
    await(peer->startLocalMonitor(false));
    engine.connection().disposeFailures = 1;
    EXPECT_EQ(failureOf(peer->close()), QStringLiteral("StateError: Connection dispose refused"));
    EXPECT_TRUE(peer->events().isOpen());
    EXPECT_EQ(failureOf(peer->close()), QString());
    EXPECT_EQ(engine.connection().disposals, 2);
    EXPECT_EQ(hooks, 2);
    EXPECT_FALSE(peer->events().isOpen());
    EXPECT_EQ(failureOf(peer->close()), QString());
    EXPECT_EQ(hooks, 2);
}

TEST_F(LocalAudioPeerTest, ALostPurposeRetiresQueuedOperations)
{
    auto peer = startedMonitor(false);
    current = false;
    EXPECT_FALSE(peer->hasVideo());
    EXPECT_EQ(failureOf(peer->acceptListenerAnswer(vector("webrtcbin-audio-answer.sdp"))),
              QStringLiteral("StateError: Local media purpose retired"));
    engine.connection().candidate(0, kHost);
    EXPECT_TRUE(eventsOf<LocalAudioCandidate>().empty());
}

TEST_F(LocalAudioPeerTest, WithoutAnEngineNoCodecIsOfferedAndNothingIsTaken)
{
    UnavailableMediaEngine none;
    const WebRtcLocalAudioSdk sdk(none);
    for (const bool sending : {false, true}) {
        EXPECT_TRUE(wendl::test::run(sdk.audioCapabilities(sending)).empty());
        EXPECT_TRUE(wendl::test::run(sdk.videoCapabilities(sending)).empty());
    }
    auto peer = LocalAudioPeer::create(none, false, [] { return true; }, LocalAudioRole::monitor);
    EXPECT_EQ(failureOf(peer->startLocalMonitor(false)),
              QStringLiteral("MediaNotImplementedError: Media engine unavailable"));
    EXPECT_EQ(failureOf(peer->close()), QString());

    LocalMonitorVideoOutput output(none);
    auto video = std::make_shared<FakeMediaTrack>(QStringLiteral("v1"), QStringLiteral("video"));
    const LocalAudioTrack received{video, {std::make_shared<FakeMediaStream>(QStringLiteral("s1"), QStringLiteral("pc-1"),
                                                                             std::vector<std::shared_ptr<MediaTrack>>{video})}};
    EXPECT_EQ(failureOf(output.attach(received, [] { return true; }, true)),
              QStringLiteral("MediaNotImplementedError: Media engine unavailable"));
    EXPECT_EQ(failureOf(output.close()), QString());
}

} // namespace
} // namespace wendloper::platform
