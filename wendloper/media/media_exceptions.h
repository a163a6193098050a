#pragma once

#include "core/errors.h"

namespace wendloper {

// A file too large for a slow route: `size` bytes against the `limit` that applies.
class FastRouteRequiredException : public wendl::WendlError {
public:
    FastRouteRequiredException(qint64 size, qint64 limit)
        : WendlError(QStringLiteral("Fast route required")), size_(size), limit_(limit)
    {
    }
    const char *typeName() const noexcept override { return "FastRouteRequiredException"; }

    qint64 size() const { return size_; }
    qint64 limit() const { return limit_; }

private:
    qint64 size_;
    qint64 limit_;
};

// Any failure to prepare an image for sending.
class ImagePreparationException : public wendl::WendlError {
public:
    ImagePreparationException() : WendlError(QStringLiteral("Image preparation failed")) {}
    const char *typeName() const noexcept override { return "ImagePreparationException"; }
};

// Any failure to prepare a voice clip for sending.
class AudioPreparationException : public wendl::WendlError {
public:
    AudioPreparationException() : WendlError(QStringLiteral("Audio preparation failed")) {}
    const char *typeName() const noexcept override { return "AudioPreparationException"; }
};

// A malformed or incomplete ISO base media file.
class VideoPreparationException : public wendl::WendlError {
public:
    VideoPreparationException() : WendlError(QStringLiteral("Invalid media file")) {}
    const char *typeName() const noexcept override { return "VideoPreparationException"; }
};

} // namespace wendloper
