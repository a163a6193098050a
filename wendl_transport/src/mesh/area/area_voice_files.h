#pragma once

#include "files/file_chunk_inventory.h"
#include "mesh/area/area_voice_pull.h"
#include "mesh/area/public_area.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace wendl {

// Where the area voice transfer reads and writes clips; the area voice service implements it over
// its store. `canUse` lets the store abandon a call that is no longer wanted.
class AreaVoiceFiles {
public:
    virtual ~AreaVoiceFiles() = default;

    // The clip's stored blocks; with `prepare`, storage for the partial clip is opened first.
    // Without it, an inventory with no block when nothing is stored.
    virtual QCoro::Task<FileChunkInventory> inventory(AreaPost post, std::function<bool()> canUse,
                                                      bool prepare = false) = 0;
    // Stores the proof's block durably (only while the proof is current) and answers the
    // inventory after it.
    virtual QCoro::Task<FileChunkInventory> persist(AreaPost post, AreaVoiceBlockProof proof) = 0;
    // Assembles and verifies the whole clip; true when this call made it whole. FormatError when a
    // block or the clip fails its check.
    virtual QCoro::Task<bool> complete(AreaPost post, std::function<bool()> canUse) = 0;
    // The stored, verified block at `offset`, or none when it is not held.
    virtual QCoro::Task<std::optional<QByteArray>> readBlock(AreaPost post, qint64 offset) = 0;
};

} // namespace wendl
