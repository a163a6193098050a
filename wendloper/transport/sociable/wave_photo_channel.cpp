#include "transport/sociable/wave_photo_channel.h"

#include "transport/features/social_profile_endpoint.h"
#include "transport/sociable/sociable_log.h"

#include "core/errors.h"
#include "features/sociable/wave_photo_wire.h"
#include "session/secure_session.h"

#include <QObject>

namespace wendloper {

WavePhotoChannel::WavePhotoChannel(std::function<void()> changed, std::function<bool()> current,
                                   ProfilePhotoNetwork *network, QString peerId, wendl::SecureSession *session,
                                   std::shared_ptr<ProfilePhotoSource> source)
    : session_(session), peerId_(std::move(peerId)), network_(network), current_(std::move(current)),
      changed_(std::move(changed)), source_(std::move(source))
{
    if (!session) {
        retired_ = true;
        return;
    }
    // The channel lives in the transport's tables beside its session; it disconnects when it
    // closes or goes away.
    photos_ = QObject::connect(session, &wendl::SecureSession::wavePhotos, session,
                               [this](const wendl::ReceivedWavePhoto &photo) { receive(photo); });
    states_ = QObject::connect(session, &wendl::SecureSession::states, session, [this](wendl::SessionState state) {
        if (state == wendl::SessionState::closed) {
            close();
        }
    });
}

WavePhotoChannel::~WavePhotoChannel()
{
    QObject::disconnect(photos_);
    QObject::disconnect(states_);
}

bool WavePhotoChannel::peerPhotoAvailable()
{
    return current() && session_ && session_->peerWavePhotoAvailable();
}

bool WavePhotoChannel::current()
{
    if (retired_ || finished_ || !session_ || session_->state() == wendl::SessionState::closed) {
        return false;
    }
    bool held = false;
    try {
        held = current_ && current_();
    } catch (...) {
        held = false;
    }
    if (!held) {
        retire();
        return false;
    }
    return session_->waveReady() && session_->peerProfile().id == peerId_;
}

bool WavePhotoChannel::sourceCurrent()
{
    if (!current() || !session_->localWaveBand() || !source_) {
        return false;
    }
    try {
        return source_->permitted();
    } catch (...) {
        return false;
    }
}

void WavePhotoChannel::receive(const wendl::ReceivedWavePhoto &photo)
{
    if (!current() || !admissionOpen_) {
        return;
    }
    if (photo.method == wendl::WavePhotoMethod::presence) {
        notifyChanged();
    }
    // Photo controls belong to the photo network's pull, which takes none over a wave yet.
}

void WavePhotoChannel::retire()
{
    retired_ = true;
    admissionOpen_ = false;
}

void WavePhotoChannel::notifyChanged()
{
    if (!changed_) {
        return;
    }
    try {
        changed_();
    } catch (const std::exception &) {
        qCWarning(lcSociable).noquote() << "Wave photo change failed:"
                                         << wendl::describeException(std::current_exception());
    }
}

QCoro::Task<> WavePhotoChannel::announce()
{
    if (!announced_) {
        announced_ = wendl::share(announcing(shared_from_this()));
    }
    const wendl::Future<void> announced = *announced_;
    co_await announced;
}

QCoro::Task<> WavePhotoChannel::announcing(std::shared_ptr<WavePhotoChannel> self)
{
    if (!self->session_ || !self->session_->localWaveBand()) {
        co_return; // only the waving side offers a photo
    }
    if (!self->current() || !self->admissionOpen_) {
        throw ProfilePhotoCancelled();
    }
    const bool hasPhoto = self->sourceCurrent();
    const std::weak_ptr<WavePhotoChannel> weak = self;
    QCoro::Task<> sending = self->session_->sendWavePhotoPresence(hasPhoto, [weak, hasPhoto] {
        const std::shared_ptr<WavePhotoChannel> channel = weak.lock();
        return channel && channel->current() && (!hasPhoto || channel->sourceCurrent());
    });
    co_await sending;
}

wendl::Future<void> WavePhotoChannel::finish()
{
    if (!finished_result_) {
        finished_result_ = wendl::share(finishing(shared_from_this()));
    }
    return *finished_result_;
}

QCoro::Task<> WavePhotoChannel::finishing(std::shared_ptr<WavePhotoChannel> self)
{
    self->admissionOpen_ = false;
    self->source_.reset();
    self->finished_ = true;
    self->notifyChanged();
    co_return;
}

wendl::Future<void> WavePhotoChannel::close()
{
    if (!closed_) {
        closed_ = wendl::share(closing(shared_from_this()));
    }
    return *closed_;
}

QCoro::Task<> WavePhotoChannel::closing(std::shared_ptr<WavePhotoChannel> self)
{
    self->retire();
    QObject::disconnect(self->photos_);
    QObject::disconnect(self->states_);
    if (self->announced_) {
        const wendl::Future<void> announced = *self->announced_;
        co_await announced.settled();
    }
    if (self->finished_result_) {
        const wendl::Future<void> finished = *self->finished_result_;
        co_await finished.settled();
    }
    self->source_.reset();
}

} // namespace wendloper
