/*
 * Keeps one account's monitor recordings in private directories, one per recording, holding a
 * media file and a JSON marker that ties the directory to its recording. prepare() reserves a new
 * directory and restore() takes up one left on disk; both first take the account's lock file
 * through ensure() and hand back an Output. Disk work runs inside own(), which counts it so that
 * close() can wait for it to end before the lock is released. Flags on the Output tell how far a
 * recording has got, and sealing and deletion check the disk against them before acting.
 */
#include "service/monitor/native_monitor_recording_files.h"

#include "platform/file_system_error.h"

#include "core/errors.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "files/file_digest.h"
#include "files/file_sync.h"
#include "files/owned_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendloper {

namespace {

// Links, sockets and the like come out as `other`, so code that wants a file or directory refuses
// them without a separate link test.
enum class Entry { missing, file, directory, other };

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// The error number is passed by value, so callers that must close a descriptor first save errno
// before close() can overwrite it.
[[noreturn]] void fail(const char *message, const QString &path, int error)
{
    throw FileSystemError(QString::fromLatin1(message), path, std::uint32_t(error));
}

// The entry itself, never what a link points to.
Entry entryOf(const QString &path)
{
    struct stat status {};
    if (::lstat(native(path).constData(), &status) != 0) {
        // Only ENOENT means the name is free. Other errors, such as a denied parent directory,
        // throw, so an entry that can't be inspected is not taken for a missing one.
        if (errno == ENOENT) {
            return Entry::missing;
        }
        fail("Cannot inspect recording file", path, errno);
    }
    if (S_ISREG(status.st_mode)) {
        return Entry::file;
    }
    return S_ISDIR(status.st_mode) ? Entry::directory : Entry::other;
}

// False also covers a path that can't be inspected; it does not prove that something other than a
// link is there.
bool isLink(const QString &path)
{
    struct stat status {};
    return ::lstat(native(path).constData(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Creates a private directory (0700) without parents; one that exists is kept.
void privateDirectory(const QString &path)
{
    const Entry entry = entryOf(path);
    if (entry == Entry::directory) {
        return;
    }
    if (entry != Entry::missing) {
        wendl::raise<wendl::StateError>("Recording directory unavailable");
    }
    if (::mkdir(native(path).constData(), 0700) != 0) {
        // The directory may have appeared between the check above and mkdir. That counts as
        // success only if the new entry is a real directory, not a link or a file.
        if (errno == EEXIST && entryOf(path) == Entry::directory) {
            return;
        }
        fail("Cannot create recording directory", path, errno);
    }
}

// The names in a directory, links among them as they are.
QStringList entriesOf(const QString &path)
{
    // O_NOFOLLOW together with O_DIRECTORY refuses a link as the last path component, so the
    // listing can't wander into a link's target.
    const int fd = ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail("Cannot list recording directory", path, errno);
    }
    // On success the stream takes over fd and closedir() closes it; on failure fd is still ours to
    // close.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        fail("Cannot list recording directory", path, error);
    }
    QStringList names;
    while (dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != QLatin1String(".") && name != QLatin1String("..")) {
            names.append(name);
        }
    }
    ::closedir(dir);
    return names;
}

// Creates or empties the file, writes the whole buffer and syncs it before closing. A failure
// partway throws and leaves the partial file in place; removing it is left to deleteOutput().
void writeDurably(const QString &path, const QByteArray &bytes)
{
    const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail("Cannot write recording marker", path, errno);
    }
    qsizetype written = 0;
    // write() may take only part of the buffer. With 120 bytes, a first call that takes 80 makes
    // the next one start at offset 80 with 40 left. An interrupted call is repeated, while a
    // result of 0 ends in an error, so the loop can't spin.
    while (written < bytes.size()) {
        const ssize_t step = ::write(fd, bytes.constData() + written, std::size_t(bytes.size() - written));
        if (step < 0 && errno == EINTR) {
            continue;
        }
        if (step <= 0) {
            const int error = errno;
            ::close(fd);
            fail("Cannot write recording marker", path, error);
        }
        written += step;
    }
    if (!wendl::syncFileDescriptor(fd)) {
        const int error = errno;
        ::close(fd);
        fail("Cannot write recording marker", path, error);
    }
    if (::close(fd) != 0) {
        fail("Cannot write recording marker", path, errno);
    }
}

// Turns the StateError of openOwned() into "no content"; other exceptions pass through to the
// caller.
std::optional<QByteArray> readOwned(const QString &path)
{
    QFile file;
    try {
        wendl::openOwned(file, path);
    } catch (const wendl::StateError &) {
        return std::nullopt;
    }
    return file.readAll();
}

// rmdir() refuses a directory that still has entries, and unlink() removes a link itself, not its
// target.
void removeEntry(const QString &path, bool directory)
{
    const int result = directory ? ::rmdir(native(path).constData()) : ::unlink(native(path).constData());
    if (result != 0) {
        fail("Cannot delete recording file", path, errno);
    }
}

QString hexSha256(const QByteArray &bytes)
{
    return QString::fromLatin1(wendl::crypto::sha256(bytes).toHex());
}

// Resumes from a zero timer, that is on a later turn of the event loop, so the calling thread
// needs a running loop. The lambda's copy of the completer settles the same future that is awaited
// here.
QCoro::Task<> laterTurn()
{
    wendl::Completer<void> turn;
    QTimer::singleShot(0, [turn]() mutable { turn.complete(); });
    co_await turn.future();
}

} // namespace

// One recording's directory and its progress. It keeps a plain reference to its
// NativeMonitorRecordingFiles, which therefore has to outlive it. A new recording goes from
// claimNativeOutput() to confirmNativeClosed(), after which closedFile() and digest() work;
// sealClosedLength() and restore() also set `closed`.
class NativeMonitorRecordingFiles::Output : public MonitorRecordingOutput {
public:
    Output(NativeMonitorRecordingFiles &files, MonitorRecording recording, QString directory, Check canWrite)
        : files(files), record(std::move(recording)), directory(std::move(directory)), canWrite(std::move(canWrite))
    {
    }

    QString media() const { return directory + QLatin1Char('/') + mediaFileName(record.kind()); }
    QString marker() const { return directory + QLatin1Char('/') + kMarkerName; }

    const MonitorRecording &recording() const override { return record; }

    // Asks the question claimNativeOutput() asks, with the same conditions, but answers false
    // instead of throwing and changes no flag.
    bool canAcquireNative() override
    {
        try {
            files.guardWrite(*this);
        } catch (const std::exception &) {
            return false;
        }
        return owned && markerWritten && !used && files.lockHeld();
    }

    QString claimNativeOutput() override
    {
        files.guardWrite(*this);
        if (!owned || !markerWritten || used || !files.lockHeld()) {
            wendl::raise<wendl::StateError>("Recording output already used");
        }
        // Both flags are needed: `nativeOwned` is cleared when the native side closes, `used`
        // stays set, so a second claim fails even after the first one has ended.
        nativeOwned = true;
        used = true;
        return media();
    }

    void nativeRecordingLoan() override
    {
        files.guardWrite(*this);
        if (!nativeOwned || !used || closed || !files.lockHeld()) {
            wendl::raise<wendl::StateError>("Native recording output is not claimed");
        }
        // Reached when the checks pass; they decide which error the caller gets, as this method
        // has no successful return.
        throw StorageOwnershipUnavailable();
    }

    void confirmNativeClosed() override
    {
        // guard() is left out here, so the native side can still report its end after close() has
        // begun or the account is no longer current. The held lock is enough.
        if (!files.lockHeld() || !nativeOwned) {
            wendl::raise<wendl::StateError>("Native recording owner unavailable");
        }
        nativeOwned = false;
        closed = true;
    }

    bool isNativeOwned() const override { return nativeOwned; }

    QString closedFile() override
    {
        files.guard();
        if (!closed || nativeOwned || deleted || cleaning) {
            wendl::raise<wendl::StateError>("Native recording not closed");
        }
        return media();
    }

    void claimNativeRead() override
    {
        files.guard();
        if (!owned || !closed || nativeOwned || absent || deleted || cleaning || !files.lockHeld()) {
            wendl::raise<wendl::StateError>("Closed recording is unavailable for native reading");
        }
        throw StorageOwnershipUnavailable();
    }

    QCoro::Task<std::int64_t> length() override
    {
        // A missing media file has length 0. QFileInfo would follow a link, but verifyDirectory()
        // has just refused one.
        co_return co_await files.own(false, [this]() -> QCoro::Task<std::int64_t> {
            files.verifyDirectory(*this);
            co_return QFileInfo(media()).exists() ? QFileInfo(media()).size() : 0;
        });
    }

    QCoro::Task<QString> digest() override
    {
        co_return co_await files.own(false, [this]() -> QCoro::Task<QString> {
            const QString path = closedFile();
            files.verifyDirectory(*this);
            // The size read here goes to digestOwnedFile() as the expected length; a missing file
            // is passed as 0.
            const std::int64_t size = entryOf(path) == Entry::file ? QFileInfo(path).size() : 0;
            co_return co_await wendl::digestOwnedFile(path, size);
        });
    }

    // Marks the recording closed and returns its length once two looks at the file agree. It runs
    // as cleanup work, so it still works when the account is no longer current, but not once the
    // storage is retired or closing.
    QCoro::Task<std::int64_t> sealClosedLength() override
    {
        if (!files.lockHeld() || nativeOwned || deleted || cleaning) {
            wendl::raise<wendl::StateError>("Recording closure unavailable");
        }
        // Set before the disk is looked at, so even a seal that fails below bars later native
        // claims.
        closed = true;
        used = true;
        co_return co_await files.own(true, [this]() -> QCoro::Task<std::int64_t> {
            files.verifyDirectory(*this);
            if (absent) {
                co_return 0;
            }
            if (!files.markerProves(*this)) {
                wendl::raise<wendl::StateError>("Recording ownership marker changed");
            }
            struct Status {
                bool exists = false;
                struct stat st {};
            };
            // stat() follows links, which is acceptable because verifyDirectory() runs before both
            // queries and refuses a media entry that isn't a regular file. A missing file is a
            // valid answer, not an error.
            const auto query = [this] {
                Status status;
                if (::stat(native(media()).constData(), &status.st) == 0) {
                    status.exists = true;
                } else if (errno != ENOENT) {
                    fail("Cannot inspect recording file", media(), errno);
                }
                return status;
            };
            const Status first = query();
            if (first.exists && !S_ISREG(first.st.st_mode)) {
                wendl::raise<wendl::StateError>("Recording output is not a closed regular file");
            }
            // An optional hook that runs between the two looks; whatever it changes on disk or in
            // the flags has to be caught by the checks that follow.
            if (files.betweenSealQueries_) {
                files.betweenSealQueries_();
            }
            files.verifyDirectory(*this);
            const Status second = query();
            // Size alone would miss a rewrite in place: 4096 bytes replaced by 4096 others keep
            // the size but move the modification and change times, compared here to the
            // nanosecond.
            const auto same = [](const struct stat &a, const struct stat &b) {
                return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_size == b.st_size
                    && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
                    && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
            };
            if (first.exists != second.exists || (first.exists && !same(first.st, second.st)) || nativeOwned
                || deleted || cleaning) {
                wendl::raise<wendl::StateError>("Closed recording changed during checkpoint");
            }
            // A missing file and an empty one both yield 0.
            co_return first.exists ? std::int64_t(first.st.st_size) : 0;
        });
    }

    QCoro::Task<> remove() override
    {
        co_await deletion.run([this] { return files.deleteOutput(*this); });
    }

    // Not owned; it must stay alive as long as this object.
    NativeMonitorRecordingFiles &files;
    const MonitorRecording record;
    const QString directory;
    const Check canWrite;
    wendl::SharedTask<void> deletion;
    // Set just before prepare() creates the directory, or when restore() has accepted one. Without
    // it deleteOutput() removes nothing.
    bool owned = false;
    bool markerWritten = false;
    bool used = false;
    // True from the claim until confirmNativeClosed(). Sealing, deletion and close() refuse to go
    // on while it is set.
    bool nativeOwned = false;
    bool closed = false;
    // A pending recording whose directory did not exist at restore(). Its sealed length is 0, and
    // a directory that turns up later is an error.
    bool absent = false;
    // Stays set when a deletion stops halfway, which blocks writing and reading and makes
    // closeRun() fail until a later deletion succeeds.
    bool cleaning = false;
    bool deleted = false;
};

// recordingPreviewPathAccepted() demands the same names at the end of a path, so a change here has
// to be made there too.
QString NativeMonitorRecordingFiles::mediaFileName(MonitorRecordingKind kind)
{
    return kind == MonitorRecordingKind::audioVideo ? QStringLiteral("video.mp4") : QStringLiteral("audio.m4a");
}

NativeMonitorRecordingFiles::NativeMonitorRecordingFiles(QString account, Check isCurrent,
                                                         DirectoryProvider baseDirectory)
    : account_(std::move(account)), isCurrent_(std::move(isCurrent)), baseDirectory_(std::move(baseDirectory))
{
    // Counts code points, not UTF-16 units: a character outside the basic plane counts once
    // although QString stores it as two.
    const qsizetype length = account_.toUcs4().size();
    if (length < 1 || length > 256) {
        wendl::raise<wendl::ArgumentError>("Invalid recording account");
    }
    // The hash stands for the account in the directory name, the lock file name and the marker, so
    // characters of the account can't alter a path.
    accountHash_ = hexSha256(account_.toUtf8());
}

NativeMonitorRecordingFiles::~NativeMonitorRecordingFiles() = default;

// Builds the text that both prepare() writes and markerProves() expects. The "binding" is a hash
// over an array, so the order of its elements matters: changing order, content or version makes
// markers already on disk fail. Audio markers have version 1 and no kind or container; video
// markers have version 2 and both.
QString NativeMonitorRecordingFiles::markerText(const MonitorRecording &recording) const
{
    const bool video = recording.kind() == MonitorRecordingKind::audioVideo;
    wendl::Json bound = wendl::Json::array({recording.id().toStdString(), recording.account().toStdString(),
                                            recording.peer().toStdString(),
                                            formatMonitorRecordingTime(recording.createdAt()).toStdString()});
    if (recording.reservedBytes()) {
        bound.push_back(*recording.reservedBytes());
    }
    if (video) {
        bound.push_back("audioVideo");
        bound.push_back("mp4");
    }
    wendl::Json marker = wendl::Json::object();
    marker["version"] = video ? 2 : 1;
    marker["account"] = accountHash_.toStdString();
    marker["id"] = recording.id().toStdString();
    if (video) {
        marker["kind"] = "audioVideo";
        marker["container"] = "mp4";
    }
    marker["binding"] = hexSha256(QByteArray::fromStdString(bound.dump())).toStdString();
    return QString::fromStdString(marker.dump());
}

// Cleanup work skips the open and current-account checks, so recordings can still be sealed or
// deleted after these have turned false. Neither kind of work passes once the storage is retired
// or while closing is pending.
void NativeMonitorRecordingFiles::guard(bool cleanup) const
{
    if (retired_ || closing_.isPending() || (!cleanup && (!open_ || !isCurrent_()))) {
        wendl::raise<wendl::StateError>("Recording storage retired");
    }
}

// Runs `work` as counted work. The callable is taken by value because a coroutine lambda reads its
// captures from the lambda object, which must live in this frame until the work is done. Calls may
// nest: discardPrepared() holds one count and the deletion inside it raises it to 2.
template<typename Work>
auto NativeMonitorRecordingFiles::own(bool cleanup, Work work) -> decltype(work())
{
    guard(cleanup);
    ++pending_;
    // A destructor lowers the count, so it also drops when the work throws; otherwise closeRun()
    // would wait for ever.
    struct End {
        NativeMonitorRecordingFiles *files;
        ~End() { files->workEnded(); }
    } end{this};
    co_return co_await work();
}

void NativeMonitorRecordingFiles::workEnded()
{
    if (--pending_ == 0) {
        // The list is moved out before completing, since a resumed waiter may add itself to
        // idleWaiters_ again and would disturb the loop.
        std::vector<wendl::Completer<void>> waiters = std::move(idleWaiters_);
        idleWaiters_.clear();
        for (wendl::Completer<void> &waiter : waiters) {
            waiter.complete();
        }
    }
}

QCoro::Task<> NativeMonitorRecordingFiles::ensure()
{
    co_await preparing_.run([this] { return prepareRoot(); });
}

// Safe to repeat after a failure: a lock already held is kept along with root_, and prepared_ is
// set last, so the directories are gone through again.
QCoro::Task<> NativeMonitorRecordingFiles::prepareRoot()
{
    if (prepared_) {
        verifyRoot();
        co_return;
    }
    if (!lockHeld()) {
        const QString base = co_await baseDirectory_();
        if (!QDir().mkpath(base)) {
            // mkpath() reports only success or failure, so EACCES is a fixed choice here and not
            // the system's own error.
            fail("Cannot create recording root", base, EACCES);
        }
        // Links in the base path are resolved once here; later checks then look at the real
        // location.
        root_ = QFileInfo(base).canonicalFilePath();
        // The storage may have been closed or the account changed during the wait, so the state is
        // checked anew before the lock is taken, and again after it.
        guard();
        ownership_ = co_await acquireStorageOwnership(root_ + QStringLiteral("/.WendloperRecordings_") + accountHash_
                                                      + QStringLiteral(".lock"));
    }
    guard();
    const QString recordings = root_ + QStringLiteral("/WendloperRecordings");
    // The parent comes first because privateDirectory() does not create parents.
    privateDirectory(recordings);
    privateDirectory(recordings + QLatin1Char('/') + accountHash_);
    accountDirectory_ = recordings + QLatin1Char('/') + accountHash_;
    guard();
    prepared_ = true;
}

// Checks the lock and both directory levels again, since either could have been replaced since
// prepareRoot(); a link in place of a directory is refused.
void NativeMonitorRecordingFiles::verifyRoot() const
{
    if (!lockHeld() || accountDirectory_.isEmpty()
        || entryOf(QFileInfo(accountDirectory_).path()) != Entry::directory
        || entryOf(accountDirectory_) != Entry::directory) {
        wendl::raise<wendl::StateError>("Recording root ownership unavailable");
    }
}

void NativeMonitorRecordingFiles::binding(const MonitorRecording &recording) const
{
    if (recording.account() != account_) {
        wendl::raise<wendl::StateError>("Foreign recording account");
    }
}

// Compares the disk with the output's flags. The marker must be a regular file unless
// requireMarker is false, as for deletion, where an earlier attempt may already have removed it.
// The media file may be missing, but nothing else may stand in its place.
void NativeMonitorRecordingFiles::verifyDirectory(const Output &output, bool requireMarker) const
{
    verifyRoot();
    const Entry directory = entryOf(output.directory);
    if (output.absent) {
        if (directory != Entry::missing) {
            wendl::raise<wendl::StateError>("Unclaimed recording data retained");
        }
        return;
    }
    if (directory != Entry::directory || (requireMarker && entryOf(output.marker()) != Entry::file)) {
        wendl::raise<wendl::StateError>("Recording directory ownership unavailable");
    }
    const Entry media = entryOf(output.media());
    if (media != Entry::missing && media != Entry::file) {
        wendl::raise<wendl::StateError>("Recording output is not a regular file");
    }
}

// Parses the stored marker and dumps it again before comparing, so both sides have passed through
// the same formatting. Missing or malformed content is a plain false.
bool NativeMonitorRecordingFiles::markerProves(const Output &output) const
{
    const std::optional<QByteArray> stored = readOwned(output.marker());
    if (!stored) {
        return false;
    }
    try {
        const wendl::Json json = wendl::Json::parse(stored->toStdString());
        return QString::fromStdString(json.dump()) == markerText(output.record);
    } catch (const std::exception &) {
        return false;
    }
}

// On top of guard(), writing needs a reserved byte count and the caller's consent through
// canWrite(), which is asked anew on each call.
void NativeMonitorRecordingFiles::guardWrite(const Output &output) const
{
    guard();
    if (!output.record.reservedBytes() || output.deleted || output.cleaning || !output.canWrite()) {
        wendl::raise<wendl::StateError>("Recording output retired");
    }
}

// Reserves the id in memory, then creates the directory and the marker. If a later step throws,
// the entry stays in outputs_, so discardPrepared() can find it and clear what was made.
QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> NativeMonitorRecordingFiles::prepare(MonitorRecording recording,
                                                                                         Check canWrite)
{
    co_return co_await own(false, [&]() -> QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> {
        binding(recording);
        if (recording.state() != MonitorRecordingState::pending) {
            wendl::raise<wendl::StateError>("Recording intent is not pending");
        }
        co_await ensure();
        guard();
        // Looked up after ensure(), because another prepare() for the same id may have got in
        // during the wait.
        if (outputs_.contains(recording.id())) {
            wendl::raise<wendl::StateError>("Recording output already reserved");
        }
        auto output = std::make_shared<Output>(*this, recording, accountDirectory_ + QLatin1Char('/') + recording.id(),
                                               canWrite);
        guardWrite(*output);
        outputs_.emplace(recording.id(), output);
        // An existing directory is refused while `owned` is still false, so a discard that follows
        // leaves that directory untouched.
        if (entryOf(output->directory) != Entry::missing) {
            wendl::raise<wendl::StateError>("Existing recording directory is not adopted");
        }
        // Set before mkdir, so a failure from here on can still be cleaned up; if the directory
        // was not made, deleteOutput() finds it missing and just marks it deleted.
        output->owned = true;
        privateDirectory(output->directory);
        guardWrite(*output);
        output->markerWritten = true;
        writeDurably(output->marker(), markerText(recording).toUtf8());
        guardWrite(*output);
        co_return output;
    });
}

// An id not known in memory is silently accepted and the disk is not searched for it.
QCoro::Task<> NativeMonitorRecordingFiles::discardPrepared(MonitorRecording recording)
{
    co_await own(true, [&]() -> QCoro::Task<> {
        binding(recording);
        auto found = outputs_.find(recording.id());
        if (found == outputs_.end()) {
            co_return;
        }
        // The copy keeps the output alive through the deletion.
        std::shared_ptr<Output> output = found->second;
        if (!output->record.samePurpose(recording)) {
            wendl::raise<wendl::StateError>("Recording immutable binding changed");
        }
        co_await output->remove();
    });
}

// Hands out a known output only when it is closed and matches the recording. One being cleaned or
// already deleted passes only for a recording in the deleting state, so that an interrupted
// deletion can be taken up again.
std::shared_ptr<NativeMonitorRecordingFiles::Output>
NativeMonitorRecordingFiles::recovered(const std::shared_ptr<Output> &output, const MonitorRecording &recording) const
{
    if (!output->record.samePurpose(recording)) {
        wendl::raise<wendl::StateError>("Recording immutable binding changed");
    }
    const bool deleting = recording.state() == MonitorRecordingState::deleting;
    if (!output->closed || output->nativeOwned || ((output->cleaning || output->deleted) && !deleting)) {
        wendl::raise<wendl::StateError>("Recording is not available for recovery");
    }
    return output;
}

QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> NativeMonitorRecordingFiles::restore(MonitorRecording recording)
{
    co_return co_await own(false, [&]() -> QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> {
        binding(recording);
        co_await ensure();
        guard();
        if (auto found = outputs_.find(recording.id()); found != outputs_.end()) {
            co_return recovered(found->second, recording);
        }
        // canWrite is a constant false, so a restored output can be read, sealed or deleted but
        // not claimed for writing.
        auto output = std::make_shared<Output>(*this, recording, accountDirectory_ + QLatin1Char('/') + recording.id(),
                                               [] { return false; });
        const bool hasMarker = entryOf(output->marker()) != Entry::missing;
        // try_emplace keeps an entry that is already there, so callers share one Output per id.
        const auto keep = [&] { return outputs_.try_emplace(recording.id(), output).first->second; };
        const bool deleting = recording.state() == MonitorRecordingState::deleting;
        // No directory means that a pending recording has nothing on disk (`absent`) or that a
        // deletion had already finished (`deleted`). For other states a missing directory is an
        // error, raised by verifyDirectory() below.
        if (entryOf(output->directory) == Entry::missing
            && (recording.state() == MonitorRecordingState::pending || deleting)) {
            (deleting ? output->deleted : output->absent) = true;
            output->used = true;
            output->closed = true;
            co_return recovered(keep(), recording);
        }
        // Deletion removes the marker before the directory, so a stop between the two leaves an
        // empty directory without a marker. That is accepted; without a marker, content can't be
        // tied to this recording and is refused.
        if (deleting && !hasMarker) {
            verifyDirectory(*output, false);
            if (!entriesOf(output->directory).isEmpty()) {
                wendl::raise<wendl::StateError>("Unmarked recording directory is not empty");
            }
        } else {
            verifyDirectory(*output);
            if (!markerProves(*output)) {
                wendl::raise<wendl::StateError>("Recording ownership marker unavailable");
            }
        }
        guard();
        output->used = true;
        output->closed = true;
        output->owned = true;
        co_return recovered(keep(), recording);
    });
}

QCoro::Task<> NativeMonitorRecordingFiles::deleteOutput(Output &output)
{
    co_await own(true, [&]() -> QCoro::Task<> {
        // Nothing was on disk to begin with; this only confirms that it is still so.
        if (output.absent && !output.deleted) {
            verifyDirectory(output, false);
            output.deleted = true;
            co_return;
        }
        // Makes a repeated deletion, or one of a directory that was not adopted, do nothing.
        if (!output.owned || output.deleted) {
            co_return;
        }
        output.cleaning = true;
        if (output.nativeOwned) {
            wendl::raise<wendl::StateError>("Native recording has not released");
        }
        verifyRoot();
        if (entryOf(output.directory) == Entry::missing) {
            output.cleaning = false;
            output.deleted = true;
            co_return;
        }
        verifyDirectory(output, false);
        const QString media = mediaFileName(output.record.kind());
        // Names are checked before the first removal, so a directory with unexpected content is
        // kept whole.
        for (const QString &name : entriesOf(output.directory)) {
            if (name != media && name != kMarkerName) {
                wendl::raise<wendl::StateError>("Unexpected recording directory content retained");
            }
        }
        if (isLink(output.marker())) {
            wendl::raise<wendl::StateError>("Recording marker is not a regular file");
        }
        // The order is media, marker, directory. While media exists the marker still proves whose
        // it is, and restore() relies on this order after an interruption.
        if (entryOf(output.media()) != Entry::missing) {
            removeEntry(output.media(), false);
        }
        if (entryOf(output.marker()) != Entry::missing) {
            removeEntry(output.marker(), false);
        }
        removeEntry(output.directory, true);
        output.deleted = true;
        output.cleaning = false;
    });
}

// open_ falls at once, so ordinary work is refused from this call on, before closeRun() gets to
// its checks.
wendl::Future<void> NativeMonitorRecordingFiles::close()
{
    open_ = false;
    return closing_.run([this] { return closeRun(); });
}

QCoro::Task<> NativeMonitorRecordingFiles::closeRun()
{
    co_await laterTurn();
    // The count is read again after each wake-up, as it may have changed before this coroutine
    // resumed.
    while (pending_ > 0) {
        wendl::Completer<void> idle;
        idleWaiters_.push_back(idle);
        co_await idle.future();
    }
    for (const auto &[id, output] : outputs_) {
        // Throwing here keeps the lock held and retired_ false, so the native side can still
        // report its end and the files stay reserved to this process.
        if (output->nativeOwned || output->cleaning) {
            wendl::raise<wendl::StateError>("Recording still owns native or cleanup work");
        }
    }
    if (ownership_) {
        co_await ownership_->release();
        ownership_.reset();
    }
    retired_ = true;
}

std::unique_ptr<NativeMonitorRecordingFiles> createMonitorRecordingFiles(QString account,
                                                                         NativeMonitorRecordingFiles::Check isCurrent)
{
    return std::make_unique<NativeMonitorRecordingFiles>(
        std::move(account), std::move(isCurrent), []() -> QCoro::Task<QString> {
            co_return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        });
}

} // namespace wendloper
