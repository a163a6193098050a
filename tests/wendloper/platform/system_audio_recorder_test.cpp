// The microphone service over the system's recorder, recording from a private PulseAudio server
// whose default source hears what the test plays; ffprobe reads the files it makes.
#include "platform/audio_recorder.h"

#include "service/attachments/audio_recording_service.h"
#include "service/core/app_services.h"

#include "support/async_test_support.h"
#include "support/audio_output_monitor.h"
#include "support/private_audio_server.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstring>

namespace wendloper {
namespace {

using wendl::test::run;

// Two minutes as an upper limit against hanging. The waits end as soon as their condition holds,
// so a large value costs a passing test nothing.
constexpr int kWaitMs = 120'000;

// key=value lines of ffprobe for `entries` ("stream=codec_name,..." or "format=...").
QHash<QString, QString> probe(const QString &path, const QString &entries)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                              entries, QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1"),
                                              path});
    EXPECT_TRUE(ffprobe.waitForFinished(kWaitMs));
    QHash<QString, QString> values;
    for (const QByteArray &line : ffprobe.readAllStandardOutput().split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals > 0) {
            values.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
        }
    }
    return values;
}

class SystemAudioRecorderTest : public ::testing::Test {
protected:
    // One sound server serves the whole suite, so a test that changes how it is reached must put
    // that back.
    static void SetUpTestSuite() { server_ = new wendl::test::PrivateAudioServer; }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server_->failure().isEmpty()) << server_->failure().toStdString();
        const QString folder = audioFolder();
        service = std::make_shared<AudioRecordingService>(
            services, createSystemAudioRecorder(), time, [folder]() -> QCoro::Task<QString> { co_return folder; },
            Logger(QStringLiteral("AudioRecordingService"), true,
                   [this](LogLevel, const QString &entry) { logs.append(entry); }));
    }
    // Also runs when SetUp stopped at its assertion, and then no service has been made yet.
    void TearDown() override
    {
        if (service) {
            QCoro::Task<> closing = service->onClose();
            run(std::move(closing));
        }
        server_->stopFeed();
        wendl::test::settle();
    }

    QString audioFolder() const { return dir.file(QStringLiteral("cache/WendloperAudio")); }
    // A folder that was never created lists as empty, so the checks for "no file" hold in that
    // case too.
    QStringList files() const { return QDir(audioFolder()).entryList(QDir::Files); }
    // Lets time go by with the event loop running, so events of the recording are still delivered,
    // which a plain sleep would prevent.
    static void pass(int milliseconds)
    {
        QElapsedTimer timer;
        timer.start();
        wendl::test::waitInEventLoop([&] { return timer.elapsed() >= milliseconds; }, kWaitMs);
    }
    // Stops this whole process, every capture thread with it, for `seconds` of the sound server's
    // time: what a machine too busy to run the capture looks like to the recording.
    static void freeze(double seconds)
    {
        // A separate shell does the work, since a stopped process could not wake itself. After -c
        // and the script, the first argument becomes $0, the process id, and the second $1, the
        // seconds. The sound server is another process and keeps running meanwhile.
        QProcess stopper;
        stopper.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("kill -STOP $0; sleep $1; kill -CONT $0"),
                                             QString::number(QCoreApplication::applicationPid()), QString::number(seconds)});
        // These assertions leave only this helper; the calling test goes on and is marked as
        // failed.
        ASSERT_TRUE(stopper.waitForFinished(kWaitMs));
        ASSERT_EQ(stopper.exitCode(), 0);
    }
    // If ffprobe gives no duration this is 0, which the lower bounds of the callers reject.
    double fileSeconds(const QString &path) const
    {
        return probe(path, QStringLiteral("format=duration")).value(QStringLiteral("duration")).toDouble();
    }
    bool logged(const QString &text) const
    {
        return std::any_of(logs.begin(), logs.end(), [&](const QString &entry) { return entry.contains(text); });
    }

    static wendl::test::PrivateAudioServer *server_;
    wendl::RealTimeSource time;
    wendl::test::TempDir dir;
    AppServices services;
    std::shared_ptr<AudioRecordingService> service;
    QStringList logs;
};

wendl::test::PrivateAudioServer *SystemAudioRecorderTest::server_ = nullptr;

TEST_F(SystemAudioRecorderTest, RecordsSpeechAsMonoAacLcAt96KbitInAnMp4File)
{
    const QString speech = server_->makeSpeech(
        QStringLiteral("speech.wav"),
        QStringLiteral("This is the microphone test. One, two, three, four, five, six, seven, eight, nine, ten. "
                       "The quick brown fox jumps over the lazy dog, again and again and again."));
    ASSERT_FALSE(speech.isEmpty()) << "espeak-ng or sox could not make the speech";
    ASSERT_TRUE(server_->startFeed(speech));

    // Two clocks bracket the recording: outer starts before the start is requested, inner after it
    // is answered.
    QElapsedTimer outer;
    outer.start();
    ASSERT_TRUE(run(service->startRecording()));
    QElapsedTimer inner;
    inner.start();
    EXPECT_TRUE(service->isRecording());
    pass(3000);
    // Read before the stop is requested, so it cannot include the time the stop itself takes.
    const double innerSeconds = inner.elapsed() / 1000.0;
    const std::optional<QString> file = run(service->stopRecording());
    const double outerSeconds = outer.elapsed() / 1000.0;
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->startsWith(audioFolder() + QStringLiteral("/audio_")));
    EXPECT_TRUE(file->endsWith(QStringLiteral(".m4a")));
    EXPECT_TRUE(logged(QStringLiteral("Started recording to: ") + *file));
    EXPECT_TRUE(logged(QStringLiteral("Stopped recording. File saved at: ") + *file));

    const QHash<QString, QString> stream =
        probe(*file, QStringLiteral("stream=codec_name,profile,sample_rate,channels,bit_rate"));
    EXPECT_EQ(stream.value(QStringLiteral("codec_name")), QStringLiteral("aac"));
    EXPECT_EQ(stream.value(QStringLiteral("profile")), QStringLiteral("LC"));
    EXPECT_EQ(stream.value(QStringLiteral("sample_rate")), QStringLiteral("44100"));
    EXPECT_EQ(stream.value(QStringLiteral("channels")), QStringLiteral("1"));
    // Ten percent either way, 86400 to 105600, because the encoder only aims at its target rate.
    EXPECT_NEAR(stream.value(QStringLiteral("bit_rate")).toDouble(), 96000.0, 9600.0);
    const QHash<QString, QString> format = probe(*file, QStringLiteral("format=format_name,duration"));
    // For this container family ffprobe prints a comma-separated list of names, so the test looks
    // for one of them inside it.
    EXPECT_TRUE(format.value(QStringLiteral("format_name")).contains(QStringLiteral("mp4")));
    // The file spans at least the time between the start's answer and the stop, and at most the
    // time from the start's call to the stop's answer.
    const double duration = format.value(QStringLiteral("duration")).toDouble();
    // With an inner time of 3.0 seconds the file must last at least 2.5.
    EXPECT_GE(duration, innerSeconds - 0.5);
    EXPECT_LE(duration, outerSeconds + 0.5);
}

// The capture threads stalled by a busy machine leave what they had not yet read with the sound
// server; a stop after the stall still puts it into the file.
TEST_F(SystemAudioRecorderTest, AStallJustBeforeTheStopLosesNoAudio)
{
    // Thirty seconds of tone, far longer than the recording including its stall.
    const QString tone = server_->makeTone(QStringLiteral("stall.wav"), 30, 440);
    ASSERT_FALSE(tone.isEmpty());
    ASSERT_TRUE(server_->startFeed(tone));
    ASSERT_TRUE(run(service->startRecording()));
    QElapsedTimer inner;
    inner.start();
    pass(1000);
    // Nothing runs the event loop between the freeze and the stop, so the backlog is still waiting
    // when the stop begins.
    freeze(2.0);
    // The monotonic clock goes on while the process is stopped. One second of recording and two of
    // freeze give about 3.0, so a file without the backlog would last about 1 second and miss the
    // bound of 2.5.
    const double innerSeconds = inner.elapsed() / 1000.0;
    const std::optional<QString> file = run(service->stopRecording());
    ASSERT_TRUE(file);
    EXPECT_GE(fileSeconds(*file), innerSeconds - 0.5);
}

TEST_F(SystemAudioRecorderTest, APcmStreamCarriesTheFedToneAt16kHzAndLeavesNoFile)
{
    const QString tone = server_->makeTone(QStringLiteral("tone.wav"), 30, 440);
    ASSERT_FALSE(tone.isEmpty());
    ASSERT_TRUE(server_->startFeed(tone));
    const std::shared_ptr<AudioRecordingLease> lease = service->acquireLease();
    ASSERT_TRUE(lease);
    const std::shared_ptr<AudioChunkStream> stream = run(lease->startPcm16Stream([] { return true; }));
    ASSERT_TRUE(stream);
    QByteArray pcm;
    QElapsedTimer sinceFirst;
    qint64 bytesAfterFirst = 0;
    // The first chunk only starts the clock. Its bytes were captured before that moment, so
    // counting them would make the measured rate too high.
    QObject::connect(stream.get(), &AudioChunkStream::chunk, [&](const QByteArray &bytes) {
        if (pcm.isEmpty()) {
            sinceFirst.start();
        } else {
            bytesAfterFirst += bytes.size();
        }
        pcm += bytes;
    });
    // At 16000 samples of 2 bytes a second is 32000 bytes, so these 80000 bytes are 2.5 seconds.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return pcm.size() >= 2 * 32000 + 16000; }, kWaitMs));
    const double seconds = sinceFirst.elapsed() / 1000.0;
    // Ten percent either way: 28800 to 35200 bytes a second.
    EXPECT_NEAR(bytesAfterFirst / seconds, 32000.0, 3200.0);

    // Skip the first quarter second (the source settles), then count upward zero crossings.
    std::vector<qint16> samples(static_cast<std::size_t>(pcm.size() / 2));
    // Copying avoids reading the byte buffer through a pointer of another type. The division by 2
    // above drops an odd last byte.
    std::memcpy(samples.data(), pcm.constData(), samples.size() * 2);
    const std::size_t from = 4000;
    // At least one second must be left to measure after the skipped part.
    ASSERT_GT(samples.size(), from + 16000);
    int crossings = 0;
    for (std::size_t i = from + 1; i < samples.size(); ++i) {
        // A sine crosses upward once per period. Zero counts as the upper side, so -1, 0, 1 gives
        // one crossing and not two.
        crossings += samples[i - 1] < 0 && samples[i] >= 0 ? 1 : 0;
    }
    // Exactly 80000 bytes are 40000 samples, which leave 35999 pairs or 2.25 seconds after the
    // skip; 440 Hz gives about 990 crossings there.
    const double hertz = crossings / (static_cast<double>(samples.size() - from - 1) / 16000.0);
    EXPECT_NEAR(hertz, 440.0, 22.0);

    // A stream has no file to hand back, so its stop answers with nothing.
    EXPECT_EQ(run(lease->stop()), std::nullopt);
    EXPECT_TRUE(files().isEmpty());
    run(lease->close());
    // Closing the lease frees the microphone for the next user.
    EXPECT_TRUE(service->captureAvailable());
}

// RMS per 20 ms frame of 16-bit PCM, full scale 1.
std::vector<double> frameLevels(const QByteArray &pcm)
{
    // At 16 kHz 320 samples are 20 ms.
    constexpr std::size_t kFrame = 320;
    std::vector<qint16> samples(static_cast<std::size_t>(pcm.size() / 2));
    std::memcpy(samples.data(), pcm.constData(), samples.size() * 2);
    std::vector<double> levels;
    // A last frame with fewer than 320 samples is left out, so the levels stay comparable.
    for (std::size_t start = 0; start + kFrame <= samples.size(); start += kFrame) {
        double sum = 0;
        for (std::size_t i = start; i < start + kFrame; ++i) {
            // Maps the lowest 16-bit value, -32768, to exactly -1.
            const double sample = samples[i] / 32768.0;
            sum += sample * sample;
        }
        levels.push_back(std::sqrt(sum / kFrame));
    }
    return levels;
}

TEST_F(SystemAudioRecorderTest, ABurstAfterSilenceReadsBackAsQuietThenLoudFrames)
{
    const QString burst = server_->makeBurst(1, 1, 440, -6);
    ASSERT_FALSE(burst.isEmpty());
    const std::shared_ptr<AudioRecordingLease> lease = service->acquireLease();
    ASSERT_TRUE(lease);
    const std::shared_ptr<AudioChunkStream> stream = run(lease->startPcm16Stream([] { return true; }));
    ASSERT_TRUE(stream);
    QByteArray pcm;
    QObject::connect(stream.get(), &AudioChunkStream::chunk, [&](const QByteArray &bytes) { pcm += bytes; });
    // The burst is fed only after the first chunk has arrived. The capture is then known to run,
    // so the burst's leading silence is recorded as well.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !pcm.isEmpty(); }, kWaitMs));
    ASSERT_TRUE(server_->startFeed(burst));
    // Until the burst has played and a quarter second of quiet follows it.
    const auto loudThenQuiet = [&] {
        const std::vector<double> levels = frameLevels(pcm);
        // A sine at -6 dBFS has a peak of about 0.5 and so an RMS of about 0.35, just above the
        // 0.3 that counts as loud.
        const auto loud = std::find_if(levels.begin(), levels.end(), [](double level) { return level > 0.3; });
        // If no loud frame was found, this search starts at the end and finds nothing either, so
        // no frame out of range is read.
        const auto after = std::find_if(loud, levels.end(), [](double level) { return level < 0.01; });
        // Twelve frames of 20 ms are 240 ms since the first quiet frame after the tone.
        return loud != levels.end() && levels.end() - after >= 12;
    };
    ASSERT_TRUE(wendl::test::waitInEventLoop(loudThenQuiet, kWaitMs));
    run(lease->close());

    const std::vector<double> levels = frameLevels(pcm);
    // The wait above has already seen a loud frame in this recording, so the search finds one.
    const std::size_t first = static_cast<std::size_t>(
        std::find_if(levels.begin(), levels.end(), [](double level) { return level > 0.3; }) - levels.begin());
    // The first quarter second lets the source settle; the burst's second of silence comes before it.
    ASSERT_GE(first, 50u) << "a second of silence precedes the burst";
    // Starts after 12 frames, 240 ms, and leaves out the frame right before the first loud one,
    // which may hold the beginning of the tone. With first at 60 it checks 12 to 58.
    for (std::size_t i = 12; i + 1 < first; ++i) {
        EXPECT_LT(levels[i], 0.01) << "silent frame " << i;
    }
    // Counts loud frames without a gap, so a dropout inside the burst cuts the count short and
    // fails the check.
    std::size_t loud = 0;
    while (first + loud < levels.size() && levels[first + loud] > 0.3) {
        ++loud;
    }
    EXPECT_NEAR(static_cast<double>(loud), 50.0, 3.0) << "a second of loud frames";
}

TEST_F(SystemAudioRecorderTest, TheOutputMonitorHearsAToneAtItsOwnLevelAndWhenItBegins)
{
    const QString tone = server_->makeTone(QStringLiteral("level.wav"), 2, 440);
    const QString burst = server_->makeBurst(1, 1, 440, -6);
    ASSERT_FALSE(tone.isEmpty());
    ASSERT_FALSE(burst.isEmpty());
    QProcess stat;
    // sox writes its statistics to standard error, and -n tells it to produce no output file.
    stat.start(QStringLiteral("sox"), {tone, QStringLiteral("-n"), QStringLiteral("stat")});
    ASSERT_TRUE(stat.waitForFinished(kWaitMs));
    // The expected level is measured from the file itself, since the test sets none for the tone.
    // 20 * log10 turns the amplitude into decibels: 0.1 becomes -20.
    const double own = 20 * std::log10(wendl::test::soxStatistic(QString::fromUtf8(stat.readAllStandardError()),
                                                                 QStringLiteral("RMS     amplitude")));

    // The monitor must be listening before the playback starts and is stopped after it ends, so
    // the whole sound lies inside its recording.
    wendl::test::AudioOutputMonitor toneMonitor(*server_, dir.file(QStringLiteral("tone-heard.wav")), kWaitMs);
    ASSERT_EQ(server_->runTool(QStringLiteral("paplay"), {QStringLiteral("--device=vout"), tone}), 0);
    toneMonitor.stop();
    EXPECT_NEAR(toneMonitor.rmsDbfs(), own, 1.0);

    wendl::test::AudioOutputMonitor burstMonitor(*server_, dir.file(QStringLiteral("burst-heard.wav")), kWaitMs);
    ASSERT_EQ(server_->runTool(QStringLiteral("paplay"), {QStringLiteral("--device=vout"), burst}), 0);
    burstMonitor.stop();
    // The limit of -20 lies well above silence and well below the burst's -6, so the first
    // crossing marks the start of the tone.
    const std::optional<double> crossing = burstMonitor.firstCrossing(-20);
    ASSERT_TRUE(crossing);
    // The monitor may miss up to a fragment or two of its first silence, never the burst's start.
    EXPECT_GE(*crossing, 0.8) << "not before the burst's second of silence";
    EXPECT_FALSE(burstMonitor.firstCrossing(-3)) << "a -6 dBFS sine never reaches -3 dBFS";
}

TEST_F(SystemAudioRecorderTest, ADeadSoundServerMeansNoPermissionAndNoRecording)
{
    // The suite's tests share one server and reach it through this variable, so the live value is
    // kept and put back at the end.
    const QByteArray live = qgetenv("PULSE_SERVER");
    // A socket path inside the test's own folder where nothing listens. The service was built
    // before this change, so its recorder has to look at the variable when it is used, not when it
    // is made.
    qputenv("PULSE_SERVER", ("unix:" + dir.file(QStringLiteral("nothing-here"))).toLocal8Bit());
    EXPECT_FALSE(run(service->hasPermission()));
    EXPECT_FALSE(run(service->startRecording()));
    EXPECT_TRUE(logged(QStringLiteral("[warning]")));
    EXPECT_FALSE(service->isRecording());
    // The lease is still granted, because it only reserves the microphone; the failure shows when
    // the stream is started, as a null stream.
    const std::shared_ptr<AudioRecordingLease> lease = service->acquireLease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(run(lease->startPcm16Stream([] { return true; })), nullptr);
    run(lease->close());
    qputenv("PULSE_SERVER", live);
    // The refused attempts must not leave an empty or broken recording behind.
    EXPECT_TRUE(files().isEmpty());
}

} // namespace
} // namespace wendloper
