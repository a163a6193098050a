/*
 * Answers the storage calls of a voice transfer by binding the post and handing the binding to the
 * voice store. No binding is kept between calls, so each one works with the binding function's
 * current answer.
 */
#include "service/area/area_voice_database_files.h"

#include <vector>

namespace wendloper {

AreaVoiceDatabaseFiles::AreaVoiceDatabaseFiles(AreaVoiceStore &store, Bind binding, CompletionReport onComplete)
    : store_(store), binding_(std::move(binding)), onComplete_(std::move(onComplete))
{
}

QCoro::Task<wendl::FileChunkInventory> AreaVoiceDatabaseFiles::inventory(wendl::AreaPost post,
                                                                        std::function<bool()> canUse, bool prepare)
{
    AreaVoiceBinding binding = binding_(post);
    if (prepare) {
        co_return co_await store_.admitInventory(std::move(binding), std::move(canUse));
    }
    // Without prepare the store is only asked for what it already holds. Nothing held becomes an
    // inventory with no offsets but the full file size, so the caller sees every block as missing.
    if (std::optional<wendl::FileChunkInventory> held = co_await store_.heldInventory(std::move(binding), std::move(canUse))) {
        co_return std::move(*held);
    }
    const wendl::AreaVoiceDescriptor &voice = *post.voice();
    co_return wendl::FileChunkInventory::fromOffsets(voice.fileHash(), std::vector<qint64>{}, voice.fileSize());
}

QCoro::Task<wendl::FileChunkInventory> AreaVoiceDatabaseFiles::persist(wendl::AreaPost post,
                                                                      wendl::AreaVoiceBlockProof proof)
{
    AreaVoiceBinding binding = binding_(post);
    // The offset and data are copied out first, because the proof itself moves into the function
    // that tells whether it is still current.
    const qint64 offset = proof.offset;
    QByteArray data = proof.data;
    co_return co_await store_.persistBlock(std::move(binding), offset, std::move(data),
                                           [proof = std::move(proof)] { return proof.current(); });
}

QCoro::Task<bool> AreaVoiceDatabaseFiles::complete(wendl::AreaPost post, std::function<bool()> canUse)
{
    const bool made = co_await store_.complete(binding_(post), std::move(canUse));
    // The report also runs when the answer is false, but not when the store throws.
    if (onComplete_) {
        try {
            onComplete_(post, made);
        } catch (...) {
            // The report's own failure is not the completion's.
        }
    }
    co_return made;
}

QCoro::Task<std::optional<QByteArray>> AreaVoiceDatabaseFiles::readBlock(wendl::AreaPost post, qint64 offset)
{
    co_return co_await store_.readBlock(binding_(post), offset);
}

} // namespace wendloper
