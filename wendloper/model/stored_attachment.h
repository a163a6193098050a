#pragma once

#include <QString>

#include <optional>

namespace wendloper {

// A file in the attachment directory, as storing, importing or inspecting it found it.
struct StoredAttachment {
    QString path;
    QString sha256; // lowercase hexadecimal, 64 characters
    qint64 size = 0;
    // Set only by an import that recognised a video: true when it was a known container and its
    // location metadata (if any) was removed, false when it was kept unchanged.
    std::optional<bool> videoSafe;

    bool operator==(const StoredAttachment &other) const = default;
};

} // namespace wendloper
