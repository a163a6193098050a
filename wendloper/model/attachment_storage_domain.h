#pragma once

namespace wendloper {

// Which kind of conversation a stored file belongs to; it only chooses the file name prefix and is
// never stored.
enum class AttachmentStorageDomain {
    privateDomain, // one-to-one messages, the default
    group,
};

} // namespace wendloper
