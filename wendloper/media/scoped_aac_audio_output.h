#pragma once

// The scoped player of AAC voice clips (push-to-talk and Bitchat voice): one clip at a time,
// written to a temporary file for the system's player, played to its end, stopped at once on
// stop(), and its temporary files deleted on stop and close. Where the system has no decoder
// every play fails with UnsupportedError "Embedded voice playback unavailable".

#include "platform/audio_playback.h"

#include "core/async.h"
#include "core/liveness.h"
#include "talkie/local_aac_clip.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class ScopedAacAudioOutput {
public:
    using PlayerFactory = std::function<std::unique_ptr<AudioPlayback>()>;
    using DirectoryProvider = std::function<QCoro::Task<QString>()>;

    // `players` makes one player per clip; none: this platform cannot play clips. The temporary
    // files go into the folder `temporaryDirectory` names (created when missing).
    ScopedAacAudioOutput(PlayerFactory players, DirectoryProvider temporaryDirectory);
    ~ScopedAacAudioOutput();
    ScopedAacAudioOutput(const ScopedAacAudioOutput &) = delete;
    ScopedAacAudioOutput &operator=(const ScopedAacAudioOutput &) = delete;

    bool canPlay() const { return static_cast<bool>(players_); }

    // Settles when the clip has played to its end or was stopped; fails with the player's
    // AudioPlaybackError, or with UnsupportedError where clips cannot be played. A new clip
    // replaces the one playing.
    wendl::Future<void> playTalkie(wendl::TalkieClip clip);
    // Stops at once and deletes the temporary files; stops asked meanwhile share it.
    wendl::Future<void> stop();
    // A stop, then whatever its outcome the playback state cleared and the files deleted.
    wendl::Future<void> close();

    bool active() const { return active_; }
    int stopCount() const { return stopCount_; }
    const QSet<QString> &temporaryFiles() const { return temporaryFiles_; }

private:
    QCoro::Task<> runPlay(wendl::Liveness::Watch watch, std::uint64_t run, wendl::TalkieClip clip);
    QCoro::Task<> runStop(wendl::Liveness::Watch watch);
    QCoro::Task<> runClose(wendl::Liveness::Watch watch);
    // Forgets the playback and deletes the temporary files; raises `error`, else a deletion's.
    QCoro::Task<> clearPlayback(wendl::Liveness::Watch watch, std::exception_ptr error);
    // Ends the current playback's right to go on and lets go of its player at once.
    void halt();
    void releasePlayer();
    QCoro::Task<> deleteTemporaryFiles(wendl::Liveness::Watch watch, QSet<QString> files);

    PlayerFactory players_;
    DirectoryProvider directory_;
    bool active_ = false;
    std::uint64_t runs_ = 0;
    std::unique_ptr<AudioPlayback> player_;
    std::optional<wendl::Completer<void>> ended_;
    std::optional<wendl::Future<void>> completion_;
    wendl::SharedTask<void> stopping_;
    wendl::SharedTask<void> closing_;
    int stopCount_ = 0;
    QSet<QString> temporaryFiles_;
    wendl::Liveness alive_;
};

} // namespace wendloper
