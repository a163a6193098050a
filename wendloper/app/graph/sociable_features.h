#pragma once

// The sociable features of one account as the graph installs them: the sociable runtime first,
// then the public photo and moment runtimes that hang off it.

#include "service/social/sociable_feature_runtime.h"

#include "core/async.h"

#include <memory>

namespace wendloper {

class AppServices;
class ContactMomentRuntime;
class PublicProfilePhotoRuntime;

// What installSociableFeatures put into the registry. The public photo runtime is empty until that
// feature is built.
struct SociableFeatures {
    std::shared_ptr<SociableFeatureRuntime> sociable;
    std::shared_ptr<PublicProfilePhotoRuntime> publicPhotos;
    std::shared_ptr<ContactMomentRuntime> moments;

    // Completes when every installed runtime is ready; fails with the first failure.
    QCoro::Task<> ready() const;
};

// StateError "Sociable features already installed" when a sociable or public photo runtime is
// registered; "Sociable features require the original account graph" when the social profile
// runtime is not current or the login controller has no age gate. Reads SocialProfileRuntime and
// MessageRepository (unregistered: StateError).
SociableFeatures installSociableFeatures(AppServices &services, SociableFeatureRuntime::FailureReporter report);

} // namespace wendloper
