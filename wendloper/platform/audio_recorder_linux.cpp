// The microphone through GStreamer on the sound server's default source: AAC-LC by voaacenc into
// mp4mux, or 16-bit PCM into an appsink. A file is finished by an end-of-stream that runs through
// the muxer (which then writes its "moov" box); only after that message is the pipeline torn down.
// A live source drops what it has not yet read when the end-of-stream comes, so the stop first lets
// it catch up with the moment of the stop: capture threads that a busy machine held back still put
// what the sound server kept for them into the file.

#include "platform/audio_recorder_native.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace wendloper::platform {
namespace {

// How long a state change or the end of a file may take before the capture counts as failed.
constexpr GstClockTime kSettleLimit = 10 * GST_SECOND;
// The source's own buffer: how far its reading may run ahead of the thread that encodes before
// samples are lost.
constexpr int kSourceBufferMicros = 5'000'000;
// The last stretch before the stop that a source still holds in an unfinished fragment.
constexpr GstClockTime kFragmentSlack = 100 * GST_MSECOND;

void initializeOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        GError *error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            g_clear_error(&error);
        }
    });
}

std::string utf8(const std::u16string &text)
{
    glong written = 0;
    gchar *bytes = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(text.data()), static_cast<glong>(text.size()),
                                   nullptr, &written, nullptr);
    if (!bytes) {
        throw NativeAudioError("Invalid recording path");
    }
    std::string out(bytes, static_cast<std::size_t>(written));
    g_free(bytes);
    return out;
}

// The text of the first error the pipeline posted, if any.
std::string pendingError(GstElement *pipeline, GstClockTime wait)
{
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *message = gst_bus_timed_pop_filtered(bus, wait, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!message) {
        return {};
    }
    GError *error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error && error->message ? error->message : "Recording failed";
    g_clear_error(&error);
    gst_message_unref(message);
    return text;
}

class Pipeline {
public:
    explicit Pipeline(const std::string &description)
    {
        initializeOnce();
        GError *error = nullptr;
        element_ = gst_parse_launch(description.c_str(), &error);
        if (error) {
            const std::string text = error->message ? error->message : "Invalid recording pipeline";
            g_clear_error(&error);
            if (element_) {
                gst_object_unref(element_);
            }
            throw NativeAudioError(text);
        }
        if (!element_) {
            throw NativeAudioError("Invalid recording pipeline");
        }
    }
    ~Pipeline()
    {
        gst_element_set_state(element_, GST_STATE_NULL);
        gst_object_unref(element_);
    }
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    GstElement *element() const { return element_; }
    // The named element (borrowed).
    GstElement *child(const char *name) const
    {
        GstElement *found = gst_bin_get_by_name(GST_BIN(element_), name);
        if (found) {
            gst_object_unref(found); // the pipeline keeps it
        }
        return found;
    }

    // Playing, or NativeAudioError with the pipeline's own text.
    void play()
    {
        GstStateChangeReturn result = gst_element_set_state(element_, GST_STATE_PLAYING);
        if (result == GST_STATE_CHANGE_ASYNC) {
            result = gst_element_get_state(element_, nullptr, nullptr, kSettleLimit);
        }
        std::string error = pendingError(element_, 0);
        if (result == GST_STATE_CHANGE_FAILURE || result == GST_STATE_CHANGE_ASYNC || !error.empty()) {
            gst_element_set_state(element_, GST_STATE_NULL);
            throw NativeAudioError(error.empty() ? "Microphone unavailable" : error);
        }
    }

    // Follows what the named source pushes, so that `finish` can wait for it.
    void watch(const char *source)
    {
        GstPad *pad = gst_element_get_static_pad(child(source), "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Pipeline::pushed, this, nullptr);
        gst_object_unref(pad);
        GstBus *bus = gst_element_get_bus(element_);
        gst_bus_set_sync_handler(bus, &Pipeline::posted, this, nullptr);
        gst_object_unref(bus);
        watched_ = true;
    }

    // Lets the watched source push what it captured up to now, then sends end-of-stream and
    // waits for it to leave the sink; false on an error or a time-out.
    bool finish()
    {
        if (watched_) {
            const GstClockTime now = gst_element_get_current_running_time(element_);
            if (GST_CLOCK_TIME_IS_VALID(now)) {
                const GstClockTime wanted = now > kFragmentSlack ? now - kFragmentSlack : 0;
                std::unique_lock lock(pushMutex_);
                pushedOrFailed_.wait_for(lock, std::chrono::nanoseconds(kSettleLimit), [&] {
                    return (GST_CLOCK_TIME_IS_VALID(pushedUntil_) && pushedUntil_ >= wanted) || failed_;
                });
            }
        }
        gst_element_send_event(element_, gst_event_new_eos());
        GstBus *bus = gst_element_get_bus(element_);
        GstMessage *message = gst_bus_timed_pop_filtered(
            bus, kSettleLimit, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        gst_object_unref(bus);
        const bool done = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
        if (message) {
            gst_message_unref(message);
        }
        return done;
    }

private:
    static GstPadProbeReturn pushed(GstPad *pad, GstPadProbeInfo *info, gpointer self)
    {
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        auto *pipeline = static_cast<Pipeline *>(self);
        if (buffer && GST_BUFFER_PTS_IS_VALID(buffer)) {
            GstClockTime end = GST_BUFFER_PTS(buffer);
            if (GST_BUFFER_DURATION_IS_VALID(buffer)) {
                end += GST_BUFFER_DURATION(buffer);
            }
            GstSegment *segment = nullptr;
            GstEvent *event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
            if (event) {
                gst_event_parse_segment(event, const_cast<const GstSegment **>(&segment));
                end = gst_segment_to_running_time(segment, GST_FORMAT_TIME, end);
                gst_event_unref(event);
            }
            {
                std::lock_guard lock(pipeline->pushMutex_);
                pipeline->pushedUntil_ = end;
            }
            pipeline->pushedOrFailed_.notify_all();
        }
        return GST_PAD_PROBE_OK;
    }

    // Passes every message on; an error also ends the wait of `finish`.
    static GstBusSyncReply posted(GstBus *, GstMessage *message, gpointer self)
    {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            auto *pipeline = static_cast<Pipeline *>(self);
            {
                std::lock_guard lock(pipeline->pushMutex_);
                pipeline->failed_ = true;
            }
            pipeline->pushedOrFailed_.notify_all();
        }
        return GST_BUS_PASS;
    }

    GstElement *element_ = nullptr;
    bool watched_ = false;
    std::mutex pushMutex_;
    std::condition_variable pushedOrFailed_;
    GstClockTime pushedUntil_ = GST_CLOCK_TIME_NONE;
    bool failed_ = false;
};

// The default source, with room for the samples that arrive while the encoding thread is held up.
// The file made before the sink opens it, so that its mode is the owner's alone from the start;
// the sink's own open truncates it and keeps the mode.
void createPrivateFile(const std::string &path)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        throw NativeAudioError("The recording file cannot be created");
    }
    const bool owned = ::fchmod(descriptor, 0600) == 0;
    ::close(descriptor);
    if (!owned) {
        ::unlink(path.c_str());
        throw NativeAudioError("The recording file cannot be created");
    }
}

std::string source()
{
    return "pulsesrc name=mic client-name=Wendloper buffer-time=" + std::to_string(kSourceBufferMicros);
}

std::string captureCaps(const NativeAudioFormat &format)
{
    return "audio/x-raw,format=S16LE,layout=interleaved,rate=" + std::to_string(format.sampleRate) +
           ",channels=" + std::to_string(format.channels);
}

class GstAudioCapture final : public NativeAudioCapture {
public:
    ~GstAudioCapture() override { stopPipeline(); }

    bool permitted() override
    {
        // The server answers and opens a record stream on its default source.
        try {
            Pipeline probe("pulsesrc client-name=Wendloper ! fakesink sync=false");
            probe.play();
            return true;
        } catch (const NativeAudioError &) {
            return false;
        }
    }

    void startFile(const std::u16string &path, const NativeAudioFormat &format) override
    {
        std::lock_guard lock(mutex_);
        requireIdle();
        auto pipeline = std::make_unique<Pipeline>(
            source() + " ! audioconvert ! audioresample ! " + captureCaps(format) +
            " ! voaacenc bitrate=" + std::to_string(format.bitRate) + " ! mp4mux ! filesink name=file");
        const std::string location = utf8(path);
        g_object_set(pipeline->child("file"), "location", location.c_str(), nullptr);
        pipeline->watch("mic");
        createPrivateFile(location);
        try {
            pipeline->play();
        } catch (...) {
            pipeline.reset();
            ::unlink(location.c_str());
            throw;
        }
        pipeline_ = std::move(pipeline);
        file_ = true;
    }

    void startPcm(const NativeAudioFormat &format, Chunk chunk) override
    {
        std::lock_guard lock(mutex_);
        requireIdle();
        auto pipeline = std::make_unique<Pipeline>(source() + " ! audioconvert ! audioresample ! " +
                                                   captureCaps(format) + " ! appsink name=pcm sync=false");
        chunk_ = std::move(chunk);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &GstAudioCapture::sample;
        gst_app_sink_set_callbacks(GST_APP_SINK(pipeline->child("pcm")), &callbacks, this, nullptr);
        GstBus *bus = gst_element_get_bus(pipeline->element());
        gst_bus_set_sync_handler(bus, &GstAudioCapture::pcmPosted, this, nullptr);
        gst_object_unref(bus);
        try {
            pipeline->play();
        } catch (...) {
            pipeline.reset();
            chunk_ = {};
            throw;
        }
        pipeline_ = std::move(pipeline);
        file_ = false;
        std::lock_guard ending(endedMutex_);
        pcmRunning_ = true;
    }

    void setPcmEnded(std::function<void()> ended) override
    {
        std::lock_guard ending(endedMutex_);
        ended_ = std::move(ended);
    }

    bool stop() override
    {
        std::lock_guard lock(mutex_);
        return stopPipeline();
    }

private:
    void requireIdle() const
    {
        if (pipeline_) {
            throw NativeAudioError("A recording is already running");
        }
    }

    bool stopPipeline()
    {
        {
            std::lock_guard ending(endedMutex_);
            pcmRunning_ = false;
        }
        if (!pipeline_) {
            return false;
        }
        const bool finished = file_ && pipeline_->finish();
        pipeline_.reset(); // to NULL: the streaming threads have ended once this returns
        chunk_ = {};
        file_ = false;
        return finished;
    }

    static GstFlowReturn sample(GstAppSink *sink, gpointer self)
    {
        GstSample *taken = gst_app_sink_pull_sample(sink);
        if (!taken) {
            return GST_FLOW_EOS;
        }
        GstBuffer *buffer = gst_sample_get_buffer(taken);
        GstMapInfo map;
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const Chunk &chunk = static_cast<GstAudioCapture *>(self)->chunk_;
            if (chunk && map.size > 0) {
                chunk(reinterpret_cast<const char *>(map.data), map.size);
            }
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(taken);
        return GST_FLOW_OK;
    }

    // A running PCM capture whose source failed or ran out has ended: told once, unless stopped.
    static GstBusSyncReply pcmPosted(GstBus *, GstMessage *message, gpointer self)
    {
        const GstMessageType type = GST_MESSAGE_TYPE(message);
        if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_EOS) {
            return GST_BUS_PASS;
        }
        auto *capture = static_cast<GstAudioCapture *>(self);
        std::function<void()> ended;
        {
            std::lock_guard ending(capture->endedMutex_);
            if (!capture->pcmRunning_) {
                return GST_BUS_PASS;
            }
            capture->pcmRunning_ = false;
            ended = capture->ended_;
        }
        if (ended) {
            ended();
        }
        return GST_BUS_PASS;
    }

    std::mutex mutex_;
    std::unique_ptr<Pipeline> pipeline_;
    Chunk chunk_;
    bool file_ = false;
    // Apart from mutex_: a stop holds that while the streaming threads that post here wind down.
    std::mutex endedMutex_;
    std::function<void()> ended_;
    bool pcmRunning_ = false;
};

} // namespace

std::unique_ptr<NativeAudioCapture> createNativeAudioCapture()
{
    return std::make_unique<GstAudioCapture>();
}

} // namespace wendloper::platform
