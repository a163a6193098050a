/*
 * Picks the route to show and gives routes their text names. decideRoot() copies the state, drops
 * a flow whose login or device id has changed, and lets the first matching step decide. A flow
 * started or dropped shows only in the returned state.
 */
#include "view/pages/root_route.h"

namespace wendloper {

QString rootRouteName(RootRoute route)
{
    // Without a default label, compilers can warn when a new route has no case here.
    switch (route) {
    case RootRoute::loading:
        return QStringLiteral("loading");
    case RootRoute::welcome:
        return QStringLiteral("welcome");
    case RootRoute::ageGate:
        return QStringLiteral("ageGate");
    case RootRoute::community:
        return QStringLiteral("community");
    case RootRoute::profileFlow:
        return QStringLiteral("profileFlow");
    case RootRoute::home:
        return QStringLiteral("home");
    }
    Q_UNREACHABLE();
    return {};
}

RootDecision decideRoot(const RootState &state, const RootInputs &inputs)
{
    RootDecision decision;
    decision.state = state;
    if (inputs.loading || !inputs.login || inputs.profileLoading) {
        return decision;
    }
    RootState &next = decision.state;
    if (next.flowOwner != inputs.login || next.flowDeviceId != inputs.localDeviceId) {
        next.forgetFlow();
    }
    decision.onboarding = !(inputs.userInfoComplete && !next.flowRunning());

    if (inputs.access == AgeAccess::required && decision.onboarding && !next.welcomeDismissed) {
        decision.route = RootRoute::welcome;
        return decision;
    }
    // Catches every value but allowed, so checking leads to the age gate too, and so does required
    // once the welcome is dismissed.
    if (inputs.access != AgeAccess::allowed) {
        decision.route = RootRoute::ageGate;
        return decision;
    }
    if (!inputs.termsAccepted) {
        decision.route = RootRoute::community;
        return decision;
    }
    if (!inputs.userInfoComplete && !next.flowRunning()) {
        next.flowOwner = inputs.login;
        next.flowDeviceId = inputs.localDeviceId;
    }
    decision.route = next.flowRunning() ? RootRoute::profileFlow : RootRoute::home;
    return decision;
}

} // namespace wendloper
