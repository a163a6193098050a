/*
 * Asks a peer for its profile and turns the matching reply, a failure or a time-out into one
 * result. A new request is stored under its token, gets two timers and sends its query a step
 * later; receive() finds it again by the token of the reply. Replies, time-outs, cancels, send
 * errors and close() all end a request through finish(), which removes the stored entry first, so
 * the earliest ending wins. Timers and running sends reach the owner through weak pointers and do
 * nothing to it once it is gone.
 */
#include "service/social/social_profile_requests.h"

#include "core/errors.h"

#include <vector>

namespace wendloper {

using wendl::ProfileSurface;
using wendl::ReceivedSocialProfileControl;
using wendl::SocialProfileControl;
using wendl::SocialProfileMethod;

// The surface is part of the key, so one peer is counted separately on each surface: peer "p1"
// gives "encryptedProfile:p1" on one and "encryptedPublicProfile:p1" on another.
QString socialAdmissionKey(ProfileSurface surface, const QString &peer)
{
    QString name;
    switch (surface) {
    case ProfileSurface::publicAnnouncement:
        name = QStringLiteral("publicAnnouncement");
        break;
    case ProfileSurface::encryptedPublicProfile:
        name = QStringLiteral("encryptedPublicProfile");
        break;
    case ProfileSurface::encryptedProfile:
        name = QStringLiteral("encryptedProfile");
        break;
    }
    return name + QLatin1Char(':') + peer;
}

SocialProfileRequest::SocialProfileRequest(std::weak_ptr<SocialProfileRequests> owner, QString token,
                                           SocialProfileLinkPtr link, std::function<bool()> valid)
    : owner_(std::move(owner)), token_(std::move(token)), link_(std::move(link)), valid_(std::move(valid))
{
}

bool SocialProfileRequest::current()
{
    if (finished_ || stale_) {
        return false;
    }
    const std::shared_ptr<SocialProfileRequests> owner = owner_.lock();
    // A failed check is latched in stale_, so a test that turns true again later does not revive
    // the request. The latch is cleared in renewRoute() alone, when the request moves to a new
    // link.
    if (!owner || owner->closed_ || !link_->current() || !valid_ || !socialTestHolds(valid_)) {
        stale_ = true;
        return false;
    }
    return true;
}

void SocialProfileRequest::cancel()
{
    if (const std::shared_ptr<SocialProfileRequests> owner = owner_.lock()) {
        owner->finish(*this, std::nullopt, std::make_exception_ptr(SocialProfileRequestCancelled()));
    }
}

SocialProfileRequests::SocialProfileRequests(wendl::ProtocolNow now, wendl::TimeSource &timers)
    : timers_(timers), admission_(std::move(now))
{
}

SocialProfileRequestPtr SocialProfileRequests::request(SocialProfileLinkPtr link, std::function<bool()> valid)
{
    if (closed_ || !link || !link->current() || !valid || !socialTestHolds(valid) ||
        link->surface() == ProfileSurface::publicAnnouncement) {
        throw SocialProfileRequestCancelled();
    }
    // The count is tested first: with 30 requests pending the admission window is not asked for a
    // claim at all.
    if (int(pending_.size()) >= maxPending || !admission_.claim(socialAdmissionKey(link->surface(), link->peer()))) {
        throw SocialProfileRequestThrottled();
    }
    QString token = SocialProfileControl::newToken();
    if (pending_.contains(token)) {
        wendl::raise<wendl::StateError>("Duplicate local profile token");
    }
    // Built before the link is moved into the request on the next line, because the query still
    // needs the link's surface.
    SocialProfileControl query = SocialProfileControl::query(token, link->surface());
    SocialProfileRequestPtr request(new SocialProfileRequest(weak_from_this(), token, std::move(link), std::move(valid)));
    pending_.emplace(token, request);
    const std::weak_ptr<SocialProfileRequests> weak = weak_from_this();
    const std::weak_ptr<SocialProfileRequest> weakRequest = request;
    // The request owns both timers, so their callbacks hold it weakly; a shared pointer here would
    // be a cycle. The 20 s count from the first query, and a renewal does not restart them.
    request->timer_ = timers_.singleShot(timeout, [weak, weakRequest] {
        const std::shared_ptr<SocialProfileRequests> owner = weak.lock();
        const SocialProfileRequestPtr expired = weakRequest.lock();
        if (owner && expired) {
            owner->finish(expired, std::nullopt,
                          std::make_exception_ptr(wendl::StateError(QStringLiteral("Profile request timed out"))));
        }
    });
    request->routeTimer_ = timers_.periodic(routeCheck, [weak, weakRequest] {
        const std::shared_ptr<SocialProfileRequests> owner = weak.lock();
        const SocialProfileRequestPtr waiting = weakRequest.lock();
        if (owner && waiting) {
            owner->renewRoute(waiting);
        }
    });
    startSend(request, std::move(query));
    return request;
}

void SocialProfileRequests::startSend(const SocialProfileRequestPtr &request, SocialProfileControl control)
{
    wendl::Completer<void> done;
    const std::uint64_t id = nextSend_++;
    // Stored before runSend() starts, so that its erase at the end finds the entry and close() can
    // wait for this send.
    sends_.emplace(id, done.future());
    runSend(id, request, std::move(control), std::move(done));
}

void SocialProfileRequests::renewRoute(const SocialProfileRequestPtr &request)
{
    // Only a request still stored under its own token moves, and only while its link is retired,
    // the caller's test holds and fewer than 3 renewals were made.
    const auto found = pending_.find(request->token_);
    if (closed_ || found == pending_.end() || found->second != request || request->renewals_ >= maxRenewals ||
        request->link_->current() || !request->valid_ || !socialTestHolds(request->valid_)) {
        return;
    }
    SocialProfileLinkPtr next = request->link_->renewed();
    if (!next) {
        return;
    }
    // Drawn and checked before anything changes, so a collision leaves the request whole under its
    // old token and uses up no renewal.
    QString token = SocialProfileControl::newToken();
    if (pending_.contains(token)) {
        return; // tried again on the next check
    }
    // A fresh token: the peer may have taken the first query and keeps answered tokens apart.
    pending_.erase(found);
    ++request->renewals_;
    request->token_ = token;
    request->link_ = std::move(next);
    // current() may have latched this when the old link retired. Left set, it would make runSend()
    // throw on the new link and end the request as cancelled.
    request->stale_ = false;
    pending_.emplace(token, request);
    startSend(request, SocialProfileControl::query(token, request->link_->surface()));
}

QCoro::Task<> SocialProfileRequests::runSend(std::uint64_t id, SocialProfileRequestPtr request,
                                             SocialProfileControl control, wendl::Completer<void> done)
{
    const std::weak_ptr<SocialProfileRequests> weak = weak_from_this();
    const QString token = request->token_; // a send of a renewed request's old token finishes nothing
    // Gives request() time to return before the send can end the request. The owner may be gone
    // after any suspension, so from here on it is reached through the weak pointer.
    co_await socialNextStep();
    try {
        if (!request->current()) {
            throw SocialProfileRequestCancelled();
        }
        const std::weak_ptr<SocialProfileRequest> weakRequest = request;
        QCoro::Task<> sending = request->link()->send(std::move(control), [weakRequest] {
            const SocialProfileRequestPtr alive = weakRequest.lock();
            return alive && alive->current();
        });
        co_await std::move(sending);
    } catch (...) {
        if (const std::shared_ptr<SocialProfileRequests> owner = weak.lock(); owner && request->token_ == token) {
            owner->finish(request, std::nullopt, std::current_exception());
        }
    }
    // Reached after success and failure alike, since the catch above swallows the error; done
    // therefore completes either way and close() is not left waiting for a failed send.
    if (const std::shared_ptr<SocialProfileRequests> owner = weak.lock()) {
        owner->sends_.erase(id);
    }
    done.complete();
}

void SocialProfileRequests::finish(const SocialProfileRequestPtr &request,
                                   std::optional<SocialProfileRequest::Result> value, std::exception_ptr error)
{
    finish(*request, std::move(value), std::move(error));
}

void SocialProfileRequests::finish(SocialProfileRequest &request, std::optional<SocialProfileRequest::Result> value,
                                   std::exception_ptr error)
{
    // Both the token and the object must match, so a second ending of the same request, such as a
    // cancel after the reply, finds nothing and changes nothing.
    const auto found = pending_.find(request.token_);
    if (found == pending_.end() || found->second.get() != &request) {
        return;
    }
    const SocialProfileRequestPtr held = found->second; // the request lives to the end of this step
    pending_.erase(found);
    request.finished_ = true;
    if (request.timer_) {
        request.timer_->cancel();
        request.timer_.reset();
    }
    if (request.routeTimer_) {
        request.routeTimer_->cancel();
        request.routeTimer_.reset();
    }
    if (error) {
        request.result_.fail(error);
    } else {
        // Without an error the outer optional must hold a value. The inner one may be empty, which
        // is the valid result of a peer that shares nothing.
        request.result_.complete(std::move(*value));
    }
}

bool SocialProfileRequests::receive(const SocialProfileLink &link, const ReceivedSocialProfileControl &control)
{
    if (closed_ || control.method() != SocialProfileMethod::reply) {
        return false;
    }
    const auto found = pending_.find(control.id());
    if (found == pending_.end()) {
        return false;
    }
    const SocialProfileRequestPtr request = found->second;
    // Knowing a pending token is not enough: the reply must come over the same exchange as the
    // query and name the surface of that link. A mismatch leaves the request waiting for the right
    // reply.
    if (!request->link()->sameExchange(link) || control.surface() != link.surface()) {
        return false;
    }
    if (!link.current()) {
        return false;
    }
    if (!request->current()) {
        finish(request, std::nullopt, std::make_exception_ptr(SocialProfileRequestCancelled()));
        return false;
    }
    finish(request, control.profile());
    return true;
}

wendl::Future<void> SocialProfileRequests::close()
{
    if (!closing_) {
        closed_ = true;
        // A copy, because finish() erases from pending_ and would invalidate the iterator of a
        // loop over the map.
        std::vector<SocialProfileRequestPtr> waiting;
        for (const auto &[token, request] : pending_) {
            waiting.push_back(request);
        }
        for (const SocialProfileRequestPtr &request : waiting) {
            finish(request, std::nullopt, std::make_exception_ptr(SocialProfileRequestCancelled()));
        }
        wendl::Completer<void> done;
        closing_ = done.future();
        runClose(std::move(done));
    }
    return *closing_;
}

QCoro::Task<> SocialProfileRequests::runClose(wendl::Completer<void> done)
{
    // Copied before the first wait, since each runSend() erases its own entry from sends_ while
    // this loop is suspended.
    std::vector<wendl::Future<void>> sends;
    for (const auto &[id, send] : sends_) {
        sends.push_back(send);
    }
    for (const wendl::Future<void> &send : sends) {
        co_await send.settled();
    }
    done.complete();
}

} // namespace wendloper
