// Received push-to-talk clips read back from the real attachment store: which messages qualify,
// and a stored file that no longer matches its message.
#include "service/talkie/talkie_attachment.h"

#include "service/attachments/attachment_storage_preparation.h"
#include "service/attachments/platform_attachment_store.h"
#include "service/messaging/message_files.h"
#include "testing/fake_refusing_attachment_store.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/vectors.h"
#include "wendloper/service/storage/database_test_support.h"

#include <QFile>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::run;

// Members are initialised in the order they stand: path needs both store and bytes, so it comes
// last. The store's callbacks capture `this`, so the object has to stay in place while the store
// is in use.
struct StoredClip : test::DatabaseFixture {
    PlatformAttachmentStore store{*service, [this](std::function<bool()> isCurrent) {
                                      auto directories = [this]() -> QCoro::Task<AttachmentDirectories> {
                                          co_return AttachmentDirectories{dir.file(QStringLiteral("files")),
                                                                          dir.file(QStringLiteral("legacy"))};
                                      };
                                      return std::make_unique<AttachmentStoragePreparation>(
                                          *service, std::move(isCurrent), directories);
                                  }};
    QByteArray bytes = wendl::test::readVector(QStringLiteral("aac/mono_16000.m4a"));
    QString path = run(store.store(QStringLiteral("clip1"), QStringLiteral("talkie.m4a"), bytes));

    // The message of the clip as this device received it.
    Message received() const
    {
        Message message(time.now(), QStringLiteral("peer"), QStringLiteral("Peer"), false, QStringLiteral("me"),
                        QStringLiteral("Me"), QStringLiteral("clip1"));
        message.messageType = MessageType::file;
        message.ptt = true;
        message.isDelivered = true;
        message.status = MessageStatus::delivered;
        message.filePath = path;
        message.fileSize = bytes.size();
        message.fileHash = MessageFiles::attachmentDigest(bytes);
        message.normalize();
        return message;
    }
};

TEST(LoadTalkieAttachment, AStoredClipComesBackChecked)
{
    StoredClip f;
    // Both states count as complete: a clip already marked as read must load just like one that
    // was only delivered.
    for (MessageStatus status : {MessageStatus::delivered, MessageStatus::read}) {
        Message message = f.received();
        message.status = status;
        const wendl::TalkieClip clip = run(loadTalkieAttachment(f.store, message));
        ASSERT_TRUE(clip);
        EXPECT_EQ(clip->content(), f.bytes);
    }
}

TEST(LoadTalkieAttachment, AMessageThatIsNotACompleteReceivedClipGivesNone)
{
    StoredClip f;
    // Each case spoils one field of an otherwise valid message while the stored file stays intact,
    // so a null result can only come from that field. 262'145 is 256 * 1024 + 1, one byte too
    // many.
    const std::vector<std::pair<const char *, std::function<void(Message &)>>> cases = {
        {"outgoing", [](Message &m) { m.sent = true; }},
        {"not push-to-talk", [](Message &m) { m.ptt = false; }},
        {"not delivered", [](Message &m) { m.isDelivered = false; }},
        {"still downloading", [](Message &m) { m.status = MessageStatus::downloading; }},
        {"no file", [](Message &m) { m.filePath.reset(); }},
        {"empty", [](Message &m) { m.fileSize = 0; }},
        {"262145 bytes", [](Message &m) { m.fileSize = 262'145; }},
        {"upper-case digest", [](Message &m) { m.fileHash = m.fileHash->toUpper(); }},
        {"short digest", [](Message &m) { m.fileHash = m.fileHash->left(63); }},
    };
    for (const auto &[name, change] : cases) {
        SCOPED_TRACE(name);
        Message message = f.received();
        change(message);
        // A message that does not qualify gives a null clip without an exception. The FormatError
        // of the later tests is kept for messages that qualify but whose stored bytes do not fit.
        EXPECT_EQ(run(loadTalkieAttachment(f.store, message)), nullptr);
    }
}

TEST(LoadTalkieAttachment, AStoredFileThatNoLongerMatchesItsMessageIsRefused)
{
    StoredClip f;
    FakeRefusingAttachmentStore cut(f.store);
    // The file and the message both stay whole; only the read through this wrapper comes back one
    // byte short, which reaches the truncation check instead of the size check.
    cut.readCut = f.bytes.size() - 1;
    wendl::test::expectError<wendl::FormatError>([&] { run(loadTalkieAttachment(cut, f.received())); },
                                                 QStringLiteral("Talkie attachment truncated"));

    Message other = f.received();
    // This digest is well formed and the size still agrees, so the message qualifies and only the
    // comparison with the bytes read can fail.
    other.fileHash = MessageFiles::attachmentDigest("other bytes");
    wendl::test::expectError<wendl::FormatError>([&] { run(loadTalkieAttachment(f.store, other)); },
                                                 QStringLiteral("Talkie attachment digest changed"));

    QFile file(f.path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // This comes last because it shortens the real file for good, and the digest check above needs
    // it whole. The message still states the full size.
    ASSERT_TRUE(file.resize(f.bytes.size() - 1));
    file.close();
    wendl::test::expectError<wendl::FormatError>([&] { run(loadTalkieAttachment(f.store, f.received())); },
                                                 QStringLiteral("Talkie attachment size changed"));
}

TEST(LoadTalkieAttachment, StoredBytesThatAreNoClipFailTheClipCheck)
{
    StoredClip f;
    const QByteArray junk(4096, 'x');
    Message message = f.received();
    // The junk is stored as a clip of its own, with its true size and digest in the message. All
    // the comparisons with the message therefore pass, and only the inspection of the content is
    // left to refuse it.
    message.filePath = run(f.store.store(QStringLiteral("clip2"), QStringLiteral("talkie.m4a"), junk));
    message.fileSize = junk.size();
    message.fileHash = MessageFiles::attachmentDigest(junk);
    wendl::test::expectError<wendl::FormatError>([&] { run(loadTalkieAttachment(f.store, message)); },
                                                 QStringLiteral("Unsupported local AAC clip"));
}

} // namespace
} // namespace wendloper
