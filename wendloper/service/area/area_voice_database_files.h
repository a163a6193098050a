/*
 * Declares the adapter between a voice transfer and the voice store, which turns each post into a
 * binding through a supplied function and can report the outcome of completions.
 */
#pragma once

#include "service/area/area_voice_binding.h"
#include "service/area/area_voice_store.h"

#include "mesh/area/area_voice_files.h"

#include <functional>

namespace wendloper {

// The transfer's files port over the area voice store: each call binds the post first.
class AreaVoiceDatabaseFiles final : public wendl::AreaVoiceFiles {
public:
    using Bind = std::function<AreaVoiceBinding(const wendl::AreaPost &)>;
    using CompletionReport = std::function<void(const wendl::AreaPost &, bool)>;

    AreaVoiceDatabaseFiles(AreaVoiceStore &store, Bind binding, CompletionReport onComplete = {});

    QCoro::Task<wendl::FileChunkInventory> inventory(wendl::AreaPost post, std::function<bool()> canUse,
                                                     bool prepare = false) override;
    QCoro::Task<wendl::FileChunkInventory> persist(wendl::AreaPost post, wendl::AreaVoiceBlockProof proof) override;
    QCoro::Task<bool> complete(wendl::AreaPost post, std::function<bool()> canUse) override;
    QCoro::Task<std::optional<QByteArray>> readBlock(wendl::AreaPost post, qint64 offset) override;

private:
    // Held by reference, so the store must outlive this object and the tasks it has started.
    AreaVoiceStore &store_;
    Bind binding_;
    // May be empty, in which case completions are not reported.
    CompletionReport onComplete_;
};

} // namespace wendloper
