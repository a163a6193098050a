#include "platform/media/local_monitor_video_output.h"

#include "core/errors.h"

namespace wendloper::platform {

using wendl::Future;

namespace {

const QString kVideo = QStringLiteral("video");

Future<void> failure(const char *message)
{
    return Future<void>::failed(std::make_exception_ptr(wendl::StateError(QString::fromLatin1(message))));
}

} // namespace

LocalMonitorVideoOutput::LocalMonitorVideoOutput(MediaEngine &engine, QObject *parent)
    : QObject(parent), renderer_(engine.createRenderer())
{
    Q_ASSERT_X(renderer_, "LocalMonitorVideoOutput", "every engine makes a renderer");
}

LocalMonitorVideoOutput::~LocalMonitorVideoOutput()
{
    *alive_ = false;
    if (listening_) {
        renderer_->setChangeListener({});
    }
}

bool LocalMonitorVideoOutput::valid() const
{
    return valid_ && valid_();
}

bool LocalMonitorVideoOutput::visible() const
{
    return !closing_ && revealed_ && valid();
}

bool LocalMonitorVideoOutput::hasImage() const
{
    return visible() && renderer_->renderingFrames();
}

void LocalMonitorVideoOutput::_changed()
{
    if (!closing_) {
        Q_EMIT changed();
    }
}

Future<void> LocalMonitorVideoOutput::attach(const LocalAudioTrack &event, ValidCheck valid, bool revealNow)
{
    if (closing_ || !valid || !valid() || !event.track || event.track->kind() != kVideo || event.streams.size() != 1
        || !event.streams.front()) {
        return failure("Selected video display unavailable");
    }
    const std::shared_ptr<MediaStream> &stream = event.streams.front();
    const auto tracks = stream->tracksOf(kVideo);
    if (tracks.size() != 1 || tracks.front()->id() != event.track->id() || stream_) {
        return failure("Selected video source changed");
    }
    stream_ = stream;
    trackId_ = event.track->id();
    valid_ = std::move(valid);
    return revealNow ? reveal() : Future<void>::ready();
}

Future<void> LocalMonitorVideoOutput::reveal()
{
    if (closing_ || !stream_ || !valid()) {
        return failure("Video display retired");
    }
    return queue_.run<void>([this, alive = alive_]() -> QCoro::Task<> {
        if (*alive) {
            co_await revealStep();
        }
    });
}

Future<void> LocalMonitorVideoOutput::hide()
{
    return queue_.run<void>([this, alive = alive_]() -> QCoro::Task<> {
        if (*alive) {
            co_await hideStep();
        }
    });
}

Future<void> LocalMonitorVideoOutput::close()
{
    if (closed_) {
        return Future<void>::ready();
    }
    closing_ = true;
    return closeRun_.run([this] {
        return wendl::toTask(queue_.run<void>([this, alive = alive_]() -> QCoro::Task<> {
            if (*alive) {
                co_await closeStep();
            }
        }));
    });
}

QCoro::Task<> LocalMonitorVideoOutput::revealStep()
{
    if (closing_ || !valid()) {
        co_return;
    }
    if (!initialised_) {
        initialised_ = true;
        const std::shared_ptr<bool> alive = alive_;
        std::exception_ptr failed;
        try {
            co_await renderer_->initialise();
        } catch (const MediaNotImplementedError &) {
            failed = std::current_exception();
        } catch (...) {
            failed = std::current_exception();
            if (*alive && !renderer_->textureId()) {
                initialisationOwned_ = true;
            }
        }
        if (!*alive) {
            co_return;
        }
        if (failed) {
            std::rethrow_exception(failed);
        }
        if (!listening_) {
            listening_ = true;
            renderer_->setChangeListener([this, alive] {
                if (*alive) {
                    _changed();
                }
            });
        }
    }
    if (closing_ || !valid()) {
        co_return;
    }
    if (!revealed_) {
        sourceSet_ = true;
        renderer_->setSource(stream_, trackId_);
        revealed_ = true;
    }
    _changed();
}

QCoro::Task<> LocalMonitorVideoOutput::hideStep()
{
    if (sourceSet_) {
        renderer_->clearSource();
        sourceSet_ = false;
        revealed_ = false;
    }
    _changed();
    co_return;
}

QCoro::Task<> LocalMonitorVideoOutput::closeStep()
{
    if (initialisationOwned_ && !renderer_->textureId()) {
        wendl::raise<wendl::StateError>("Video display initialization remains owned");
    }
    if (sourceSet_) {
        renderer_->clearSource();
        sourceSet_ = false;
        revealed_ = false;
    }
    if (initialised_) {
        const std::shared_ptr<bool> alive = alive_;
        co_await renderer_->dispose();
        if (!*alive) {
            co_return;
        }
        initialised_ = false;
    }
    if (listening_) {
        renderer_->setChangeListener({});
        listening_ = false;
    }
    stream_.reset();
    trackId_.clear();
    valid_ = {};
    closed_ = true;
}

} // namespace wendloper::platform
