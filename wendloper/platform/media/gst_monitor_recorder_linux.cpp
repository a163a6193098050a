#include <gst/gst.h>

#include "platform/media/gst_monitor_recorder.h"

#include "platform/local_recording_indication.h"
#include "platform/media/media_plugin_channel.h"
#include "platform/platform_channels.h"
#include "platform/recording_permission_lookup.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/statvfs.h>
#include <unistd.h>

namespace wendloper::platform {

namespace {

struct Tap {
    GstElement *tee = nullptr;
    GstElement *pipeline = nullptr;
};

// By peer connection, then by (receiver, track). Touched on the Qt thread only.
std::map<QString, std::map<std::pair<QString, QString>, Tap>> &taps()
{
    static std::map<QString, std::map<std::pair<QString, QString>, Tap>> registry;
    return registry;
}

std::optional<Tap> findTap(const QString &peerConnectionId, const QString &receiverId, const QString &trackId)
{
    const auto connection = taps().find(peerConnectionId);
    if (connection == taps().end()) {
        return std::nullopt;
    }
    const auto found = connection->second.find({receiverId, trackId});
    if (found == connection->second.end()) {
        return std::nullopt;
    }
    return found->second;
}

void post(std::function<void()> step)
{
    if (QCoreApplication *app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(step), Qt::QueuedConnection);
    }
}

QVariantMap released(QVariantMap binding)
{
    binding.insert(QStringLiteral("released"), true);
    return binding;
}

[[noreturn]] void refuse(const QString &code, const QString &message, const QVariantMap &binding)
{
    throw PlatformChannelError(code, message, released(binding));
}

const QStringList kBindingKeys{QStringLiteral("version"),          QStringLiteral("recorderId"),
                               QStringLiteral("wendlToken"),       QStringLiteral("fileId"),
                               QStringLiteral("recordingKind"),    QStringLiteral("localMediaToken"),
                               QStringLiteral("localMediaAccount"), QStringLiteral("localRecordingToken")};

// The binding entries of a call, or none when they are not this version's.
std::optional<QVariantMap> bindingOf(const QVariant &arguments)
{
    if (arguments.typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    const QVariantMap map = arguments.toMap();
    QVariantMap binding;
    for (const QString &key : kBindingKeys) {
        if (map.contains(key)) {
            binding.insert(key, map.value(key));
        }
    }
    const QVariant version = binding.value(QStringLiteral("version"));
    if (!MediaPluginChannel::isInteger(version) || version.toLongLong() != GstMonitorRecorder::kVersion ||
        !MediaPluginChannel::isInteger(binding.value(QStringLiteral("recorderId"))) ||
        binding.value(QStringLiteral("wendlToken")).typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return binding;
}

QString keyOf(const QVariantMap &binding)
{
    return QString::number(binding.value(QStringLiteral("recorderId")).toLongLong()) + QLatin1Char('/') +
           binding.value(QStringLiteral("wendlToken")).toString();
}

QString text(const QVariantMap &map, const char *key)
{
    const QVariant value = map.value(QString::fromLatin1(key));
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

} // namespace

void registerGstRecordingTap(const QString &peerConnectionId, const QString &receiverId, const QString &trackId,
                             void *tee, void *pipeline)
{
    taps()[peerConnectionId][{receiverId, trackId}] = Tap{static_cast<GstElement *>(tee),
                                                           static_cast<GstElement *>(pipeline)};
}

void forgetGstRecordingTaps(const QString &peerConnectionId)
{
    taps().erase(peerConnectionId);
}

// One recording: a bin in the peer connection's pipeline fed from the tees, writing one file.
class GstMonitorRecorder::Recording {
public:
    struct Branch {
        GstElement *tee = nullptr;
        GstPad *teePad = nullptr;
        // The tee's pad, or its ghost on the tee's bin when that is not the pipeline itself.
        GstPad *out = nullptr;
        GstElement *holder = nullptr;
        GstPad *sink = nullptr;
    };

    ~Recording()
    {
        if (bin_) {
            teardown();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool open(const QString &path, std::int64_t budget, wendl::Micros cap, bool video, Tap audio,
              std::optional<Tap> picture, QString *error)
    {
        const QByteArray name = QFile::encodeName(path);
        fd_ = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd_ < 0) {
            *error = QStringLiteral("Recording file unavailable");
            return false;
        }
        struct statvfs space {};
        std::int64_t limit = budget;
        if (::fstatvfs(fd_, &space) == 0) {
            const std::int64_t free = std::int64_t(space.f_bavail) * std::int64_t(space.f_frsize);
            limit = std::min(limit, free - kFreeSpaceReserve);
        }
        // Room for the index the muxer writes last.
        byteLimit_ = limit - 256 * 1024;
        if (byteLimit_ <= 0) {
            *error = QStringLiteral("Recording space unavailable");
            return false;
        }
        capNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(cap).count();
        video_ = video;
        // Received timestamps jump when the jitter buffer resets its skew (a loaded machine or
        // network); the muxer refuses samples that go back and ends the file unfinished. Sound is
        // stamped again from its samples (onAudio); the picture rate element keeps the pictures'
        // timestamps rising, dropping late ones and filling gaps. The video queue is bounded in
        // pictures, not in time, which a jump would fill at once. The muxer holds the sound until
        // the first encoded picture, seconds after the first sound on a loaded device: the sound
        // queue holds ten seconds of raw sound, bounded in bytes once its format is known
        // (onAudio). A bound in time would not do: until its first buffer leaves, a queue measures
        // from the segment's start, so a recording begun more than ten seconds into the
        // connection would read as full as soon as a second buffer arrived first, which a loaded
        // device does. Both queues drop what no longer fits instead of waiting: a full one would
        // hold the tee, and with it what the listener hears and sees, and the stop that has to
        // pass the tee to end the file.
        QString description = QStringLiteral(
                                  "queue name=aq leaky=upstream max-size-buffers=0 max-size-bytes=%2 "
                                  "max-size-time=0 ! "
                                  "audioconvert ! audioresample ! audio/x-raw,rate=44100,channels=1 ! voaacenc ! "
                                  "aacparse name=soundout ! mp4mux name=mux ! "
                                  "fdsink name=out sync=false async=false fd=%1")
                                  .arg(fd_)
                                  .arg(kSoundQueueFallbackBytes);
        if (video) {
            description += QStringLiteral(
                " queue name=vq leaky=upstream max-size-buffers=90 max-size-bytes=0 max-size-time=0 ! "
                "videorate skip-to-first=true ! videoconvert ! videoscale ! "
                "video/x-raw,width=640,height=480,pixel-aspect-ratio=1/1,framerate=30/1 ! openh264enc ! "
                "h264parse name=picturesout ! mux.");
        }
        GError *parseError = nullptr;
        bin_ = gst_parse_bin_from_description(description.toUtf8().constData(), FALSE, &parseError);
        g_clear_error(&parseError);
        if (!bin_) {
            *error = QStringLiteral("Recording pipeline unavailable");
            return false;
        }
        gst_object_ref_sink(bin_);
        // An element of the bin that fails ends this recording, not the connection (claimError).
        g_object_set_data_full(G_OBJECT(bin_), kRecordingKey, new std::weak_ptr<Recording>(self_),
                               [](gpointer data) { delete static_cast<std::weak_ptr<Recording> *>(data); });
        pipeline_ = audio.pipeline;
        branches_.push_back(attach("aq", "audio", audio.tee));
        if (video && picture) {
            branches_.push_back(attach("vq", "video", picture->tee));
            gst_pad_add_probe(branches_.back()->sink, GST_PAD_PROBE_TYPE_BUFFER, &Recording::onPicture,
                              new std::weak_ptr<Recording>(self_),
                              [](gpointer data) { delete static_cast<std::weak_ptr<Recording> *>(data); });
        }
        GstElement *out = gst_bin_get_by_name(GST_BIN(bin_), "out");
        GstPad *written = gst_element_get_static_pad(out, "sink");
        gst_pad_add_probe(written, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          &Recording::onWritten, new std::weak_ptr<Recording>(self_),
                          [](gpointer data) { delete static_cast<std::weak_ptr<Recording> *>(data); });
        gst_object_unref(written);
        gst_object_unref(out);
        noteWritten("soundout", soundWritten_);
        if (video) {
            noteWritten("picturesout", picturesWritten_);
        }
        GstElement *queue = gst_bin_get_by_name(GST_BIN(bin_), "aq");
        // Timed where sound enters the queue: the end follows it there, so what the queue still
        // holds then is written and nothing after it.
        GstPad *timed = gst_element_get_static_pad(queue, "sink");
        gst_pad_add_probe(timed, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          &Recording::onAudio, new std::weak_ptr<Recording>(self_),
                          [](gpointer data) { delete static_cast<std::weak_ptr<Recording> *>(data); });
        gst_object_unref(timed);
        g_signal_connect_data(queue, "overrun", G_CALLBACK(&Recording::onOverrun), new std::weak_ptr<Recording>(self_),
                              [](gpointer data, GClosure *) { delete static_cast<std::weak_ptr<Recording> *>(data); },
                              GConnectFlags(0));
        gst_object_unref(queue);
        if (!gst_bin_add(GST_BIN(pipeline_), bin_)) {
            *error = QStringLiteral("Recording pipeline unavailable");
            return false;
        }
        added_ = true;
        gst_element_sync_state_with_parent(bin_);
        for (const std::unique_ptr<Branch> &branch : branches_) {
            branch->teePad = gst_element_request_pad_simple(branch->tee, "src_%u");
            if (!branch->teePad) {
                *error = QStringLiteral("Recording tee unavailable");
                return false;
            }
            branch->out = branch->teePad;
            GstObject *holder = gst_object_get_parent(GST_OBJECT(branch->tee));
            if (holder && holder != GST_OBJECT(pipeline_)) {
                branch->holder = GST_ELEMENT(holder);
                branch->out = gst_ghost_pad_new(nullptr, branch->teePad);
                gst_pad_set_active(branch->out, TRUE);
                gst_element_add_pad(branch->holder, branch->out);
            } else if (holder) {
                gst_object_unref(holder);
            }
            if (gst_pad_link(branch->out, branch->sink) != GST_PAD_LINK_OK) {
                *error = QStringLiteral("Recording tee unavailable");
                return false;
            }
        }
        return true;
    }

    // Stops feeding the file and lets the muxer write its index.
    void end(std::optional<QString> completion)
    {
        if (ending_) {
            return;
        }
        ending_ = true;
        eosSent_ = true;
        pendingCompletion_ = std::move(completion);
        // A muxer that never writes its index (an input that stopped for good) still lets the
        // file go, as a failed one.
        QTimer::singleShot(finishDeadline_, QCoreApplication::instance(), [weak = self_] {
            if (const auto recording = weak.lock()) {
                recording->fail();
            }
        });
        for (const std::unique_ptr<Branch> &branch : branches_) {
            if (!branch->teePad) {
                gst_pad_send_event(branch->sink, gst_event_new_eos());
                continue;
            }
            gst_pad_add_probe(branch->teePad, GST_PAD_PROBE_TYPE_IDLE, &Recording::onIdle, branch.get(), nullptr);
        }
    }

    // On the Qt thread: the file cannot be finished; it is let go as a failed one.
    void fail()
    {
        if (closed_.isCompleted()) {
            return;
        }
        ending_ = true;
        eosSent_ = true;
        broken_ = true;
        finish();
    }

    static constexpr const char *kRecordingKey = "wendl-recording";
    std::chrono::milliseconds finishDeadline_{0};

    std::weak_ptr<Recording> self_;
    bool ending_ = false;
    bool finalized_ = false;
    std::optional<QString> completion_;
    wendl::Completer<void> closed_;

private:
    std::unique_ptr<Branch> attach(const char *queueName, const char *padName, GstElement *tee)
    {
        GstElement *queue = gst_bin_get_by_name(GST_BIN(bin_), queueName);
        GstPad *target = gst_element_get_static_pad(queue, "sink");
        GstPad *ghost = gst_ghost_pad_new(padName, target);
        gst_pad_set_active(ghost, TRUE);
        gst_element_add_pad(bin_, ghost);
        gst_object_unref(target);
        gst_object_unref(queue);
        gst_pad_add_probe(ghost, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &Recording::onBranchEvent,
                          new std::weak_ptr<Recording>(self_),
                          [](gpointer data) { delete static_cast<std::weak_ptr<Recording> *>(data); });
        auto branch = std::make_unique<Branch>();
        branch->tee = tee;
        branch->sink = ghost;
        return branch;
    }

    // Sets `written` once the element `name` hands the muxer its first buffer.
    void noteWritten(const char *name, const std::shared_ptr<std::atomic<bool>> &written)
    {
        using Flag = std::shared_ptr<std::atomic<bool>>;
        GstElement *element = gst_bin_get_by_name(GST_BIN(bin_), name);
        GstPad *pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad *, GstPadProbeInfo *, gpointer flag) {
                (*static_cast<Flag *>(flag))->store(true);
                return GST_PAD_PROBE_REMOVE;
            },
            new Flag(written), [](gpointer flag) { delete static_cast<Flag *>(flag); });
        gst_object_unref(pad);
        gst_object_unref(element);
    }

    // On the streaming thread: the tee's pad is idle, so it can be let go and the branch ended.
    static GstPadProbeReturn onIdle(GstPad *, GstPadProbeInfo *, gpointer data)
    {
        Branch *branch = static_cast<Branch *>(data);
        gst_pad_unlink(branch->out, branch->sink);
        gst_pad_send_event(branch->sink, gst_event_new_eos());
        return GST_PAD_PROBE_REMOVE;
    }

    // The end of a received track does not end the recording: the file goes on until a limit or Stop.
    static GstPadProbeReturn onBranchEvent(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        const std::shared_ptr<Recording> self = static_cast<std::weak_ptr<Recording> *>(data)->lock();
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS && self && !self->eosSent_) {
            return GST_PAD_PROBE_DROP;
        }
        return GST_PAD_PROBE_OK;
    }

    static GstPadProbeReturn onWritten(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        const std::weak_ptr<Recording> weak = *static_cast<std::weak_ptr<Recording> *>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            const std::shared_ptr<Recording> self = weak.lock();
            if (!self) {
                return GST_PAD_PROBE_OK;
            }
            const std::int64_t written = self->bytes_.fetch_add(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info))) +
                                         std::int64_t(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)));
            if (written >= self->byteLimit_ && !self->limitPosted_.exchange(true)) {
                post([weak] {
                    if (const auto recording = weak.lock()) {
                        recording->end(QStringLiteral("byteLimit"));
                    }
                });
            }
        } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
            // Only the end this recording sent may finish the file; any other comes from a muxer
            // that gave up on its input and left the file without its index.
            if (const std::shared_ptr<Recording> self = weak.lock(); self && !self->eosSent_) {
                self->broken_ = true;
            }
            post([weak] {
                if (const auto recording = weak.lock()) {
                    recording->finish();
                }
            });
        }
        return GST_PAD_PROBE_OK;
    }

    // The buffer's running time, in which the tracks' times compare; -1 when it has none.
    static std::int64_t runningTime(const GstSegment *segment, GstBuffer *buffer)
    {
        const guint64 time = GST_BUFFER_PTS_IS_VALID(buffer) && segment->format == GST_FORMAT_TIME
                                 ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer))
                                 : GST_CLOCK_TIME_NONE;
        return GST_CLOCK_TIME_IS_VALID(time) ? std::int64_t(time) : -1;
    }

    static std::int64_t runningTime(GstPad *pad, GstBuffer *buffer)
    {
        GstEvent *event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
        if (!event) {
            return -1;
        }
        const GstSegment *segment = nullptr;
        gst_event_parse_segment(event, &segment);
        const std::int64_t time = runningTime(segment, buffer);
        gst_event_unref(event);
        return time;
    }

    // Received sound is stamped again from its sample count, starting at its first running time:
    // its own timestamps jump when the jitter buffer resets its skew, and a jump would fill the
    // queue in time at once, end the file at a false cap or leave a hole the muxer refuses.
    static GstPadProbeReturn onAudio(GstPad *pad, GstPadProbeInfo *info, gpointer data)
    {
        const std::weak_ptr<Recording> weak = *static_cast<std::weak_ptr<Recording> *>(data);
        const std::shared_ptr<Recording> self = weak.lock();
        if (!self) {
            return GST_PAD_PROBE_OK;
        }
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
            GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
                GstCaps *caps = nullptr;
                gst_event_parse_caps(event, &caps);
                self->noteSoundFormat(caps);
                if (self->frameBytes_ > 0 && self->rate_ > 0) {
                    GstElement *queue = gst_pad_get_parent_element(pad);
                    const std::int64_t bytes = std::int64_t(self->frameBytes_) * self->rate_ * kSoundQueueSeconds;
                    g_object_set(queue, "max-size-bytes", guint(std::min<std::int64_t>(bytes, G_MAXUINT)), nullptr);
                    gst_object_unref(queue);
                }
            }
            return GST_PAD_PROBE_OK;
        }
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        const int frameBytes = self->frameBytes_;
        const int rate = self->rate_;
        GstEvent *segmentEvent = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
        if (!segmentEvent) {
            return GST_PAD_PROBE_OK;
        }
        const GstSegment *segment = nullptr;
        gst_event_parse_segment(segmentEvent, &segment);
        const std::int64_t at = runningTime(segment, buffer);
        if (at < 0 || frameBytes <= 0 || rate <= 0) {
            gst_event_unref(segmentEvent);
            return GST_PAD_PROBE_OK;
        }
        if (self->soundStart_ < 0) {
            self->soundStart_ = at;
        }
        const std::int64_t stamp =
            self->soundStart_ + gst_util_uint64_scale(self->samples_, GST_SECOND, guint64(rate));
        const std::int64_t frames = std::int64_t(gst_buffer_get_size(buffer)) / frameBytes;
        self->samples_ += frames;
        const std::int64_t length = gst_util_uint64_scale(guint64(frames), GST_SECOND, guint64(rate));
        const std::int64_t first = self->start(Track::sound, stamp, stamp + length);
        // Sound past the cap is not written: the end it asks for waits for the Qt thread, which a
        // loaded device can hold for a second or more while the sound goes on.
        const bool pastCap = first >= 0 && stamp - first >= self->capNs_;
        if (pastCap && !self->limitPosted_.exchange(true)) {
            post([weak] {
                if (const auto recording = weak.lock()) {
                    recording->end(QStringLiteral("durationLimit"));
                }
            });
        }
        if (first < 0 || stamp + length <= first || pastCap) {
            gst_event_unref(segmentEvent);
            return GST_PAD_PROBE_DROP;
        }
        const guint64 position = gst_segment_position_from_running_time(segment, GST_FORMAT_TIME, guint64(stamp));
        gst_event_unref(segmentEvent);
        if (GST_CLOCK_TIME_IS_VALID(position)) {
            buffer = gst_buffer_make_writable(buffer);
            GST_BUFFER_PTS(buffer) = position;
            GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
            GST_BUFFER_DURATION(buffer) = length;
            GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DISCONT);
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
        }
        return GST_PAD_PROBE_OK;
    }

    enum class Track { sound, pictures };

    // The file's start once known, -1 before; `begin` and `end` bound the running time of the
    // buffer of `track` that arrives now. A sound recording starts at its first sound. A video
    // recording starts once both tracks arrived, and what comes before is dropped: a track that
    // waited for the other can begin no earlier than the end of the last buffer it dropped, so
    // the file starts at the later of that and the other track's first. Taking the first of each
    // instead would start the file inside the dropped stretch: sound held at its tee while the
    // pictures went on (an output slow to take its first buffers holds the decoder's thread
    // there) would leave the file's first seconds without pictures. Either streaming thread.
    std::int64_t start(Track track, std::int64_t begin, std::int64_t end)
    {
        if (const std::int64_t known = firstPts_.load(); known >= 0) {
            return known;
        }
        const std::lock_guard<std::mutex> lock(startLock_);
        if (const std::int64_t known = firstPts_.load(); known >= 0) {
            return known;
        }
        std::int64_t &own = track == Track::sound ? soundFrom_ : picturesFrom_;
        const std::int64_t other = !video_ ? begin : track == Track::sound ? picturesFrom_ : soundFrom_;
        if (other < 0) {
            own = end;
            return -1;
        }
        firstPts_ = std::max(begin, other);
        return firstPts_;
    }

    // Bytes per sample frame and rate of raw sound caps; nothing is noted for other caps.
    void noteSoundFormat(GstCaps *caps)
    {
        const GstStructure *structure = caps ? gst_caps_get_structure(caps, 0) : nullptr;
        int rate = 0;
        int channels = 0;
        const char *format = structure ? gst_structure_get_string(structure, "format") : nullptr;
        if (!structure || !format || !gst_structure_get_int(structure, "rate", &rate) ||
            !gst_structure_get_int(structure, "channels", &channels) || rate <= 0 || channels <= 0) {
            return;
        }
        const QByteArray name(format);
        const int width = name.startsWith("F64")                                       ? 8
                          : name.startsWith("S32") || name.startsWith("U32") ||
                                  name.startsWith("F32") || name.startsWith("S24_32") ||
                                  name.startsWith("U24_32")                            ? 4
                          : name.startsWith("S24") || name.startsWith("U24")           ? 3
                          : name.startsWith("S16") || name.startsWith("U16")           ? 2
                          : name.startsWith("S8") || name.startsWith("U8")             ? 1
                                                                                       : 0;
        frameBytes_ = width * channels;
        rate_ = rate;
    }

    // Pictures keep to the span from the file's start (start()): the received tracks can lag each
    // other by seconds on a loaded device, and the file holds the same stretch of time of both.
    static GstPadProbeReturn onPicture(GstPad *pad, GstPadProbeInfo *info, gpointer data)
    {
        const std::shared_ptr<Recording> self = static_cast<std::weak_ptr<Recording> *>(data)->lock();
        const std::int64_t pts = self ? runningTime(pad, GST_PAD_PROBE_INFO_BUFFER(info)) : -1;
        if (pts < 0) {
            return GST_PAD_PROBE_OK;
        }
        const std::int64_t first = self->start(Track::pictures, pts, pts + 1);
        return first < 0 || pts < first || pts - first >= self->capNs_ ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }

    static void onOverrun(GstElement *, gpointer data)
    {
        const std::weak_ptr<Recording> weak = *static_cast<std::weak_ptr<Recording> *>(data);
        const std::shared_ptr<Recording> self = weak.lock();
        if (self && !self->limitPosted_.exchange(true)) {
            post([weak] {
                if (const auto recording = weak.lock()) {
                    recording->end(QStringLiteral("queueLimit"));
                }
            });
        }
    }

    // On the Qt thread, after the muxer's index reached the file.
    void finish()
    {
        if (finalized_) {
            return;
        }
        teardown();
        // A file without a track it was asked for is no recording of it: the pictures can all be
        // dropped before the start is known (they stopped before the sound came), or the start
        // never comes (no pictures at all).
        const bool whole = *soundWritten_ && (!video_ || *picturesWritten_);
        finalized_ = ::fsync(fd_) == 0 && !broken_ && whole;
        ::close(fd_);
        fd_ = -1;
        completion_ = pendingCompletion_;
        if (!closed_.isCompleted()) {
            closed_.complete();
        }
    }

    void teardown()
    {
        for (const std::unique_ptr<Branch> &branch : branches_) {
            if (branch->out) {
                gst_pad_unlink(branch->out, branch->sink);
            }
            if (branch->holder) {
                gst_element_remove_pad(branch->holder, branch->out);
                gst_object_unref(branch->holder);
                branch->holder = nullptr;
            }
            branch->out = nullptr;
            if (branch->teePad) {
                gst_element_release_request_pad(branch->tee, branch->teePad);
                gst_object_unref(branch->teePad);
                branch->teePad = nullptr;
            }
        }
        if (bin_) {
            gst_element_set_state(bin_, GST_STATE_NULL);
            if (added_) {
                gst_bin_remove(GST_BIN(pipeline_), bin_);
            }
            gst_object_unref(bin_);
            bin_ = nullptr;
        }
    }

    int fd_ = -1;
    GstElement *bin_ = nullptr;
    GstElement *pipeline_ = nullptr;
    bool added_ = false;
    std::vector<std::unique_ptr<Branch>> branches_;
    std::int64_t byteLimit_ = 0;
    std::int64_t capNs_ = 0;
    std::atomic<std::int64_t> bytes_{0};
    // The file's start (start()); until it is known, where each track's buffers that are kept can
    // begin (-1 before it arrived), under the lock.
    std::atomic<std::int64_t> firstPts_{-1};
    std::mutex startLock_;
    std::int64_t soundFrom_ = -1;
    std::int64_t picturesFrom_ = -1;
    // Whether each track reached the muxer.
    const std::shared_ptr<std::atomic<bool>> soundWritten_ = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> picturesWritten_ = std::make_shared<std::atomic<bool>>(false);
    bool video_ = false;
    // Written and read on the sound's streaming thread only: the first sound's running time and
    // the samples since, which stamp the sound.
    std::int64_t soundStart_ = -1;
    std::int64_t samples_ = 0;
    int frameBytes_ = 0;
    int rate_ = 0;
    static constexpr int kSoundQueueSeconds = 10;
    // The sound queue's bound until its format is known: ten seconds of 48 kHz stereo 32-bit.
    static constexpr int kSoundQueueFallbackBytes = 10 * 48000 * 2 * 4;
    std::atomic<bool> limitPosted_{false};
    std::atomic<bool> eosSent_{false};
    std::atomic<bool> broken_{false};
    std::optional<QString> pendingCompletion_;
};

bool claimGstRecordingError(void *source)
{
    GstObject *object = source ? GST_OBJECT(gst_object_ref(GST_OBJECT(source))) : nullptr;
    while (object) {
        if (const auto *weak = static_cast<std::weak_ptr<GstMonitorRecorder::Recording> *>(
                g_object_get_data(G_OBJECT(object), GstMonitorRecorder::Recording::kRecordingKey))) {
            post([weak = *weak] {
                if (const auto recording = weak.lock()) {
                    recording->fail();
                }
            });
            gst_object_unref(object);
            return true;
        }
        GstObject *parent = gst_object_get_parent(object);
        gst_object_unref(object);
        object = parent;
    }
    return false;
}

GstMonitorRecorder::GstMonitorRecorder(GstMonitorRecorderOptions options) : options_(std::move(options)) {}

GstMonitorRecorder::~GstMonitorRecorder() = default;

bool GstMonitorRecorder::handles(const QString &method)
{
    for (const char *suffix : {"RecordingCapabilities", "RecordingStart", "RecordingState", "RecordingStop"}) {
        if (method == MediaPluginChannel::method(QString::fromLatin1(suffix))) {
            return true;
        }
    }
    return false;
}

QCoro::Task<QVariant> GstMonitorRecorder::answer(QString method, QVariant arguments)
{
    if (method == MediaPluginChannel::method(QStringLiteral("RecordingCapabilities"))) {
        co_return QVariant(kVersion);
    }
    const std::optional<QVariantMap> binding = bindingOf(arguments);
    if (!binding) {
        throw PlatformChannelError(QStringLiteral("INVALID_ARGUMENTS"), QStringLiteral("Invalid recording binding"));
    }
    if (method == MediaPluginChannel::method(QStringLiteral("RecordingStart"))) {
        co_return co_await start(*binding, arguments.toMap());
    }
    if (method == MediaPluginChannel::method(QStringLiteral("RecordingStop"))) {
        co_return co_await stop(*binding);
    }
    co_return state(*binding);
}

QCoro::Task<QVariant> GstMonitorRecorder::start(QVariantMap binding, QVariantMap arguments)
{
    const QString kindName = text(binding, "recordingKind");
    const bool video = kindName == QLatin1String("audioVideo");
    const MonitorRecordingKind kind = video ? MonitorRecordingKind::audioVideo : MonitorRecordingKind::audio;
    if (recordings_.count(keyOf(binding))) {
        refuse(QStringLiteral("BUSY"), QStringLiteral("Recording already started"), binding);
    }
    LocalRecordingIndication indication(text(binding, "localMediaToken"), text(binding, "localMediaAccount"),
                                        text(binding, "localRecordingToken"), kind, [] { return true; });
    if ((!video && kindName != QLatin1String("audio")) || !options_.permission ||
        !options_.permission->permits(indication, kind)) {
        refuse(QStringLiteral("RECORDING_UNAVAILABLE"), QStringLiteral("Recording mark not shown"), binding);
    }
    const QVariant budget = arguments.value(QStringLiteral("fileBudget"));
    const QString path = text(arguments, "path");
    if (!MediaPluginChannel::isInteger(budget) || budget.toLongLong() < 1 || path.isEmpty()) {
        refuse(QStringLiteral("INVALID_ARGUMENTS"), QStringLiteral("Invalid recording output"), binding);
    }
    const std::optional<Tap> audio =
        findTap(text(arguments, "peerConnectionId"), text(arguments, "receiverId"), text(arguments, "trackId"));
    const std::optional<Tap> picture =
        video ? findTap(text(arguments, "peerConnectionId"), text(arguments, "videoReceiverId"),
                        text(arguments, "videoTrackId"))
              : std::nullopt;
    if (!audio || (video && !picture)) {
        refuse(QStringLiteral("RECORDING_UNAVAILABLE"), QStringLiteral("Recording track unavailable"), binding);
    }
    auto recording = std::make_shared<Recording>();
    recording->self_ = recording;
    QString error;
    recording->finishDeadline_ = std::chrono::duration_cast<std::chrono::milliseconds>(options_.finishDeadline);
    if (!recording->open(path, budget.toLongLong(), options_.durationCap, video, *audio, picture, &error)) {
        recording.reset();
        refuse(QStringLiteral("RECORDING_FAILED"), error, binding);
    }
    recordings_.emplace(keyOf(binding), recording);
    binding.insert(QStringLiteral("started"), true);
    co_return binding;
}

QVariant GstMonitorRecorder::state(const QVariantMap &binding) const
{
    QVariantMap reply = binding;
    const auto found = recordings_.find(keyOf(binding));
    const std::shared_ptr<Recording> recording = found != recordings_.end() ? found->second : nullptr;
    const bool finished = recording && recording->closed_.isCompleted();
    reply.insert(QStringLiteral("failed"), !recording || (finished && !recording->finalized_));
    reply.insert(QStringLiteral("started"), bool(recording));
    reply.insert(QStringLiteral("closing"), recording && recording->ending_ && !finished);
    reply.insert(QStringLiteral("active"), recording && !recording->ending_);
    reply.insert(QStringLiteral("released"), !recording || finished);
    reply.insert(QStringLiteral("finalized"), finished && recording->finalized_);
    if (finished && recording->completion_) {
        reply.insert(QStringLiteral("completion"), *recording->completion_);
    }
    return reply;
}

QCoro::Task<QVariant> GstMonitorRecorder::stop(QVariantMap binding)
{
    const QString key = keyOf(binding);
    const auto found = recordings_.find(key);
    if (found == recordings_.end()) {
        binding.insert(QStringLiteral("finalized"), false);
        co_return released(binding);
    }
    const std::shared_ptr<Recording> recording = found->second;
    recording->end(std::nullopt);
    co_await recording->closed_.future();
    recordings_.erase(key);
    binding.insert(QStringLiteral("finalized"), recording->finalized_);
    if (recording->completion_) {
        binding.insert(QStringLiteral("completion"), *recording->completion_);
    }
    co_return released(binding);
}

} // namespace wendloper::platform
