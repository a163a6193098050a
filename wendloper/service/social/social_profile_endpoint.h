#pragma once

// The adapter through which the transport service reaches the social profile feature: it
// announces, answers and asks for profiles through the requester and responder it owns, serves
// photos through the network it shares with sociable mode (compared by identity), and tracks the
// link preparations it runs so that closing waits for them.

#include "core/async.h"
#include "core/time_source.h"
#include "features/social/social_profile_announcement.h"
#include "service/social/profile_photo_network.h"
#include "service/social/social_profile_requests.h"
#include "service/social/social_profile_responder.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendloper {

class SocialProfileEndpoint {
public:
    using Publication =
        std::function<std::optional<SocialProfileSource>(wendl::ProfileAudience audience, wendl::ProfileSurface surface)>;
    using PublicScope = std::function<std::shared_ptr<const void>()>;

    struct Parts {
        // The runtime is current and the own profile may be published.
        std::function<bool()> active;
        wendl::ProtocolNow now;
        // Runs the requests' time-outs; must outlive the endpoint.
        wendl::TimeSource *timers = nullptr;
        ProfilePhotoNetworkPtr network;
        // Whether strangers may be shown the public photo, and the object currently offered them.
        std::function<bool()> publicViewer;
        PublicScope publicScope;
        Publication publication;
    };

    explicit SocialProfileEndpoint(Parts parts);
    virtual ~SocialProfileEndpoint();
    SocialProfileEndpoint(const SocialProfileEndpoint &) = delete;
    SocialProfileEndpoint &operator=(const SocialProfileEndpoint &) = delete;

    virtual ProfilePhotoNetwork *photoNetwork() const { return parts_.network.get(); }
    SocialProfileRequests &requests() const { return *requests_; }
    SocialProfileResponder &responder() const { return *responder_; }

    bool isClosed() const { return closed_; }
    // False once closed; otherwise the active gate (a throw counts as false).
    bool active() const;
    // The own profile for strangers' announcements, or none.
    std::optional<wendl::SocialProfileAnnouncement> announcement() const;
    // A reply goes to the requests, a query to the responder with the publication for `audience`.
    void receive(const SocialProfileLinkPtr &link, const wendl::ReceivedSocialProfileControl &control,
                 wendl::ProfileAudience audience);
    // Open, active, a public scope and a public viewer; never fails.
    bool publicPhotosEnabled() const;
    // The object offered to strangers now, or none; never fails.
    std::shared_ptr<const void> publicPhotoSource() const;

    // Runs `action` at once and tracks it until it ends; StateError "Profile endpoint retired"
    // (the action not run) when closed or not active.
    template <typename T>
    QCoro::Task<T> runPreparation(std::function<QCoro::Task<T>()> action)
    {
        if (closed_ || !active()) {
            wendl::raise<wendl::StateError>("Profile endpoint retired");
        }
        const std::uint64_t id = beginPreparation();
        wendl::Future<T> running = [&] {
            try {
                return wendl::share(action());
            } catch (...) {
                return wendl::Future<T>::failed(std::current_exception());
            }
        }();
        running.onSettled([weak = std::weak_ptr<State>(state_), id] { endPreparation(weak, id); });
        if constexpr (std::is_void_v<T>) {
            co_await running;
        } else {
            co_return co_await running;
        }
    }

    // Marks the endpoint closed, then waits for the preparations, the requests, the responder and
    // the photo network; the same completion on every call, failing with the first failure.
    virtual wendl::Future<void> close();

private:
    struct State {
        std::map<std::uint64_t, wendl::Completer<void>> preparations;
        std::uint64_t next = 0;
    };

    std::uint64_t beginPreparation();
    static void endPreparation(const std::weak_ptr<State> &weak, std::uint64_t id);
    QCoro::Task<> runClose(wendl::Completer<void> done);

    Parts parts_;
    SocialProfileRequestsPtr requests_;
    SocialProfileResponderPtr responder_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    bool closed_ = false;
    std::optional<wendl::Future<void>> closing_;
};

} // namespace wendloper
