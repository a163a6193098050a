/*
 * Loads a received push-to-talk clip from the attachment store and trusts the stored file only as
 * far as it matches its message. The message is screened first, then the stored length, the bytes
 * read and their digest are compared in turn, and the clip check comes last. An unsuitable message
 * gives an empty clip, while a mismatch raises an error.
 */
#include "service/talkie/talkie_attachment.h"

#include "service/attachments/attachment_store.h"
#include "service/messaging/message_files.h"

#include "core/errors.h"
#include "crypto/crypto.h"
#include "files/attachment_reader.h"

#include <algorithm>

namespace wendloper {

namespace {

constexpr std::int64_t kMaxClipBytes = 262'144;

bool completeReceivedClip(const Message &message)
{
    const bool delivered = message.status == MessageStatus::delivered || message.status == MessageStatus::read;
    // Each optional is tested before it is dereferenced, and loadTalkieAttachment relies on this
    // when it unwraps path, size and hash unchecked.
    return message.ptt && !message.sent && message.isDelivered && delivered && message.filePath &&
           !message.filePath->isEmpty() && message.fileSize && *message.fileSize >= 1 &&
           *message.fileSize <= kMaxClipBytes && message.fileHash &&
           MessageFiles::validAttachmentDigest(*message.fileHash);
}

// Reads `size` bytes in the reader's slices; the reader is closed whatever happens.
QCoro::Task<QByteArray> readWhole(AttachmentStore &store, QString path, qint64 size)
{
    std::unique_ptr<wendl::AttachmentReader> reader = co_await store.openReader(path);
    QByteArray bytes;
    bytes.reserve(size);
    std::exception_ptr error;
    try {
        // With a slice limit of 100, a size of 250 would be read as 0 to 100, 100 to 200 and 200
        // to 250.
        for (qint64 start = 0; start < size;) {
            const qint64 end = std::min(size, start + wendl::AttachmentReader::kMaxRead);
            const QByteArray slice = co_await reader->read(start, end);
            if (slice.size() != end - start) {
                wendl::raise<wendl::FormatError>("Talkie attachment truncated");
            }
            bytes.append(slice);
            start = end;
        }
    } catch (...) {
        // Kept until the reader is closed, since co_await is not allowed inside a handler.
        error = std::current_exception();
    }
    try {
        co_await reader->close();
    } catch (...) {
        // A close failure must not hide the read error that came before it.
        if (!error) {
            error = std::current_exception();
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
    co_return bytes;
}

} // namespace

QCoro::Task<wendl::TalkieClip> loadTalkieAttachment(AttachmentStore &store, Message message)
{
    if (!completeReceivedClip(message)) {
        co_return wendl::TalkieClip();
    }
    const QString path = *message.filePath;
    const qint64 size = *message.fileSize;
    const qint64 stored = co_await store.length(path);
    // Compared before reading, so a file of the wrong length costs no read.
    if (stored != size) {
        wendl::raise<wendl::FormatError>("Talkie attachment size changed");
    }
    const QByteArray bytes = co_await readWhole(store, path, size);
    if (MessageFiles::attachmentDigest(bytes) != *message.fileHash) {
        wendl::raise<wendl::FormatError>("Talkie attachment digest changed");
    }
    co_return wendl::TalkieClip(wendl::LocalAacClip::inspect(bytes));
}

} // namespace wendloper
