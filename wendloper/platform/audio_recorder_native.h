#pragma once

// The system's capture device without Qt, so that the Windows implementation compiles with the
// Win32 API and standard C++ only. Every call blocks; one thread at a time uses an instance.

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace wendloper::platform {

struct NativeAudioFormat {
    // Raw little-endian 16-bit samples instead of an AAC-LC file.
    bool pcm = false;
    int bitRate = 0;
    int sampleRate = 0;
    int channels = 0;
};

// A capture that could not start or stop; the text is the system's.
class NativeAudioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NativeAudioCapture {
public:
    // Called on a thread of the capture, never the caller's, with each block of samples.
    using Chunk = std::function<void(const char *data, std::size_t size)>;

    virtual ~NativeAudioCapture() = default;

    // Whether a default capture device is there and this process may open it.
    virtual bool permitted() = 0;
    // Records `path` as AAC-LC in an MPEG-4 container. NativeAudioError when it cannot start.
    virtual void startFile(const std::u16string &path, const NativeAudioFormat &format) = 0;
    virtual void startPcm(const NativeAudioFormat &format, Chunk chunk) = 0;
    // Called once, on a thread of the capture, when a running PCM capture ends on its own (its
    // source went away or failed), never after stop(). Set before startPcm; none by default.
    virtual void setPcmEnded(std::function<void()> ended) { (void)ended; }
    // Ends what runs (nothing: no effect). True when a file was finished completely, so that it
    // can be read; false for a PCM capture. NativeAudioError when the device fails to stop.
    virtual bool stop() = 0;
};

std::unique_ptr<NativeAudioCapture> createNativeAudioCapture();

} // namespace wendloper::platform
