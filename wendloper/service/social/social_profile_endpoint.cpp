/*
 * Gates and routes profile traffic between the transport and the requester and responder it owns.
 * Incoming replies go to the requester and other controls to the responder, which gets a callback
 * for fetching the publication. Link preparations are kept as markers in a shared state block, and
 * close() first bars new ones, then waits for those markers and for each owned or shared part to
 * close.
 */
#include "service/social/social_profile_endpoint.h"

#include <vector>

namespace wendloper {

using wendl::ProfileAudience;
using wendl::ProfileSurface;
using wendl::SocialProfileMethod;

SocialProfileEndpoint::SocialProfileEndpoint(Parts parts) : parts_(std::move(parts))
{
    Q_ASSERT_X(parts_.timers, "SocialProfileEndpoint", "a time source is required");
    requests_ = std::make_shared<SocialProfileRequests>(parts_.now, *parts_.timers);
    responder_ = std::make_shared<SocialProfileResponder>(parts_.now);
}

SocialProfileEndpoint::~SocialProfileEndpoint() = default;

bool SocialProfileEndpoint::active() const
{
    // The gate is checked for being set because socialTestHolds() accepts an empty test; an
    // endpoint without a gate stays inactive.
    return !closed_ && parts_.active && socialTestHolds(parts_.active);
}

std::optional<wendl::SocialProfileAnnouncement> SocialProfileEndpoint::announcement() const
{
    if (!active() || !parts_.publication) {
        return std::nullopt;
    }
    try {
        const std::optional<SocialProfileSource> source =
            parts_.publication(ProfileAudience::stranger, ProfileSurface::publicAnnouncement);
        // As with the active gate, an unset permission refuses instead of passing.
        if (!source || !source->allowed || !socialTestHolds(source->allowed)) {
            return std::nullopt;
        }
        return wendl::SocialProfileAnnouncement::fromProjection(source->projection, source->remainingAvailability);
    } catch (...) {
        // An availability that ended between the projection and the encoding: nothing to show.
        return std::nullopt;
    }
}

void SocialProfileEndpoint::receive(const SocialProfileLinkPtr &link,
                                    const wendl::ReceivedSocialProfileControl &control, ProfileAudience audience)
{
    if (!link || !active()) {
        return;
    }
    if (control.method() == SocialProfileMethod::reply) {
        requests_->receive(*link, control);
        return;
    }
    const ProfileSurface surface = link->surface();
    // The gates are tested again inside the callback, since the endpoint may have closed between
    // accepting the query and fetching the publication.
    responder_->accept(link, control, [this, audience, surface]() -> std::optional<SocialProfileSource> {
        if (closed_ || !active() || !parts_.publication) {
            return std::nullopt;
        }
        return parts_.publication(audience, surface);
    });
}

bool SocialProfileEndpoint::publicPhotosEnabled() const
{
    try {
        return active() && parts_.publicScope && parts_.publicScope() != nullptr && parts_.publicViewer &&
               parts_.publicViewer();
    } catch (...) {
        return false;
    }
}

std::shared_ptr<const void> SocialProfileEndpoint::publicPhotoSource() const
{
    try {
        return parts_.publicScope ? parts_.publicScope() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

std::uint64_t SocialProfileEndpoint::beginPreparation()
{
    const std::uint64_t id = state_->next++;
    state_->preparations.emplace(id, wendl::Completer<void>());
    return id;
}

// Static and given a weak reference, so a preparation that outlives the endpoint ends here without
// touching it.
void SocialProfileEndpoint::endPreparation(const std::weak_ptr<State> &weak, std::uint64_t id)
{
    const std::shared_ptr<State> state = weak.lock();
    if (!state) {
        return;
    }
    const auto found = state->preparations.find(id);
    if (found != state->preparations.end()) {
        wendl::Completer<void> marker = found->second;
        // Erased before completing, so code resumed by the marker finds the entry gone.
        state->preparations.erase(found);
        marker.complete();
    }
}

wendl::Future<void> SocialProfileEndpoint::close()
{
    if (!closing_) {
        // Set first, so runPreparation() refuses new work and the markers runClose() collects are
        // all there will be.
        closed_ = true;
        wendl::Completer<void> done;
        closing_ = done.future();
        runClose(std::move(done));
    }
    return *closing_;
}

QCoro::Task<> SocialProfileEndpoint::runClose(wendl::Completer<void> done)
{
    std::vector<wendl::Future<void>> waits;
    for (const auto &[id, marker] : state_->preparations) {
        waits.push_back(marker.future());
    }
    // The parts start closing before the first wait, so a slow preparation does not delay them.
    waits.push_back(requests_->close());
    waits.push_back(responder_->close());
    if (parts_.network) {
        waits.push_back(parts_.network->close());
    }
    std::exception_ptr failure;
    // Every wait is finished even after a failure, and the first error in list order is reported:
    // if both the requests and the network fail, the requests' error wins. Markers only ever
    // complete here, so a failed preparation does not fail closing.
    for (const wendl::Future<void> &wait : waits) {
        co_await wait.settled();
        if (wait.hasError() && !failure) {
            failure = wait.error();
        }
    }
    if (failure) {
        done.fail(failure);
    } else {
        done.complete();
    }
}

} // namespace wendloper
