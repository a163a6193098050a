/*
 * Chooses the root page from the kept state and the current inputs, without side effects.
 * decideRoot() works on a copy of the state, ends a flow that no longer applies, then returns at
 * the first page whose condition holds. The caller has to store the returned state for a started
 * flow to last.
 */
#include "view/pages/root/root_route.h"

namespace wendloper {

bool flowStillApplies(const RootState &state, const RootInputs &inputs)
{
    return state.flowOwner == inputs.login && state.flowDeviceId == inputs.localDeviceId;
}

bool isOnboarding(bool userInfoComplete, const RootState &state)
{
    return !userInfoComplete || state.flowRunning();
}

bool showsWelcome(AgeAccess access, bool onboarding, const RootState &state)
{
    return access == AgeAccess::required && onboarding && !state.welcomeDismissed;
}

RootDecision decideRoot(const RootState &state, const RootInputs &inputs)
{
    RootDecision decision;
    decision.state = state;
    // Returns before the flow check, so a running flow survives a reload.
    if (inputs.loading || !inputs.login || inputs.profileLoading) {
        return decision;
    }
    RootState &next = decision.state;
    if (!flowStillApplies(next, inputs)) {
        next.forgetFlow();
    }
    decision.onboarding = isOnboarding(inputs.userInfoComplete, next);

    if (showsWelcome(inputs.access, decision.onboarding, next)) {
        decision.route = RootRoute::Welcome;
        return decision;
    }
    if (inputs.access != AgeAccess::allowed) {
        decision.route = RootRoute::AgeGate;
        return decision;
    }
    if (!inputs.termsAccepted) {
        decision.route = RootRoute::Community;
        return decision;
    }
    // Once started, the flow holds the route: when userInfoComplete turns true, flowRunning()
    // still gives ProfileFlow until forgetFlow().
    if (!inputs.userInfoComplete && !next.flowRunning()) {
        next.flowOwner = inputs.login;
        next.flowDeviceId = inputs.localDeviceId;
        decision.flowStarted = true;
    }
    decision.route = next.flowRunning() ? RootRoute::ProfileFlow : RootRoute::Home;
    return decision;
}

} // namespace wendloper
