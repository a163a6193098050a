#pragma once

// One profile exchange scope with one peer, as the transport builds it, and the small helpers the
// exchange's background steps share.

#include "core/async.h"
#include "core/errors.h"
#include "core/microtask_queue.h"
#include "features/social/social_profile_control.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

// A request refused by the limits of the profile exchange.
class SocialProfileRequestThrottled : public wendl::StateError {
public:
    SocialProfileRequestThrottled() : StateError(QStringLiteral("Profile request throttled")) {}
    const char *typeName() const noexcept override { return "SocialProfileRequestThrottled"; }
};

// A request that was refused, withdrawn or cut off.
class SocialProfileRequestCancelled : public wendl::StateError {
public:
    SocialProfileRequestCancelled() : StateError(QStringLiteral("Profile request cancelled")) {}
    const char *typeName() const noexcept override { return "SocialProfileRequestCancelled"; }
};

// False when the test answers false or throws; an empty test holds.
inline bool socialTestHolds(const std::function<bool()> &test)
{
    try {
        return !test || test();
    } catch (...) {
        return false;
    }
}

// Completes as a deferred step, after the caller's current step.
inline wendl::Future<void> socialNextStep()
{
    wendl::Completer<void> step;
    wendl::MicrotaskQueue::post([step]() mutable { step.complete(); });
    return step.future();
}

// Immutable. Two links are the same scope exactly when their scope objects are the same object
// (the transport hands out one object per binding). `send` hands the encoded control to the link
// and fails with SocialProfileRequestCancelled once the link or `stillValid` is not current.
//
// `renew`, when given, answers a current link of the same binding (peer, identities and
// permissions) over the peer's route of now, or none: a direct session replaced by another one to
// the same contact leaves the exchanges that went out on it unanswered, and their asker moves them.
class SocialProfileLink {
public:
    using Send = std::function<QCoro::Task<>(wendl::SocialProfileControl control, std::function<bool()> stillValid)>;
    using Renew = std::function<std::shared_ptr<const SocialProfileLink>()>;

    SocialProfileLink(QString peer, wendl::ProfileSurface surface, std::shared_ptr<const void> scope,
                      std::function<bool()> current, Send send, Renew renew = {})
        : peer_(std::move(peer)), surface_(surface), scope_(std::move(scope)), current_(std::move(current)),
          send_(std::move(send)), renew_(std::move(renew))
    {
    }

    const QString &peer() const { return peer_; }
    wendl::ProfileSurface surface() const { return surface_; }
    const std::shared_ptr<const void> &scope() const { return scope_; }
    // False when the callback answers false or throws.
    bool current() const { return current_ && socialTestHolds(current_); }
    QCoro::Task<> send(wendl::SocialProfileControl control, std::function<bool()> stillValid) const
    {
        return send_(std::move(control), std::move(stillValid));
    }
    bool sameExchange(const SocialProfileLink &other) const
    {
        return peer_ == other.peer_ && surface_ == other.surface_ && scope_ == other.scope_;
    }
    // A current link of another scope for the same peer and surface, or none (also when the
    // callback throws or this link is still current).
    std::shared_ptr<const SocialProfileLink> renewed() const
    {
        if (!renew_ || current()) {
            return nullptr;
        }
        try {
            std::shared_ptr<const SocialProfileLink> next = renew_();
            if (next && next->peer_ == peer_ && next->surface_ == surface_ && next->scope_ != scope_ &&
                next->current()) {
                return next;
            }
        } catch (...) {
        }
        return nullptr;
    }

private:
    QString peer_;
    wendl::ProfileSurface surface_;
    std::shared_ptr<const void> scope_;
    std::function<bool()> current_;
    Send send_;
    Renew renew_;
};

using SocialProfileLinkPtr = std::shared_ptr<const SocialProfileLink>;

} // namespace wendloper
