#pragma once

#include "files/file_chunk_inventory.h"

namespace wendl {

// What the media transfer learns of a received attachment: the blocks held, whether the file is
// complete, and the local member's read and stopped flags.
struct GroupMediaLocalState {
    FileChunkInventory inventory;
    bool complete = false;
    bool read = false;
    bool stopped = false;
};

} // namespace wendl
