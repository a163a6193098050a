/*
 * Turns the state of four services into the root's page. attach() binds inputs_ to their
 * properties, and each change runs evaluate(), which passes inputs_ and state_ to decideRoot() and
 * keeps the result. The invokable methods edit state_ first and then go through stateChanged().
 */
#include "view/pages/root/root_router.h"

#include "controller/app_service_context.h"
#include "service/core/app_services.h"
#include "service/shell/shell_ports.h"
#include "controller/loading_controller.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"

namespace wendloper {

RootRouter::RootRouter(QObject *parent) : QObject(parent) {}

RootRouter::~RootRouter() = default;

void RootRouter::componentComplete()
{
    // No exception may leave QML's construction. A root without the services it reads is a
    // fault of the graph: logged as critical, which the error handler records while installed.
    PageModel::attach(this, lcPages, "Failed to attach the root to its services:",
                      [&](AppServices &services) { attach(services); });
}

void RootRouter::attach(AppServices &services)
{
    loading_ = services.readShared<LoadingController>();
    login_ = services.readShared<ProfileGate>();
    ageGate_ = services.readShared<AgeAccessGate>();
    terms_ = services.readShared<CommunityTermsGate>();
    inputs_.setBinding([this] { return readInputs(); });
    // The subscription ends when its handle is destroyed, hence the member. It reports later
    // changes only, so the first evaluation is called by hand.
    inputsNotifier_ = inputs_.addNotifier([this] { evaluate(); });
    evaluate();
}

RootInputs RootRouter::readInputs() const
{
    // Each value() call on a bindable is recorded as a dependency of the binding; an input added
    // here must be read the same way to be followed.
    RootInputs inputs;
    inputs.loading = loading_->bindableLoading().value();
    inputs.login = login_.get();
    inputs.profileLoading = login_->bindableProfileLoading().value();
    inputs.userInfoComplete = login_->bindableUserInfoComplete().value();
    inputs.localDeviceId = login_->bindableLocalDeviceId().value();
    inputs.access = ageGate_->bindableAccess().value();
    inputs.termsAccepted = terms_->bindableTermsAccepted().value();
    return inputs;
}

void RootRouter::evaluate()
{
    if (!login_) {
        return;
    }
    const RootDecision next = decideRoot(state_, inputs_.value());
    const bool same = next.route == decision_.route && next.onboarding == decision_.onboarding &&
                      next.state == state_ && !next.flowStarted;
    decision_ = next;
    state_ = next.state;
    if (next.flowStarted) {
        ++flowKey_;
    }
    if (!same) {
        Q_EMIT changed();
    }
}

void RootRouter::stateChanged()
{
    decision_.state = state_;
    evaluate();
    // Needed even after evaluate(): state_ already holds the edit by then, so setting profileSaved
    // during a flow compares equal there and emits nothing.
    Q_EMIT changed();
}

void RootRouter::dismissWelcome()
{
    state_.welcomeDismissed = true;
    stateChanged();
}

void RootRouter::markProfileSaved()
{
    state_.profileSaved = true;
    stateChanged();
}

void RootRouter::returnToProfileForm()
{
    state_.profileSaved = false;
    stateChanged();
}

void RootRouter::finishProfileFlow()
{
    // If the profile is still incomplete, with access allowed and terms accepted, stateChanged()
    // starts a new flow at once and flowKey_ goes up by one.
    state_.forgetFlow();
    stateChanged();
}

} // namespace wendloper
