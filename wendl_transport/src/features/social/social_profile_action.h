#pragma once

#include <functional>
#include <memory>

namespace wendl {

// The one-shot proof that an operation was started by an explicit user gesture and is still
// wanted. Fresh -> claimed (by `claim`); either -> retired (by `retire`, or when the validity
// callback answers false or throws). Retired is final.
class SocialProfileAction {
public:
    explicit SocialProfileAction(std::function<bool()> valid);
    SocialProfileAction(const SocialProfileAction &) = delete;
    SocialProfileAction &operator=(const SocialProfileAction &) = delete;

    // False once retired; otherwise the validity callback decides, and a false answer or a throw
    // retires the action for good.
    bool current();
    // True only for the first claim of a current action.
    bool claim();
    void retire() { retired_ = true; }

    bool retired() const { return retired_; }
    bool claimed() const { return claimed_; }

    // The publication epoch a save under this action created; an opaque identity compared by
    // address, none until the save sets it.
    const std::shared_ptr<const void> &publicationEpoch() const { return publicationEpoch_; }
    void setPublicationEpoch(std::shared_ptr<const void> epoch) { publicationEpoch_ = std::move(epoch); }

private:
    std::function<bool()> valid_;
    bool retired_ = false;
    bool claimed_ = false;
    std::shared_ptr<const void> publicationEpoch_;
};

} // namespace wendl
