/*
 * Loads and shows another person's profile, pulls the photo on request, sends a wave, and starts a
 * chat, a block or a report. Loads, photo pulls and waves note the generation they began in, and
 * their result counts only while that number still stands and the page may be viewed. retire()
 * raises the number and drops what is held, so a late answer finds itself outdated. Since the
 * model can be destroyed during a wait, the coroutines test a shared alive flag before they touch
 * a member again.
 */
#include "view/pages/profile/social_peer_profile_page_model.h"

#include "view/pages/contacts/contact_decisions.h"
#include "view/widgets/social/sociable_wave_action.h"
#include "view/widgets/social/social_profile_display.h"

#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "service/account/community_policy_service.h"
#include "service/social/public_profile_photo_runtime.h"
#include "service/social/sociable_runtime.h"
#include "service/social/social_profile_endpoint.h"
#include "service/social/social_profile_feature.h"
#include "view/pages/profile/profile_ports.h"

#include "core/async.h"
#include "core/errors.h"

#include <chrono>

namespace wendloper {

namespace {

// False in two cases: the model is destroyed and the weak pointer is empty, or the page is closed
// and the flag is lowered while the object still exists.
bool live(const std::weak_ptr<bool> &alive)
{
    const std::shared_ptr<bool> held = alive.lock();
    return held && *held;
}

} // namespace

SocialPeerProfilePageModel::SocialPeerProfilePageModel(Collaborators collaborators, QObject *parent)
    : QObject(parent), runtime_(collaborators.runtime), public_(runtime_->publicPhotos()),
      transport_(collaborators.transport), peer_(collaborators.peer), texts_(collaborators.texts),
      labels_(socialProfileLabels(texts_)), hooks_(collaborators), onChat_(collaborators.onChat),
      gate_(new SocialScreenGate({collaborators.lifecycle,
                                  [foreground = collaborators.foreground] {
                                      // Without a foreground service the app counts as being in
                                      // front.
                                      return !foreground || foreground->appHasForegroundFocus();
                                  }},
                                 this)),
      foreground_(collaborators.foreground), sociable_(collaborators.sociable)
{
    if (sociable_) {
        connect(&sociable_->mode(), &SociableModeService::changed, this, &SocialPeerProfilePageModel::check);
    }
    // The state is cleared before the signal goes out, so bindings that read the properties again
    // see the emptied page.
    connect(gate_, &SocialScreenGate::retired, this, [this] { retire(); Q_EMIT changed(); });
    connect(gate_, &SocialScreenGate::changed, this, &SocialPeerProfilePageModel::changed);
    connect(&runtime_->local(), &SocialProfileService::changed, this, &SocialPeerProfilePageModel::check);
    if (public_) {
        // Kept so that closePage() can cut this connection while the object still lives.
        publicListener_ = connect(&public_->approval(), &PublicProfilePhotoOwner::changed, this,
                                  &SocialPeerProfilePageModel::publicPhotoChanged);
    }
}

SocialPeerProfilePageModel::~SocialPeerProfilePageModel()
{
    closePage();
}

void SocialPeerProfilePageModel::start()
{
    // The timer is bound to this object, so it lapses if the model is destroyed first. The page
    // may also be closed or covered by the time it fires, hence the test.
    QTimer::singleShot(0, this, [this] {
        if (current()) {
            refresh();
        }
    });
}

void SocialPeerProfilePageModel::closePage()
{
    // The destructor calls this as well, so a page that was closed earlier comes through here a
    // second time.
    if (closed_) {
        return;
    }
    retire();
    closed_ = true;
    *alive_ = false;
    disconnect(publicListener_);
    gate_->close();
}

QString SocialPeerProfilePageModel::title() const
{
    return texts_->socialProfileShowProfile();
}

// The page is open, in front and on a live runtime. canView() adds the hidden test for the peer,
// and shown() also needs a loaded link that still holds.
bool SocialPeerProfilePageModel::current() const
{
    return !closed_ && gate_->current() && runtime_->current();
}

bool SocialPeerProfilePageModel::canView() const
{
    // A visibility test that throws counts as a no, so the peer's data is not shown on a failed
    // check.
    try {
        return current() && (!hooks_.visible || hooks_.visible());
    } catch (...) {
        return false;
    }
}

bool SocialPeerProfilePageModel::shown() const
{
    return canView() && link_ && link_->current();
}

// Only a profile read over the public surface is restricted here. Its photo needs the same public
// runtime as at the start, a permitted viewer and the scope that load() noted. A refusal sticks
// until the next retire(): if the scope moves from A to B and back to A, the photo stays refused
// until the profile is loaded again.
bool SocialPeerProfilePageModel::photoPermitted()
{
    if (!link_ || link_->surface() != wendl::ProfileSurface::encryptedPublicProfile) {
        return true;
    }
    const bool permitted = !photoDenied_ && public_ && runtime_->publicPhotos() == public_ && public_->current() &&
                           public_->viewerPermitted() && publicScope_ && publicScope_ == public_->scope();
    if (!permitted) {
        photoDenied_ = true;
        photo_.reset();
    }
    return permitted;
}

bool SocialPeerProfilePageModel::photoOffered() const
{
    // photoPermitted() is not const because a refusal is recorded and drops the photo. Merely
    // reading this property can therefore clear photo_.
    auto *self = const_cast<SocialPeerProfilePageModel *>(this);
    return shown() && profile_ && profile_->photoHint && self->photoPermitted();
}

void SocialPeerProfilePageModel::retire(bool defer)
{
    // Raised before anything is cancelled, so whatever the cancelling sets off already sees itself
    // as outdated. For example, a load begun at 4 compares 4 with 5 when it resumes, and leaves.
    ++generation_;
    if (waveAction_) {
        waveAction_->retire();
        waveAction_.reset();
    }
    sending_ = false;
    // Moved into locals so that the members are empty before cancel() runs; a call that comes back
    // into the model then finds nothing held. error_ is left alone here, since load() clears it.
    const SocialProfileRequestPtr request = std::move(request_);
    const ProfilePhotoDownloadPtr download = std::move(download_);
    request_.reset();
    download_.reset();
    availabilityTimer_.reset();
    availabilityEnd_.reset();
    profile_.reset();
    photo_.reset();
    publicScope_.reset();
    photoDenied_ = false;
    link_.reset();
    photoLoading_ = false;
    loading_ = false;
    auto cancel = [request, download] {
        if (request) {
            request->cancel();
        }
        if (download) {
            download->close();
        }
    };
    if (defer) {
        // Runs from the event loop instead of inside the signal that led here. The lambda holds
        // only the two shared pointers and not this object, so it also works after the model is
        // gone.
        QTimer::singleShot(0, cancel);
    } else {
        cancel();
    }
}

void SocialPeerProfilePageModel::check()
{
    // Held work that the page may no longer show is dropped.
    if ((!canView() || (link_ && !link_->current())) && (request_ || link_ || profile_ || photo_ || download_)) {
        // Reached from the signals of other services, hence the deferred cancel. When nothing is
        // held the generation stays as it is and only the signal below goes out.
        retire(true);
    }
    Q_EMIT changed();
}

void SocialPeerProfilePageModel::setRouteCurrent(bool current)
{
    gate_->setRouteCurrent(current);
}

void SocialPeerProfilePageModel::publicPhotoChanged()
{
    // Only the photo is dropped. The profile and the generation stay, so the rest of the page
    // remains as it was.
    if (link_ && link_->surface() == wendl::ProfileSurface::encryptedPublicProfile && !photoPermitted()) {
        if (download_) {
            download_->close();
            download_.reset();
        }
        photo_.reset();
        photoLoading_ = false;
    }
    Q_EMIT changed();
}

bool SocialPeerProfilePageModel::retryShown() const
{
    try {
        // Without a test the peer counts as supporting profiles; a test that throws counts as not
        // supporting them.
        return !hooks_.supports || hooks_.supports();
    } catch (...) {
        return false;
    }
}

bool SocialPeerProfilePageModel::retryEnabled() const
{
    return canView() && !loading_;
}

void SocialPeerProfilePageModel::refresh()
{
    // loading_ must be tested before load() starts, because load() begins with a retire() that
    // would drop the running request.
    if (!canView() || loading_ || !retryShown()) {
        return;
    }
    wendl::runDetached(load(), QStringLiteral("Load a peer's social profile"));
}

QCoro::Task<> SocialPeerProfilePageModel::load()
{
    // Comes before the generation is read; the other way round, this load would outdate itself.
    retire();
    const std::weak_ptr<bool> alive = alive_;
    const int generation = generation_;
    loading_ = true;
    error_.reset();
    Q_EMIT changed();
    auto same = [this, alive, generation] { return live(alive) && generation_ == generation; };
    try {
        SocialProfileLinkPtr link;
        // Consent decides the way: a contact is asked over a private session, which may take a
        // while to be ready, anyone else over the public link. The condition passed along says no
        // once the page is hidden, the generation has moved or the peer no longer supports
        // profiles.
        if (transport_.hasConversationConsent(peer_.id)) {
            QCoro::Task<std::shared_ptr<SocialProfileLink>> preparing = transport_.preparePrivateSocialProfileLink(
                runtime_->sharedEndpoint(), peer_.id, [this, same] { return same() && canView() && retryShown(); });
            link = co_await std::move(preparing);
        } else {
            link = transport_.publicSocialProfileLink(peer_.id);
        }
        if (!same() || !canView()) {
            co_return;
        }
        if (!link) {
            wendl::raise<wendl::StateError>("Profile link unavailable");
        }
        // Noted before the request goes out, so photoPermitted() later compares against the scope
        // at the time of asking and not of the answer.
        std::shared_ptr<const void> scope;
        if (link->surface() == wendl::ProfileSurface::encryptedPublicProfile && public_ &&
            runtime_->publicPhotos() == public_ && public_->current()) {
            scope = public_->scope();
        }
        request_ = runtime_->sharedEndpoint()->requests().request(link, [this, same] { return same() && canView(); });
        const wendl::Future<SocialProfileRequest::Result> answer = request_->result();
        const SocialProfileRequest::Result result = co_await answer;
        if (!same() || !canView() || !link->current()) {
            co_return;
        }
        // link_ is set nowhere else, so shown() can only become true together with an answer.
        link_ = link;
        profile_ = result;
        publicScope_ = scope;
        if (profile_ && profile_->remaining) {
            // The answer carries a remaining time, not an end, so the end is fixed on the protocol
            // clock at arrival. With 90 seconds remaining it lies 90,000,000 microseconds after
            // now. The timer below only announces a change; display() makes the comparison.
            // Without a remaining time there is no end.
            availabilityEnd_ = transport_.protocolNow().plusMicros(
                std::chrono::duration_cast<wendl::Micros>(*profile_->remaining).count());
            if (hooks_.timers) {
                availabilityTimer_ = hooks_.timers->singleShot(
                    std::chrono::duration_cast<wendl::Micros>(*profile_->remaining), [this, same] {
                        if (same()) {
                            Q_EMIT changed();
                        }
                    });
            }
        }
    } catch (...) {
        // An outdated load must not write its error over the state of a newer one.
        if (same() && current()) {
            error_ = texts_->error_generic();
        }
    }
    // After a retire() these members belong to whatever was started since, so an outdated load
    // leaves them alone.
    if (same()) {
        loading_ = false;
        request_.reset();
        Q_EMIT changed();
    }
}

void SocialPeerProfilePageModel::showPhoto()
{
    const int generation = generation_;
    // pullPhoto() reads link_ without testing it, so the link has to be checked here.
    if (!canView() || photoLoading_ || !profile_ || !profile_->photoHint || !link_ || !link_->current() ||
        !photoPermitted()) {
        return;
    }
    wendl::runDetached(pullPhoto(generation), QStringLiteral("Pull a peer's profile photo"));
}

QCoro::Task<> SocialPeerProfilePageModel::pullPhoto(int generation)
{
    const std::weak_ptr<bool> alive = alive_;
    const bool isPublic = link_->surface() == wendl::ProfileSurface::encryptedPublicProfile;
    const std::shared_ptr<ProfilePhotoLink> photoLink =
        isPublic ? transport_.publicProfilePhotoLink(peer_.id) : transport_.profilePhotoLink(peer_.id);
    if (!photoLink) {
        error_ = isPublic ? texts_->socialPublicPhotoUnavailable() : texts_->attachmentUnavailable();
        Q_EMIT changed();
        co_return;
    }
    photoLoading_ = true;
    error_.reset();
    Q_EMIT changed();
    auto same = [this, alive, generation] { return live(alive) && generation_ == generation; };
    // This condition also covers the link and the photo permission, both of which can be lost
    // while the profile itself stays on the page.
    const ProfilePhotoDownloadPtr download = runtime_->photos().open(photoLink, [this, same] {
        return same() && canView() && link_ && link_->current() && photoPermitted();
    });
    download_ = download;
    try {
        QCoro::Task<std::optional<wendl::ProfileThumbnail>> pulling =
            download->request([this, same] { return same() && canView(); });
        std::optional<wendl::ProfileThumbnail> thumbnail = co_await std::move(pulling);
        if (same() && canView() && photoLink->current() && photoPermitted()) {
            if (!thumbnail) {
                // Thrown so that an answer without a photo ends in the handler below, with the
                // same text as a failed transfer.
                wendl::raise<wendl::StateError>("Profile photo unavailable");
            }
            photo_ = std::move(thumbnail);
        }
    } catch (...) {
        if (same() && canView()) {
            error_ = texts_->attachmentUnavailable();
        }
    }
    // Uses the local pointer, so the download is closed even when the model was destroyed during
    // the wait.
    download->close();
    if (!live(alive)) {
        co_return;
    }
    // retire() or publicPhotoChanged() may have emptied the member already, and a later pull may
    // have put its own download there. Only this one's entry is cleared.
    if (download_ == download) {
        download_.reset();
    }
    if (same()) {
        photoLoading_ = false;
        Q_EMIT changed();
    }
}

// Each detail comes from the fetched profile if there is one, then from the announcement, then
// from a default. Before the answer, an announced age of 30 is shown, with no about text and no
// availability. After it the fetched values win even when empty: a profile without an age removes
// the 30.
QVariantMap SocialPeerProfilePageModel::display() const
{
    const bool showing = shown();
    const std::optional<wendl::ReceivedSocialProfile> fetched = showing ? profile_ : std::nullopt;
    const std::optional<wendl::ReceivedSocialProfile> announced =
        peer_.socialProfile ? std::optional(peer_.socialProfile->profile()) : std::nullopt;
    SocialProfileDisplayInput input;
    input.name = peer_.username;
    input.avatar = fetched ? fetched->avatar
                           : (announced ? announced->avatar : std::optional(wendl::ComposedProfileAvatar::defaultAvatar()));
    input.about = fetched ? fetched->about : QString();
    input.age = fetched ? fetched->age : (announced ? announced->age : std::nullopt);
    // The end is exclusive: at the very moment it is reached the availability is no longer shown.
    if (fetched && (!availabilityEnd_ || transport_.protocolNow() < *availabilityEnd_)) {
        input.availability = fetched->availability;
    }
    input.interests = fetched ? fetched->interests : (announced ? announced->interests : std::vector<wendl::ProfileInterest>{});
    // Unlike canView(), this leaves the gate out, so a page that is merely covered does not turn
    // into a hidden peer.
    input.visible = runtime_->current() && (!hooks_.visible || hooks_.visible());
    input.photoOffered = photoOffered();
    if (input.photoOffered && photo_) {
        input.photo = photo_->bytes();
    }
    input.photoLoading = photoLoading_;
    return decideSocialProfileDisplay(input, labels_).toVariant();
}

QByteArray SocialPeerProfilePageModel::photoBytes() const
{
    return photoOffered() && photo_ ? photo_->bytes() : QByteArray();
}

// Null means no wave on this page. The runtime must still hang off this page's profile runtime and
// have a band. The returned pointer is borrowed from sociable_.
SociableRuntime *SocialPeerProfilePageModel::waveOwner() const
{
    try {
        if (!sociable_ || !canView() || !sociable_->current() ||
            sociable_->profileOwner() != static_cast<const void *>(runtime_.get()) || !sociable_->band()) {
            return nullptr;
        }
        return sociable_.get();
    } catch (...) {
        return nullptr;
    }
}

QVariantMap SocialPeerProfilePageModel::waveLook() const
{
    SociableRuntime *owner = waveOwner();
    if (!owner) {
        return {};
    }
    // sending_ turns the button off between the tap and the answer, before the runtime itself
    // needs to refuse a second wave.
    const bool canWave = !sending_ && owner->canSendWave(peer_.id);
    const SociableWaveActionLook look = decideSociableWaveAction(transport_.wavePending(peer_.id),
                                                                 transport_.canRequestPeer(peer_.id), canWave);
    return {{QStringLiteral("textKey"), look.textKey},
            {QStringLiteral("enabled"), look.enabled},
            {QStringLiteral("normalTextColour"), look.normalTextColour},
            {QStringLiteral("statusKey"), look.statusKey}};
}

void SocialPeerProfilePageModel::sendWave()
{
    SociableRuntime *owner = waveOwner();
    if (!owner || sending_ || !owner->canSendWave(peer_.id)) {
        return;
    }
    wendl::runDetached(runWave(generation_), QStringLiteral("Send a wave from the profile page"));
}

QCoro::Task<> SocialPeerProfilePageModel::runWave(int generation)
{
    const std::weak_ptr<bool> alive = alive_;
    // A shared pointer of its own keeps the runtime alive across the wait, even if the model goes.
    const std::shared_ptr<SociableRuntime> owner = sociable_;
    auto same = [this, alive, generation] { return live(alive) && generation_ == generation; };
    // The action stops being current as soon as the page is hidden, the generation moves or the
    // wave runtime is no longer offered.
    const SocialProfileActionPtr action = std::make_shared<SocialProfileAction>(
        [this, same, owner] { return same() && canView() && waveOwner() == owner.get(); });
    waveAction_ = action;
    sending_ = true;
    error_.reset();
    Q_EMIT changed();
    try {
        QCoro::Task<bool> sending = owner->sendWave(peer_.id, action);
        const bool sent = co_await std::move(sending);
        if (!sent && same() && canView()) {
            error_ = texts_->error_generic();
        }
    } catch (...) {
        // If the transport already lists the wave as pending, the exception shows no error.
        if (same() && canView() && !transport_.wavePending(peer_.id)) {
            error_ = texts_->error_generic();
        }
    }
    if (!live(alive)) {
        co_return;
    }
    action->retire();
    // A retire() during the wait has already cleared this, and a newer wave may have taken its
    // place.
    if (waveAction_ == action) {
        waveAction_.reset();
    }
    if (same()) {
        sending_ = false;
        Q_EMIT changed();
    }
}

void SocialPeerProfilePageModel::startConversation()
{
    if (!onChat_) {
        return;
    }
    if (!closed_ && runtime_->current()) {
        // Copied first, because closing may destroy the page and with it this model. After close()
        // runs, only the local copy is used.
        const std::function<void()> chat = onChat_;
        if (hooks_.close) {
            hooks_.close();
        }
        chat();
    } else if (hooks_.notice) {
        hooks_.notice(texts_->error_generic());
    }
}

void SocialPeerProfilePageModel::blockPeer()
{
    if (current()) {
        wendl::runDetached(runBlock(), QStringLiteral("Block a peer from the profile page"));
    }
}

QCoro::Task<> SocialPeerProfilePageModel::runBlock()
{
    const std::weak_ptr<bool> alive = alive_;
    const bool known = transport_.hasKnownIdentity(peer_.id);
    // Stays false without a confirm callback, so no one is blocked unless the question was asked
    // and answered with yes.
    bool confirmed = false;
    if (hooks_.confirm) {
        QCoro::Task<bool> asking = hooks_.confirm(texts_->block_user(), texts_->text(blockConfirmationKey(known)));
        confirmed = co_await std::move(asking);
    }
    // The gate is not part of this test, since the question itself may have covered the page. The
    // peer is blocked before the page closes, as closing may end the model.
    if (confirmed && live(alive) && runtime_->current()) {
        if (hooks_.block) {
            hooks_.block(peer_.id);
        }
        if (hooks_.close) {
            hooks_.close();
        }
    }
}

void SocialPeerProfilePageModel::reportPeer()
{
    if (current() && hooks_.report) {
        // The report is anonymous when the peer's identity is not known.
        hooks_.report(CommunityPolicyService::profileContentId(peer_.id), !transport_.hasKnownIdentity(peer_.id));
    }
}

} // namespace wendloper
