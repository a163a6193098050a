/*
 * Stands in for the public photo choice and its runtime, with answers kept in plain fields. In the
 * owner, withdraw() and approve() count the call, change the approved flag and then emit
 * changed(). The runtime contains one owner and hands out that same object as approval() and, with
 * its test controls, as fake(), so what a test sets there is what the application code reads.
 */
#pragma once

#include "service/social/public_profile_photo_runtime.h"
#include "service/social/social_profile_service.h"

#include <stdexcept>

namespace wendloper {

// The public-photo choice with values the test sets; withdrawals and approvals are counted.
class FakePublicProfilePhotoOwner final : public PublicProfilePhotoOwner {
public:
    bool known() const override { return known_; }
    bool approved() const override { return approved_; }
    bool adultChoicePermitted() const override { return adult; }
    bool hasFailure() const override { return failure; }

    QCoro::Task<> withdraw() override
    {
        ++withdrawals;
        // The flag changes before the signal, so a directly connected slot already reads the new
        // value.
        approved_ = false;
        Q_EMIT changed();
        co_return;
    }
    QCoro::Task<> approve(SocialProfileActionPtr action) override
    {
        ++approvals;
        // The order matters: with failApprovals set, or with a null action, claim() is not called.
        // The attempt has been counted by then, so `approvals` includes refused ones.
        if (failApprovals || !action || !action->claim()) {
            throw std::runtime_error("photo choice not stored");
        }
        approved_ = true;
        Q_EMIT changed();
        co_return;
    }
    // Reads the same field as adultChoicePermitted(), so a test cannot set the two apart.
    bool eligible() const override { return adult; }
    std::shared_ptr<const void> choiceScope() const override { return scope; }
    QCoro::Task<> saveProfile(SocialProfileActionPtr, std::optional<ProfileAvailabilityDeadline>,
                              std::shared_ptr<const void>, std::optional<wendl::ProfileThumbnail>, bool,
                              wendl::SocialProfile) override
    {
        ++saves;
        throw std::runtime_error("profile not stored");
        // Never reached, but it makes this a coroutine, so the exception travels in the task.
        co_return;
    }
    bool profileSaveWasAdmittedTo(const SocialProfileActionPtr &, const std::shared_ptr<const void> &) const override
    {
        return false;
    }
    // Unlike withdraw() and approve(), these setters do not emit changed().
    void setApproved(bool approved) { approved_ = approved; }
    void setKnown(bool known) { known_ = known; }

    bool adult = true;
    bool failure = false;
    bool failApprovals = false;
    int withdrawals = 0;
    int approvals = 0;
    int saves = 0;
    // A fresh allocation for each fake, so the scope is non-null and two fakes have different
    // scopes.
    std::shared_ptr<const void> scope = std::make_shared<int>(0);

private:
    bool known_ = true;
    bool approved_ = false;
};

class FakePublicProfilePhotoRuntime final : public PublicProfilePhotoRuntime {
public:
    bool current() const override { return current_; }
    QCoro::Task<> ready() override { co_return; }
    PublicProfilePhotoOwner &approval() override { return owner_; }
    const SocialProfileRuntime *socialRuntime() const override { return socialRuntime_; }
    bool viewerPermitted() const override { return false; }
    std::shared_ptr<const void> scope() const override { return nullptr; }
    std::optional<SocialProfileSource> publication(std::function<bool()>) override { return std::nullopt; }
    ProfilePhotoSourcePtr sourceFor(const ProfilePhotoLink &) override { return nullptr; }
    QCoro::Task<> onClose() override { co_return; }

    FakePublicProfilePhotoOwner &fake() { return owner_; }
    void setCurrent(bool current) { current_ = current; }
    // The pointer is not owned; the runtime it points to must live as long as it is used here.
    void setSocialRuntime(const SocialProfileRuntime *runtime) { socialRuntime_ = runtime; }

private:
    bool current_ = true;
    const SocialProfileRuntime *socialRuntime_ = nullptr;
    FakePublicProfilePhotoOwner owner_;
};

} // namespace wendloper
