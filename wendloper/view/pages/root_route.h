#pragma once

#include "model/age_access.h"

#include <QString>

#include <optional>

namespace wendloper {

class ProfileGate;

// The page the root shows.
enum class RootRoute { loading, welcome, ageGate, community, profileFlow, home };

// "loading", "welcome", "ageGate", "community", "profileFlow" or "home".
QString rootRouteName(RootRoute route);

// Everything the root reads of the services on one evaluation.
struct RootInputs {
    bool loading = true;
    // The login controller in force (its identity only) and what it reports.
    const ProfileGate *login = nullptr;
    bool profileLoading = false;
    bool userInfoComplete = false;
    QString localDeviceId;
    AgeAccess access = AgeAccess::checking;
    bool termsAccepted = false;

    bool operator==(const RootInputs &) const = default;
};

// What the root keeps between evaluations; it lives as long as the mounted root.
struct RootState {
    bool welcomeDismissed = false;
    // The login controller whose first-profile flow is running, or none.
    const ProfileGate *flowOwner = nullptr;
    std::optional<QString> flowDeviceId;
    bool profileSaved = false;

    bool flowRunning() const { return flowOwner != nullptr; }
    void forgetFlow()
    {
        flowOwner = nullptr;
        flowDeviceId.reset();
        profileSaved = false;
    }

    bool operator==(const RootState &) const = default;
};

struct RootDecision {
    RootRoute route = RootRoute::loading;
    // Whether the page is shown as part of the first start.
    bool onboarding = false;
    // The state after this evaluation (a flow started or forgotten).
    RootState state;
};

// The root's routing: spinner while loading, then welcome, age gate, community terms, the
// first-profile flow and the home page, in that order.
RootDecision decideRoot(const RootState &state, const RootInputs &inputs);

} // namespace wendloper
