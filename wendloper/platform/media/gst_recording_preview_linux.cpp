/*
 * Calls and pipeline news meet on the Qt thread. answer() checks a call's binding, finds the
 * Player by its token and drives that player's GStreamer pipeline, while the pipeline's streaming
 * threads send frames and messages back through post(), as steps queued for the Qt thread. The
 * player's state therefore needs no lock. An open runs checkFile() on a worker thread, hands the
 * descriptor to a Player, starts it and waits for prerolled_; a seek waits for landed_.
 * Player::close() settles both, so neither wait outlives a stopped player.
 */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "platform/media/gst_recording_preview.h"

#include "platform/media/media_plugin_channel.h"
#include "platform/media/media_video_sinks.h"
#include "platform/media/mp4_box_reader.h"
#include "platform/platform_channels.h"

#include "core/async.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFuture>
#include <QRegularExpression>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>
#include <QtConcurrent>

#include <QCoro/QCoroFuture>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendloper::platform {

namespace {

const QStringList kBindingKeys{QStringLiteral("version"), QStringLiteral("kind"), QStringLiteral("playerToken"),
                               QStringLiteral("fileId")};

// Queues `step` on the application's thread. It runs later from the event loop, even when the
// caller is already on that thread, so a step must check again what it relies on.
void post(std::function<void()> step)
{
    // Without an application object there is no loop to run the step, and it is dropped.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(step), Qt::QueuedConnection);
    }
}

// Works on its own copy of the binding, so the caller can still use the original for another
// answer.
QVariantMap released(QVariantMap binding)
{
    binding.insert(QStringLiteral("released"), true);
    return binding;
}

// Tests the stored type first because QVariant would convert: the number 5 has the text "5" but is
// refused here.
bool isText(const QVariant &value)
{
    return value.typeId() == QMetaType::QString && !value.toString().isEmpty();
}

// The preview binding of a call: "version" 1 for sound, 2 with "kind" "audioVideo" for sound with
// pictures, "playerToken" and "fileId".
std::optional<QVariantMap> bindingOf(const QVariant &arguments)
{
    if (arguments.typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    const QVariantMap map = arguments.toMap();
    const QVariant version = map.value(QStringLiteral("version"));
    if (!MediaPluginChannel::isInteger(version) || !isText(map.value(QStringLiteral("playerToken"))) ||
        !isText(map.value(QStringLiteral("fileId")))) {
        return std::nullopt;
    }
    // The version decides whether "kind" must be there. Version 2 without "kind" fails the
    // comparison, version 1 with any "kind" is refused, and version 3 counts as not video and then
    // fails the test for 1.
    const bool video = version.toLongLong() == 2;
    if ((!video && version.toLongLong() != 1) || (video && map.value(QStringLiteral("kind")) != QStringLiteral("audioVideo")) ||
        (!video && map.contains(QStringLiteral("kind")))) {
        return std::nullopt;
    }
    // Only the binding keys are copied, so the path and other arguments of an open do not come
    // back in replies or error details.
    QVariantMap binding;
    for (const QString &key : kBindingKeys) {
        if (map.contains(key)) {
            binding.insert(key, map.value(key));
        }
    }
    return binding;
}

// A checked file: its descriptor, left open for the player, and its sound's length.
struct CheckedFile {
    // Stays -1 unless every check passed; from 0 up, whoever receives the result must close it or
    // hand it on.
    int fd = -1;
    std::int64_t durationUs = 0;
    bool video = false;
    QString error;
};

// Opens the file once and does every check on that descriptor, so a later change of what the path
// names cannot swap the file between check and playback. Failures come back in `error` with the
// descriptor closed.
CheckedFile checkFile(const QString &path, std::int64_t bytes, const QByteArray &sha256)
{
    CheckedFile checked;
    const QByteArray name = QFile::encodeName(path);
    int fd = -1;
    do {
        // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps
        // the open from hanging on a FIFO, which the regular file test below then turns away.
        fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        checked.error = QStringLiteral("Recording file unavailable");
        return checked;
    }
    // Returns exactly `size` bytes or raises; a file that ends early counts as unavailable. pread
    // leaves the descriptor's own offset at 0, where the pipeline's fdsrc later starts reading.
    auto read = [fd](std::int64_t offset, std::int64_t size) {
        QByteArray chunk(qsizetype(size), Qt::Uninitialized);
        std::int64_t done = 0;
        while (done < size) {
            const ssize_t got = ::pread(fd, chunk.data() + done, size_t(size - done), off_t(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                wendl::raise<wendl::StateError>("Recording file unavailable");
            }
            done += got;
        }
        return chunk;
    };
    try {
        // The cheap size test comes first, so a file of the wrong length is refused without
        // hashing it.
        if (std::int64_t(status.st_size) != bytes) {
            wendl::raise<wendl::StateError>("Recording file changed");
        }
        QCryptographicHash hash(QCryptographicHash::Sha256);
        constexpr std::int64_t kChunk = 1 << 20;
        // Reads 1 MiB at a time to bound memory. For 2500000 bytes the chunks are 1048576, 1048576
        // and 402848, the last one cut by std::min.
        for (std::int64_t offset = 0; offset < bytes; offset += kChunk) {
            hash.addData(read(offset, std::min(kChunk, bytes - offset)));
        }
        // toHex() gives lowercase digits, so `sha256` must come in lowercase; open() lowers it
        // before the call.
        if (hash.result().toHex() != sha256) {
            wendl::raise<wendl::StateError>("Recording file changed");
        }
        const Mp4MediaFacts facts = inspectMp4(bytes, read);
        if (facts.durationUs <= 0) {
            wendl::raise<wendl::FormatError>("Invalid MP4 duration");
        }
        checked.durationUs = facts.durationUs;
        checked.video = facts.video.has_value();
        // Set last: an exception from any check above leaves it at -1, and the handler closes the
        // local descriptor.
        checked.fd = fd;
    } catch (const wendl::WendlError &error) {
        ::close(fd);
        checked.error = error.message();
    }
    return checked;
}

// An RGBA sample as a frame of its own memory.
QVideoFrame frameOf(GstSample *sample)
{
    GstCaps *caps = gst_sample_get_caps(sample);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    // Caps without a structure leave `shape` null, which gives an invalid frame instead of a read
    // from missing caps.
    const GstStructure *shape = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    int width = 0;
    int height = 0;
    if (!shape || !buffer || !gst_structure_get_int(shape, "width", &width) ||
        !gst_structure_get_int(shape, "height", &height) || width <= 0 || height <= 0) {
        return {};
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        return {};
    }
    const qsizetype line = qsizetype(width) * 4;
    QVideoFrame frame(QVideoFrameFormat(QSize(width, height), QVideoFrameFormat::Format_RGBA8888));
    // The source must hold full rows of four bytes a pixel: at 640x480 a row is 2560 bytes and the
    // picture 1228800. A shorter buffer yields an invalid frame, which deliver() discards.
    if (map.size >= gsize(line * height) && frame.map(QVideoFrame::WriteOnly)) {
        for (int row = 0; row < height; ++row) {
            // Copied row by row because the frame may pad its lines, so its bytesPerLine can be
            // larger than the source row.
            std::memcpy(frame.bits(0) + qsizetype(row) * frame.bytesPerLine(0), map.data + row * line,
                        std::size_t(line));
        }
        frame.unmap();
    } else {
        frame = {};
    }
    gst_buffer_unmap(buffer, &map);
    return frame;
}

} // namespace

// One opened recording: its descriptor, its pipeline and what the replies report.
class GstRecordingPreview::Player {
public:
    // Covers a player dropped without an explicit close.
    ~Player() { close(); }

    // Builds the pipeline and sets it to PAUSED. True means only that the start was accepted;
    // success or failure of the preroll arrives later through prerolled_. On false the caller must
    // call close(), which releases whatever was already built. self_ and fd_ must be set before.
    bool start(const QString &audioOutput, QString *error)
    {
        QString description =
            QStringLiteral("fdsrc name=file fd=%1 ! qtdemux name=demux demux.audio_0 ! queue ! decodebin ! "
                           "audioconvert ! audioresample ! %2")
                .arg(fd_)
                .arg(audioOutput);
        // Borders keep the picture's shape: 1920x1080 is scaled to 640x360 with 60 black lines
        // above and below. The appsink holds at most two frames and drops old ones, so a slow
        // reader does not stall the pipeline.
        if (video_) {
            description += QStringLiteral(" demux.video_0 ! queue ! decodebin ! videoconvert ! videoscale add-borders=true ! "
                                          "video/x-raw,format=RGBA,width=%1,height=%2,pixel-aspect-ratio=1/1 ! "
                                          "appsink name=frames sync=true max-buffers=2 drop=true")
                               .arg(kWidth)
                               .arg(kHeight);
        }
        GError *parseError = nullptr;
        pipeline_ = gst_parse_launch(description.toUtf8().constData(), &parseError);
        g_clear_error(&parseError);
        if (!pipeline_) {
            *error = QStringLiteral("Recording playback pipeline unavailable");
            return false;
        }
        // gst_parse_launch hands out a floating reference; sinking it makes it the player's own,
        // which close() gives back.
        gst_object_ref_sink(pipeline_);
        GstBus *bus = gst_element_get_bus(pipeline_);
        // The handler gets its own weak pointer on the heap, freed by the destroy function. A
        // strong one would form a cycle, player to pipeline to bus to player, and the player would
        // never be destroyed.
        gst_bus_set_sync_handler(bus, &Player::onMessage, new std::weak_ptr<Player>(self_),
                                 [](gpointer data) { delete static_cast<std::weak_ptr<Player> *>(data); });
        gst_object_unref(bus);
        if (video_) {
            textureId_ = MediaVideoSinks::newTextureId();
            GstElement *frames = gst_bin_get_by_name(GST_BIN(pipeline_), "frames");
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = [](GstAppSink *sink, gpointer data) {
                deliver(gst_app_sink_pull_sample(sink), data);
                return GST_FLOW_OK;
            };
            // The preroll callback delivers the first picture while still paused, so an opened
            // recording, or one sought while paused, shows an image before it plays.
            callbacks.new_preroll = [](GstAppSink *sink, gpointer data) {
                deliver(gst_app_sink_pull_preroll(sink), data);
                return GST_FLOW_OK;
            };
            gst_app_sink_set_callbacks(GST_APP_SINK(frames), &callbacks, new std::weak_ptr<Player>(self_),
                                       [](gpointer data) { delete static_cast<std::weak_ptr<Player> *>(data); });
            gst_object_unref(frames);
        }
        // PAUSED makes the pipeline preroll, and the ASYNC_DONE message that follows completes
        // prerolled_. Only an immediate refusal is caught here.
        if (gst_element_set_state(pipeline_, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
            *error = QStringLiteral("Recording playback pipeline unavailable");
            return false;
        }
        return true;
    }

    // Stops the pipeline (its threads end before this returns) and closes the file.
    void close()
    {
        // The pipeline goes first because its fdsrc reads from fd_. Clearing pipeline_ also turns
        // steps still queued by post() into no-ops and makes open() false before the waits below
        // are settled.
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
            pipeline_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (textureId_) {
            MediaVideoSinks::detach(*textureId_);
        }
        // Wakes an open() still waiting for the preroll, with an error.
        if (!prerolled_.isCompleted()) {
            prerolled_.fail(wendl::StateError(QStringLiteral("Recording playback stopped")));
        }
        // Completes rather than fails: the waiting seek in answer() resumes, finds open() false
        // and reports NOT_OPEN itself.
        if (!landed_.isCompleted()) {
            landed_.complete();
        }
    }

    void play()
    {
        // A pipeline at its end has nothing left to play, so playing again starts from 0. seek()
        // also clears completed_.
        if (completed_) {
            seek(0);
        }
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        playing_ = true;
    }
    void pause()
    {
        gst_element_set_state(pipeline_, GST_STATE_PAUSED);
        playing_ = false;
    }
    // Settles once the pipeline has landed at `positionUs` (at once when it cannot seek).
    wendl::Future<void> seek(std::int64_t positionUs)
    {
        // Clears the end mark first, since positionUs() would otherwise go on reporting the full
        // length.
        completed_ = false;
        seekTarget_ = positionUs;
        // Releases the waiter of an earlier seek before its completer is replaced; otherwise that
        // call would never be answered.
        if (!landed_.isCompleted()) {
            landed_.complete();
        }
        landed_ = wendl::Completer<void>();
        // The flush discards queued data so that the jump takes effect at once, and the accurate
        // flag asks for the exact position rather than a nearby key frame. GStreamer counts in
        // nanoseconds, so 1500000 microseconds become 1500000000.
        if (!gst_element_seek_simple(pipeline_, GST_FORMAT_TIME,
                                     GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                     positionUs * GST_USECOND)) {
            seekTarget_.reset();
            landed_.complete();
        }
        return landed_.future();
    }

    // Picks the steadiest source: the full length after the end, the target while a seek is under
    // way, else the pipeline's answer. If the query fails, the last known position stands.
    // 1234567890 ns gives 1234567 microseconds, and the result is held within the recording's
    // length.
    std::int64_t positionUs()
    {
        if (completed_) {
            lastPositionUs_ = durationUs_;
        } else if (seekTarget_) {
            lastPositionUs_ = *seekTarget_;
        } else if (gint64 at = 0; gst_element_query_position(pipeline_, GST_FORMAT_TIME, &at) && at >= 0) {
            lastPositionUs_ = at / gint64(GST_USECOND);
        }
        return std::clamp<std::int64_t>(lastPositionUs_, 0, durationUs_);
    }

    QVariantMap reply(const QVariantMap &binding)
    {
        QVariantMap state = binding;
        state.insert({{QStringLiteral("released"), false},
                      {QStringLiteral("ready"), true},
                      {QStringLiteral("failed"), failed_},
                      {QStringLiteral("playing"), playing_},
                      {QStringLiteral("completed"), completed_},
                      {QStringLiteral("bytes"), qint64(bytes_)},
                      {QStringLiteral("sha256"), sha256_},
                      {QStringLiteral("positionUs"), qint64(positionUs())},
                      {QStringLiteral("durationUs"), qint64(durationUs_)}});
        // Sound-only players have no texture id, so their replies lack the picture keys
        // altogether.
        if (textureId_) {
            state.insert({{QStringLiteral("textureId"), qint64(*textureId_)},
                          {QStringLiteral("width"), kWidth},
                          {QStringLiteral("height"), kHeight},
                          {QStringLiteral("imageReady"), imageReady_}});
        }
        return state;
    }

    const QString &fileId() const { return fileId_; }
    bool open() const { return pipeline_ != nullptr; }

    // Must be set before start(), which copies it into the bus and appsink callbacks.
    std::weak_ptr<Player> self_;
    QString fileId_;
    // Owned by the player from the moment open() assigns it; close() closes it and returns it to
    // -1.
    int fd_ = -1;
    std::int64_t bytes_ = 0;
    QString sha256_;
    std::int64_t durationUs_ = 0;
    bool video_ = false;
    bool failed_ = false;
    QString failure_;
    // Settled once: completed by the first ASYNC_DONE, failed by an earlier error or close().
    wendl::Completer<void> prerolled_;
    // Replaced on each seek; completed by ASYNC_DONE, a refused or newer seek, an error or
    // close().
    wendl::Completer<void> landed_;

private:
    // Runs on a streaming thread and owns `sample`. The pixels are copied before the sample is
    // released, and only the copy travels to the Qt thread.
    static void deliver(GstSample *sample, gpointer data)
    {
        // A pull gives no sample once the stream has ended or the sink has stopped.
        if (!sample) {
            return;
        }
        QVideoFrame frame = frameOf(sample);
        gst_sample_unref(sample);
        if (!frame.isValid()) {
            return;
        }
        post([weak = *static_cast<std::weak_ptr<Player> *>(data), frame] {
            const std::shared_ptr<Player> self = weak.lock();
            // The player may have been closed or destroyed while the step was queued.
            if (!self || !self->pipeline_ || !self->textureId_) {
                return;
            }
            // Set even if no sink is registered yet: it says that a picture has arrived, not that
            // one was shown.
            self->imageReady_ = true;
            if (QVideoSink *sink = MediaVideoSinks::sink(*self->textureId_)) {
                sink->setVideoFrame(frame);
            }
        });
    }

    // On a streaming thread: what the Qt thread needs of the message, posted there.
    static GstBusSyncReply onMessage(GstBus *, GstMessage *message, gpointer data)
    {
        const std::weak_ptr<Player> weak = *static_cast<std::weak_ptr<Player> *>(data);
        const GstMessageType type = GST_MESSAGE_TYPE(message);
        if (type == GST_MESSAGE_ERROR) {
            GError *failure = nullptr;
            gst_message_parse_error(message, &failure, nullptr);
            // The text is copied here because the GError is freed before the queued step runs.
            const QString text = failure ? QString::fromUtf8(failure->message) : QString();
            g_clear_error(&failure);
            post([weak, text] {
                if (const auto self = weak.lock()) {
                    self->fail(text);
                }
            });
        } else if (type == GST_MESSAGE_EOS) {
            post([weak] {
                if (const auto self = weak.lock(); self && self->pipeline_) {
                    self->completed_ = true;
                    self->playing_ = false;
                    // The pipeline is paused, not torn down, at the end, so a later seek or play
                    // can still use it.
                    gst_element_set_state(self->pipeline_, GST_STATE_PAUSED);
                }
            });
        } else if (type == GST_MESSAGE_ASYNC_DONE) {
            post([weak] {
                if (const auto self = weak.lock(); self && self->pipeline_) {
                    // From here positionUs() asks the pipeline again instead of repeating the
                    // seek's target.
                    self->seekTarget_.reset();
                    if (!self->landed_.isCompleted()) {
                        self->landed_.complete();
                    }
                    if (!self->prerolled_.isCompleted()) {
                        self->prerolled_.complete();
                    }
                }
            });
        }
        // A handler that returns GST_BUS_DROP has to release the message itself. Dropping every
        // message also keeps the bus queue from growing, as nothing here reads it.
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    // Keeps the pipeline and file open: the player stays listed and reports the failure until it
    // is stopped. An error arriving after close() is ignored.
    void fail(const QString &text)
    {
        if (!pipeline_) {
            return;
        }
        failed_ = true;
        playing_ = false;
        // Stored before prerolled_ fails, so that open() can report this text instead of the
        // general one.
        failure_ = text;
        if (!landed_.isCompleted()) {
            landed_.complete();
        }
        if (!prerolled_.isCompleted()) {
            prerolled_.fail(wendl::StateError(QStringLiteral("Recording playback failed")));
        }
    }

    GstElement *pipeline_ = nullptr;
    std::optional<qint64> textureId_;
    bool playing_ = false;
    bool completed_ = false;
    bool imageReady_ = false;
    // Set only while a seek is under way.
    std::optional<std::int64_t> seekTarget_;
    std::int64_t lastPositionUs_ = 0;
};

// GStreamer starts with the first player, not with the program: a program that never plays a
// recording keeps none of its state.
GstRecordingPreview::GstRecordingPreview(GstRecordingPreviewOptions options) : options_(std::move(options)) {}

// Closes each player explicitly, because a call still waiting may hold its own pointer and
// clearing the map alone would not stop that pipeline.
GstRecordingPreview::~GstRecordingPreview()
{
    for (auto &[token, player] : *players_) {
        player->close();
    }
    players_->clear();
}

// Matches by prefix, so it also claims preview names that answer() does not know; those raise
// MissingChannelHandlerError there.
bool GstRecordingPreview::handles(const QString &method)
{
    return method.startsWith(MediaPluginChannel::method(QStringLiteral("Preview")));
}

QCoro::Task<QVariant> GstRecordingPreview::answer(QString method, QVariant arguments)
{
    const auto is = [&method](const char *suffix) {
        return method == MediaPluginChannel::method(QString::fromLatin1(suffix));
    };
    if (is("PreviewCapabilities")) {
        co_return QVariant(kCapabilities);
    }
    if (!is("PreviewOpen") && !is("PreviewState") && !is("PreviewPlay") && !is("PreviewPause") &&
        !is("PreviewSeek") && !is("PreviewStop")) {
        wendl::raise<MissingChannelHandlerError>(QStringLiteral("No native method ") + method);
    }
    const std::optional<QVariantMap> binding = bindingOf(arguments);
    if (!binding) {
        raisePlatformError(QStringLiteral("INVALID_ARGUMENTS"), QStringLiteral("Invalid preview binding"));
    }
    const QString token = binding->value(QStringLiteral("playerToken")).toString();
    if (is("PreviewOpen")) {
        co_return co_await open(*binding, arguments.toMap());
    }
    const auto found = players_->find(token);
    // A pointer of its own keeps the player alive across the wait for a seek, even if a Stop
    // erases it from the map meanwhile.
    const std::shared_ptr<Player> player = found != players_->end() ? found->second : nullptr;
    // A token is good only with the file it was opened for, and this holds for Stop too.
    if (player && player->fileId() != binding->value(QStringLiteral("fileId")).toString()) {
        raisePlatformError(QStringLiteral("INVALID_ARGUMENTS"), QStringLiteral("Invalid preview binding"));
    }
    if (is("PreviewStop")) {
        // Nothing of an unknown player is held.
        if (player) {
            // Stopping an unknown or already stopped token gives the same released answer, so a
            // repeated Stop does no harm.
            players_->erase(token);
            player->close();
        }
        co_return released(*binding);
    }
    if (!player) {
        raisePlatformError(QStringLiteral("NOT_OPEN"), QStringLiteral("Recording playback is not open"),
                           released(*binding));
    }
    // State skips the failure test, so a failed player can still be asked and answers with
    // "failed" true; Play, Pause and Seek raise PLAYBACK_FAILED.
    if (!is("PreviewState")) {
        if (player->failed_) {
            raisePlatformError(QStringLiteral("PLAYBACK_FAILED"), player->failure_);
        }
        if (is("PreviewPlay")) {
            player->play();
        } else if (is("PreviewPause")) {
            player->pause();
        } else {
            const QVariant position = arguments.toMap().value(QStringLiteral("positionUs"));
            // Both ends are allowed: 0 and the exact duration measured from the file.
            if (!MediaPluginChannel::isInteger(position) || position.toLongLong() < 0 ||
                position.toLongLong() > player->durationUs_) {
                raisePlatformError(QStringLiteral("INVALID_ARGUMENTS"), QStringLiteral("Invalid preview position"));
            }
            // The answer tells where the pipeline landed.
            co_await player->seek(position.toLongLong());
            // A Stop may have closed the player during the wait, and the seek then resumes without
            // a pipeline.
            if (!player->open()) {
                raisePlatformError(QStringLiteral("NOT_OPEN"), QStringLiteral("Recording playback is not open"),
                                   released(*binding));
            }
        }
    }
    co_return player->reply(*binding);
}

QCoro::Task<QVariant> GstRecordingPreview::open(QVariantMap binding, QVariantMap arguments)
{
    // Further calls do nothing once GStreamer is initialised, so each open may call it.
    gst_init(nullptr, nullptr);
    const QString token = binding.value(QStringLiteral("playerToken")).toString();
    // Refuses a token in use before any file is read or hashed.
    if (players_->count(token)) {
        raisePlatformError(QStringLiteral("BUSY"), QStringLiteral("Recording playback already open"));
    }
    const QVariant path = arguments.value(QStringLiteral("path"));
    const QVariant bytes = arguments.value(QStringLiteral("bytes"));
    const QVariant sha256 = arguments.value(QStringLiteral("sha256"));
    const QVariant durationMs = arguments.value(QStringLiteral("durationMs"));
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    // The path must be absolute and free of NUL characters, which would cut it short when passed
    // to the system call. The digest may come in either case.
    if (!isText(path) || !path.toString().startsWith(QLatin1Char('/')) || path.toString().contains(QChar(0)) ||
        !MediaPluginChannel::isInteger(bytes) || bytes.toLongLong() <= 0 || sha256.typeId() != QMetaType::QString ||
        !hex.match(sha256.toString().toLower()).hasMatch() || !MediaPluginChannel::isInteger(durationMs) ||
        durationMs.toLongLong() <= 0) {
        raisePlatformError(QStringLiteral("INVALID_ARGUMENTS"), QStringLiteral("Invalid preview file"),
                           released(binding));
    }
    const bool video = binding.value(QStringLiteral("version")).toLongLong() == 2;
    const QString audioOutput = options_.audioOutput;
    // Hashing a long recording takes time, so it runs on a pool thread with copies of its inputs
    // and leaves the Qt thread free.
    QFuture<CheckedFile> work =
        QtConcurrent::run([file = path.toString(), length = bytes.toLongLong(),
                           digest = sha256.toString().toLower().toLatin1()] { return checkFile(file, length, digest); });
    const CheckedFile checked = co_await std::move(work);
    // Version 2 requires a picture track. A file without one passed checkFile(), so its descriptor
    // is still open and must be closed here.
    if (!checked.error.isEmpty() || (video && !checked.video)) {
        if (checked.fd >= 0) {
            ::close(checked.fd);
        }
        raisePlatformError(QStringLiteral("OPEN_FAILED"),
                           checked.error.isEmpty() ? QStringLiteral("Invalid MP4 video track") : checked.error,
                           released(binding));
    }
    const std::shared_ptr<Players> players = players_;
    // Asked again because another open with the same token may have finished during the check.
    // This one then closes its descriptor and leaves the other player alone.
    if (players->count(token)) {
        ::close(checked.fd);
        raisePlatformError(QStringLiteral("BUSY"), QStringLiteral("Recording playback already open"));
    }
    auto player = std::make_shared<Player>();
    player->self_ = player;
    player->fd_ = checked.fd;
    player->fileId_ = binding.value(QStringLiteral("fileId")).toString();
    player->bytes_ = bytes.toLongLong();
    // Kept as the caller wrote it, so the reply echoes the digest in its original case.
    player->sha256_ = sha256.toString();
    player->durationUs_ = checked.durationUs;
    // Follows the requested version, not the file: version 1 on a recording with pictures plays
    // the sound only.
    player->video_ = video;
    QString error;
    if (!player->start(audioOutput, &error)) {
        player->close();
        raisePlatformError(QStringLiteral("OPEN_FAILED"), error, released(binding));
    }
    // Listed before the preroll ends, so a Stop can reach the player while it is still opening and
    // a second open gets BUSY.
    players->emplace(token, player);
    const wendl::Future<void> prerolled = player->prerolled_.future();
    try {
        co_await prerolled;
    } catch (const wendl::WendlError &failure) {
        // A stop during the open has already let go; otherwise the player goes now.
        if (const auto still = players->find(token); still != players->end() && still->second == player) {
            // Erased only if the entry is still this player: after a Stop, a new open may have put
            // another player under the same token.
            players->erase(still);
        }
        player->close();
        raisePlatformError(QStringLiteral("OPEN_FAILED"), player->failure_.isEmpty() ? failure.message() : player->failure_,
                           released(binding));
    }
    co_return player->reply(binding);
}

} // namespace wendloper::platform
