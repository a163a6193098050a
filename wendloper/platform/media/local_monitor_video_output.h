#pragma once

// The listener's picture of a monitor session: one engine renderer bound to the received video
// track, shown and hidden as the page asks, and freed when the page or the session ends. The
// page rebuilds on `changed`.

#include "platform/media/local_audio_peer.h"
#include "platform/media/media_engine.h"

#include "core/async.h"

#include <QObject>

#include <functional>
#include <memory>

namespace wendloper::platform {

class LocalMonitorVideoOutput : public QObject {
    Q_OBJECT
public:
    using ValidCheck = std::function<bool()>;

    explicit LocalMonitorVideoOutput(MediaEngine &engine, QObject *parent = nullptr);
    ~LocalMonitorVideoOutput() override;

    // Shown: not closing, revealed, and the bound track may still be shown.
    bool visible() const;
    // Shown and a first frame has arrived.
    bool hasImage() const;
    MediaVideoRenderer &renderer() const { return *renderer_; }

    // Binds the one received video track of `event`; StateError "Selected video display
    // unavailable" or "Selected video source changed".
    wendl::Future<void> attach(const LocalAudioTrack &event, ValidCheck valid, bool revealNow);
    // StateError "Video display retired" at once when closing, unbound or no longer valid.
    wendl::Future<void> reveal();
    wendl::Future<void> hide();
    // Frees the renderer; a running close is shared, a failed one can be retried.
    wendl::Future<void> close();

Q_SIGNALS:
    void changed();

private:
    bool valid() const;
    void _changed();
    QCoro::Task<> revealStep();
    QCoro::Task<> hideStep();
    QCoro::Task<> closeStep();

    std::unique_ptr<MediaVideoRenderer> renderer_;
    std::shared_ptr<MediaStream> stream_;
    QString trackId_;
    ValidCheck valid_;
    bool initialised_ = false;
    bool sourceSet_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool revealed_ = false;
    bool listening_ = false;
    bool initialisationOwned_ = false;
    wendl::SerialChain queue_;
    wendl::SharedTask<void> closeRun_;
    // Cleared on destruction, so that a step still waiting on the renderer does not touch this.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper::platform
