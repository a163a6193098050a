/*
 * Runs the photo exchange of one wave session in two roles: it serves the local source through one
 * source link, and pulls the peer's photo through consultations that each have a link of their
 * own. Incoming controls are split by method between the two. One admission object is shared by
 * the links and tested before a control is taken in or a consultation opened. finish lets the
 * links drain before it marks the channel finished, while close retires the channel first and then
 * waits for whatever still runs. Links and send tests hold the channel weakly and ask it again on
 * each check.
 */
#include "transport/sociable/wave_photo_channel.h"

#include "service/social/social_profile_endpoint.h"
#include "transport/sociable/sociable_log.h"

#include "core/errors.h"
#include "features/sociable/wave_photo_wire.h"
#include "session/secure_session.h"

#include "features/sociable/wave_photo_read_permit.h"

#include <QObject>

#include <algorithm>
#include <map>

namespace wendloper {

namespace {

// The live channels by their scope object, for the photo network's look-up of a wave link.
std::map<const void *, std::weak_ptr<WavePhotoChannel>> &channelsByScope()
{
    // The entries are weak, so being listed here keeps no channel alive. The key is the address of
    // the channel's scope object, and the channel's destructor removes it.
    static std::map<const void *, std::weak_ptr<WavePhotoChannel>> channels;
    return channels;
}

} // namespace

WavePhotoConsultation::WavePhotoConsultation(std::weak_ptr<WavePhotoChannel> channel,
                                             std::shared_ptr<wendl::WavePhotoReadPermit> permit,
                                             ProfilePhotoLinkPtr link, ProfilePhotoDownloadPtr download)
    : channel_(std::move(channel)), permit_(std::move(permit)), link_(std::move(link)), download_(std::move(download))
{
}

QCoro::Task<std::optional<wendl::ProfileThumbnail>> WavePhotoConsultation::request(std::function<bool()> valid)
{
    // This copy lives in the coroutine, so the download outlasts the wait even if the consultation
    // is dropped meanwhile.
    const ProfilePhotoDownloadPtr download = download_;
    QCoro::Task<std::optional<wendl::ProfileThumbnail>> pulling = download->request(std::move(valid));
    co_return co_await std::move(pulling);
}

bool WavePhotoConsultation::current()
{
    return !closed_ && permit_->current() && download_->current();
}

wendl::Future<void> WavePhotoConsultation::close()
{
    // self_ must be set by then, as WavePhotoChannel::open does, because closing dereferences it.
    // The coroutine then owns the consultation, so forget may drop the channel's references while
    // it is still running.
    if (!closed_) {
        closed_ = wendl::share(closing(self_.lock()));
    }
    return *closed_;
}

QCoro::Task<> WavePhotoConsultation::closing(std::shared_ptr<WavePhotoConsultation> self)
{
    self->permit_->close();
    self->download_->close();
    std::exception_ptr failure;
    if (const std::shared_ptr<WavePhotoChannel> channel = self->channel_.lock()) {
        try {
            // network_ is not null here, since open refuses to make a consultation without one.
            // The shared pointer keeps the network alive through the wait.
            const std::shared_ptr<ProfilePhotoNetwork> network = channel->network_->shared_from_this();
            QCoro::Task<> draining = network->drainRetired(self->link_);
            co_await std::move(draining);
        } catch (...) {
            // The failure is kept until forget has run, so a failed drain still takes the
            // consultation off the channel's list before the caller sees the error.
            failure = std::current_exception();
        }
        channel->forget(self.get());
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

WavePhotoChannel::WavePhotoChannel(std::function<void()> changed, std::function<bool()> current,
                                   ProfilePhotoNetwork *network, QString peerId, wendl::SecureSession *session,
                                   std::shared_ptr<ProfilePhotoSource> source)
    : session_(session), peerId_(std::move(peerId)), network_(network), current_(std::move(current)),
      changed_(std::move(changed)), source_(std::move(source))
{
    // A channel without a session starts out retired: nothing is connected, and current is false
    // from the beginning.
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
    // Does nothing when no source link was ever built, since only sourceLink adds the entry.
    channelsByScope().erase(scope_.get());
    QObject::disconnect(photos_);
    QObject::disconnect(states_);
}

bool WavePhotoChannel::peerPhotoAvailable()
{
    return current() && session_ && session_->peerWavePhotoAvailable();
}

bool WavePhotoChannel::current()
{
    // Tested before the callback, so the callback is not asked once the channel has ended or the
    // session is closed.
    if (retired_ || finished_ || !session_ || session_->state() == wendl::SessionState::closed) {
        return false;
    }
    bool held = false;
    try {
        held = current_ && current_();
    } catch (...) {
        held = false;
    }
    // A callback that is missing, says no or throws retires the channel for good, so merely asking
    // can close the admission and the permits. A wave that is not ready, or another peer id, makes
    // only this one answer false.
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
    // A source that throws counts as not permitted, but unlike a failing wave test it does not
    // retire the channel.
    try {
        return source_->permitted();
    } catch (...) {
        return false;
    }
}

const ProfilePhotoLinkPtr &WavePhotoChannel::sourceLink()
{
    if (!sourceLink_) {
        // The link is stored in the channel, so a strong pointer in its functions would form a
        // cycle and the destructor would not run. Listing the scope in the same step lets
        // sourceFor find the channel from the link.
        const std::weak_ptr<WavePhotoChannel> weak = weak_from_this();
        channelsByScope()[scope_.get()] = weak;
        sourceLink_ = std::make_shared<const ProfilePhotoLink>(
            peerId_, scope_, ProfilePhotoPurpose::waveRequest, admission_,
            [weak] {
                const std::shared_ptr<WavePhotoChannel> channel = weak.lock();
                return channel && channel->sourceCurrent();
            },
            [weak](wendl::ProfilePhotoControl control, std::function<bool()> stillValid) -> QCoro::Task<> {
                const std::shared_ptr<WavePhotoChannel> channel = weak.lock();
                if (!channel || !channel->session_) {
                    throw ProfilePhotoCancelled();
                }
                // The test goes along with the control and looks at the channel as it is when
                // asked. An empty stillValid counts as a yes.
                QCoro::Task<> sending = channel->session_->sendWavePhoto(
                    std::move(control), [weak, stillValid] {
                        const std::shared_ptr<WavePhotoChannel> held = weak.lock();
                        return held && held->sourceCurrent() && (!stillValid || stillValid());
                    });
                co_await std::move(sending);
            });
    }
    return sourceLink_;
}

void WavePhotoChannel::receive(const wendl::ReceivedWavePhoto &photo)
{
    if (!current() || !admission_->open()) {
        return;
    }
    // A presence message only changes what can be shown, so it goes to the listener and not to the
    // network.
    if (photo.method == wendl::WavePhotoMethod::presence) {
        notifyChanged();
        return;
    }
    if (!photo.control || !network_) {
        return;
    }
    // A query or request asks for the local photo and belongs to the source link. The other
    // methods belong to a pull of this side, so they go to the active consultation, and are
    // dropped when it is missing or no longer current.
    switch (photo.control->method()) {
    case wendl::ProfilePhotoMethod::query:
    case wendl::ProfilePhotoMethod::request:
        if (sourceCurrent()) {
            network_->receive(sourceLink(), *photo.control);
        }
        break;
    default:
        if (active_ && active_->current()) {
            network_->receive(active_->link(), *photo.control);
        }
        break;
    }
}

// Does not wait and may run more than once. The consultations stay on the list with their permits
// closed, so that closing can still find them and wait for them.
void WavePhotoChannel::retire()
{
    retired_ = true;
    admission_->close();
    for (const std::shared_ptr<WavePhotoConsultation> &consultation : consultations_) {
        consultation->permit_->close();
    }
}

// Called at the end of a consultation's closing. It shortens consultations_, which is why
// finishing and closing walk over a copy.
void WavePhotoChannel::forget(const WavePhotoConsultation *consultation)
{
    std::erase_if(consultations_, [consultation](const std::shared_ptr<WavePhotoConsultation> &held) {
        return held.get() == consultation;
    });
    if (active_.get() == consultation) {
        active_.reset();
    }
}

std::shared_ptr<WavePhotoConsultation> WavePhotoChannel::open(std::function<bool()> valid)
{
    if (!current() || !admission_->open() || !network_) {
        throw ProfilePhotoCancelled();
    }
    // The stale look is closed without waiting for its drain, so opening a new one is not held up.
    if (active_ && !active_->current()) {
        active_->close();
    }
    // The caller's test goes to the session with the permit. The link and the download below ask
    // the permit and do not call that test themselves.
    const std::shared_ptr<wendl::WavePhotoReadPermit> permit = session_->beginWavePhotoRead(valid);
    const std::weak_ptr<WavePhotoChannel> weak = weak_from_this();
    const std::weak_ptr<wendl::WavePhotoReadPermit> weakPermit = permit;
    const auto permitCurrent = [weakPermit] {
        const std::shared_ptr<wendl::WavePhotoReadPermit> held = weakPermit.lock();
        return held && held->current();
    };
    // The scope of this link is the permit, not scope_, and is not entered in the channel table.
    // sourceFor therefore finds nothing for it and returns null, so a link made for reading does
    // not serve the local photo.
    auto link = std::make_shared<const ProfilePhotoLink>(
        peerId_, permit, ProfilePhotoPurpose::waveRequest, admission_,
        [weak, permitCurrent] {
            const std::shared_ptr<WavePhotoChannel> channel = weak.lock();
            return channel && channel->current() && permitCurrent();
        },
        [weak, weakPermit, permitCurrent](wendl::ProfilePhotoControl control,
                                          std::function<bool()> stillValid) -> QCoro::Task<> {
            const std::shared_ptr<WavePhotoChannel> channel = weak.lock();
            // Locked for the whole send, because the session is given the permit together with the
            // control.
            const std::shared_ptr<wendl::WavePhotoReadPermit> permit = weakPermit.lock();
            if (!channel || !channel->session_ || !permit) {
                throw ProfilePhotoCancelled();
            }
            QCoro::Task<> sending = channel->session_->sendWavePhoto(
                std::move(control),
                [weak, permitCurrent, stillValid] {
                    const std::shared_ptr<WavePhotoChannel> held = weak.lock();
                    return held && held->current() && permitCurrent() && (!stillValid || stillValid());
                },
                permit);
            co_await std::move(sending);
        });
    ProfilePhotoDownloadPtr download;
    try {
        download = network_->open(link, permitCurrent);
    } catch (...) {
        // No consultation owns the permit yet, so nothing else would close it when the network
        // refuses the download.
        permit->close();
        throw;
    }
    auto consultation = std::make_shared<WavePhotoConsultation>(weak, permit, link, download);
    consultation->self_ = consultation;
    active_ = consultation;
    consultations_.push_back(consultation);
    return consultation;
}

ProfilePhotoSourcePtr WavePhotoChannel::sourceFor(const ProfilePhotoLink &link, const ProfilePhotoNetwork &network)
{
    if (link.purpose() != ProfilePhotoPurpose::waveRequest || !link.scope()) {
        return nullptr;
    }
    const auto found = channelsByScope().find(link.scope().get());
    if (found == channelsByScope().end()) {
        return nullptr;
    }
    const std::shared_ptr<WavePhotoChannel> channel = found->second.lock();
    // Finding the scope is not enough: the channel must still live, belong to the asking network
    // and have built this very exchange. The source test comes last, since it may call outside
    // code and retire the channel.
    if (!channel || channel->network_ != &network || !channel->sourceLink_ ||
        !channel->sourceLink_->sameExchange(link) || !channel->sourceCurrent()) {
        return nullptr;
    }
    return channel->source_;
}

void WavePhotoChannel::notifyChanged()
{
    if (!changed_) {
        return;
    }
    try {
        // A standard exception from the listener is logged and stops here, so it does not turn a
        // completed finish into a failed one.
        changed_();
    } catch (const std::exception &) {
        qCWarning(lcSociable).noquote() << "Wave photo change failed:"
                                         << wendl::describeException(std::current_exception());
    }
}

QCoro::Task<> WavePhotoChannel::announce()
{
    // The first attempt is kept with its outcome, so a later call waits for the same announcement
    // and does not send a second one.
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
    if (!self->current() || !self->admission_->open()) {
        throw ProfilePhotoCancelled();
    }
    // Read once, so the message and its test agree. If true was announced, the test also needs the
    // source to stay permitted; if false, a current channel is enough.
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
    try {
        // Closed first, so receive and open turn away new work while the existing links drain.
        self->admission_->close();
        if (self->network_) {
            const std::shared_ptr<ProfilePhotoNetwork> network = self->network_->shared_from_this();
            // sourceLink builds the link if no query has needed it yet, so the drain has a link to
            // work on.
            QCoro::Task<> source = network->drainQuiescing(self->sourceLink());
            co_await std::move(source);
            const std::vector<std::shared_ptr<WavePhotoConsultation>> open = self->consultations_;
            // Two passes: with two consultations, both links are drained before either is closed,
            // because close shuts the permit at once.
            for (const std::shared_ptr<WavePhotoConsultation> &consultation : open) {
                QCoro::Task<> draining = network->drainQuiescing(consultation->link());
                co_await std::move(draining);
            }
            for (const std::shared_ptr<WavePhotoConsultation> &consultation : open) {
                const wendl::Future<void> closing = consultation->close();
                co_await closing;
            }
        }
    } catch (...) {
        // After a failure the channel is retired but finished() stays false, and the error reaches
        // those who wait on finish.
        self->retire();
        throw;
    }
    self->source_.reset();
    // Set only after the drains, because the link tests ask current, which is false once this is
    // set. The listener runs last and so already sees the finished state.
    self->finished_ = true;
    self->notifyChanged();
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
    // Comes before the first wait, so the link tests already fail while the remaining work is
    // drained.
    self->retire();
    QObject::disconnect(self->photos_);
    QObject::disconnect(self->states_);
    // Reads the member and not sourceLink(), so that closing does not build a link just to drain
    // it.
    if (self->network_ && self->sourceLink_) {
        try {
            const std::shared_ptr<ProfilePhotoNetwork> network = self->network_->shared_from_this();
            QCoro::Task<> draining = network->drainRetired(self->sourceLink_);
            co_await std::move(draining);
        } catch (const std::exception &) {
            // The failure is logged and not passed on, so the waits below still take place.
            qCWarning(lcSociable).noquote() << "Wave photo drain failed:"
                                             << wendl::describeException(std::current_exception());
        }
    }
    const std::vector<std::shared_ptr<WavePhotoConsultation>> open = self->consultations_;
    for (const std::shared_ptr<WavePhotoConsultation> &consultation : open) {
        const wendl::Future<void> closing = consultation->close();
        co_await closing.settled();
    }
    // Neither the announcement nor finish waits for close, so waiting for them here cannot form a
    // circle.
    if (self->announced_) {
        const wendl::Future<void> announced = *self->announced_;
        co_await announced.settled();
    }
    if (self->finished_result_) {
        const wendl::Future<void> finished = *self->finished_result_;
        co_await finished.settled();
    }
    // Dropped only after the waits above; finishing may have dropped it already, and a second
    // reset does nothing.
    self->source_.reset();
}

} // namespace wendloper
