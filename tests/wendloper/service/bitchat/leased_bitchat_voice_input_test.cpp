// The leased Bitchat microphone over the real microphone service and a scripted recorder: the
// size bounds of a recorded file, and no file left once a recording ends either way.
#include "service/bitchat/leased_bitchat_voice_input.h"

#include "service/attachments/audio_recording_service.h"
#include "service/core/app_services.h"
#include "testing/fake_audio_recorder.h"

#include "media/media_exceptions.h"
#include "support/aac_clips.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"
#include "support/vectors.h"

#include <QDir>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;
using wendl::test::settle;

const QString kFileName = QStringLiteral("voice_20250101_120000.m4a");

// Drives the input through a real service whose recorder is a fake. The test sets the bytes a
// recording will end with, and the folder on disk shows what is left behind.
class LeasedBitchatVoiceInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto fake = std::make_unique<FakeAudioRecorder>();
        // Taken before ownership moves into the service, so the pointer is usable only while the
        // service keeps the recorder.
        recorder = fake.get();
        const QString folder = audioFolder();
        service = std::make_shared<AudioRecordingService>(
            services, std::move(fake), time, [folder]() -> QCoro::Task<QString> { co_return folder; },
            Logger(QStringLiteral("AudioRecordingService"), false));
        // The file step hands its source back unchanged, so the size the input judges is the size
        // the test chose.
        input = std::make_unique<LeasedBitchatVoiceInput>(
            service->acquireLease(),
            [](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> { co_return source; }, kFileName);
    }
    void TearDown() override
    {
        // The input holds a lease from the service, so it is closed first.
        run(input->close());
        run(service->onClose());
        settle();
    }

    QString audioFolder() const { return dir.file(QStringLiteral("cache/WendloperAudio")); }
    QStringList files() const { return QDir(audioFolder()).entryList(QDir::Files); }

    wendl::ManualTimeSource time;
    wendl::test::TempDir dir;
    AppServices services;
    FakeAudioRecorder *recorder = nullptr;
    std::shared_ptr<AudioRecordingService> service;
    std::unique_ptr<LeasedBitchatVoiceInput> input;
};

TEST_F(LeasedBitchatVoiceInputTest, AcceptsAFileOfTheLargestSizeAndRefusesOneByteMore)
{
    const QByteArray fixture = wendl::test::readVector(QStringLiteral("aac/recorder_3s.m4a"));
    const auto always = [] { return true; };

    // 1,048,576 bytes is 1024 times 1024, the largest size accepted; the second round uses
    // 1,048,577.
    recorder->finishedBytes = wendl::test::paddedClip(fixture, 1'048'576);
    ASSERT_TRUE(run(input->start(always)));
    const std::shared_ptr<PreparedBitchatVoice> largest = run(input->finish(always));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->clip().content().size(), 1'048'576);
    EXPECT_EQ(largest->fileName(), kFileName);
    EXPECT_TRUE(files().isEmpty());
    // The next round starts from a cancelled input, so its refusal comes from the extra byte
    // alone.
    run(input->cancel());

    recorder->finishedBytes = wendl::test::paddedClip(fixture, 1'048'577);
    ASSERT_TRUE(run(input->start(always)));
    EXPECT_THROW(run(input->finish(always)), AudioPreparationException);
    EXPECT_TRUE(files().isEmpty()) << "the refused file is deleted";
    EXPECT_TRUE(input->files().isEmpty());
    EXPECT_FALSE(run(input->start(always))) << "a failed recording blocks the next until a cancel";
    run(input->cancel());
    EXPECT_TRUE(run(input->start(always)));
}

TEST_F(LeasedBitchatVoiceInputTest, ALapsedCheckGivesNoClipAndLeavesNoFile)
{
    recorder->finishedBytes = wendl::test::readVector(QStringLiteral("aac/recorder_3s.m4a"));
    // Captured by reference, so changing it later changes the answer of the check that start() was
    // given.
    bool wanted = true;
    ASSERT_TRUE(run(input->start([&] { return wanted; })));
    // Shows that a file exists during recording, so the empty folder at the end means it was
    // deleted.
    EXPECT_EQ(files().size(), 1);
    wanted = false;
    // The check given here holds, so the missing clip is due to the lapsed one from start(). The
    // result is a null pointer, not an exception.
    EXPECT_FALSE(run(input->finish([] { return true; })));
    EXPECT_TRUE(files().isEmpty());
}

} // namespace
} // namespace wendloper
