/*
 * Answers the media plug-in's method calls in process. The constructor registers answer() on the
 * channel, which passes recording and preview calls to their own objects and handles inspection
 * itself. An inspection reads the file on a worker thread, and its shared future stays in a map
 * under the request token while it runs. A stop with the same token awaits that future, so its
 * reply comes after the read has ended and the descriptor is closed.
 */
#include "platform/media/media_plugin_native.h"

#include "platform/media/media_plugin_channel.h"

#include <QFile>
#include <QFuture>
#include <QtConcurrent>

#include <QCoro/QCoroFuture>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendloper::platform {

namespace {

[[noreturn]] void unavailable()
{
    wendl::raise<wendl::StateError>("Recording file unavailable");
}

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const QString &path)
    {
        const QByteArray name = QFile::encodeName(path);
        // The system call ends a name at its first zero byte, so a name holding one would open a
        // different, shorter path.
        if (name.isEmpty() || name.contains('\0')) {
            unavailable();
        }
        do {
            // O_NOFOLLOW refuses a link as the last path component. O_NONBLOCK keeps the open from
            // hanging on a FIFO without a writer, which the type check below then turns away.
            fd_ = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            unavailable();
        }
        struct stat status {};
        // Asking the descriptor and not the path ties type and size to the very file that is read.
        // The explicit close is needed because the destructor does not run when the constructor
        // throws.
        if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(fd_);
            unavailable();
        }
        size_ = status.st_size;
    }
    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;
    ~ReadOnlyFile() { ::close(fd_); }

    std::int64_t size() const { return size_; }

    // Returns exactly `size` bytes or raises. One pread may deliver less than asked: if 60 of 100
    // bytes arrive, the next call asks for 40 at offset + 60. The file position plays no part, so
    // reads may come in any order.
    QByteArray read(std::int64_t offset, std::int64_t size) const
    {
        QByteArray bytes(qsizetype(size), Qt::Uninitialized);
        std::int64_t done = 0;
        while (done < size) {
            const ssize_t got = ::pread(fd_, bytes.data() + done, size_t(size - done), off_t(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // Shorter than it was: the reader never reads past the length it was given.
                unavailable();
            }
            done += got;
        }
        return bytes;
    }

private:
    int fd_ = -1;
    std::int64_t size_ = 0;
};

QString kindName(const QVariant &value)
{
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// The inspection binding of a call: "version" 3, "requestToken", "fileId" and "recordingKind".
std::optional<QVariantMap> inspectionBinding(const QVariant &arguments)
{
    if (arguments.typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    const QVariantMap map = arguments.toMap();
    const QVariant version = map.value(QStringLiteral("version"));
    const QVariant token = map.value(QStringLiteral("requestToken"));
    const QVariant fileId = map.value(QStringLiteral("fileId"));
    const QString kind = kindName(map.value(QStringLiteral("recordingKind")));
    if (!MediaPluginChannel::isInteger(version) || version.toLongLong() != LinuxMediaPluginNative::kInspectionVersion ||
        token.typeId() != QMetaType::QString || token.toString().isEmpty() || fileId.typeId() != QMetaType::QString ||
        fileId.toString().isEmpty() || (kind != QLatin1String("audio") && kind != QLatin1String("audioVideo"))) {
        return std::nullopt;
    }
    QVariantMap binding;
    // Copies just these four keys, so other arguments such as "path" stay out of replies and error
    // details.
    for (const char *key : {"version", "requestToken", "fileId", "recordingKind"}) {
        binding.insert(QLatin1String(key), map.value(QLatin1String(key)));
    }
    return binding;
}

// Tells the caller that this call holds no file, so use it only where the read has ended or was
// not started.
QVariantMap released(QVariantMap binding)
{
    binding.insert(QStringLiteral("released"), true);
    return binding;
}

QVariantMap factsReply(const QVariantMap &binding, const Mp4MediaFacts &facts)
{
    QVariantMap reply = released(binding);
    reply.insert(QStringLiteral("codec"), facts.codec);
    reply.insert(QStringLiteral("bytes"), qint64(facts.bytes));
    reply.insert(QStringLiteral("durationUs"), qint64(facts.durationUs));
    reply.insert(QStringLiteral("sampleRate"), qint64(facts.sampleRate));
    reply.insert(QStringLiteral("channels"), qint64(facts.channels));
    reply.insert(QStringLiteral("firstSampleUs"), qint64(facts.firstSampleUs));
    reply.insert(QStringLiteral("secondSampleUs"), qint64(facts.secondSampleUs));
    reply.insert(QStringLiteral("endSampleUs"), qint64(facts.endSampleUs));
    if (facts.video) {
        reply.insert(QStringLiteral("videoCodec"), facts.video->codec);
        reply.insert(QStringLiteral("videoFrames"), qint64(facts.video->frames));
        reply.insert(QStringLiteral("firstFrameUs"), qint64(facts.video->firstFrameUs));
        reply.insert(QStringLiteral("secondFrameUs"), qint64(facts.video->secondFrameUs));
        reply.insert(QStringLiteral("endFrameUs"), qint64(facts.video->endFrameUs));
    }
    return reply;
}

} // namespace

// `file` closes on return and on throw alike. The source may capture it by reference because
// inspectMp4 calls it only while running and keeps no copy.
Mp4MediaFacts inspectMp4File(const QString &path)
{
    const ReadOnlyFile file(path);
    return inspectMp4(file.size(), [&file](std::int64_t offset, std::int64_t size) { return file.read(offset, size); });
}

LinuxMediaPluginNative::LinuxMediaPluginNative(InProcessPlatformChannels &channels,
                                               std::shared_ptr<GstMonitorRecorder> recorder,
                                               std::shared_ptr<GstRecordingPreview> preview)
    : channels_(channels), recorder_(std::move(recorder)), preview_(std::move(preview))
{
    // The handler holds a bare `this`, which is why the destructor takes it off the channel again.
    channels_.setNativeHandler(QString::fromLatin1(MediaPluginChannel::kChannel),
                               [this](QString method, QVariant arguments) {
                                   return answer(std::move(method), std::move(arguments));
                               });
}

LinuxMediaPluginNative::~LinuxMediaPluginNative()
{
    channels_.setNativeHandler(QString::fromLatin1(MediaPluginChannel::kChannel), {});
}

QCoro::Task<QVariant> LinuxMediaPluginNative::answer(QString method, QVariant arguments)
{
    if (method == MediaPluginChannel::method(QStringLiteral("InspectCapabilities"))) {
        co_return QVariant(kInspectionVersion);
    }
    if (recorder_ && GstMonitorRecorder::handles(method)) {
        // The copy in the coroutine frame keeps the recorder alive across the await, even if this
        // object is destroyed meanwhile.
        const std::shared_ptr<GstMonitorRecorder> recorder = recorder_;
        co_return co_await recorder->answer(std::move(method), std::move(arguments));
    }
    if (preview_ && GstRecordingPreview::handles(method)) {
        const std::shared_ptr<GstRecordingPreview> preview = preview_;
        co_return co_await preview->answer(std::move(method), std::move(arguments));
    }
    const bool media = method == MediaPluginChannel::method(QStringLiteral("InspectMedia"));
    if (!media && method != MediaPluginChannel::method(QStringLiteral("InspectStop"))) {
        wendl::raise<MissingChannelHandlerError>(QStringLiteral("No native method ") + method);
    }
    const std::optional<QVariantMap> binding = inspectionBinding(arguments);
    if (!binding) {
        raisePlatformError(QStringLiteral("INVALID_ARGUMENTS"), QStringLiteral("Invalid inspection binding"));
    }
    if (!media) {
        co_return co_await stop(*binding);
    }
    const QVariant path = arguments.toMap().value(QStringLiteral("path"));
    if (path.typeId() != QMetaType::QString || path.toString().isEmpty()) {
        raisePlatformError(QStringLiteral("INVALID_ARGUMENTS"), QStringLiteral("Invalid inspection path"),
                           released(*binding));
    }
    co_return co_await inspect(*binding, path.toString());
}

QCoro::Task<QVariant> LinuxMediaPluginNative::inspect(QVariantMap binding, QString path)
{
    const QString token = binding.value(QStringLiteral("requestToken")).toString();
    // A token names one running read, so that a stop knows which one to await. This coroutine does
    // not suspend between the check and the emplace below. The error carries no released binding,
    // as the earlier read may still have its file open.
    if (reading_->count(token)) {
        raisePlatformError(QStringLiteral("BUSY"), QStringLiteral("Inspection already running"));
    }
    const bool video = binding.value(QStringLiteral("recordingKind")).toString() == QLatin1String("audioVideo");
    // The worker hands back the facts or the reader's message: the file is closed either way.
    using Read = std::pair<std::optional<Mp4MediaFacts>, QString>;
    // The path is captured by value because the worker can outlast this object. A read error
    // travels back as a value, so that the binding can be added to it in the coroutine.
    QFuture<Read> work = QtConcurrent::run([path]() -> Read {
        try {
            return {inspectMp4File(path), {}};
        } catch (const wendl::WendlError &error) {
            return {std::nullopt, error.message()};
        }
    });
    // Has no captures on purpose: those would live in the closure, which can be gone while the
    // body is suspended, whereas parameters are kept in the coroutine frame.
    auto run = [](QFuture<Read> work, QVariantMap binding, bool video) -> QCoro::Task<QVariant> {
        const Read read = co_await std::move(work);
        if (!read.first) {
            raisePlatformError(QStringLiteral("INSPECTION_FAILED"), read.second, released(binding));
        }
        Mp4MediaFacts facts = *read.first;
        // "audioVideo" demands a picture track. For "audio" a picture track that is present gets
        // dropped, so the reply has no video keys.
        if (video && !facts.video) {
            raisePlatformError(QStringLiteral("INSPECTION_FAILED"), QStringLiteral("Invalid MP4 video track"),
                               released(binding));
        }
        if (!video) {
            facts.video.reset();
        }
        co_return factsReply(binding, facts);
    };
    const wendl::Future<QVariant> reading = wendl::share(run(std::move(work), binding, video));
    reading_->emplace(token, reading);
    // Frees the token when the coroutine ends, by value or by error. It owns a share of the map,
    // so the removal works after the object is gone.
    struct Forget {
        std::shared_ptr<Reads> reading;
        QString token;
        ~Forget() { reading->erase(token); }
    } forget{reading_, token};
    co_return co_await wendl::toTask(reading);
}

// Waits for the read but does not cut it short. An unknown or finished token gets the same reply
// at once, so a stop can be repeated.
QCoro::Task<QVariant> LinuxMediaPluginNative::stop(QVariantMap binding)
{
    const auto running = reading_->find(binding.value(QStringLiteral("requestToken")).toString());
    if (running != reading_->end()) {
        // Copied out because the end of the read erases the entry and would leave `running`
        // dangling across the await.
        const wendl::Future<QVariant> reading = running->second;
        try {
            co_await wendl::toTask(reading);
        } catch (...) {
            // Its caller has the error; the file is closed either way.
        }
    }
    co_return released(std::move(binding));
}

} // namespace wendloper::platform
