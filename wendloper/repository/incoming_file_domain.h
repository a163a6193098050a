#pragma once

namespace wendloper {

// The receiver an incoming-file row belongs to, stored as its index in incoming_files.domain.
enum class IncomingFileDomain : int {
    privateDomain = 0,
    group = 1,
    publicDomain = 2,
};

} // namespace wendloper
