/*
 * Installs the sociable, public photo and moment runtimes of one account in that order and gathers
 * them in one record. The checks come first, so a refused call has installed nothing. A moment
 * failure is reported and tolerated, while a failure of the other two reaches the caller.
 */
#include "app/graph/sociable_features.h"

#include "service/moments/contact_moments.h"
#include "service/social/public_profile_photos.h"
#include "service/social/social_profile_runtime.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "service/messaging/message_repository.h"
#include "service/social/public_profile_photo_runtime.h"
#include "service/social/sociable_runtime.h"

#include "core/errors.h"

namespace wendloper {

// Waits for one runtime after the other and skips empty ones. The first failure leaves the
// coroutine, so the runtimes after it are not awaited.
QCoro::Task<> SociableFeatures::ready() const
{
    if (sociable) {
        QCoro::Task<> waiting = sociable->ready();
        co_await std::move(waiting);
    }
    if (publicPhotos) {
        QCoro::Task<> waiting = publicPhotos->ready();
        co_await std::move(waiting);
    }
    if (moments) {
        QCoro::Task<> waiting = moments->ready();
        co_await std::move(waiting);
    }
}

SociableFeatures installSociableFeatures(AppServices &services, SociableFeatureRuntime::FailureReporter report)
{
    if (services.contains<SociableFeatureRuntime>() || services.contains<SociableRuntime>() ||
        services.contains<PublicProfilePhotoRuntime>() || services.contains<ContactMomentRuntime>()) {
        wendl::raise<wendl::StateError>("Sociable features already installed");
    }
    SocialProfileRuntime &social = services.read<SocialProfileRuntime>();
    // Read only for its effect: an unregistered repository fails here, before the first install.
    services.read<MessageRepository>();
    if (!social.current() || !services.read<LoginController>().ageGate()) {
        wendl::raise<wendl::StateError>("Sociable features require the original account graph");
    }
    SociableFeatures features;
    features.sociable = installSociableFeature(services, report);
    features.publicPhotos = installPublicProfilePhotoFeature(services, report);
    // The moment runtime comes last.
    try {
        features.moments = installContactMomentFeature(services, report);
    } catch (...) {
        // Moments stay unavailable; the rest of sociable mode goes on.
        if (report) {
            // `moments` was never assigned on this path and stays null, which ready() skips.
            report(std::current_exception());
        }
    }
    return features;
}

} // namespace wendloper
