// The microphone through Media Foundation: a source reader on the default capture endpoint that
// delivers 16-bit PCM, written by an MPEG-4 sink writer as AAC-LC (the encoder takes its rate as
// bytes per second: 12000 for 96 kbit/s) or handed on as raw blocks. A reading thread moves the
// samples; stopping ends it and finalises the file, which writes the "moov" box.

#include "audio_recorder_native.h"

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace wendloper::platform {
namespace {

using Microsoft::WRL::ComPtr;

// COM and Media Foundation for the calling thread, for as long as the scope lasts.
class MediaScope {
public:
    MediaScope()
    {
        // S_FALSE, meaning COM was already up on this thread, counts as success and needs its own
        // CoUninitialize. A thread already set to another threading mode makes the call fail; COM
        // still works there, but this scope must not undo it, so the outcome is kept in com_ and
        // does not affect ready().
        const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        com_ = SUCCEEDED(com);
        media_ = SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_LITE));
    }
    ~MediaScope()
    {
        // Taken down in the reverse order of the constructor, and only what it really started. COM
        // pointers must be released before this runs, so users declare the scope ahead of them.
        if (media_) {
            MFShutdown();
        }
        if (com_) {
            CoUninitialize();
        }
    }
    MediaScope(const MediaScope &) = delete;
    MediaScope &operator=(const MediaScope &) = delete;
    bool ready() const { return media_; }

private:
    bool com_ = false;
    bool media_ = false;
};

// Access denied (the privacy setting refuses the microphone) is kept apart from other failures.
class AccessDenied : public NativeAudioError {
public:
    AccessDenied() : NativeAudioError("Microphone access denied") {}
};

// Turns a failed HRESULT into an exception; success codes other than S_OK pass. Since AccessDenied
// is itself a NativeAudioError, handlers for the base type catch both.
void check(HRESULT result, const char *what)
{
    if (result == E_ACCESSDENIED) {
        throw AccessDenied();
    }
    if (FAILED(result)) {
        throw NativeAudioError(std::string(what) + " failed (0x" + std::to_string(static_cast<unsigned long>(result)) +
                               ")");
    }
}

ComPtr<IMFMediaSource> defaultCaptureSource()
{
    ComPtr<IMMDeviceEnumerator> devices;
    check(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&devices)),
          "Audio device enumeration");
    ComPtr<IMMDevice> device;
    check(devices->GetDefaultAudioEndpoint(eCapture, eConsole, &device), "Default microphone");
    LPWSTR id = nullptr;
    check(device->GetId(&id), "Microphone id");
    ComPtr<IMFAttributes> attributes;
    // From here to the release of the id, results are carried along instead of checked, because a
    // throw in between would leak the string.
    HRESULT result = MFCreateAttributes(&attributes, 2);
    if (SUCCEEDED(result)) {
        result = attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_AUDCAP_GUID);
    }
    if (SUCCEEDED(result)) {
        result = attributes->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_AUDCAP_ENDPOINT_ID, id);
    }
    CoTaskMemFree(id);
    check(result, "Microphone attributes");
    ComPtr<IMFMediaSource> source;
    check(MFCreateDeviceSource(attributes.Get(), &source), "Microphone");
    return source;
}

ComPtr<IMFMediaType> pcmType(const NativeAudioFormat &format)
{
    ComPtr<IMFMediaType> type;
    check(MFCreateMediaType(&type), "Media type");
    const UINT32 channels = static_cast<UINT32>(format.channels);
    const UINT32 rate = static_cast<UINT32>(format.sampleRate);
    check(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio), "Media type");
    check(type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM), "Media type");
    check(type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16), "Media type");
    check(type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate), "Media type");
    check(type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels), "Media type");
    // Both sizes follow from two bytes per sample: 48000 Hz stereo gives blocks of 4 bytes and
    // 192000 bytes per second.
    check(type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, channels * 2), "Media type");
    check(type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, rate * channels * 2), "Media type");
    check(type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE), "Media type");
    return type;
}

ComPtr<IMFMediaType> aacType(const NativeAudioFormat &format)
{
    ComPtr<IMFMediaType> type;
    check(MFCreateMediaType(&type), "Media type");
    check(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio), "Media type");
    check(type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC), "Media type");
    check(type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16), "Media type");
    check(type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, static_cast<UINT32>(format.sampleRate)), "Media type");
    check(type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, static_cast<UINT32>(format.channels)), "Media type");
    check(type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, static_cast<UINT32>(format.bitRate / 8)), "Media type");
    // Raw AAC blocks (no ADTS headers), AAC-LC level 2.
    check(type->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0), "Media type");
    check(type->SetUINT32(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, 0x29), "Media type");
    return type;
}

// Holds at most one capture at a time. A joinable reader_ marks it as taken, even if its thread
// has already returned after a device failure, so a new start is refused until stop() has joined
// it.
class MfAudioCapture final : public NativeAudioCapture {
public:
    // A std::thread destroyed while joinable terminates the process, so a capture still running is
    // ended here.
    ~MfAudioCapture() override { end(); }

    bool permitted() override
    {
        MediaScope scope;
        if (!scope.ready()) {
            return false;
        }
        try {
            ComPtr<IMFMediaSource> source = defaultCaptureSource();
            // A media source has to be shut down explicitly; dropping the last reference is not
            // enough. Nothing is read from it, as creating it already shows whether the device may
            // be opened.
            source->Shutdown();
            return true;
        } catch (const NativeAudioError &) {
            return false;
        }
    }

    void startFile(const std::u16string &path, const NativeAudioFormat &format) override
    {
        std::lock_guard lock(mutex_);
        // wchar_t has 16 bits on Windows, so the UTF-16 units are copied one by one without
        // conversion, surrogate pairs included.
        begin(format, std::wstring(path.begin(), path.end()), {});
    }

    void startPcm(const NativeAudioFormat &format, Chunk chunk) override
    {
        std::lock_guard lock(mutex_);
        begin(format, {}, std::move(chunk));
    }

    bool stop() override
    {
        std::lock_guard lock(mutex_);
        return end();
    }

private:
    // Opens the source, the reader and (for a file) the writer, then starts the reading thread,
    // which owns them from there on.
    void begin(const NativeAudioFormat &format, std::wstring path, Chunk chunk)
    {
        if (reader_.joinable()) {
            throw NativeAudioError("A recording is already running");
        }
        // Reset before the thread exists, so that it cannot miss a later stop or inherit the
        // outcome of the previous capture.
        stopping_ = false;
        finished_ = false;
        failure_.clear();
        std::mutex ready;
        std::condition_variable signal;
        bool started = false;
        std::string error;
        // The format, path and chunk are moved or copied into the thread because they are needed
        // beyond this call. The handshake variables and the error text are only references to the
        // starter's stack and may be used no later than the signal below. All Media Foundation
        // objects are made on this thread, after its scope, and so are released before the scope
        // closes.
        reader_ = std::thread([&, format, path = std::move(path), chunk = std::move(chunk)] {
            MediaScope scope;
            ComPtr<IMFSourceReader> reader;
            ComPtr<IMFSinkWriter> writer;
            ComPtr<IMFMediaSource> source;
            DWORD stream = 0;
            try {
                if (!scope.ready()) {
                    throw NativeAudioError("Media Foundation unavailable");
                }
                source = defaultCaptureSource();
                check(MFCreateSourceReaderFromMediaSource(source.Get(), nullptr, &reader), "Source reader");
                ComPtr<IMFMediaType> input = pcmType(format);
                check(reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, input.Get()),
                      "Capture format");
                // The flag in the format, not the start method used, decides whether there is a
                // writer, so it has to agree with the method called.
                if (!format.pcm) {
                    check(MFCreateSinkWriterFromURL(path.c_str(), nullptr, nullptr, &writer), "Sink writer");
                    check(writer->AddStream(aacType(format).Get(), &stream), "AAC stream");
                    check(writer->SetInputMediaType(stream, input.Get(), nullptr), "AAC input");
                    check(writer->BeginWriting(), "Writing");
                }
            } catch (const NativeAudioError &failed) {
                error = failed.what();
            }
            // The starter's locals are gone once it has been told.
            const bool failed = !error.empty();
            {
                std::lock_guard hold(ready);
                started = true;
                // Notified with the lock held: the starter cannot wake, return and destroy the
                // condition variable before this call is over.
                signal.notify_one();
            }
            if (failed) {
                if (source) {
                    source->Shutdown();
                }
                return;
            }
            run(reader.Get(), writer.Get(), stream, chunk);
            if (writer) {
                // Finalize runs even after a failed read or write, but the file then does not
                // count as finished. A stream that ended by itself leaves no failure, so a later
                // stop() can still report true.
                finished_ = SUCCEEDED(writer->Finalize()) && failure_.empty();
            }
            source->Shutdown();
        });
        std::unique_lock wait(ready);
        // The predicate covers a thread that signals before this wait begins, as well as spurious
        // wake-ups.
        signal.wait(wait, [&] { return started; });
        wait.unlock();
        if (!error.empty()) {
            // Joined before throwing, so that the object is idle again and can be started anew.
            reader_.join();
            // Only the text crossed the thread boundary, so the exception type is recovered by
            // comparing it.
            if (error == AccessDenied().what()) {
                throw AccessDenied();
            }
            throw NativeAudioError(error);
        }
    }

    void run(IMFSourceReader *reader, IMFSinkWriter *writer, DWORD stream, const Chunk &chunk)
    {
        LONGLONG origin = -1;
        // The flag is looked at between reads. ReadSample blocks until the source has something,
        // so a stop takes effect after the read in progress, and the block it returns is still
        // delivered.
        while (!stopping_) {
            DWORD flags = 0;
            LONGLONG time = 0;
            ComPtr<IMFSample> sample;
            if (FAILED(reader->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, &time, &sample))) {
                failure_ = "Capture failed";
                return;
            }
            if (flags & MF_SOURCE_READERF_ENDOFSTREAM) {
                return;
            }
            // A read may succeed without a sample, for instance at a gap in the stream; that is no
            // error.
            if (!sample) {
                continue;
            }
            if (writer) {
                // Shifts the times so that the file begins at zero. In units of 100 ns, a first
                // sample at 5000000 is written at 0 and the next at 5100000 becomes 100000, or 10
                // ms.
                if (origin < 0) {
                    origin = time;
                }
                sample->SetSampleTime(time - origin);
                if (FAILED(writer->WriteSample(stream, sample.Get()))) {
                    failure_ = "Writing failed";
                    return;
                }
                continue;
            }
            ComPtr<IMFMediaBuffer> buffer;
            if (FAILED(sample->ConvertToContiguousBuffer(&buffer))) {
                continue;
            }
            BYTE *data = nullptr;
            DWORD length = 0;
            if (SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
                if (chunk && length > 0) {
                    // The memory is valid only until the Unlock below, so the receiver must copy
                    // what it keeps. It runs on the reading thread and must not call stop(), which
                    // would join that same thread.
                    chunk(reinterpret_cast<const char *>(data), length);
                }
                buffer->Unlock();
            }
        }
    }

    // Shared by stop() and the destructor. After the join the thread is no longer joinable, so a
    // second call returns false.
    bool end()
    {
        if (!reader_.joinable()) {
            return false;
        }
        stopping_ = true;
        reader_.join();
        // Read after the join, when the file has been finalised. Without a writer it was never
        // set, hence false for PCM.
        return finished_;
    }

    // Serialises starting and stopping. The reading thread never takes it, so a stop can hold it
    // while joining.
    std::mutex mutex_;
    std::thread reader_;
    std::atomic<bool> stopping_ = false;
    std::atomic<bool> finished_ = false;
    // Needs no lock: cleared before the thread starts, and from then on touched by that thread
    // alone.
    std::string failure_;
};

} // namespace

std::unique_ptr<NativeAudioCapture> createNativeAudioCapture()
{
    return std::make_unique<MfAudioCapture>();
}

} // namespace wendloper::platform
