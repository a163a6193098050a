#pragma once

#include "model/age_access.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace wendloper {

class ProfileGate;

// The pages the root can show, as QML names them (RootPage.Welcome). Only its enumeration is
// used; it is never created.
class RootPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("RootPage only names the root's pages")

public:
    // Capitalised: QML reaches only enumeration values whose names begin with a capital.
    enum class Route { Loading, Welcome, AgeGate, Community, ProfileFlow, Home };
    Q_ENUM(Route)
};

using RootRoute = RootPage::Route;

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
    RootRoute route = RootRoute::Loading;
    // Whether the page is shown as part of the first start.
    bool onboarding = false;
    // The state after this evaluation (a flow started or forgotten).
    RootState state;
    // This evaluation started a new first-profile flow, whose page is built afresh.
    bool flowStarted = false;
};

// A running flow belongs to one login controller and one local device id; a change of either ends it.
bool flowStillApplies(const RootState &state, const RootInputs &inputs);
// The first start lasts until the profile is complete and no first-profile flow is running.
bool isOnboarding(bool userInfoComplete, const RootState &state);
// Only someone on their first start who still needs the age gate sees the welcome, until they
// dismiss it.
bool showsWelcome(AgeAccess access, bool onboarding, const RootState &state);

// The root's routing: spinner while loading, then welcome, age gate, community terms, the
// first-profile flow and the home page, in that order.
RootDecision decideRoot(const RootState &state, const RootInputs &inputs);

} // namespace wendloper
