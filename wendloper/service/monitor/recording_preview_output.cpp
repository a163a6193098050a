/*
 * Plays one catalogue recording through the native media plug-in and publishes its position, state
 * and picture. setRecording() checks the path, asks for the plug-in's capabilities and opens the
 * file; after that a timer polls, and play, pause and seek go through control(). Replies to these
 * calls pass through apply(), which checks them against the recording before state changes. The
 * native player counts as owned from just before the open call until a reply proves its release,
 * and dispose() does not finish before that.
 */
#include "service/monitor/recording_preview_output.h"

#include "platform/media/media_plugin_channel.h"
#include "platform/platform_channels.h"
#include "service/monitor/monitor_recording_store.h"

#include "core/errors.h"
#include "features/social/social_profile_control.h"

#include <QtGlobal>

namespace wendloper {

using platform::MediaPluginChannel;
using platform::PlatformChannelError;

namespace {

// Limits the summed picture planes and, beforehand, each side. With both sides at most 10485760
// their product stays near 1.1e14, so the qint64 arithmetic can't overflow.
constexpr qint64 kMaxPictureBytes = 10485760;

bool audioVideo(const MonitorRecording &recording)
{
    return recording.kind() == MonitorRecordingKind::audioVideo;
}

// A missing key and a value of another type both give nullopt, so callers have one case to refuse.
std::optional<qint64> integer(const QVariantMap &map, const char *key)
{
    const QVariant value = map.value(QString::fromLatin1(key));
    if (!MediaPluginChannel::isInteger(value))
        return std::nullopt;
    return value.toLongLong();
}

// Strict about the type: an integer 1 is not taken as true.
std::optional<bool> boolean(const QVariantMap &map, const char *key)
{
    const QVariant value = map.value(QString::fromLatin1(key));
    if (value.typeId() != QMetaType::Bool)
        return std::nullopt;
    return value.toBool();
}

} // namespace

// An empty token is replaced by a fresh one. The channels and the time source are kept by
// reference and must outlive this object.
SelectedRecordingPreviewOutput::SelectedRecordingPreviewOutput(platform::PlatformChannels &channels,
                                                               wendl::TimeSource &time,
                                                               SelectedRecordingPreviewMethods methods,
                                                               QString playerToken)
    : channels_(channels), time_(time), methods_(std::move(methods)),
      playerToken_(playerToken.isEmpty() ? wendl::SocialProfileControl::newToken() : std::move(playerToken))
{
}

SelectedRecordingPreviewOutput::~SelectedRecordingPreviewOutput()
{
    *alive_ = false;
    pollTimer_.reset();
}

// Identifies this player and recording. It is merged into requests, and replies must match it.
// Without a recording the file id is empty and the version is 1.
QVariantMap SelectedRecordingPreviewOutput::binding() const
{
    const bool video = recording_ && audioVideo(*recording_);
    QVariantMap map{{QStringLiteral("version"), video ? 2 : 1},
                    {QStringLiteral("playerToken"), playerToken_},
                    {QStringLiteral("fileId"), recording_ ? recording_->id() : QString()}};
    if (video)
        map.insert(QStringLiteral("kind"), QStringLiteral("audioVideo"));
    return map;
}

void SelectedRecordingPreviewOutput::guard() const
{
    if (disposed_ || !read_ || !read_->current())
        wendl::raise<wendl::StateError>("Recording playback retired");
}

// Several replies may prove the same release, so the completer is completed only the first time.
void SelectedRecordingPreviewOutput::released()
{
    nativeOwned_ = false;
    if (!closed_.isCompleted())
        closed_.complete();
}

// Listens to the call on its own, apart from whoever awaits it, so a reply that arrives after the
// waiting has been given up can still prove the release. The binding is copied now, so the proof
// is judged by what applied when the call was made.
void SelectedRecordingPreviewOutput::watchRelease(const wendl::Future<QVariant> &call)
{
    const std::shared_ptr<bool> alive = alive_;
    const QVariantMap binding = this->binding();
    call.whenSettled([this, alive, binding](const wendl::Future<QVariant> &settled) {
        if (!*alive)
            return;
        bool proof = false;
        if (settled.hasError()) {
            try {
                std::rethrow_exception(settled.error());
            } catch (const PlatformChannelError &error) {
                // An error reply can carry the proof as well; other kinds of exception prove
                // nothing.
                proof = MediaPluginChannel::provesRelease(error, binding);
            } catch (...) {
            }
        } else {
            proof = MediaPluginChannel::provesRelease(settled.result(), binding);
        }
        if (proof)
            released();
    });
}

QCoro::Task<std::optional<QVariant>> SelectedRecordingPreviewOutput::whileCurrent(QString suffix,
                                                                                  QVariantMap arguments)
{
    QVariantMap merged = arguments;
    const QVariantMap bound = binding();
    // Inserted last, so the binding's keys win over arguments with the same name.
    for (auto it = bound.cbegin(); it != bound.cend(); ++it)
        merged.insert(it.key(), it.value());
    // Shared because two parties listen to the call: watchRelease() and the race below.
    const wendl::Future<QVariant> call = wendl::share(
        platform::MethodChannel(channels_, methods_.channel).invokeMethod(methods_.prefix + suffix, merged));
    watchRelease(call);
    co_return co_await raceRetired(call);
}

// Waits for the call or for dispose(), whichever comes first; nullopt means that dispose() won.
// The native call is not cancelled, and its late outcome is ignored here.
QCoro::Task<std::optional<QVariant>> SelectedRecordingPreviewOutput::raceRetired(wendl::Future<QVariant> call)
{
    wendl::Completer<std::optional<QVariant>> first;
    call.whenSettled([first](const wendl::Future<QVariant> &settled) mutable {
        if (first.isCompleted())
            return;
        if (settled.hasError())
            first.fail(settled.error());
        else
            first.complete(std::optional<QVariant>(settled.result()));
    });
    retired_.future().whenSettled([first](const wendl::Future<void> &) mutable {
        if (!first.isCompleted())
            first.complete(std::nullopt);
    });
    const std::optional<QVariant> reply = co_await first.future();
    co_return reply;
}

QCoro::Task<std::optional<wendl::Micros>> SelectedRecordingPreviewOutput::setRecording(
    std::shared_ptr<MonitorRecordingRead> read)
{
    // Takes one recording per object: read_ is not cleared on failure, so a second attempt needs a
    // new output.
    if (disposed_ || opening_ || read_ || nativeOwned_ || !read)
        wendl::raise<wendl::StateError>("Recording playback remains owned");
    read_ = std::move(read);
    recording_ = read_->recording();
    opening_ = true;
    states_.add({false, RecordingPreviewProcessing::loading});
    const std::shared_ptr<bool> alive = alive_;
    try {
        guard();
        const MonitorRecording &record = *recording_;
        if (record.state() != MonitorRecordingState::ready && record.state() != MonitorRecordingState::retained)
            wendl::raise<wendl::StateError>("Recording is not a closed catalogue read");
        const QString path = read_->file();
        // Checked before anything is sent, so the native side doesn't see a path that was refused.
        checkRecordingPreviewPath(methods_, record, path);

        // The capability query carries no binding and proves nothing.
        const wendl::Future<QVariant> asking = wendl::share(platform::MethodChannel(channels_, methods_.channel)
                                                                .invokeMethod(methods_.prefix + QStringLiteral(
                                                                                  "PreviewCapabilities")));
        const std::optional<QVariant> mask = co_await raceRetired(asking);
        // After a wait the object may be gone. The alive flag is a local copy and has to be tested
        // before guard() or any member is used.
        if (!*alive)
            co_return std::nullopt;
        guard();
        // The reply is a bit mask: 1 for audio, 2 for video with audio. A mask of 1 gives 1 & 2 =
        // 0 for a video recording and is refused, while 3 serves both kinds.
        const qint64 bit = audioVideo(record) ? 2 : 1;
        if (!mask || !MediaPluginChannel::isInteger(*mask) || (mask->toLongLong() & bit) == 0)
            wendl::raise<wendl::UnsupportedError>("Local recording playback unavailable");

        guard();
        // Set before the call goes out, since the native player may have opened the file even if
        // the reply is lost or is an error; dispose() then still sends the stop.
        nativeOwned_ = true;
        const std::optional<QVariant> opened =
            co_await whileCurrent(QStringLiteral("PreviewOpen"),
                                  {{QStringLiteral("path"), path},
                                   {QStringLiteral("bytes"), QVariant::fromValue<qint64>(record.bytes().value_or(0))},
                                   {QStringLiteral("sha256"), record.sha256().value_or(QString())},
                                   {QStringLiteral("durationMs"),
                                    QVariant::fromValue<qint64>(record.durationMs().value_or(0))}});
        if (!*alive)
            co_return std::nullopt;
        // Also covers the race lost to dispose(): disposed_ is set by then, so this throws before
        // the empty reply is used.
        guard();
        apply(opened);
        // Polling starts only after the first reply has passed apply(). The captured flag guards a
        // tick that outlives the object.
        pollTimer_ = time_.periodic(pollInterval, [this, alive] {
            if (*alive)
                poll();
        });
        opening_ = false;
        const std::optional<wendl::Micros> duration = duration_;
        co_return duration;
    } catch (...) {
        if (*alive)
            opening_ = false;
        throw;
    }
}

// A bare path brings no id, size or hash to check replies against. The co_return makes this a
// coroutine, so the error arrives through the task instead of being thrown at the call.
QCoro::Task<> SelectedRecordingPreviewOutput::setFilePath(QString)
{
    wendl::raise<wendl::UnsupportedError>("Recording playback requires a catalogue read");
    co_return;
}

// Checks the whole reply first and publishes afterwards, so a refused reply leaves the picture,
// duration and streams as they were.
void SelectedRecordingPreviewOutput::apply(const std::optional<QVariant> &reply)
{
    guard();
    if (!recording_)
        wendl::raise<wendl::StateError>("Recording playback retired");
    const MonitorRecording &record = *recording_;
    const QVariantMap map = reply ? reply->toMap() : QVariantMap();
    const std::optional<bool> playing = boolean(map, "playing");
    const std::optional<bool> completed = boolean(map, "completed");
    const std::optional<qint64> bytes = integer(map, "bytes");
    // A missing flag is nullopt, which differs from both true and false, so an absent "released",
    // "ready" or "failed" is refused like a wrong one. Size and hash must equal the catalogue's
    // values.
    if (!reply || !MediaPluginChannel::matchesBinding(*reply, binding()) || boolean(map, "released") != false
        || boolean(map, "ready") != true || boolean(map, "failed") != false || !playing || !completed || !bytes
        || *bytes != record.bytes() || map.value(QStringLiteral("sha256")).typeId() != QMetaType::QString
        || map.value(QStringLiteral("sha256")).toString() != record.sha256()) {
        wendl::raise<wendl::StateError>("Local recording playback proof unavailable");
    }
    const std::optional<qint64> position = integer(map, "positionUs");
    const std::optional<qint64> duration = integer(map, "durationUs");
    // Rounds microseconds up to whole milliseconds: 1500001 gives 1500000 / 1000 + 1 = 1501, while
    // 1500000 gives 1499 + 1 = 1500. The result must equal the recorded duration.
    if (!position || !duration || *duration <= 0 || *position < 0 || *position > *duration
        || (*duration - 1) / 1000 + 1 != record.durationMs())
        wendl::raise<wendl::FormatError>("Recording playback timeline changed");
    std::optional<RecordingPreviewImage> picture;
    if (audioVideo(record)) {
        const std::optional<qint64> texture = integer(map, "textureId");
        const std::optional<qint64> width = integer(map, "width");
        const std::optional<qint64> height = integer(map, "height");
        const std::optional<bool> imageReady = boolean(map, "imageReady");
        const auto fits = [&] {
            if (!texture || !width || !height || !imageReady || *texture < 0 || *width < 1 || *height < 1
                || *width > kMaxPictureBytes || *height > kMaxPictureBytes)
                return false;
            // One full plane and two of half width and height, rounded up for odd sides: 640 x 480
            // gives 307200 + 2 * 320 * 240 = 460800.
            const qint64 planes = *width * *height + 2 * ((*width + 1) / 2) * ((*height + 1) / 2);
            return planes <= kMaxPictureBytes && *width == methods_.pictureWidth && *height == methods_.pictureHeight
                   && (!textureId_ || *textureId_ == *texture);
        };
        if (!fits())
            wendl::raise<wendl::FormatError>("Original recording image unavailable");
        // Remembered even before an image is ready; later replies must name the same texture.
        textureId_ = *texture;
        if (*imageReady)
            picture = RecordingPreviewImage{*texture, int(*width), int(*height)};
    }
    // Cleared for audio, and for video as long as no image is ready.
    image_ = picture;
    duration_ = wendl::Micros(*duration);
    positions_.add(wendl::Micros(*position));
    states_.add({*playing, *completed ? RecordingPreviewProcessing::completed : RecordingPreviewProcessing::ready});
}

void SelectedRecordingPreviewOutput::poll()
{
    // A tick is dropped while an earlier poll is unanswered or a control call is running, so polls
    // don't pile up behind a slow reply.
    if (disposed_ || polling_ || controlling_ || failed_)
        return;
    wendl::runDetached(pollStep(), QStringLiteral("Polling recording playback"));
}

QCoro::Task<> SelectedRecordingPreviewOutput::pollStep()
{
    const std::shared_ptr<bool> alive = alive_;
    polling_ = true;
    // Detects a control call that began and ended during the wait. A poll started at generation 4
    // that returns after a seek has raised it to 5 is dropped, although controlling_ is false
    // again; its old position would otherwise overwrite the new one.
    const int generation = generation_;
    std::exception_ptr failure;
    try {
        const std::optional<QVariant> reply = co_await whileCurrent(QStringLiteral("PreviewState"), {});
        if (!*alive)
            co_return;
        if (!disposed_ && !controlling_ && generation == generation_)
            apply(reply);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive)
        co_return;
    // The first failure that still applies ends polling for good and is reported once; failed_
    // then makes control() refuse further calls. Failures overtaken by a control call or by
    // dispose() are dropped.
    if (failure && !disposed_ && !controlling_ && generation == generation_ && !failed_) {
        failed_ = true;
        pollTimer_.reset();
        events_.add(failure);
    }
    polling_ = false;
}

// Calls made at the wrong time get a failed future, not an exception. The state is checked again
// inside the task, because the read may have been retired by the time it runs.
wendl::Future<void> SelectedRecordingPreviewOutput::control(QString suffix, QVariantMap arguments)
{
    if (disposed_ || !recording_ || opening_ || !nativeOwned_ || failed_)
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Recording playback is not ready"))));
    const std::shared_ptr<bool> alive = alive_;
    return controls_.run<void>([this, alive, suffix, arguments]() -> QCoro::Task<> {
        if (!*alive)
            co_return;
        guard();
        // Holds off new polls, while the raised generation makes one already under way stale.
        controlling_ = true;
        ++generation_;
        try {
            const std::optional<QVariant> reply = co_await whileCurrent(suffix, arguments);
            if (!*alive)
                co_return;
            guard();
            apply(reply);
        } catch (...) {
            // Without this reset a failed control call would stop polling for good.
            if (*alive)
                controlling_ = false;
            throw;
        }
        controlling_ = false;
    });
}

wendl::Future<void> SelectedRecordingPreviewOutput::play()
{
    return control(QStringLiteral("PreviewPlay"), {});
}

wendl::Future<void> SelectedRecordingPreviewOutput::pause()
{
    return control(QStringLiteral("PreviewPause"), {});
}

// Sends microseconds. The new position reaches listeners through the reply, once apply() has
// checked it.
wendl::Future<void> SelectedRecordingPreviewOutput::seek(wendl::Micros position)
{
    return control(QStringLiteral("PreviewSeek"), {{QStringLiteral("positionUs"),
                                                    QVariant::fromValue<qint64>(position.count())}});
}

// Calls during a running disposal share its future, and calls after a finished one are done at
// once. After a failed attempt the stored future is settled, so the next call tries the stop
// again.
wendl::Future<void> SelectedRecordingPreviewOutput::dispose()
{
    disposed_ = true;
    pollTimer_.reset();
    // Ends the waits in raceRetired(), so open, poll and control calls don't hang on a native side
    // that stays silent.
    if (!retired_.isCompleted())
        retired_.complete();
    if (disposeFinished_)
        return wendl::Future<void>::ready();
    if (disposal_ && !disposal_->isReady())
        return *disposal_;
    const wendl::Future<void> disposal = wendl::share(runDispose());
    if (!disposal.isReady())
        disposal_ = disposal;
    return disposal;
}

QCoro::Task<> SelectedRecordingPreviewOutput::runDispose()
{
    const std::shared_ptr<bool> alive = alive_;
    // If nothing was opened, or the release is already proven, only the streams remain to be
    // closed.
    if (nativeOwned_) {
        QVariantMap merged = binding();
        const wendl::Future<QVariant> stop = wendl::share(
            platform::MethodChannel(channels_, methods_.channel)
                .invokeMethod(methods_.prefix + QStringLiteral("PreviewStop"), merged));
        watchRelease(stop);
        const QVariantMap bound = binding();
        // The stop's reply or the proof of release, whichever comes first.
        wendl::Completer<std::optional<QVariant>> first;
        stop.whenSettled([first](const wendl::Future<QVariant> &settled) mutable {
            if (first.isCompleted())
                return;
            if (settled.hasError())
                first.fail(settled.error());
            else
                first.complete(std::optional<QVariant>(settled.result()));
        });
        // A late reply to an earlier call may prove the release while the stop itself goes
        // unanswered; nativeOwned_ is then already false.
        closed_.future().whenSettled([first](const wendl::Future<void> &) mutable {
            if (!first.isCompleted())
                first.complete(std::nullopt);
        });
        try {
            const std::optional<QVariant> reply = co_await first.future();
            if (!*alive)
                co_return;
            // Without proof this throws before the streams close and before disposeFinished_ is
            // set, which leaves the way open for another dispose().
            if (nativeOwned_ && !(reply && MediaPluginChannel::provesRelease(*reply, bound)))
                wendl::raise<wendl::StateError>("Native recording playback remains owned");
        } catch (const PlatformChannelError &error) {
            if (!*alive)
                co_return;
            if (nativeOwned_ && !MediaPluginChannel::provesRelease(error, bound))
                throw;
        }
        nativeOwned_ = false;
    }
    states_.close();
    positions_.close();
    events_.close();
    disposeFinished_ = true;
}

// Chooses the path form at compile time: drive paths on Windows, absolute POSIX paths elsewhere.
std::unique_ptr<RecordingPreviewOutput> createRecordingPreviewOutput(platform::PlatformChannels &channels,
                                                                     wendl::TimeSource &time)
{
#ifdef Q_OS_WIN
    SelectedRecordingPreviewMethods methods = SelectedRecordingPreviewMethods::windows();
#else
    SelectedRecordingPreviewMethods methods = SelectedRecordingPreviewMethods::posix();
#endif
    return std::make_unique<SelectedRecordingPreviewOutput>(channels, time, std::move(methods));
}

} // namespace wendloper
