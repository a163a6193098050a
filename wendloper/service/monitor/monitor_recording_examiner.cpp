/*
 * Asks the media plug-in to read one finished recording and turns its reply into checked metadata,
 * while tracking whether the native reader still holds the file. initialize must succeed before
 * inspect is accepted, and inspect keeps its state in a shared Inspection that stays in current_
 * while the reader's release is unproven. Two completers in that state tie the flows together:
 * drained frees an inspection waiting for its reply, closed frees a drain waiting for its stop. A
 * drain, a close or a lost permission can happen during a suspension, so guard is repeated before
 * results are used.
 */
#include "service/monitor/monitor_recording_examiner.h"

#include "platform/media/media_plugin_channel.h"

#include "core/errors.h"
#include "features/social/social_profile_control.h"

namespace wendloper {

using platform::MediaPluginChannel;
using platform::PlatformChannelError;

// Shared by the inspecting coroutine, its settle handler and a drain, so it outlives whichever
// ends first. fileId and kind are copied at the start, which lets guard notice a changed record.
// requested and retired only go from false to true; nativeOwned rises with the request and falls
// in released.
struct SelectedMonitorRecordingInspector::Inspection {
    std::shared_ptr<MonitorRecordingOutput> output;
    int version = 0;
    bool typed = false;
    QString fileId;
    MonitorRecordingKind kind = MonitorRecordingKind::audio;
    QString requestToken;
    wendl::Completer<void> drained;
    wendl::Completer<void> closed;
    bool requested = false;
    bool nativeOwned = false;
    bool retired = false;
    std::optional<wendl::Future<MonitorRecordingMedia>> pending;
    wendl::SharedTask<void> draining;

    // The same map goes out with InspectMedia and InspectStop and is handed to provesRelease, so a
    // reply is judged against this token and fileId. The kind is included only when typed is set.
    QVariantMap binding() const
    {
        QVariantMap map{{QStringLiteral("version"), version},
                        {QStringLiteral("requestToken"), requestToken},
                        {QStringLiteral("fileId"), fileId}};
        if (typed) {
            map.insert(QStringLiteral("recordingKind"), kind == MonitorRecordingKind::audioVideo
                                                            ? QStringLiteral("audioVideo")
                                                            : QStringLiteral("audio"));
        }
        return map;
    }
    void released()
    {
        nativeOwned = false;
        if (!closed.isCompleted()) {
            closed.complete();
        }
    }
};

namespace {

// Settles with 0 when `first` settles first and 1 when `second` does.
template<typename A, typename B>
wendl::Future<int> firstOf(const wendl::Future<A> &first, const wendl::Future<B> &second)
{
    // Both handlers hold copies of the same completer, and the later one finds it completed and
    // does nothing. An error counts as settling too, so the caller has to read the winner's result
    // to get it thrown.
    wendl::Completer<int> which;
    first.onSettled([which]() mutable {
        if (!which.isCompleted()) {
            which.complete(0);
        }
    });
    second.onSettled([which]() mutable {
        if (!which.isCompleted()) {
            which.complete(1);
        }
    });
    return which.future();
}

std::optional<std::int64_t> integer(const QVariantMap &reply, const char *key)
{
    const QVariant value = reply.value(QLatin1String(key));
    if (!MediaPluginChannel::isInteger(value)) {
        return std::nullopt;
    }
    return value.toLongLong();
}

std::int64_t required(const QVariantMap &reply, const char *key)
{
    const std::optional<std::int64_t> value = integer(reply, key);
    if (!value) {
        wendl::raise<wendl::FormatError>("Invalid recording metadata");
    }
    return *value;
}

} // namespace

MonitorRecordingInspectorMethods MonitorRecordingInspectorMethods::windows()
{
    return {QString::fromLatin1(MediaPluginChannel::kChannel),
            QString::fromLatin1(MediaPluginChannel::kMethodPrefix),
            3,
            QStringLiteral("video/avc"),
            true,
            false};
}

SelectedMonitorRecordingInspector::SelectedMonitorRecordingInspector(platform::PlatformChannels &channels,
                                                                     MonitorRecordingInspectorMethods methods,
                                                                     Permission permitted, TokenSource newToken)
    : channels_(channels), methods_(std::move(methods)), permitted_(std::move(permitted)),
      newToken_(newToken ? std::move(newToken) : TokenSource(&wendl::SocialProfileControl::newToken))
{
}

// prepare, runDrain and the settle handler in inspect may resume after this object is gone; they
// look at this flag before touching members.
SelectedMonitorRecordingInspector::~SelectedMonitorRecordingInspector()
{
    *alive_ = false;
}

QCoro::Task<QVariant> SelectedMonitorRecordingInspector::call(const char *suffix, QVariantMap arguments) const
{
    return channels_.invokeMethod(methods_.channel, methods_.prefix + QLatin1String(suffix), std::move(arguments));
}

bool SelectedMonitorRecordingInspector::available() const
{
    return prepared_ && !closed_ && permitted_();
}

QCoro::Task<bool> SelectedMonitorRecordingInspector::initialize()
{
    if (closed_ || !permitted_()) {
        co_return false;
    }
    co_return co_await wendl::toTask(preparing_.run([this] { return prepare(); }));
}

QCoro::Task<bool> SelectedMonitorRecordingInspector::prepare()
{
    const std::shared_ptr<bool> alive = alive_;
    bool answered = false;
    try {
        const QVariant version = co_await call("InspectCapabilities", {});
        // The version must match exactly: with methods_.version 3, a reply of 2 or 4, a
        // non-integer and a thrown error all leave the inspector unprepared.
        answered = MediaPluginChannel::isInteger(version) && version.toLongLong() == methods_.version;
    } catch (...) {
        answered = false;
    }
    if (!*alive) {
        co_return false;
    }
    prepared_ = answered && !closed_ && permitted_();
    co_return prepared_;
}

// Raises unless this inspection may still go on. A changed id or kind sets retired for good, so
// restoring the record later does not revive it; no longer being current_ fails it as well.
void SelectedMonitorRecordingInspector::guard(Inspection &inspection) const
{
    const MonitorRecording &record = inspection.output->recording();
    if (record.id() != inspection.fileId || record.kind() != inspection.kind) {
        inspection.retired = true;
    }
    if (!available() || inspection.retired || current_.get() != &inspection) {
        wendl::raise<wendl::StateError>("Recording inspection retired");
    }
}

QCoro::Task<MonitorRecordingMedia> SelectedMonitorRecordingInspector::inspect(
    std::shared_ptr<MonitorRecordingOutput> output)
{
    if (!available() || (output->recording().kind() != MonitorRecordingKind::audio && !methods_.audioVideo)) {
        wendl::raise<wendl::StateError>("Recording inspector retired");
    }
    if (!current_) {
        auto inspection = std::make_shared<Inspection>();
        inspection->output = output;
        inspection->version = methods_.version;
        inspection->typed = methods_.audioVideo;
        inspection->fileId = output->recording().id();
        inspection->kind = output->recording().kind();
        inspection->requestToken = newToken_();
        // Must be set before runInspection is called: a QCoro task starts running at once, and its
        // first guard compares the inspection with current_.
        current_ = inspection;
        const wendl::Future<MonitorRecordingMedia> future = wendl::share(runInspection(inspection));
        inspection->pending = future;
        std::weak_ptr<bool> alive = alive_;
        // If the reader's release was not proven, current_ stays set although the inspection has
        // ended. Further inspect calls then raise "Native inspection remains owned" until a drain
        // succeeds.
        future.onSettled([this, alive, inspection] {
            inspection->pending.reset();
            const std::shared_ptr<bool> living = alive.lock();
            if (living && *living && !inspection->nativeOwned && current_ == inspection) {
                current_.reset();
            }
        });
        co_return co_await wendl::toTask(future);
    }
    const std::shared_ptr<Inspection> running = current_;
    // A second call joins only for the same output object, while its inspection is unfinished and
    // not retired, and gets the same result or error.
    if (!running->retired && running->output == output && running->pending && !running->pending->isReady()) {
        const wendl::Future<MonitorRecordingMedia> pending = *running->pending;
        co_return co_await wendl::toTask(pending);
    }
    wendl::raise<wendl::StateError>("Native inspection remains owned");
}

QCoro::Task<MonitorRecordingMedia> SelectedMonitorRecordingInspector::runInspection(
    std::shared_ptr<Inspection> inspection)
{
    try {
        co_return co_await inspectNative(inspection);
    } catch (...) {
        if (!inspection->requested && !inspection->closed.isCompleted()) {
            // Nothing was lent to the native side: a waiting drain ends.
            inspection->closed.complete();
        }
        throw;
    }
}

QCoro::Task<MonitorRecordingMedia> SelectedMonitorRecordingInspector::inspectNative(
    std::shared_ptr<Inspection> inspection)
{
    guard(*inspection);
    MonitorRecordingOutput &output = *inspection->output;
    const QString path = output.closedFile();
    const std::int64_t length = co_await output.length();
    guard(*inspection);
    if (length <= 0 || output.closedFile() != path) {
        wendl::raise<wendl::StateError>("Recording changed before inspection");
    }

    // Set before the call, because from then on the native side may hold the file. A drain that
    // comes earlier skips the stop, and the guard above then keeps the request from being sent.
    inspection->requested = true;
    inspection->nativeOwned = true;
    const QVariantMap binding = inspection->binding();
    QVariantMap arguments = binding;
    arguments.insert(QStringLiteral("path"), path);
    const wendl::Future<QVariant> reply = wendl::share(call("InspectMedia", arguments));
    // The end of a drain, failed or not, also ends this wait. answer then stays empty, and since
    // drain has set retired, the guard below raises.
    const int first = co_await wendl::toTask(firstOf(reply, inspection->drained.future()));
    std::optional<QVariantMap> answer;
    if (first == 0) {
        try {
            const QVariant value = reply.result();
            if (MediaPluginChannel::provesRelease(value, binding)) {
                inspection->released();
            }
            answer = value.toMap();
        } catch (const PlatformChannelError &error) {
            // An error reply can carry the proof too; the reader then counts as released, yet the
            // inspection still fails.
            if (MediaPluginChannel::provesRelease(error, binding)) {
                inspection->released();
            }
            throw;
        }
    }

    guard(*inspection);
    // Metadata is used only after the release is proven. A reply that is not a map becomes an
    // empty one through toMap and fails the codec comparison.
    if (inspection->nativeOwned || !answer ||
        answer->value(QStringLiteral("codec")) != QVariant(QStringLiteral("audio/mp4a-latm"))) {
        wendl::raise<wendl::FormatError>("Native reader closure proof unavailable");
    }
    MonitorRecordingMediaFields media;
    media.fileId = inspection->fileId;
    media.kind = inspection->kind;
    std::optional<std::int64_t> endFrameUs;
    if (inspection->kind == MonitorRecordingKind::audioVideo) {
        if (answer->value(QStringLiteral("videoCodec")) != QVariant(methods_.videoCodec)) {
            wendl::raise<wendl::FormatError>("Unexpected recording video codec");
        }
        MonitorRecordingVideoFrames frames;
        frames.videoFrames = required(*answer, "videoFrames");
        frames.firstFrameUs = required(*answer, "firstFrameUs");
        frames.secondFrameUs = required(*answer, "secondFrameUs");
        frames.endFrameUs = required(*answer, "endFrameUs");
        // The second frame may also be the last: 2 frames at 0 and 40000 with an end of 40000
        // pass, while a second frame at 0 fails.
        if (frames.videoFrames < 2 || frames.firstFrameUs < 0 || frames.firstFrameUs >= frames.secondFrameUs ||
            frames.secondFrameUs > frames.endFrameUs) {
            wendl::raise<wendl::FormatError>("Invalid local video progression");
        }
        endFrameUs = frames.endFrameUs;
        media.videoFrames = frames;
    }
    media.bytes = required(*answer, "bytes");
    media.durationUs = required(*answer, "durationUs");
    media.sampleRate = required(*answer, "sampleRate");
    media.channels = required(*answer, "channels");
    media.firstSampleUs = required(*answer, "firstSampleUs");
    media.secondSampleUs = required(*answer, "secondSampleUs");
    media.endSampleUs = required(*answer, "endSampleUs");
    // The last frame has to lie before the duration: with a duration of 5000000, an end frame at
    // 4960000 passes and one at 5000000 fails. For audio alone endFrameUs is empty and that test
    // is skipped.
    if ((endFrameUs && *endFrameUs >= media.durationUs) || media.bytes <= 0 || media.durationUs <= 0 ||
        media.sampleRate <= 0 || media.channels <= 0 || media.firstSampleUs >= media.secondSampleUs ||
        media.secondSampleUs > media.endSampleUs) {
        wendl::raise<wendl::FormatError>("Invalid local recording metadata");
    }
    // Three sizes must agree: the length before the request, the bytes the reader reported and the
    // length now. If the first two are 4096 and the file now has 5000, the metadata is dropped.
    const bool sameBytes = media.bytes == length;
    const std::int64_t now = co_await output.length();
    if (!sameBytes || now != length || output.closedFile() != path) {
        wendl::raise<wendl::StateError>("Recording changed during inspection");
    }
    guard(*inspection);
    co_return MonitorRecordingMedia(std::move(media));
}

QCoro::Task<> SelectedMonitorRecordingInspector::drain(QString fileId)
{
    if (!current_ || current_->fileId != fileId) {
        co_return;
    }
    const std::shared_ptr<Inspection> inspection = current_;
    // Set before anything is awaited, so the running inspection fails at its next guard.
    // Concurrent drains of one inspection share a single run.
    inspection->retired = true;
    co_await wendl::toTask(inspection->draining.run([this, inspection] { return runDrain(inspection); }));
}

QCoro::Task<> SelectedMonitorRecordingInspector::runDrain(std::shared_ptr<Inspection> inspection)
{
    const std::shared_ptr<bool> alive = alive_;
    // The running inspection stops waiting for its reply whatever the stop finds.
    struct Drained {
        Inspection &inspection;
        ~Drained()
        {
            if (!inspection.drained.isCompleted()) {
                inspection.drained.complete();
            }
        }
    } drained{*inspection};
    if (inspection->requested && inspection->nativeOwned) {
        const QVariantMap binding = inspection->binding();
        const wendl::Future<QVariant> stop = wendl::share(call("InspectStop", binding));
        const int first = co_await wendl::toTask(firstOf(stop, inspection->closed.future()));
        if (first == 0) {
            try {
                const QVariant reply = stop.result();
                // nativeOwned is read again, since the inspection's own reply may have released
                // the reader while the stop was under way. Without either proof the error leaves
                // current_ set, so no other inspection can begin.
                if (inspection->nativeOwned && !MediaPluginChannel::provesRelease(reply, binding)) {
                    wendl::raise<wendl::StateError>("Native recording reader remains owned");
                }
            } catch (const PlatformChannelError &error) {
                if (inspection->nativeOwned && !MediaPluginChannel::provesRelease(error, binding)) {
                    throw;
                }
            }
        }
    }
    // Reached only when nothing is owned or the release is proven, so current_ can make room for
    // the next inspection.
    inspection->released();
    if (*alive && current_ == inspection) {
        current_.reset();
    }
}

QCoro::Task<> SelectedMonitorRecordingInspector::close()
{
    // Set first, so that no inspection can begin while the drain is waiting.
    closed_ = true;
    if (current_) {
        co_await drain(current_->fileId);
    }
}

std::unique_ptr<MonitorRecordingInspector> createMonitorRecordingInspector(platform::PlatformChannels &channels,
                                                                           std::function<bool()> permitted)
{
    return std::make_unique<SelectedMonitorRecordingInspector>(channels, MonitorRecordingInspectorMethods::windows(),
                                                               std::move(permitted));
}

} // namespace wendloper
