// A Bitchat voice clip recorded from a private PulseAudio server's microphone through the real
// microphone lease, captured by the capture controller and published in the public room over a
// real database file to a recording writer.
#include "controller/bitchat_voice_capture_controller.h"
#include "platform/audio_recorder.h"
#include "service/attachments/audio_recording_service.h"
#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_public_ingress.h"
#include "service/bitchat/bitchat_public_room.h"
#include "service/bitchat/bitchat_room_transport.h"
#include "service/bitchat/leased_bitchat_voice_input.h"
#include "service/core/app_services.h"
#include "service/attachments/media_optimization_service.h"

#include "wendl_transport/bitchat/bitchat_public_fixture.h"
#include "wendloper/service/storage/database_test_support.h"
#include "bitchat/bitchat_public_cache.h"
#include "features/social/social_profile_action.h"
#include "support/async_test_support.h"
#include "support/private_audio_server.h"

#include <QDir>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace wendloper {
namespace {

using test::scalar;
using wendl::test::Person;
using wendl::test::run;

// Two minutes in milliseconds, the ceiling for the event-loop wait. The condition waited on turns
// true after 2 seconds, so the ceiling matters only if the loop gets stuck.
constexpr int kWaitMs = 120'000;
// The port, the room and the history store are all given this one id, so the signed-in user and
// the owner of the stored history agree.
const QString kAccount = QStringLiteral("acc");
const QString kFileName = QStringLiteral("voice_20250101_120000.m4a");

// Makes a fresh action on each call, with a check that holds every time, so no two steps share one
// action.
std::shared_ptr<wendl::SocialProfileAction> gesture()
{
    return std::make_shared<wendl::SocialProfileAction>([] { return true; });
}

// Lets every public post through at once.
struct OpenPort : BitchatRoomTransport {
    // Null until SetUp points it at the fixture's service. Until then usesDatabase() answers false
    // for any service.
    const DatabaseService *database = nullptr;
    // Compares addresses, so a second service object over the same file would not match.
    bool usesDatabase(const DatabaseService &other) const override { return &other == database; }
    std::optional<QString> signedInUserId() const override { return kAccount; }
    bool claimBitchatPublicIngress(const QString &, bool, const QString &) override { return true; }
    // Ignores the check it is given and starts the work inside the call. The work's own future is
    // handed back, so the caller sees its end or its failure directly.
    wendl::Future<void> publishBitchatPublic(std::function<bool()>, std::function<wendl::Future<void>()> work) override
    {
        return work();
    }
};

// Builds the path a clip travels: recorder, leased input, controller, room and, at the end, a
// writer that keeps the frames in memory. The audio server is shared by the suite, while the rest
// is made anew for each test.
struct BitchatVoiceMicrophoneTest : ::testing::Test, test::DatabaseFixture {
    // A server that could not start is not reported here; SetUp reads failure() before it builds
    // anything.
    static void SetUpTestSuite() { server_ = new wendl::test::PrivateAudioServer; }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server_->failure().isEmpty()) << server_->failure().toStdString();
        // The folder lambda below captures a copy of this path, so a later call does not reach
        // back into the fixture.
        const QString folder = microphoneFolder();
        services.add(std::make_shared<MediaOptimizationService>(services));
        services.add(std::make_shared<AudioRecordingService>(
            services, createSystemAudioRecorder(), clock, [folder]() -> QCoro::Task<QString> { co_return folder; },
            Logger(QStringLiteral("AudioRecordingService"), false)));

        // Awaited before the cache and the room are built on the service, because the cache's
        // lambda asks for its file with a plain call that cannot wait.
        run(service->database());
        // Set before the room is created, so the port already recognises the service that the room
        // receives.
        port.database = service.get();
        cache = wendl::BitchatPublicCache::create([this] { return service->incomingFileNow(); }, [] { return true; });
        room = BitchatPublicRoom::create(kAccount, [] {}, [] { return true; }, *service, gesture(), cache,
                                         [] { return QStringLiteral("me"); }, nullptr, port,
                                         BitchatPublicIngress::factory());
        run(room->ready());
        BitchatRadioParts parts;
        // Persona and snapshot go to the parts and to the channel alike, and the history takes its
        // peer id from the same snapshot, so all of them stand for one identity.
        parts.persona = me.persona;
        parts.snapshot = me.snapshot;
        parts.channel = wendl::BitchatPublicChannel::create(
            [] { return true; }, [] { return true; },
            [](QByteArray) -> QCoro::Task<wendl::BitchatPublicKeyReadPtr> {
                co_return wendl::BitchatPublicKeyReadPtr();
            },
            me.snapshot, me.persona);
        parts.guard = [] { return true; };
        parts.writePermission = [] { return true; };
        parts.diagnostics = std::make_shared<wendl::BitchatIngressDiagnostics>();
        // Unlike the channel's reader above, which answers with a null pointer, this one answers
        // with a read object that is itself built on null.
        parts.keySource = [](QByteArray) -> QCoro::Task<wendl::BitchatPublicKeyReadPtr> {
            co_return std::make_shared<wendl::BitchatPublicKeyRead>(nullptr, [] { return true; });
        };
        parts.history = std::make_shared<BitchatHistoryStore>(kAccount, [] { return true; }, *service,
                                                              BitchatPublicRoom::hex(me.snapshot->peerId()));
        parts.frameBytes = [] { return wendl::Future<qsizetype>::ready(4096); };
        // Takes over each frame and reports success at once without asking the guard, so sending
        // does not wait for a link.
        parts.writer = [this](wendl::BitchatFrame frame, wendl::BitchatGuard) {
            written.push_back(std::move(frame));
            return wendl::Future<void>::ready();
        };
        radio = room->attachRadio(std::move(parts));
    }

    // Closes from the outside in: the controller sends through the room and records through the
    // services, so it goes first, then the room, then the services. The null checks matter because
    // gtest runs TearDown even when an assertion in SetUp has failed.
    void TearDown() override
    {
        if (controller) {
            run(controller->onClose());
            controller.reset();
        }
        if (room) {
            run(room->close());
        }
        server_->stopFeed();
        run(services.reset());
        // Gives work still queued on the event loop its turn while the fixture's members exist.
        wendl::test::settle();
    }

    QString microphoneFolder() const { return dir.file(QStringLiteral("cache/WendloperAudio")); }
    // A folder that does not exist yet gives an empty list, not an error.
    QStringList files() const { return QDir(microphoneFolder()).entryList(QDir::Files); }

    // Call it once per test: a second call would destroy the first controller without running its
    // onClose().
    BitchatVoiceCaptureController &build()
    {
        BitchatVoiceCaptureController::Inputs inputs;
        // Answers true only after the room has finished sending. A failed send leaves as an
        // exception, not as false.
        inputs.admit = [this](std::shared_ptr<PreparedBitchatVoice> clip,
                              BitchatVoiceCaptureController::Action action) -> QCoro::Task<bool> {
            co_await room->sendVoice(std::move(clip), std::move(action));
            co_return true;
        };
        inputs.gate = [] { return true; };
        inputs.readMaximumFrameBytes = [this]() -> QCoro::Task<qint64> {
            co_return co_await room->readVoiceFrameBytes();
        };
        inputs.fileName = kFileName;
        inputs.input = createBitchatVoiceInput(services, kFileName);
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void.
        EXPECT_TRUE(inputs.input) << "the microphone is leased";
        inputs.stopOutput = [] { return wendl::Future<void>::ready(); };
        inputs.closeOutput = [] { return wendl::Future<void>::ready(); };
        controller = std::make_unique<BitchatVoiceCaptureController>(std::move(inputs), clock);
        controller->onInit();
        controller->context(true, true);
        return *controller;
    }

    static wendl::test::PrivateAudioServer *server_;
    // Real time, since the sound arrives at the server's own pace and the test measures it with
    // QElapsedTimer.
    wendl::RealTimeSource clock;
    AppServices services;
    OpenPort port;
    Person me = Person::make();
    std::shared_ptr<wendl::BitchatPublicCache> cache;
    std::shared_ptr<BitchatPublicRoom> room;
    BitchatRoomRadioPtr radio;
    std::vector<wendl::BitchatFrame> written;
    std::unique_ptr<BitchatVoiceCaptureController> controller;
};

wendl::test::PrivateAudioServer *BitchatVoiceMicrophoneTest::server_ = nullptr;

TEST_F(BitchatVoiceMicrophoneTest, TwoSecondsFromTheMicrophoneArePublishedWithTheirLengthAndLeaveNoFile)
{
    // Thirty seconds of sound for a recording of about two, so the feed does not run dry midway.
    const QString tone = server_->makeTone(QStringLiteral("tone.wav"), 30.0, 440);
    ASSERT_FALSE(tone.isEmpty()) << "sox could not make the tone";
    ASSERT_TRUE(server_->startFeed(tone));

    BitchatVoiceCaptureController &capture = build();
    run(capture.prepare());
    ASSERT_TRUE(capture.canRecord());

    // The outer timer starts before the record press and the inner one after its answer, which
    // brackets the clip's length. With inner 2000 ms and outer 2150 ms, the duration must lie
    // between 1,700,000 and 2,450,000 microseconds.
    QElapsedTimer outer;
    outer.start();
    run(capture.record(gesture()));
    ASSERT_EQ(capture.state(), BitchatVoiceCaptureState::recording);
    QElapsedTimer inner;
    inner.start();
    // Every file the recording makes is the owner's alone, for as long as it records.
    QMap<QString, unsigned> modes;
    wendl::test::waitInEventLoop(
        [&] {
            for (const QString &name : files()) {
                struct stat status {};
                if (::stat(QFile::encodeName(microphoneFolder() + u'/' + name).constData(), &status) == 0) {
                    // The modes of all samples are OR-ed, so one moment of wider access stays
                    // visible: 0600 in one sample and 0644 in another give 0644. A file that
                    // vanishes between listing and stat is skipped.
                    modes[name] |= status.st_mode & 07777;
                }
            }
            return inner.elapsed() >= 2000;
        },
        kWaitMs);
    // Read before the stop press, so the time finish() takes counts only in the outer measure.
    const qint64 innerMs = inner.elapsed();
    run(capture.finish(gesture()));
    const qint64 outerMs = outer.elapsed();
    ASSERT_EQ(capture.state(), BitchatVoiceCaptureState::review);
    // Without this, the loop below would pass on an empty map and prove nothing.
    EXPECT_FALSE(modes.isEmpty()) << "the recording writes into the microphone folder";
    for (auto it = modes.cbegin(); it != modes.cend(); ++it) {
        EXPECT_EQ(it.value(), 0600u) << it.key().toStdString();
    }
    // The file is gone before the clip is sent, so the send below works without it.
    EXPECT_TRUE(files().isEmpty()) << files().join(u',').toStdString();

    run(capture.send(gesture()));
    ASSERT_EQ(capture.state(), BitchatVoiceCaptureState::sent);
    EXPECT_FALSE(written.empty());
    auto database = raw();
    // Exactly one row also makes the next query, which has no WHERE clause, unambiguous.
    EXPECT_EQ(scalar(*database, QStringLiteral("SELECT COUNT(*) FROM bitchat_media")).toLongLong(), 1);
    const qint64 durationUs = scalar(*database, QStringLiteral("SELECT duration_us FROM bitchat_media")).toLongLong();
    // The clip spans the time between the record's answer and the stop press, and at most the
    // time from the press to the stop's answer.
    EXPECT_GE(durationUs, (innerMs - 300) * 1000);
    EXPECT_LE(durationUs, (outerMs + 300) * 1000);
    EXPECT_TRUE(files().isEmpty());
}

} // namespace
} // namespace wendloper
