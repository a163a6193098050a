#pragma once

// The asking side of the profile exchange: queries with fresh tokens over a link, each waiting at
// most 20 s for the reply of the same scope and surface.

#include "service/social/social_profile_link.h"

#include "core/protocol_clock.h"
#include "core/time_source.h"
#include "session/noise_session_policy.h"

#include <map>
#include <memory>
#include <optional>

namespace wendloper {

class SocialProfileRequests;

// One outstanding query. Its result is the received profile (none when the peer shares
// nothing), or "Profile request timed out", SocialProfileRequestCancelled or the send's error.
class SocialProfileRequest {
public:
    using Result = std::optional<wendl::ReceivedSocialProfile>;

    const QString &id() const { return token_; }
    const SocialProfileLinkPtr &link() const { return link_; }
    wendl::Future<Result> result() const { return result_.future(); }
    // Not finished, the owner open, the link and the caller's test true; once false, false for good.
    bool current();
    void cancel();

private:
    friend class SocialProfileRequests;
    SocialProfileRequest(std::weak_ptr<SocialProfileRequests> owner, QString token, SocialProfileLinkPtr link,
                         std::function<bool()> valid);

    std::weak_ptr<SocialProfileRequests> owner_;
    QString token_;
    SocialProfileLinkPtr link_;
    std::function<bool()> valid_;
    wendl::Completer<Result> result_;
    std::unique_ptr<wendl::Timer> timer_;
    // Looks for the peer's new route while the link is retired and no reply came.
    std::unique_ptr<wendl::Timer> routeTimer_;
    int renewals_ = 0;
    bool finished_ = false;
    bool stale_ = false;
};

using SocialProfileRequestPtr = std::shared_ptr<SocialProfileRequest>;

// Made with std::make_shared. Limits: 30 pending requests, and the admission window (30 in 60 s,
// 10 per surface and peer).
class SocialProfileRequests : public std::enable_shared_from_this<SocialProfileRequests> {
public:
    static constexpr int maxPending = 30;
    static constexpr wendl::Micros timeout = std::chrono::seconds(20);
    // How often a pending request whose link retired looks for a renewed link, and how many
    // times it moves at most.
    static constexpr wendl::Micros routeCheck = std::chrono::milliseconds(250);
    static constexpr int maxRenewals = 3;

    // The time source runs the time-outs and must outlive the requester.
    SocialProfileRequests(wendl::ProtocolNow now, wendl::TimeSource &timers);
    SocialProfileRequests(const SocialProfileRequests &) = delete;
    SocialProfileRequests &operator=(const SocialProfileRequests &) = delete;

    // SocialProfileRequestCancelled when closed, the link or `valid` is not current or the surface
    // is publicAnnouncement; SocialProfileRequestThrottled by the limits; StateError "Duplicate
    // local profile token" for a token that is pending already.
    SocialProfileRequestPtr request(SocialProfileLinkPtr link, std::function<bool()> valid);
    // True when the reply completed a pending request.
    bool receive(const SocialProfileLink &link, const wendl::ReceivedSocialProfileControl &control);
    // The same completion on every call; never fails.
    wendl::Future<void> close();

    bool isClosed() const { return closed_; }
    int pending() const { return int(pending_.size()); }

private:
    friend class SocialProfileRequest;

    void finish(const SocialProfileRequestPtr &request, std::optional<SocialProfileRequest::Result> value,
                std::exception_ptr error = nullptr);
    void finish(SocialProfileRequest &request, std::optional<SocialProfileRequest::Result> value,
                std::exception_ptr error);
    // Moves a pending request whose link retired to the link's renewal, under a fresh token, and
    // sends the query again there.
    void renewRoute(const SocialProfileRequestPtr &request);
    void startSend(const SocialProfileRequestPtr &request, wendl::SocialProfileControl control);
    QCoro::Task<> runSend(std::uint64_t id, SocialProfileRequestPtr request, wendl::SocialProfileControl control,
                          wendl::Completer<void> done);
    QCoro::Task<> runClose(wendl::Completer<void> done);

    wendl::TimeSource &timers_;
    wendl::NoiseSessionPolicy admission_;
    std::map<QString, SocialProfileRequestPtr> pending_;
    std::map<std::uint64_t, wendl::Future<void>> sends_;
    std::uint64_t nextSend_ = 0;
    bool closed_ = false;
    std::optional<wendl::Future<void>> closing_;
};

using SocialProfileRequestsPtr = std::shared_ptr<SocialProfileRequests>;

// The key of the exchange's admission windows: the surface's name, ":" and the peer id.
QString socialAdmissionKey(wendl::ProfileSurface surface, const QString &peer);

} // namespace wendloper
