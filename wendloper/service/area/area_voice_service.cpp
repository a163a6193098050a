/*
 * Plays and publishes the voice clips of public area posts. A request is answered from the store
 * or leaves a use, a waiter and a queue entry; _fill starts downloads from the queue, and the
 * completion report leads through _finish to finishStep, which answers the waiters. Raising
 * generation_ or dropping a post's key voids the bindings made before. Background work sits in
 * owned_ so that closing and erasure can wait for it. Sending keeps one source per key and stores
 * the clip through storeSource.
 */
#include "service/area/area_voice_service.h"

#include "service/area/area_voice_database_files.h"
#include "service/messaging/message_history_guards.h"
#include "service/storage/incoming_file_slots.h"

#include "core/errors.h"
#include "core/json.h"
#include "mesh/mesh_wire.h"

#include <QRandomGenerator>

#include <algorithm>

namespace wendloper {

namespace {

// 24 base64url characters of 18 secure random bytes.
QString sourceToken()
{
    QByteArray bytes(18, '\0');
    for (char &byte : bytes) {
        // The bound is exclusive, so 256 yields the values 0 to 255.
        byte = char(QRandomGenerator::system()->bounded(256));
    }
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}


} // namespace

// ---- listening scope ----

AreaVoiceListeningScope::AreaVoiceListeningScope(AreaVoiceService &service, bool autoplay)
    : service_(&service), autoplay_(autoplay)
{
}

AreaVoiceListeningScope::~AreaVoiceListeningScope() = default;

void AreaVoiceListeningScope::context(bool foreground)
{
    if (closed_ || foreground_ == foreground) {
        return;
    }
    foreground_ = foreground;
    if (!foreground) {
        // Uses taken before the move to the background stay lapsed after a return. A use taken at
        // generation 4 finds the scope at 5 from then on, in the foreground or not. The number has
        // to rise before _remove, which drops whatever no longer tests as current.
        ++generation_;
        if (service_) {
            service_->_remove(*this);
        }
    }
}

wendl::Future<wendl::TalkieClip> AreaVoiceListeningScope::request(wendl::AreaPost post)
{
    if (!service_) {
        return wendl::Future<wendl::TalkieClip>::ready(wendl::TalkieClip());
    }
    return service_->_request(shared_from_this(), std::move(post));
}

void AreaVoiceListeningScope::close()
{
    if (closed_) {
        return;
    }
    // The scope's state changes first, so that all its uses have lapsed when _remove looks at
    // them.
    closed_ = true;
    foreground_ = false;
    ++generation_;
    if (AreaVoiceService *service = service_) {
        service->_remove(*this);
        // The service's pointer may be the last one to this scope, so nothing may touch the scope
        // after this step.
        std::erase_if(service->scopes_, [this](const auto &scope) { return scope.get() == this; });
    }
}

// ---- uses ----

bool AreaVoiceService::Use::current() const
{
    const std::shared_ptr<AreaVoiceListeningScope> held = scope.lock();
    return held && !held->closed_ && held->foreground_ && held->generation_ == generation;
}

bool AreaVoiceService::Use::autoplay() const
{
    const std::shared_ptr<AreaVoiceListeningScope> held = scope.lock();
    return held && held->autoplay_;
}

bool AreaVoiceService::Use::sameAs(const Use &other) const
{
    // Compares which scope the weak pointers were made from and works for expired ones too.
    // Comparing locked pointers would make any two ended scopes equal, since both would be null.
    return !scope.owner_before(other.scope) && !other.scope.owner_before(scope) && generation == other.generation;
}

// ---- construction ----

AreaVoiceService::AreaVoiceService(Collaborators c)
    : database_(c.database), account_(std::move(c.account)), ownAccount_(account_()),
      permitted_(std::move(c.permitted)), canPublish_(std::move(c.canPublish)), posts_(std::move(c.posts)),
      mayUse_(std::move(c.mayUse)), isOwn_(std::move(c.isOwn)), visible_(std::move(c.visible)),
      links_(std::move(c.links)), publishOnce_(std::move(c.publishOnce)), guards_(c.guards), now_(std::move(c.now)),
      time_(c.time), onError_(std::move(c.onError)), follow_(std::move(c.follow)),
      store_(database_, account_, now_,
             [this](const AreaVoiceBinding &binding) {
                 if (!_base()) {
                     return false;
                 }
                 // A post that storeSource is admitting passes on the general tests alone; the
                 // tests of the post itself are skipped for it.
                 if (publishing_.count(binding.id())) {
                     return true;
                 }
                 return _allowed(binding.post());
             })
{
    AreaVoiceAttachment attachment;
    // The functions handed out below can be called after the service is gone. The QPointer is null
    // by then, and each of them tests it first.
    QPointer<AreaVoiceService> self(this);
    attachment.transfer = [self]() -> std::shared_ptr<wendl::AreaVoiceTransfer> {
        return self ? self->transfer_ : nullptr;
    };
    attachment.enabled = [self] { return self && self->enabled(); };
    attachment.guarded = [self](std::function<QCoro::Task<>()> erasure) -> QCoro::Task<> {
        // With the service gone there is no work to stop, but the erasure itself must still run.
        if (!self) {
            co_await erasure();
            co_return;
        }
        co_await self->guarded(std::move(erasure));
    };
    detach_ = c.attach(std::move(attachment));
    auto guard = std::make_shared<const MessageHistoryGuard>(
        [self](MessageHistoryScope scope, MessageHistoryNext next) -> QCoro::Task<> {
            if (!self) {
                co_await next();
                co_return;
            }
            co_await self->_duringErasure(std::move(scope), std::move(next));
        });
    removeGuard_ = guards_.add(std::move(guard), true);
    // The flag silences the listener once closing has set it to false, even while the service
    // object is still alive. The weak pointer covers the time after its destruction.
    const std::weak_ptr<bool> open = incomingOpen_;
    if (c.listenNewPosts) {
        c.listenNewPosts([self, open](const wendl::AreaPost &post) {
            const std::shared_ptr<bool> held = open.lock();
            if (self && held && *held) {
                self->_newPost(post);
            }
        });
    }
    historyChanges_ = connect(&guards_, &MessageHistoryGuards::changes, this, [this] { _refresh(); });
}

AreaVoiceService::~AreaVoiceService()
{
    *incomingOpen_ = false;
    if (effect_) {
        effect_->dispose();
    }
    QObject::disconnect(historyChanges_);
    if (removeGuard_) {
        removeGuard_();
    }
    if (detach_) {
        detach_();
    }
    // Listeners share ownership of their scopes and may keep them longer than the service. With
    // the pointer cleared, a later request answers an empty clip and close skips the service.
    for (const std::shared_ptr<AreaVoiceListeningScope> &scope : scopes_) {
        scope->service_ = nullptr;
    }
}

// ---- gates ----

bool AreaVoiceService::_base() const
{
    // These are the conditions that hold for all posts. Both this service's own erasure and a
    // public area erasure known to the guards shut the service for as long as they run.
    if (disposed() || erasures_ != 0) {
        return false;
    }
    if (guards_.erasingWhere([](const MessageHistoryScope &scope) { return scope.publicArea; })) {
        return false;
    }
    // The account is read anew on each call and compared with the one read at construction, so a
    // switch of account shuts the service.
    return account_() == ownAccount_ && permitted_();
}

bool AreaVoiceService::_allowed(const wendl::AreaPost &post) const
{
    // A deadline equal to the present time counts as passed. The voice is tested before mayUse_ is
    // asked, so that function sees voice posts only.
    return _base() && post.voice() && !post.ended() && post.localDeadline() > now_() && !retired_.count(post.id()) &&
           mayUse_(post);
}

bool AreaVoiceService::_samePost(const wendl::AreaPost &post, const std::optional<wendl::AreaPost> &retained) const
{
    if (!retained || !post.voice() || !retained->voice()) {
        return false;
    }
    const auto key = [](const wendl::AreaPost &each, const char *name) -> std::optional<QString> {
        const std::optional<wendl::Json> &identity = each.profile().identity;
        return identity ? wendl::json::textField(*identity, name) : std::nullopt;
    };
    // Compares what a clip's use depends on and not the whole post. The id is left out because the
    // caller has already looked the retained post up by it. A key missing on both sides counts as
    // equal.
    return retained->profile().id == post.profile().id && key(*retained, "signing") == key(post, "signing") &&
           key(*retained, "recipient") == key(post, "recipient") &&
           retained->voice()->fileHash() == post.voice()->fileHash() &&
           retained->voiceFastReach() == post.voiceFastReach() && retained->localDeadline() == post.localDeadline();
}

std::optional<wendl::AreaPost> AreaVoiceService::_post(const QString &postId) const
{
    for (const wendl::AreaPost &post : posts_()) {
        if (post.id() == postId) {
            return post;
        }
    }
    return std::nullopt;
}

std::shared_ptr<int> AreaVoiceService::keyOf(const QString &postId)
{
    // The pointer's identity is what matters, not the number behind it. Once _refresh erases an
    // entry, the next call makes a new pointer, and holders of the old one no longer match. They
    // also keep the old object alive, so its address cannot return for the new key.
    std::shared_ptr<int> &key = postKeys_[postId];
    if (!key) {
        key = std::make_shared<int>(0);
    }
    return key;
}

AreaVoiceBinding AreaVoiceService::_binding(const wendl::AreaPost &post)
{
    const std::shared_ptr<int> key = keyOf(post.id());
    const std::uint64_t generation = generation_;
    const QPointer<AreaVoiceService> self(this);
    const QString id = post.id();
    // The binding's test is evaluated at the time of use. It fails once the generation has moved
    // on, the post's key was dropped or replaced, or the list of posts holds a different version.
    // The key is taken before the binding is made, so a later retirement of the post is noticed.
    return AreaVoiceBinding(ownAccount_, post, [self, key, generation, id, post] {
        if (!self || self->generation_ != generation) {
            return false;
        }
        const auto found = self->postKeys_.find(id);
        if (found == self->postKeys_.end() || found->second != key) {
            return false;
        }
        // A post being published is not looked up in the list of posts, since it is still being
        // stored.
        if (self->publishing_.count(id)) {
            return self->_base();
        }
        const std::optional<wendl::AreaPost> retained = self->_post(id);
        return self->_samePost(post, retained) && self->_allowed(*retained);
    }, &bindingKeys_);
}

bool AreaVoiceService::hasCurrentUse(const QString &postId) const
{
    const auto found = uses_.find(postId);
    return found != uses_.end() &&
           std::any_of(found->second.begin(), found->second.end(), [](const Use &use) { return use.current(); });
}

// ---- start and refresh ----

wendl::Future<void> AreaVoiceService::ready()
{
    // started_ is set near the end of _start, so a start that failed is not taken for a finished
    // one.
    if (started_) {
        return wendl::Future<void>::ready();
    }
    return starting_.run([this] { return _start(); });
}

void AreaVoiceService::onInit()
{
    _own(ready());
}

QCoro::Task<> AreaVoiceService::_start()
{
    const wendl::Liveness::Watch watch = alive_.watch();
    // Pruning comes first, so the expiry read next belongs to a row that is still there. Each
    // await is followed by a check of the watch, because the service may have been destroyed
    // meanwhile and no member may be touched then.
    co_await store_.prune();
    watch.ensure("Public voice service retired");
    nextPrune_ = co_await store_.nextExpiry();
    watch.ensure("Public voice service retired");
    const std::set<QString> retired = co_await store_.retiredIds(ownAccount_);
    watch.ensure("Public voice service retired");
    // The retired ids must be known before the network exists, as _allowed relies on them to
    // refuse such posts.
    retired_.insert(retired.begin(), retired.end());
    if (disposed()) {
        co_return;
    }
    _newNetwork();
    // Set before the effect and the refresh below, because _refresh makes the service available
    // only when it is started.
    started_ = true;
    // The per-post tests (flags, blocks, mutes) are followed by the maintenance pass.
    effect_ = std::make_unique<ReactiveEffect>([this] { _refresh(); });
    if (follow_) {
        follow_(*effect_);
    }
    if (!timer_) {
        timer_ = time_.periodic(tickInterval, [this] { _tick(); });
    }
    _refresh();
}

void AreaVoiceService::_refresh()
{
    if (disposed()) {
        return;
    }
    const bool permittedNow = account_() == ownAccount_ && permitted_();
    // Acts only on the change from permitted to not permitted. Further refreshes without
    // permission do not raise the generation again, while bindings made before the change stay
    // void even if permission returns.
    if (wasPermitted_ && !permittedNow) {
        ++generation_;
        if (transfer_) {
            transfer_->retireAll();
        }
        _cancelAll();
    }
    wasPermitted_ = permittedNow;

    const QList<wendl::AreaPost> posts = posts_();
    std::set<QString> ids;
    for (const wendl::AreaPost &post : posts) {
        ids.insert(post.id());
    }
    // Posts that left the list lose their key, which voids their bindings, and their waiters are
    // answered. Forgetting the denial as well lets a post that comes back be judged afresh.
    for (const QString &id : std::set<QString>(known_)) {
        if (!ids.count(id)) {
            postKeys_.erase(id);
            if (transfer_) {
                transfer_->retire(id);
            }
            _cancel(id);
            denied_.erase(id);
        }
    }
    known_ = ids;

    for (const wendl::AreaPost &post : posts) {
        const QString &id = post.id();
        if (!visible_(post)) {
            const auto found = uses_.find(id);
            if (found != uses_.end()) {
                // Hiding a post ends automatic playback of it, but a listener without autoplay
                // keeps its use. The post is cancelled only when no current use is left.
                std::erase_if(found->second, [](const Use &use) { return use.autoplay(); });
                if (!hasCurrentUse(id)) {
                    _cancel(id);
                }
            }
        }
        if (!_allowed(post)) {
            // The insert succeeds on the first refresh that finds the post denied, so the
            // retirement runs once per denial. When the post is allowed again its entry goes, and
            // a later denial acts anew.
            if (denied_.insert(id).second) {
                postKeys_.erase(id);
                if (transfer_) {
                    transfer_->retire(id);
                }
                _cancel(id);
            }
        } else {
            denied_.erase(id);
            _schedulePrune(post.localDeadline());
        }
    }
    available_ = started_ && _base();
}

void AreaVoiceService::_cancel(const QString &postId)
{
    if (transfer_) {
        transfer_->cancel(postId);
    }
    completed_.erase(postId);
    uses_.erase(postId);
    std::erase_if(queued_, [&postId](const auto &entry) { return entry.first == postId; });
    downloading_.erase(postId);
    const auto found = waiters_.find(postId);
    if (found != waiters_.end()) {
        // The waiters are taken out of the map before any is completed, so whatever a completion
        // sets off finds the post already cleared. A cancelled request ends with an empty clip and
        // not with an error.
        std::vector<Waiter> waiting = std::move(found->second);
        waiters_.erase(found);
        for (Waiter &waiter : waiting) {
            if (!waiter.done.isCompleted()) {
                waiter.done.complete(wendl::TalkieClip());
            }
        }
    }
}

void AreaVoiceService::_cancelAll()
{
    // The ids are collected first because _cancel erases from uses_, which would break a loop
    // running over it.
    std::vector<QString> ids;
    for (const auto &[id, uses] : uses_) {
        ids.push_back(id);
    }
    for (const QString &id : ids) {
        _cancel(id);
    }
}

void AreaVoiceService::_schedulePrune(wendl::Timestamp time)
{
    // Keeps the earliest time: with 12:00 planned, 11:30 replaces it and 13:00 changes nothing.
    if (!nextPrune_ || time < *nextPrune_) {
        nextPrune_ = time;
    }
}

void AreaVoiceService::_own(wendl::Future<void> work)
{
    owned_.push_back(work);
    // The iterator is kept until the work settles, while other entries come and go. This needs a
    // container like a linked list, where an iterator stays valid until its own element is erased.
    const auto entry = std::prev(owned_.end());
    const QPointer<AreaVoiceService> self(this);
    work.whenSettled([self, entry](const wendl::Future<void> &settled) {
        if (!self) {
            return;
        }
        self->owned_.erase(entry);
        // Work handed over here needs no one awaiting it, as its failure goes to the error report.
        if (settled.hasError()) {
            self->_error(settled.error());
        }
    });
}

void AreaVoiceService::_error(std::exception_ptr error) const
{
    if (!onError_) {
        return;
    }
    try {
        onError_(std::move(error));
    } catch (...) {
        // The report's own failure changes nothing.
    }
}

void AreaVoiceService::_newNetwork()
{
    const QPointer<AreaVoiceService> self(this);
    // Called at the start and again after an erasure, which has closed the earlier transfer. Each
    // transfer gets its own files adapter over the same store.
    auto files = std::make_shared<AreaVoiceDatabaseFiles>(
        store_, [self](const wendl::AreaPost &post) { return self->_binding(post); },
        [self](const wendl::AreaPost &post, bool assembled) {
            if (self) {
                self->_completed(post, assembled);
            }
        });
    // The transfer asks back through these functions when it needs an answer, so it sees the
    // present permission and list of posts and not those of its creation.
    transfer_ = wendl::AreaVoiceTransfer::create(
        std::move(files), links_, [self](const wendl::AreaPost &post) { return self && self->_allowed(post); }, now_,
        [self](std::exception_ptr error) {
            if (self) {
                self->_error(std::move(error));
            }
        },
        [self](const QString &id) { return self ? self->_post(id) : std::nullopt; });
}

// ---- maintenance ----

void AreaVoiceService::_tick()
{
    // A pass that takes longer than the tick interval makes the following ticks do nothing, so two
    // passes do not overlap.
    if (ticking_ && !ticking_->isReady()) {
        return;
    }
    ticking_ = wendl::share(_maintain());
    _own(*ticking_);
}

QCoro::Task<> AreaVoiceService::_maintain()
{
    if (!started_ || disposed()) {
        co_return;
    }
    const wendl::Liveness::Watch watch = alive_.watch();
    // Due as soon as the planned time is reached, not only after it. The store is left alone on
    // passes with nothing to expire.
    if (nextPrune_ && !(*nextPrune_ > now_())) {
        co_await store_.prune();
        if (!watch.alive()) {
            co_return;
        }
        nextPrune_ = co_await store_.nextExpiry();
        if (!watch.alive()) {
            co_return;
        }
        const std::set<QString> retired = co_await store_.retiredIds(ownAccount_);
        if (!watch.alive()) {
            co_return;
        }
        // Replaces the set, unlike the start and the erasure, which add to it. Ids the store no
        // longer reports are forgotten here.
        retired_ = retired;
    }
    // Flags, blocks and mutes that changed since the last pass (the effect follows the permission,
    // the account and the list of posts).
    _refresh();
    const wendl::Timestamp now = now_();
    std::erase_if(sources_, [&now](const auto &entry) {
        const Source &source = entry.second;
        // A source with a running publication stays whatever its age, since publishSource records
        // the outcome in its entry. Otherwise a published source lasts until its post's deadline,
        // and an unpublished one for a fixed time from its creation.
        if (source.publishing()) {
            return false;
        }
        const wendl::Timestamp end =
            source.post ? source.post->localDeadline() : source.created.plusMicros(unpublishedSourceLifetime.count());
        return !(end > now);
    });
    std::vector<QString> ids;
    for (const auto &[id, uses] : uses_) {
        ids.push_back(id);
    }
    for (const QString &id : ids) {
        const std::optional<wendl::AreaPost> post = _post(id);
        if (!hasCurrentUse(id) || !post || !_allowed(*post)) {
            _cancel(id);
        }
    }
    // Picks up completions whose finish step did not get through, for example because reading the
    // clip failed; their waiters are still there. The map is copied because a finish step may
    // erase from it.
    for (const auto &[id, made] : std::map<QString, bool>(completed_)) {
        if (const std::optional<wendl::AreaPost> post = _post(id); post && hasCurrentUse(id)) {
            _finish(*post);
        }
    }
    // The local pointer keeps the transfer alive during the await, even if an erasure takes it out
    // of transfer_ meanwhile.
    if (const std::shared_ptr<wendl::AreaVoiceTransfer> transfer = transfer_) {
        co_await transfer->tick();
        if (!watch.alive()) {
            co_return;
        }
    }
    // Also restarts downloads that failed and went back to the queue.
    _fill();
}

// ---- erasure ----

QCoro::Task<> AreaVoiceService::guarded(std::function<QCoro::Task<>()> erasure)
{
    // The guards run the erasure inside the guard registered by the constructor, so _duringErasure
    // stops this service's work around it.
    co_await guards_.run<void>(MessageHistoryScope::publicAreaOnly(), std::move(erasure));
}

QCoro::Task<> AreaVoiceService::settleOwned()
{
    const wendl::Liveness::Watch watch = alive_.watch();
    while (watch.alive() && !owned_.empty()) {
        // The loop works on a copy, since entries leave the list as they settle, and it looks
        // again because finishing work may have added more. Work that is itself in owned_ must not
        // await this function, or it would wait for its own end.
        const std::vector<wendl::Future<void>> pending(owned_.begin(), owned_.end());
        for (const wendl::Future<void> &work : pending) {
            co_await work.settled();
        }
        // Settled work leaves `owned_` in a deferred step; let it run before looking again.
        co_await wendl::afterCurrentStep();
    }
}

QCoro::Task<> AreaVoiceService::_duringErasure(MessageHistoryScope scope, std::function<QCoro::Task<>()> next)
{
    // Erasures that leave the public area alone pass straight through.
    if (!scope.publicArea) {
        co_await next();
        co_return;
    }
    const wendl::Liveness::Watch watch = alive_.watch();
    const wendl::Future<void> starting = ready();
    // A start still under way would create a transfer in the middle of the erasure, so it has to
    // finish first.
    co_await starting;
    watch.ensure("Public voice service retired");
    // An erasure arriving while another clears does not clear again. It waits until the first has
    // finished clearing, successfully or not, and then runs its own step.
    if (erasures_ == 1 && erasure_) {
        const wendl::Future<void> running = erasure_->future();
        co_await running.settled();
        co_await next();
        co_return;
    }
    // These three close the service before the first await of the clearing: _base now refuses,
    // earlier bindings are void and new requests get an empty clip.
    erasures_ = 1;
    ++generation_;
    available_ = false;
    erasure_.emplace();
    wendl::Completer<void> done = *erasure_;
    std::exception_ptr failure;
    try {
        // The order matters. Owned work can be waiting for a waiter or a download, so the waiters
        // are answered and the transfer is closed before settleOwned; otherwise that wait might
        // not end. The store is retired last, when no owned work is left to write to it.
        _cancelAll();
        // Emptied before the close is awaited, so a download or refresh running meanwhile finds no
        // transfer.
        if (const std::shared_ptr<wendl::AreaVoiceTransfer> transfer = std::exchange(transfer_, nullptr)) {
            co_await transfer->close();
        }
        watch.ensure("Public voice service retired");
        co_await settleOwned();
        watch.ensure("Public voice service retired");
        co_await store_.retireHistory();
        watch.ensure("Public voice service retired");
        const std::set<QString> retired = co_await store_.retiredIds(ownAccount_);
        watch.ensure("Public voice service retired");
        retired_.insert(retired.begin(), retired.end());
        nextPrune_ = co_await store_.nextExpiry();
        watch.ensure("Public voice service retired");
        sources_.clear();
        // Completed before the erasure's own step, so other erasures waiting on this one need not
        // wait for that step too.
        done.complete();
        co_await next();
    } catch (...) {
        failure = std::current_exception();
    }
    // The service is gone, so only local variables may be used from here on.
    if (!watch.alive()) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }
    // A failure in the step after the clearing leaves the completer alone, since it has already
    // reported success.
    if (failure && !done.isCompleted()) {
        done.fail(failure);
    }
    erasures_ = 0;
    erasure_.reset();
    // A service that is closing gets no new transfer.
    if (!closing_ && !closed()) {
        _newNetwork();
        _refresh();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// ---- closing ----

QCoro::Task<> AreaVoiceService::onClose()
{
    // Closing runs once; further calls wait for the same run and get the same outcome.
    if (!closing_) {
        closing_ = wendl::share(_close());
    }
    const wendl::Future<void> closing = *closing_;
    co_await closing;
}

QCoro::Task<> AreaVoiceService::_close()
{
    // Requests are refused, and the timer and effect ended, before the scopes close, so that
    // neither of these starts another pass during the shutdown.
    available_ = false;
    ++generation_;
    timer_.reset();
    if (effect_) {
        effect_->dispose();
    }
    // Loops over a copy because each close removes its scope from scopes_.
    for (const std::shared_ptr<AreaVoiceListeningScope> &scope : std::vector(scopes_)) {
        scope->close();
    }
    _cancelAll();
    *incomingOpen_ = false;
    QObject::disconnect(historyChanges_);
    if (const std::shared_ptr<wendl::AreaVoiceTransfer> transfer = transfer_) {
        co_await transfer->close();
    }
    co_await settleOwned();
    if (ticking_) {
        co_await ticking_->settled();
    }
    // Emptied as it is taken, so the destructor does not call it a second time. It stays in place
    // until the owned work has settled, and so does the guard below.
    if (Detach detach = std::exchange(detach_, nullptr)) {
        detach();
    }
    if (std::function<void()> remove = std::exchange(removeGuard_, nullptr)) {
        remove();
    }
    sources_.clear();
    co_await AppLifecycle::onClose();
}

// ---- listening ----

std::shared_ptr<AreaVoiceListeningScope> AreaVoiceService::listen(bool autoplay)
{
    // The service itself holds each scope until it is closed, so a listener that merely drops its
    // pointer still counts towards the limit.
    if (disposed() || int(scopes_.size()) >= maxScopes) {
        wendl::raise<wendl::StateError>("Public voice listener unavailable");
    }
    auto scope = std::make_shared<AreaVoiceListeningScope>(*this, autoplay);
    scopes_.push_back(scope);
    return scope;
}

void AreaVoiceService::_remove(AreaVoiceListeningScope &scope)
{
    // The scope's own pending requests answer nothing at once.
    for (auto &[id, waiting] : waiters_) {
        std::vector<Waiter> lapsed;
        // Relies on the caller having changed the scope's state first: its waiters are recognised
        // by their lapsed uses, not by the scope itself.
        std::erase_if(waiting, [&lapsed](Waiter &waiter) {
            if (waiter.use.current()) {
                return false;
            }
            lapsed.push_back(waiter);
            return true;
        });
        for (Waiter &waiter : lapsed) {
            if (!waiter.done.isCompleted()) {
                waiter.done.complete(wendl::TalkieClip());
            }
        }
    }
    std::vector<QString> lapsed;
    for (auto &[id, uses] : uses_) {
        std::erase_if(uses, [&scope](const Use &use) {
            const std::shared_ptr<AreaVoiceListeningScope> held = use.scope.lock();
            return !held || held.get() == &scope || !use.current();
        });
        // Another scope may still want the same post, so its download is cancelled only when no
        // current use remains.
        if (!hasCurrentUse(id)) {
            lapsed.push_back(id);
        }
    }
    for (const QString &id : lapsed) {
        _cancel(id);
    }
}

wendl::Future<wendl::TalkieClip> AreaVoiceService::_request(std::shared_ptr<AreaVoiceListeningScope> scope,
                                                            wendl::AreaPost post)
{
    // Asking again for the same post while an answer is pending returns that same answer. A trip
    // to the background changes the scope's generation and with it the key, so a request after it
    // starts afresh.
    const RequestKey key{scope.get(), scope->generation_, post.id()};
    if (const auto found = requests_.find(key); found != requests_.end()) {
        return found->second.answer;
    }
    if (int(requests_.size()) >= maxRequests) {
        return wendl::Future<wendl::TalkieClip>::failed(std::make_exception_ptr(IncomingFileCapacityReached()));
    }
    const std::uint64_t serial = ++requestSerial_;
    wendl::Future<wendl::TalkieClip> answer = wendl::share(_requestOnce(scope, std::move(post)));
    // Entered before the settlement handler is attached, so an answer that is already there still
    // finds its entry to remove. The serial keeps the handler from removing another request's
    // entry under the same key.
    requests_.emplace(key, Request{serial, answer});
    const QPointer<AreaVoiceService> self(this);
    answer.onSettled([self, key, serial] {
        if (!self) {
            return;
        }
        const auto found = self->requests_.find(key);
        if (found != self->requests_.end() && found->second.serial == serial) {
            self->requests_.erase(found);
        }
    });
    return answer;
}

QCoro::Task<wendl::TalkieClip> AreaVoiceService::_requestOnce(std::weak_ptr<AreaVoiceListeningScope> weakScope,
                                                              wendl::AreaPost post)
{
    const std::shared_ptr<AreaVoiceListeningScope> scope = weakScope.lock();
    if (!scope || scope->closed_ || !scope->foreground_ || !_allowed(post) || !available_.value()) {
        co_return wendl::TalkieClip();
    }
    const Use use{scope, scope->generation_};
    const std::uint64_t generation = generation_;
    const std::shared_ptr<int> key = keyOf(post.id());
    const AreaVoiceBinding binding = _binding(post);
    const QPointer<AreaVoiceService> self(this);
    const QString id = post.id();
    // Asked again after each await, since anything may have changed meanwhile: the scope, the
    // generation, the post's key or the permission to use the post.
    const std::function<bool()> current = [self, use, generation, key, id, post] {
        if (!self || !use.current() || self->generation_ != generation) {
            return false;
        }
        const auto found = self->postKeys_.find(id);
        return found != self->postKeys_.end() && found->second == key && self->_allowed(post);
    };
    const wendl::Liveness::Watch watch = alive_.watch();
    if (co_await store_.contains(binding, current)) {
        if (!watch.alive()) {
            co_return wendl::TalkieClip();
        }
        wendl::TalkieClip clip = co_await store_.read(binding, current);
        // An empty clip in spite of the positive answer above is treated as not held, and the
        // request goes on to a download.
        if (clip) {
            co_return current() ? clip : wendl::TalkieClip();
        }
    }
    // Nothing may be registered for a use that lapsed during the awaits, because the cancellation
    // that would have answered its waiter is already over.
    if (!watch.alive() || !current()) {
        co_return wendl::TalkieClip();
    }
    std::vector<Use> &uses = uses_[id];
    // Uses and queue entries are kept free of duplicates, while each request has a waiter of its
    // own. Two scopes asking for one post leave two uses and two waiters but a single queue entry.
    if (std::none_of(uses.begin(), uses.end(), [&use](const Use &each) { return each.sameAs(use); })) {
        uses.push_back(use);
    }
    wendl::Completer<wendl::TalkieClip> waiter;
    waiters_[id].push_back(Waiter{use, waiter});
    if (std::none_of(queued_.begin(), queued_.end(), [&id](const auto &entry) { return entry.first == id; })) {
        queued_.emplace_back(id, post);
    }
    // The waiter must be registered by now, as _fill may cancel the post at once and answers only
    // the waiters it finds.
    _fill();
    const wendl::Future<wendl::TalkieClip> answer = waiter.future();
    co_return co_await answer;
}

void AreaVoiceService::_fill()
{
    // Loops over a copy because the body takes entries out of the queue. Posts beyond the download
    // limit stay queued until a finish step or a maintenance pass calls this again.
    for (const auto &entry : std::vector(queued_)) {
        const QString &id = entry.first;
        const wendl::AreaPost &post = entry.second;
        // The engine may still count a download whose clip was just reported complete.
        if (int(downloading_.size()) >= maxDownloads ||
            (transfer_ && transfer_->runningDownloads() >= wendl::AreaVoiceTransfer::maxDownloads)) {
            return;
        }
        if (!hasCurrentUse(id) || !_allowed(post)) {
            _cancel(id);
            continue;
        }
        std::erase_if(queued_, [&id](const auto &entry) { return entry.first == id; });
        // Counted before the download starts, so the next round of the loop already sees the slot
        // as taken.
        downloading_.insert(id);
        _own(wendl::share(download(post)));
    }
}

QCoro::Task<> AreaVoiceService::download(wendl::AreaPost post)
{
    const std::shared_ptr<wendl::AreaVoiceTransfer> transfer = transfer_;
    if (!transfer) {
        wendl::raise<wendl::StateError>("Public voice download unavailable");
    }
    const QPointer<AreaVoiceService> self(this);
    const QString id = post.id();
    std::exception_ptr failure;
    try {
        co_await transfer->download(post, [self, id, post] {
            return self && self->hasCurrentUse(id) && self->_allowed(post);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    // _cancel takes the id out of downloading_, so a download that fails after being cancelled is
    // not queued again. One that fails on its own goes back to the front. After a success the id
    // stays until finishStep frees the slot.
    if (failure && self && self->downloading_.erase(id) > 0) {
        // The request keeps waiting: the next maintenance pass tries again.
        if (std::none_of(queued_.begin(), queued_.end(), [&id](const auto &entry) { return entry.first == id; })) {
            queued_.emplace(queued_.begin(), id, post);
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void AreaVoiceService::_completed(const wendl::AreaPost &post, bool assembled)
{
    bool &flag = completed_[post.id()];
    // Once true, the flag stays true until it is consumed: a report of true followed by false
    // still counts as assembled.
    flag = flag || assembled;
    _finish(post);
}

void AreaVoiceService::_finish(const wendl::AreaPost &post)
{
    const QString id = post.id();
    // One finish step runs per post at a time. A report arriving during it leaves its flag in
    // completed_, where the running step or a later maintenance pass can find it.
    if (const auto found = finishing_.find(id); found != finishing_.end() && !found->second.isReady()) {
        return;
    }
    const wendl::Future<void> step = wendl::share(finishStep(post));
    finishing_.insert_or_assign(id, step);
    const QPointer<AreaVoiceService> self(this);
    step.onSettled([self, id, step] {
        if (!self) {
            return;
        }
        const auto found = self->finishing_.find(id);
        // The entry may by now belong to a newer step that is still running; only a settled one is
        // removed.
        if (found != self->finishing_.end() && found->second.isReady()) {
            self->finishing_.erase(found);
        }
    });
    _own(step);
}

QCoro::Task<> AreaVoiceService::finishStep(wendl::AreaPost post)
{
    const QString id = post.id();
    if (!_allowed(post)) {
        _cancel(id);
        co_return;
    }
    const wendl::Liveness::Watch watch = alive_.watch();
    const QPointer<AreaVoiceService> self(this);
    const wendl::TalkieClip clip =
        co_await store_.read(_binding(post), [self, id] { return self && self->hasCurrentUse(id); });
    if (!watch.alive()) {
        co_return;
    }
    // Looked up after the read, so a report that came in during it still counts.
    const auto flag = completed_.find(id);
    const bool assembled = flag != completed_.end() && flag->second;
    if (flag != completed_.end()) {
        completed_.erase(flag);
    }
    bool announced = false;
    // Decided before the uses are erased below, because it depends on a current use with autoplay.
    // A clip that was not newly assembled is not announced.
    if (assembled && visible_(post)) {
        const auto found = uses_.find(id);
        announced = found != uses_.end() && std::any_of(found->second.begin(), found->second.end(), [](const Use &use) {
                        return use.current() && use.autoplay();
                    });
    }
    std::vector<Waiter> waiting;
    if (const auto found = waiters_.find(id); found != waiters_.end()) {
        waiting = std::move(found->second);
        waiters_.erase(found);
    }
    uses_.erase(id);
    std::erase_if(queued_, [&id](const auto &entry) { return entry.first == id; });
    downloading_.erase(id);
    for (Waiter &waiter : waiting) {
        if (!waiter.done.isCompleted()) {
            // All waiters get what the read returned, even if that is an empty clip.
            waiter.done.complete(clip);
        }
    }
    // Tested again because completing the waiters may have led to a close or a change of
    // permission.
    if (announced && !disposed() && _allowed(post)) {
        Q_EMIT readyClips(post);
    }
    // This post's slot is free now, so the queue can move on.
    _fill();
}

void AreaVoiceService::_newPost(const wendl::AreaPost &post)
{
    if (!available_.value() || !_allowed(post) || isOwn_(post) || !visible_(post)) {
        return;
    }
    for (const std::shared_ptr<AreaVoiceListeningScope> &scope : std::vector(scopes_)) {
        if (scope->foreground_ && scope->autoplay_) {
            const wendl::Future<wendl::TalkieClip> answer = _request(scope, post);
            // The future is passed as a parameter and not captured: a coroutine keeps its
            // parameters, but the captures die with the temporary lambda while it is suspended.
            // Being owned, the wrapper also sends a failed request to the error report.
            _own(wendl::share([](wendl::Future<wendl::TalkieClip> pending) -> QCoro::Task<> {
                (void)co_await pending;
            }(answer)));
        }
    }
}

QCoro::Task<wendl::TalkieClip> AreaVoiceService::read(QString postId)
{
    const std::optional<wendl::AreaPost> post = _post(postId);
    if (!post || !_allowed(*post)) {
        co_return wendl::TalkieClip();
    }
    const AreaVoiceBinding binding = _binding(*post);
    const wendl::Liveness::Watch watch = alive_.watch();
    // Answers from the store alone; a clip that is not held gives an empty answer and starts no
    // download.
    if (!co_await store_.contains(binding)) {
        co_return wendl::TalkieClip();
    }
    if (!watch.alive()) {
        co_return wendl::TalkieClip();
    }
    co_return co_await store_.read(binding);
}

QCoro::Task<bool> AreaVoiceService::claim(QString postId, std::function<bool()> canContinue)
{
    const std::optional<wendl::AreaPost> post = _post(postId);
    if (!post || !_allowed(*post)) {
        co_return false;
    }
    co_return co_await store_.claimPlayback(_binding(*post), canContinue ? canContinue : [] { return true; });
}

// ---- publishing ----

QCoro::Task<wendl::AreaPost> AreaVoiceService::send(std::shared_ptr<const void> key, QString text,
                                                    wendl::TalkieClip clip, std::function<bool()> canContinue)
{
    const wendl::Liveness::Watch watch = alive_.watch();
    const wendl::Future<void> starting = ready();
    co_await starting;
    watch.ensure("Public voice service retired");
    if (!clip || !key) {
        wendl::raise<wendl::ArgumentError>("A public voice clip and key are required");
    }
    auto found = sources_.find(key);
    if (found == sources_.end()) {
        const auto inFlight = std::count_if(sources_.begin(), sources_.end(),
                                            [](const auto &entry) { return entry.second.publishing(); });
        // Applies to new keys only, so a repeated call for a known source is not refused for lack
        // of room.
        if (int(sources_.size()) >= maxSources || inFlight >= maxPublications) {
            throw IncomingFileCapacityReached();
        }
        found = sources_
                    .emplace(key, Source{sourceToken(), text, wendl::AreaVoiceDescriptor::fromClip(*clip), now_(),
                                         std::nullopt, generation_, std::nullopt})
                    .first;
    }
    // No await lies between finding the source and taking its publication below, so the reference
    // stays valid for as long as it is used.
    Source &source = found->second;
    // A key stands for one capture. Calling again with it is a repeat and must bring the same clip
    // and text.
    if (source.descriptor.fileHash() != wendl::AreaVoiceDescriptor::fromClip(*clip).fileHash() ||
        source.text != text) {
        wendl::raise<wendl::StateError>("Changed public capture");
    }
    // A source from before a raised generation stays unusable, even if permission has come back
    // since.
    if (!_base() || source.generation != generation_ || retired_.count(source.token) || !canPublish_() ||
        (canContinue && !canContinue())) {
        wendl::raise<wendl::StateError>("Public voice source unavailable");
    }
    // A key that was already published returns its post instead of publishing a second time.
    if (source.post) {
        if (source.post->localDeadline() > now_()) {
            // A copy: the kept post stays for the next call.
            co_return wendl::AreaPost(*source.post);
        }
        wendl::raise<wendl::StateError>("Public voice no longer retained");
    }
    // Calls made while a publication runs share it. After a failed one, the next call publishes
    // again under the same token.
    if (!source.publishing()) {
        source.publication = wendl::share(publishSource(key, clip, std::move(canContinue)));
        const wendl::Future<wendl::AreaPost> publication = *source.publication;
        _own(wendl::share([](wendl::Future<wendl::AreaPost> pending) -> QCoro::Task<> {
            try {
                (void)co_await pending;
            } catch (...) {
                // A refused publication (the publishing limit among them) is the sender's to
                // report: its own await of the publication raises it.
            }
        }(publication)));
    }
    const wendl::Future<wendl::AreaPost> publication = *source.publication;
    co_return co_await publication;
}

QCoro::Task<wendl::AreaPost> AreaVoiceService::publishSource(std::shared_ptr<const void> key, wendl::TalkieClip clip,
                                                             std::function<bool()> canContinue)
{
    const wendl::Liveness::Watch watch = alive_.watch();
    const Source &source = sources_.at(key);
    // Copied out because the await below may outlast the reference into the map.
    const QString token = source.token;
    const QString text = source.text;
    const std::uint64_t generation = source.generation;
    const QPointer<AreaVoiceService> self(this);
    const std::function<bool()> purpose = [self, generation, token] {
        return self && self->_base() && self->generation_ == generation && !self->retired_.count(token);
    };
    // Storing the clip also needs the right to publish and the caller's consent. The publishing
    // call itself receives the narrower test above, which depends on neither.
    const std::function<bool()> keep = [self, purpose, canContinue] {
        return purpose() && self->canPublish_() && (!canContinue || canContinue());
    };
    SignedFrame signedFrame = [self, clip, keep](QString postId, QString frame) -> QCoro::Task<> {
        if (!self) {
            wendl::raise<wendl::StateError>("Public voice source unavailable");
        }
        co_await self->storeSource(std::move(postId), std::move(frame), clip, keep);
    };
    std::exception_ptr failure;
    std::optional<wendl::AreaPost> published;
    try {
        published = co_await publishOnce_(token, text, wendl::AreaVoiceDescriptor::fromClip(*clip),
                                          std::move(signedFrame), purpose);
    } catch (...) {
        failure = std::current_exception();
    }
    if (watch.alive()) {
        if (const auto found = sources_.find(key); found != sources_.end()) {
            if (published) {
                found->second.post = published;
            }
            // Cleared on failure too, so that send can try again with the same key.
            found->second.publication.reset();
        }
        if (published) {
            _schedulePrune(published->localDeadline());
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return *published;
}

QCoro::Task<> AreaVoiceService::storeSource(QString postId, QString frameText, wendl::TalkieClip clip,
                                            std::function<bool()> purpose)
{
    const wendl::Json frame = wendl::MeshWire::restore(frameText);
    const wendl::Json body = wendl::MeshWire::body(frame);
    const std::optional<QString> deadline = wendl::json::textField(frame, "_localDeadline");
    const wendl::AreaPost post = wendl::AreaPost::parse(
        body, now_(), wendl::Timestamp::parseIsoOrThrow(deadline.value_or(QString()), QStringLiteral("Invalid public post")));
    // Marked before the binding is used, so its test takes the branch for posts being published.
    // The mark goes again after success and failure alike, and from then on the normal tests of
    // the post apply.
    publishing_.insert(postId);
    const wendl::Liveness::Watch watch = alive_.watch();
    std::exception_ptr failure;
    try {
        co_await store_.admitSource(_binding(post), std::move(clip), std::move(frameText), std::move(purpose));
    } catch (...) {
        failure = std::current_exception();
    }
    if (watch.alive()) {
        publishing_.erase(postId);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace wendloper
