#pragma once

// A sociable endpoint whose band, openness, photo network and offered photo the test sets, and
// the scopes it hands out. A scope is current while it is not retired, the endpoint is open with
// the band it captured, and its validity test holds.

#include "testing/fake_social_profile_endpoint.h"
#include "service/social/sociable_endpoint.h"

#include "core/errors.h"

#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class FakeSociableEndpoint;

class FakeSociableRequestScope final : public SociableRequestScope {
public:
    FakeSociableRequestScope(const FakeSociableEndpoint &endpoint, bool outgoing, std::function<bool()> valid);

    const SociableEndpoint *endpoint() const override;
    bool outgoing() const override { return outgoing_; }
    std::optional<wendl::WaveAgeBand> band() const override { return band_; }
    bool current() const override;
    std::optional<wendl::WaveAgeBand> currentBand() const override
    {
        return current() ? band_ : std::nullopt;
    }
    std::shared_ptr<ProfilePhotoSource> photo() const override { return outgoing_ && current() ? photo_ : nullptr; }
    bool retired() const override { return retired_; }
    void retire() override { retired_ = true; }

private:
    const FakeSociableEndpoint &endpoint_;
    bool outgoing_;
    std::optional<wendl::WaveAgeBand> band_;
    std::shared_ptr<ProfilePhotoSource> photo_;
    std::function<bool()> valid_;
    bool retired_ = false;
};

class FakeSociableEndpoint final : public SociableEndpoint {
public:
    bool canSend() const override { return open && band.has_value(); }
    ProfilePhotoNetwork *photoNetwork() const override { return network; }
    std::shared_ptr<SociableRequestScope> capture(std::function<bool()> valid, bool outgoing,
                                                  bool requestedByUser) override
    {
        if (refuses) {
            wendl::raise<wendl::StateError>("Sociable request unavailable");
        }
        if (outgoing && !requestedByUser) {
            wendl::raise<wendl::StateError>("A wave requires an explicit local gesture");
        }
        if (outgoing && !canSend()) {
            wendl::raise<wendl::StateError>("Sociable request unavailable");
        }
        auto scope = std::make_shared<FakeSociableRequestScope>(*this, outgoing, std::move(valid));
        scopes.push_back(scope);
        return scope;
    }
    void retire() override { open = false; }

    std::optional<wendl::WaveAgeBand> band = wendl::WaveAgeBand::adults;
    bool open = true;
    // Every capture is refused, as by an endpoint that is being taken down.
    bool refuses = false;
    // The network of the social profile endpoint it attaches beside; none by default.
    ProfilePhotoNetwork *network = nullptr;
    // The photo an outgoing wave captures.
    std::shared_ptr<FakeProfilePhotoSource> photo = std::make_shared<FakeProfilePhotoSource>();
    std::vector<std::shared_ptr<FakeSociableRequestScope>> scopes;
};

inline FakeSociableRequestScope::FakeSociableRequestScope(const FakeSociableEndpoint &endpoint, bool outgoing,
                                                          std::function<bool()> valid)
    : endpoint_(endpoint), outgoing_(outgoing), band_(endpoint.band), photo_(endpoint.photo), valid_(std::move(valid))
{
}

inline const SociableEndpoint *FakeSociableRequestScope::endpoint() const
{
    return &endpoint_;
}

inline bool FakeSociableRequestScope::current() const
{
    if (retired_ || !endpoint_.open || endpoint_.band != band_) {
        return false;
    }
    try {
        return !valid_ || valid_();
    } catch (...) {
        return false;
    }
}

} // namespace wendloper
