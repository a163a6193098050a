#pragma once

#include "model/monitor_recording.h"
#include "service/storage/storage_ownership.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace wendloper {

// One recording's directory as the recorder, the store and the inspector see it. Obtained from
// NativeMonitorRecordingFiles, which it must not outlive.
class MonitorRecordingOutput {
public:
    virtual ~MonitorRecordingOutput() = default;

    virtual const MonitorRecording &recording() const = 0;
    // True when the output may be handed to the native recorder now; never throws.
    virtual bool canAcquireNative() = 0;
    // The media file's path, handed out once. StateError "Recording output already used".
    virtual QString claimNativeOutput() = 0;
    // The lock's loan of the output file to a native writer: this platform's lock grants none
    // and throws StorageOwnershipUnavailable.
    virtual void nativeRecordingLoan() = 0;
    // The native recorder has released the file. StateError "Native recording owner unavailable".
    virtual void confirmNativeClosed() = 0;
    // Handed to the native recorder, which has not yet confirmed that it closed the file.
    virtual bool isNativeOwned() const = 0;
    // The closed media file's path. StateError "Native recording not closed".
    virtual QString closedFile() = 0;
    // The lock's loan of the closed file to a native reader; refused here with
    // StorageOwnershipUnavailable.
    virtual void claimNativeRead() = 0;
    // The media file's length, 0 when it does not exist.
    virtual QCoro::Task<std::int64_t> length() = 0;
    // The lowercase hexadecimal SHA-256 of the closed media file, streamed on a worker.
    virtual QCoro::Task<QString> digest() = 0;
    // Closes the output for good and gives the proven length of the file an interrupted
    // recording left. StateError "Recording closure unavailable", "Recording ownership marker
    // changed", "Recording output is not a closed regular file", "Closed recording changed
    // during checkpoint".
    virtual QCoro::Task<std::int64_t> sealClosedLength() = 0;
    // Removes the recording directory: its media file, its marker and itself, nothing else.
    // Concurrent calls share one run. StateError "Native recording has not released",
    // "Unexpected recording directory content retained", "Recording marker is not a regular file".
    virtual QCoro::Task<> remove() = 0;
};

// The one owner of one account's recording directories: root/"WendloperRecordings"/<account
// hash>/<recording id>, each holding the media file and an ownership marker, all under the
// per-account lock file root/".WendloperRecordings_<account hash>.lock" held from the first
// preparation until close(). Never follows a link: every type check looks at the entry itself.
// All calls come from the event-loop thread.
class NativeMonitorRecordingFiles {
public:
    using Check = std::function<bool()>;
    using DirectoryProvider = std::function<QCoro::Task<QString>()>;

    static QString mediaFileName(MonitorRecordingKind kind);
    static inline const QString kMarkerName = QStringLiteral(".owner");

    // ArgumentError "Invalid recording account" for an account of 0 or more than 256 characters.
    NativeMonitorRecordingFiles(QString account, Check isCurrent, DirectoryProvider baseDirectory);
    NativeMonitorRecordingFiles(const NativeMonitorRecordingFiles &) = delete;
    NativeMonitorRecordingFiles &operator=(const NativeMonitorRecordingFiles &) = delete;
    ~NativeMonitorRecordingFiles();

    const QString &accountHash() const { return accountHash_; }
    // The compact marker text of a recording's directory.
    QString markerText(const MonitorRecording &recording) const;

    // A new output for a pending recording, its directory and marker created (the marker made
    // durable first). StateError "Foreign recording account", "Recording intent is not pending",
    // "Recording output already reserved", "Existing recording directory is not adopted",
    // "Recording output retired", "Recording storage retired"; the lock's StorageAlreadyOwned.
    QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> prepare(MonitorRecording recording, Check canWrite);
    // Deletes the directory of the recording's output, when this object holds one.
    QCoro::Task<> discardPrepared(MonitorRecording recording);
    // The output of a recording found on disk (or provably never written) after a restart, or
    // the one held. StateError "Recording ownership marker unavailable", "Unmarked recording
    // directory is not empty", "Recording immutable binding changed", "Recording is not
    // available for recovery".
    QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> restore(MonitorRecording recording);
    // Completes once every owned work has ended and the lock is released. StateError "Recording
    // still owns native or cleanup work" while an output is native-owned or a deletion failed;
    // the lock stays held then and close() may be called again.
    wendl::Future<void> close();

    // Runs between the two status queries of sealClosedLength (tests change the file there).
    void setBetweenSealQueries(std::function<void()> hook) { betweenSealQueries_ = std::move(hook); }

private:
    class Output;
    friend class Output;

    void guard(bool cleanup = false) const;
    template<typename Work>
    auto own(bool cleanup, Work work) -> decltype(work());
    QCoro::Task<> ensure();
    QCoro::Task<> prepareRoot();
    void verifyRoot() const;
    void binding(const MonitorRecording &recording) const;
    bool lockHeld() const { return ownership_ && ownership_->isHeld(); }
    void verifyDirectory(const Output &output, bool requireMarker = true) const;
    bool markerProves(const Output &output) const;
    void guardWrite(const Output &output) const;
    std::shared_ptr<Output> recovered(const std::shared_ptr<Output> &output, const MonitorRecording &recording) const;
    QCoro::Task<> deleteOutput(Output &output);
    QCoro::Task<> closeRun();
    void workEnded();

    QString account_;
    Check isCurrent_;
    DirectoryProvider baseDirectory_;
    QString accountHash_;
    std::unique_ptr<StorageOwnership> ownership_;
    QString root_;
    QString accountDirectory_;
    bool prepared_ = false;
    wendl::SharedTask<void> preparing_;
    bool open_ = true;
    bool retired_ = false;
    wendl::SharedTask<void> closing_;
    int pending_ = 0;
    std::vector<wendl::Completer<void>> idleWaiters_;
    std::map<QString, std::shared_ptr<Output>> outputs_;
    std::function<void()> betweenSealQueries_;
};

// The recording files of `account` in the application support directory.
std::unique_ptr<NativeMonitorRecordingFiles> createMonitorRecordingFiles(QString account,
                                                                         NativeMonitorRecordingFiles::Check isCurrent);

} // namespace wendloper
