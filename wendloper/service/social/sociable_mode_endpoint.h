#pragma once

// The sociable runtime's endpoint at the transport and the scopes it hands out: a scope captures
// the runtime's sociable generation and band, and stays current only while both are unchanged,
// the endpoint is open and the transport's validity test holds.

#include "service/social/sociable_endpoint.h"

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class SociableModeEndpoint;

class SociableModeRequestScope final : public SociableRequestScope {
public:
    SociableModeRequestScope(const std::shared_ptr<const SociableModeEndpoint> &endpoint, std::shared_ptr<const void> generation,
                             std::optional<wendl::WaveAgeBand> band, bool wave, std::function<bool()> valid);

    const SociableEndpoint *endpoint() const override;
    bool outgoing() const override { return wave_; }
    std::optional<wendl::WaveAgeBand> band() const override { return band_; }
    bool current() const override;
    std::optional<wendl::WaveAgeBand> currentBand() const override;
    std::shared_ptr<ProfilePhotoSource> photo() const override;
    bool retired() const override { return retired_; }
    void retire() override { retired_ = true; }

private:
    friend class SociableModeEndpoint;

    // The endpoint's address names it; the weak reference reads it while it lives.
    const SociableModeEndpoint *owner_;
    std::weak_ptr<const SociableModeEndpoint> endpoint_;
    std::shared_ptr<const void> generation_;
    std::optional<wendl::WaveAgeBand> band_;
    bool wave_;
    std::function<bool()> valid_;
    std::shared_ptr<ProfilePhotoSource> photo_;
    mutable bool retired_ = false;
};

class SociableModeEndpoint final : public SociableEndpoint, public std::enable_shared_from_this<SociableModeEndpoint> {
public:
    using Band = std::optional<wendl::WaveAgeBand>;
    using PhotoFactory =
        std::function<std::shared_ptr<ProfilePhotoSource>(wendl::WaveAgeBand band, std::function<bool()> valid)>;

    struct Parts {
        ProfilePhotoNetwork *network = nullptr;
        std::function<Band()> band;
        std::function<std::shared_ptr<const void>()> generation;
        PhotoFactory photos;
    };

    explicit SociableModeEndpoint(Parts parts);

    bool canSend() const override;
    ProfilePhotoNetwork *photoNetwork() const override { return parts_.network; }
    std::shared_ptr<SociableRequestScope> capture(std::function<bool()> valid, bool outgoing,
                                                  bool requestedByUser) override;
    void retire() override { retired_ = true; }
    bool retired() const { return retired_; }

private:
    friend class SociableModeRequestScope;

    Band readBand() const;
    std::shared_ptr<const void> readGeneration() const;

    Parts parts_;
    bool retired_ = false;
};

} // namespace wendloper
