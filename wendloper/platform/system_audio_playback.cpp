#include "platform/audio_playback.h"

#include "platform/platform_log.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

#include <optional>
#include <utility>

namespace wendloper {
namespace {

// Qt Multimedia's player on the default output. Opening is done once the media is loaded; an
// error before that fails the open, an error after it is a playback error.
class SystemAudioPlayback final : public AudioPlayback {
public:
    SystemAudioPlayback() = default;

    ~SystemAudioPlayback() override { dispose(); }

    wendl::Future<void> open(QString path) override
    {
        if (disposed_) {
            return failed("The player is disposed");
        }
        settleOpen(QStringLiteral("Replaced by a newer file"));
        // Each file gets a player of its own: a failed pipeline still reports errors after its
        // source is replaced, and those must not fail the next file.
        replacePlayer();
        if (path.isEmpty()) {
            return failed("No file to open");
        }
        opening_.emplace();
        wendl::Future<void> result = opening_->future();
        player_->setSource(QUrl::fromLocalFile(path));
        return result;
    }

    wendl::Future<void> play() override
    {
        if (disposed_ || player_ == nullptr || player_->source().isEmpty()) {
            return failed("No file to play");
        }
        player_->play();
        return wendl::Future<void>::ready();
    }

    wendl::Future<void> pause() override
    {
        if (disposed_) {
            return failed("The player is disposed");
        }
        if (player_ != nullptr) {
            player_->pause();
        }
        return wendl::Future<void>::ready();
    }

    wendl::Future<void> seek(std::chrono::milliseconds position) override
    {
        if (disposed_) {
            return failed("The player is disposed");
        }
        if (player_ != nullptr) {
            player_->setPosition(position.count());
        }
        return wendl::Future<void>::ready();
    }

    std::chrono::microseconds position() const override
    {
        return std::chrono::milliseconds(player_ == nullptr ? 0 : player_->position());
    }

    std::optional<std::chrono::microseconds> duration() const override
    {
        if (player_ == nullptr || player_->duration() <= 0) {
            return std::nullopt;
        }
        return std::chrono::milliseconds(player_->duration());
    }

    bool playing() const override
    {
        return player_ != nullptr && player_->playbackState() == QMediaPlayer::PlayingState;
    }

    AudioProcessingState processingState() const override
    {
        if (player_ == nullptr) {
            return AudioProcessingState::idle;
        }
        switch (player_->mediaStatus()) {
        case QMediaPlayer::NoMedia:
        case QMediaPlayer::InvalidMedia:
            return AudioProcessingState::idle;
        case QMediaPlayer::LoadingMedia:
            return AudioProcessingState::loading;
        case QMediaPlayer::StalledMedia:
        case QMediaPlayer::BufferingMedia:
            return AudioProcessingState::buffering;
        case QMediaPlayer::LoadedMedia:
        case QMediaPlayer::BufferedMedia:
            return AudioProcessingState::ready;
        case QMediaPlayer::EndOfMedia:
            return AudioProcessingState::completed;
        }
        return AudioProcessingState::idle;
    }

    void dispose() override
    {
        if (disposed_) {
            return;
        }
        disposed_ = true;
        settleOpen(QStringLiteral("The player is disposed"));
        dropPlayer();
    }

private:
    static wendl::Future<void> failed(const char *message)
    {
        return wendl::Future<void>::failed(std::make_exception_ptr(AudioPlaybackError(QString::fromUtf8(message))));
    }

    // Ends the open still waiting, with `error` or as done.
    void settleOpen(const std::optional<QString> &error)
    {
        if (!opening_) {
            return;
        }
        wendl::Completer<void> opening = std::move(*opening_);
        opening_.reset();
        if (error) {
            opening.fail(AudioPlaybackError(*error));
        } else {
            opening.complete();
        }
    }

    // Drops the current player and, unless disposing, makes a new one whose signals reach this
    // object. The old one is deleted from the event loop, as this may run inside one of its own
    // signals; as a child of this object it goes with it at the latest.
    void replacePlayer();
    void dropPlayer();
    // A file that failed to open takes its player along: the failed pipeline goes on reporting
    // errors of its own, and the next open makes a new one anyway.
    void failOpen(const QString &error)
    {
        dropPlayer();
        settleOpen(error);
        Q_EMIT stateChanged();
    }

    QMediaPlayer *player_ = nullptr;
    std::optional<wendl::Completer<void>> opening_;
    bool disposed_ = false;
};

void SystemAudioPlayback::dropPlayer()
{
    if (player_ == nullptr) {
        return;
    }
    QMediaPlayer *old = std::exchange(player_, nullptr);
    old->disconnect(this);
    // A pipeline that failed or never started has nothing to stop; deleting it tears it down.
    if (old->error() == QMediaPlayer::NoError && old->playbackState() != QMediaPlayer::StoppedState) {
        old->stop();
    }
    old->deleteLater();
}

void SystemAudioPlayback::replacePlayer()
{
    dropPlayer();
    player_ = new QMediaPlayer(this);
    player_->setAudioOutput(new QAudioOutput(player_));
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        switch (status) {
        case QMediaPlayer::LoadedMedia:
        case QMediaPlayer::BufferedMedia:
            settleOpen(std::nullopt);
            break;
        case QMediaPlayer::InvalidMedia:
            failOpen(QStringLiteral("The file cannot be played"));
            return;
        case QMediaPlayer::NoMedia:
        case QMediaPlayer::LoadingMedia:
        case QMediaPlayer::StalledMedia:
        case QMediaPlayer::BufferingMedia:
        case QMediaPlayer::EndOfMedia:
            break;
        }
        Q_EMIT stateChanged();
    });
    connect(player_, &QMediaPlayer::playbackStateChanged, this, [this] { Q_EMIT stateChanged(); });
    connect(player_, &QMediaPlayer::durationChanged, this, [this] { Q_EMIT durationChanged(); });
    connect(player_, &QMediaPlayer::positionChanged, this, [this] { Q_EMIT positionChanged(); });
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString &text) {
        if (opening_) {
            failOpen(text);
            return;
        }
        qCWarning(lcPlatform).noquote() << "Audio playback stopped:" << text;
        Q_EMIT playbackError(text);
    });
}

} // namespace

std::unique_ptr<AudioPlayback> createSystemAudioPlayback()
{
    return std::make_unique<SystemAudioPlayback>();
}

} // namespace wendloper
