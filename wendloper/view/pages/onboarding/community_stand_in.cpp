/*
 * Lets the user accept the community rules and reports whether the profile is still incomplete.
 * Attaching stores the policy service and, if registered, binds the completeness flag to the
 * profile gate; agreeNow then runs the acceptance under the busy flag. Both values reach QML
 * through one shared change signal.
 */
#include "view/pages/onboarding/community_stand_in.h"

#include "controller/app_service_context.h"
#include "service/core/app_services.h"
#include "service/account/community_policy_service.h"
#include "service/shell/shell_ports.h"
#include "view/pages/root/pages_log.h"

#include "core/errors.h"

#include <QPointer>

namespace wendloper {

CommunityStandInModel::CommunityStandInModel(QObject *parent) : QObject(parent) {}

CommunityStandInModel::~CommunityStandInModel() = default;

void CommunityStandInModel::componentComplete()
{
    try {
        attach(AppServiceContext::services(this));
    } catch (...) {
        qCCritical(lcPages).noquote() << "Failed to attach the community page to its services:"
                                       << wendl::describeException(std::current_exception());
    }
}

void CommunityStandInModel::attach(AppServices &services)
{
    policy_ = services.readShared<CommunityPolicyService>();
    // The profile gate is optional; without it profileIncomplete stays at its initial true.
    if (services.contains<ProfileGate>()) {
        profile_ = services.readShared<ProfileGate>();
        profileIncomplete_.setBinding([gate = profile_] { return !gate->bindableUserInfoComplete().value(); });
        // The notifier reports later changes only, so the first bound value is announced by the
        // signal at the end of attach.
        notifier_ = profileIncomplete_.addNotifier([this] { Q_EMIT changed(); });
    }
    Q_EMIT changed();
}

void CommunityStandInModel::agree()
{
    agreeNow();
}

QCoro::Task<> CommunityStandInModel::agreeNow()
{
    if (!policy_ || busy_) {
        co_return;
    }
    // The model may be destroyed during the wait, so the coroutine keeps a weak pointer to it and
    // its own reference to the service.
    QPointer<CommunityStandInModel> self(this);
    std::shared_ptr<CommunityPolicyService> policy = policy_;
    busy_ = true;
    Q_EMIT changed();
    try {
        QCoro::Task<> agreeing = policy->agree();
        co_await agreeing;
    } catch (...) {
        qCWarning(lcPages).noquote() << "The community rules could not be accepted:"
                                     << wendl::describeException(std::current_exception());
    }
    // Success and failure both clear busy, so a failed attempt can be repeated.
    if (self) {
        busy_ = false;
        Q_EMIT changed();
    }
}

} // namespace wendloper
