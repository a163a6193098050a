/*
 * Decides whether a wave, sent or answered, may still go on. capture() takes a snapshot of the
 * endpoint's token and band, and the scope compares it with fresh readings each time it is asked,
 * retiring itself at the first mismatch. An outgoing capture must also find a band and get through
 * the photo lookup, or it raises.
 */
#include "service/social/sociable_mode_endpoint.h"

#include "core/errors.h"

namespace wendloper {

// The raw pointer serves only as an identity for endpoint(). Access goes through the weak one, so
// a scope does not keep its endpoint alive.
SociableModeRequestScope::SociableModeRequestScope(const std::shared_ptr<const SociableModeEndpoint> &endpoint,
                                                   std::shared_ptr<const void> generation,
                                                   std::optional<wendl::WaveAgeBand> band, bool wave,
                                                   std::function<bool()> valid)
    : owner_(endpoint.get()), endpoint_(endpoint), generation_(std::move(generation)), band_(band), wave_(wave), valid_(std::move(valid))
{
}

const SociableEndpoint *SociableModeRequestScope::endpoint() const
{
    return owner_;
}

// The failure is latched, so a band that goes from teenagers to adults and back does not revive
// the scope. A missing validity test or an exception counts as failure.
bool SociableModeRequestScope::current() const
{
    const std::shared_ptr<const SociableModeEndpoint> endpoint = endpoint_.lock();
    if (retired_ || !endpoint || endpoint->retired_ || !generation_) {
        retired_ = true;
        return false;
    }
    bool pass = false;
    try {
        // The token is compared first, so the caller's test and the band are not evaluated for an
        // outdated scope.
        pass = endpoint->readGeneration() == generation_ && valid_ && valid_() && endpoint->readBand() == band_;
    } catch (...) {
        pass = false;
    }
    if (!pass) {
        retired_ = true;
    }
    return pass;
}

std::optional<wendl::WaveAgeBand> SociableModeRequestScope::currentBand() const
{
    return current() ? band_ : std::nullopt;
}

std::shared_ptr<ProfilePhotoSource> SociableModeRequestScope::photo() const
{
    return wave_ && current() ? photo_ : nullptr;
}

SociableModeEndpoint::SociableModeEndpoint(Parts parts) : parts_(std::move(parts)) {}

SociableModeEndpoint::Band SociableModeEndpoint::readBand() const
{
    return parts_.band ? parts_.band() : std::nullopt;
}

std::shared_ptr<const void> SociableModeEndpoint::readGeneration() const
{
    return parts_.generation ? parts_.generation() : nullptr;
}

bool SociableModeEndpoint::canSend() const
{
    if (retired_) {
        return false;
    }
    try {
        return readBand().has_value();
    } catch (...) {
        return false;
    }
}

// Needs an endpoint owned by a shared_ptr, because of shared_from_this. An incoming capture does
// not raise for a retired endpoint: it returns a scope whose current() is false.
std::shared_ptr<SociableRequestScope> SociableModeEndpoint::capture(std::function<bool()> valid, bool outgoing,
                                                                    bool requestedByUser)
{
    if (outgoing && !requestedByUser) {
        wendl::raise<wendl::StateError>("A wave requires an explicit local gesture");
    }
    std::shared_ptr<const void> generation;
    Band band;
    if (!retired_) {
        try {
            generation = readGeneration();
            band = readBand();
        } catch (...) {
            band.reset();
        }
    }
    auto scope = std::make_shared<SociableModeRequestScope>(shared_from_this(), std::move(generation), band, outgoing,
                                                            std::move(valid));
    if (!outgoing) {
        return scope;
    }
    const Band current = scope->currentBand();
    if (!current) {
        wendl::raise<wendl::StateError>("Sociable request unavailable");
    }
    // The scope stores the photo source, which may keep this predicate; a strong pointer here
    // could then form a cycle that frees neither.
    const std::weak_ptr<SociableModeRequestScope> weak = scope;
    scope->photo_ = parts_.photos ? parts_.photos(*current, [weak] {
        const std::shared_ptr<SociableModeRequestScope> held = weak.lock();
        return held && held->current();
    })
                                  : nullptr;
    // The photo lookup runs outside code that may change the band or the token, so the scope is
    // tested once more before it is handed out.
    if (!scope->current()) {
        wendl::raise<wendl::StateError>("Sociable request retired during source capture");
    }
    return scope;
}

} // namespace wendloper
