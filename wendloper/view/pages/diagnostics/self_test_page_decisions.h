#pragma once

// What the self-test screen shows, decided from the controller's flags, the local checks and the
// session's state, with every text in the user's locale.

#include "view/pages/diagnostics/self_test_local_checks.h"

#include "core/time_source.h"
#include "mesh/mesh_self_test.h"

#include <QString>

#include <map>
#include <optional>

namespace wendloper {

class AppLocalizations;

struct SelfTestPageInputs {
    std::optional<SelfTestLocalChecks> checks;
    bool refreshing = false;
    bool correcting = false;
    bool lastRunFailed = false;
    // The user's contacts are restricted (protected mode).
    bool restricted = false;
    // The session's state.
    bool started = false;
    bool heard = false;
    bool timedOut = false;
    bool roundsStopped = false;
    bool relayMode = false;
    bool stillDirect = false;
    bool error = false;
    bool expired = false;
    std::map<wendl::SelfTestMedium, wendl::SelfTestResult> direct;
    std::optional<wendl::SelfTestResult> relay;
};

// A check line: a title, a text under it, and a tick when its state holds.
struct SelfTestLine {
    bool shown = false;
    bool ticked = false;
    QString title;
    QString text;
};

struct SelfTestView {
    // Before the first successful check run: the progress bar, the error and "Retry".
    bool checksMissing = true;
    bool loadingShown = false;
    bool loadErrorShown = false;
    bool retryEnabled = true;

    // Local checks.
    SelfTestLine bluetooth;
    SelfTestLine bluetoothPermission;
    bool bluetoothFixShown = false;
    bool noBluetoothShown = false;
    SelfTestLine notifications;
    bool notificationFixShown = false;
    bool fixEnabled = true;
    bool protectedShown = false;
    SelfTestLine wifi;

    // The direct test.
    bool passed = false;
    bool openOtherShown = false;
    bool foundBeforeStart = false;
    bool startShown = false;
    QString startLabel;
    bool startEnabled = false;
    // Empty: no status line.
    QString status;
    SelfTestLine bluetoothResult;
    bool wifiOnlyWarningShown = false;
    bool connectionOptionsShown = false;

    // After a pass.
    bool againShown = false;
    bool relayActionShown = false;
    bool relayActionEnabled = false;
    bool relayMode = false;
    bool relayPassed = false;
    QString relayTime;
    QString relayPath;
    // While no relay result exists yet.
    QString relayWaiting;

    bool expiredShown = false;
    bool errorShown = false;
};

// "Response in 0.3 s": the round trip in whole milliseconds over 1000, with exactly one decimal.
QString selfTestResponseText(wendl::Micros roundTrip, const AppLocalizations &texts);

SelfTestView decideSelfTestPage(const SelfTestPageInputs &inputs, const AppLocalizations &texts);

} // namespace wendloper
