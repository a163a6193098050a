#pragma once

#include "platform/audio_playback.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>


namespace wendloper {

class AppLocalizations;
class ApplicationState;

// `_time`: whole minutes with at least one digit, ":", the seconds with two, in the locale's digits.
QString attachmentAudioTime(qint64 seconds, const QString &localeName);

// What the player's main button offers, as QML names it (AttachmentAudioButton.Replay).
class AttachmentAudioButton : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("AttachmentAudioButton only names the audio player's button faces")

public:
    enum class Kind { Busy, Replay, Pause, Play };
    Q_ENUM(Kind)
};

struct AttachmentAudioInputs {
    bool loading = true;
    bool failed = false;
    std::optional<qint64> dragMs;
    AudioProcessingState processing = AudioProcessingState::idle;
    bool playing = false;
    // Missing values count as zero.
    std::optional<std::chrono::microseconds> duration;
    std::optional<std::chrono::microseconds> position;
};

struct AttachmentAudioView {
    bool failed = false;
    AttachmentAudioButton::Kind button = AttachmentAudioButton::Kind::Busy;
    bool buttonEnabled = false;
    qint64 sliderMaximum = 1;
    qint64 sliderValue = 0;
    bool sliderEnabled = false;
    qint64 elapsedSeconds = 0;
    qint64 totalSeconds = 0;
};

AttachmentAudioView decideAttachmentAudioView(const AttachmentAudioInputs &inputs);

// The audio attachment player: play, pause and replay, a seek slider and the time line over its
// own AudioPlayback. Playback runs only while its page is the current one and the application is
// in the foreground; leaving either pauses it.
class AttachmentAudioPlayerModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString filePath READ filePath WRITE setFilePath NOTIFY filePathChanged)
    // The player's item, whose page route decides whether it may play.
    Q_PROPERTY(QQuickItem *item READ item WRITE setItem NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(wendloper::AttachmentAudioButton::Kind button READ button NOTIFY changed)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
    Q_PROPERTY(qreal sliderMaximum READ sliderMaximum NOTIFY changed)
    Q_PROPERTY(qreal sliderValue READ sliderValue NOTIFY changed)
    Q_PROPERTY(bool sliderEnabled READ sliderEnabled NOTIFY changed)
    Q_PROPERTY(QString sliderLabel READ sliderLabel NOTIFY changed)
    Q_PROPERTY(QString sliderValueText READ sliderValueText NOTIFY changed)
    Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
    Q_PROPERTY(QString unavailableText READ unavailableText NOTIFY changed)
    Q_PROPERTY(QString retryText READ retryText NOTIFY changed)

public:
    explicit AttachmentAudioPlayerModel(QObject *parent = nullptr);
    ~AttachmentAudioPlayerModel() override;

    void classBegin() override {}
    // Creates the player (unless one was handed over), follows the lifecycle and loads the file.
    void componentComplete() override;

    // The seams, set before completion; QML's model finds the engine's and the registry's.
    void setPlayer(std::unique_ptr<AudioPlayback> player);
    void setApplicationState(ApplicationState *state);
    void setTexts(std::shared_ptr<const AppLocalizations> texts, QString localeName);
    // Whether the player's page is the current one; a page that is not pauses playback.
    void setRouteCurrent(bool current);

    QString filePath() const { return filePath_; }
    void setFilePath(const QString &path);
    QQuickItem *item() const { return item_; }
    void setItem(QQuickItem *item);

    AttachmentAudioView view() const;
    bool failed() const { return failed_; }
    AttachmentAudioButton::Kind button() const { return view().button; }
    bool buttonEnabled() const { return view().buttonEnabled; }
    QString buttonLabel() const;
    qreal sliderMaximum() const { return qreal(view().sliderMaximum); }
    qreal sliderValue() const { return qreal(view().sliderValue); }
    bool sliderEnabled() const { return view().sliderEnabled; }
    QString sliderLabel() const;
    QString sliderValueText() const;
    QString timeText() const;
    QString unavailableText() const;
    QString retryText() const;

    bool mayPlay() const { return !discarded_ && routeCurrent_ && appActive_; }
    bool routeCurrent() const { return routeCurrent_; }
    bool appActive() const { return appActive_; }
    int generation() const { return generation_; }

    // `_toggle`: the main button.
    Q_INVOKABLE void toggle();
    // The slider moved to `ms` under the user's finger.
    Q_INVOKABLE void drag(qreal ms);
    // The user let go of the slider at `ms`.
    Q_INVOKABLE void release(qreal ms);
    // `retryMediaAction`: loads the file from scratch.
    Q_INVOKABLE void retry() { load(); }

Q_SIGNALS:
    void changed();
    void filePathChanged();

private Q_SLOTS:
    void followRoute();

private:
    // `_load`, `_pause`, `_seek`, `_fail`.
    void load();
    void pause();
    void seek(qreal ms);
    void fail(const QString &reason);
    QCoro::Task<> loading(int generation);
    QCoro::Task<> toggling();
    QCoro::Task<> seeking(std::chrono::milliseconds position);
    void setAppActive(bool active);
    void watchRoute();
    QString time(qint64 seconds) const;

    std::unique_ptr<AudioPlayback> player_;
    std::shared_ptr<const AppLocalizations> texts_;
    QString localeName_ = QStringLiteral("en");
    QPointer<ApplicationState> state_;
    QPointer<QQuickItem> item_;
    QPointer<QQuickItem> routePage_;
    QPointer<QQuickItem> routeStack_;
    std::vector<QMetaObject::Connection> playerConnections_;
    std::vector<QMetaObject::Connection> routeConnections_;
    QMetaObject::Connection stateConnection_;
    // Cleared when the element is discarded; each running step holds a copy.
    std::shared_ptr<bool> mounted_ = std::make_shared<bool>(true);

    QString filePath_;
    // componentComplete() has run.
    bool started_ = false;
    bool discarded_ = false;
    bool loading_ = true;
    bool failed_ = false;
    std::optional<qint64> dragValue_;
    int generation_ = 0;
    bool routeCurrent_ = true;
    bool appActive_ = true;
};

} // namespace wendloper
