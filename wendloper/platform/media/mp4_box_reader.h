#pragma once

// The container facts of a closed MP4 recording, read from its boxes: the movie header, each
// track's media header, handler and sample description (AAC, AVC), and the sample tables for the
// times of the first, second and last sample. Never reads past the file, and every box must lie
// inside its parent: a zero-size box runs to its parent's end, a box cannot contain itself.

#include "core/errors.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace wendloper::platform {

struct Mp4VideoFacts {
    QString codec; // "video/avc", "video/hevc"
    std::int64_t frames = 0;
    std::int64_t firstFrameUs = 0;
    std::int64_t secondFrameUs = 0;
    std::int64_t endFrameUs = 0;
};

struct Mp4MediaFacts {
    QString codec; // "audio/mp4a-latm" for AAC
    std::int64_t bytes = 0;
    std::int64_t durationUs = 0;
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    std::int64_t firstSampleUs = 0;
    std::int64_t secondSampleUs = 0;
    std::int64_t endSampleUs = 0;
    std::optional<Mp4VideoFacts> video;
};

// Reads `size` bytes at `offset` of a file `fileSize` bytes long; the reader asks only for ranges
// inside the file. Throws on a failed read.
using Mp4ByteSource = std::function<QByteArray(std::int64_t offset, std::int64_t size)>;

// The facts of the file's first sound track and first picture track. FormatError "Invalid MP4
// ..." for anything that is not such a file.
Mp4MediaFacts inspectMp4(std::int64_t fileSize, const Mp4ByteSource &read);

} // namespace wendloper::platform
