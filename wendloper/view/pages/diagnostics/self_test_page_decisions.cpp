/*
 * Maps a snapshot of flags and results to everything the self-test screen shows, without side
 * effects or memory of earlier calls. decideSelfTestPage first settles whether a check run has
 * ever succeeded; until then it returns a nearly empty view. After that it fills the local check
 * lines, then the direct test, then the relay section, which depends on the direct test having
 * passed. Fields it leaves alone keep the hidden or empty defaults of SelfTestView.
 */
#include "view/pages/diagnostics/self_test_page_decisions.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"

#include "mesh/mesh_self_test_policy.h"

namespace wendloper {

namespace {

using wendl::SelfTestMedium;

QString resultText(const wendl::SelfTestResult &result, const AppLocalizations &t)
{
    return t.selfTestSuccess() + QStringLiteral(" · ") + selfTestResponseText(result.roundTrip, t);
}

QString relayPathText(const wendl::SelfTestResult &result, const AppLocalizations &t)
{
    // The probe and the reply may travel over different media, and with either one unknown no path
    // can be named.
    if (!result.probePath || !result.replyPath) {
        return t.selfTestPathUnknown();
    }
    if (*result.probePath == SelfTestMedium::bluetooth && *result.replyPath == SelfTestMedium::bluetooth) {
        return t.bluetoothLabel();
    }
    if (*result.probePath == SelfTestMedium::localNetwork && *result.replyPath == SelfTestMedium::localNetwork) {
        return t.localWifiLabel();
    }
    // Reached when both are known but are not both Bluetooth or both local network, such as a
    // probe over Bluetooth answered over the local network.
    return t.selfTestMixed();
}

} // namespace

QString selfTestResponseText(wendl::Micros roundTrip, const AppLocalizations &texts)
{
    // The cast drops the part below a millisecond: 340,900 µs becomes 340 ms, then 0.34, shown as
    // 0.3. Dividing as double keeps the fraction, which integer division would reduce to 0.
    const qint64 millis = std::chrono::duration_cast<std::chrono::milliseconds>(roundTrip).count();
    return texts.selfTestResponseTime(LocaleFormat::formatFixed(double(millis) / 1000.0, texts.localeName(), 1));
}

SelfTestView decideSelfTestPage(const SelfTestPageInputs &in, const AppLocalizations &t)
{
    SelfTestView view;
    view.expiredShown = in.expired;
    view.errorShown = in.lastRunFailed || in.error;
    // With no checks the session's flags are ignored, and a failed run appears as the load error
    // instead of the general one set above.
    if (!in.checks) {
        view.loadingShown = in.refreshing;
        view.loadErrorShown = in.lastRunFailed;
        view.retryEnabled = !in.refreshing;
        // Nothing else but the closing hint before the first check run.
        view.expiredShown = false;
        view.errorShown = false;
        return view;
    }
    const SelfTestLocalChecks &checks = *in.checks;
    view.checksMissing = false;
    view.fixEnabled = !in.correcting;

    if (checks.bluetoothSupported) {
        // Three cases: no value reads as unavailable, true as active, false as off. A denied
        // permission also leaves the value empty, so it shows as unavailable here and as denied on
        // the permission line.
        view.bluetooth = {true, checks.bluetoothReady.value_or(false), t.bluetoothLabel(),
                          !checks.bluetoothReady ? t.fieldTestUnavailable()
                          : *checks.bluetoothReady ? t.bleActive()
                                                   : t.bleOff()};
        const bool allowed = checks.bluetoothAllowed.value_or(false);
        view.bluetoothPermission = {true, allowed, t.selfTestPermissions(), allowed ? t.granted() : t.bleDenied()};
        // The fix is offered unless Bluetooth is known to be both ready and allowed, so an
        // unreported state offers it too.
        view.bluetoothFixShown = !(checks.bluetoothReady.value_or(false) && allowed);
    } else {
        view.noBluetoothShown = true;
    }

    view.notifications = {true, checks.notificationsGranted.value_or(false), t.notifications(),
                          !checks.notificationsGranted ? t.selfTestNotificationsHint()
                          : *checks.notificationsGranted ? t.granted()
                                                         : t.optional_for_alerts()};
    // An empty optional does not equal false, so the fix stays hidden where the permission state
    // is unknown and appears just on a definite refusal.
    view.notificationFixShown = checks.notificationsGranted == false;
    view.protectedShown = in.restricted;

    const auto lan = in.direct.find(SelfTestMedium::localNetwork);
    const bool lanResult = lan != in.direct.end();
    QString wifiText;
    // A measured result takes precedence over the pending text, and that over what the browser
    // sees. The line is ticked by a result alone, not by a visible or connected network.
    if (lanResult) {
        wifiText = resultText(lan->second, t);
    } else if (checks.lanConnected && in.started) {
        wifiText = t.selfTestPendingLine();
    } else {
        wifiText = checks.lanVisible ? t.selfTestLanVisible() : t.selfTestLanNone();
    }
    view.wifi = {true, lanResult, t.localWifiLabel(), wifiText};

    // One direct result over either medium is a pass; the start controls then stay hidden and the
    // relay section opens.
    view.passed = !in.direct.empty();
    if (!view.passed) {
        view.openOtherShown = true;
        view.foundBeforeStart = !in.started && in.heard;
        view.startShown = true;
        view.startLabel = in.started ? t.retryAction() : t.selfTestStart();
        view.startEnabled = !in.correcting && !in.refreshing && !in.expired;
        if (in.started) {
            if (in.timedOut) {
                // After a timeout, heard separates a device that was noticed but gave no reply
                // from none being noticed at all.
                view.status = in.heard ? t.selfTestNoReply() : t.selfTestNoPhone();
            } else {
                view.status = in.heard ? t.selfTestFound() : t.selfTestWaiting();
            }
        }
        view.connectionOptionsShown = in.started;
    }

    // This line does not depend on a pass, so Bluetooth can still be pending after the local
    // network has succeeded.
    if (in.started && checks.bluetoothSupported) {
        const auto ble = in.direct.find(SelfTestMedium::bluetooth);
        const bool bleResult = ble != in.direct.end();
        view.bluetoothResult = {true, bleResult, t.bluetoothLabel(),
                                bleResult ? resultText(ble->second, t) : t.selfTestPendingLine()};
        const int bluetoothMask = wendl::MeshSelfTestPolicy::mask(SelfTestMedium::bluetooth);
        // The warning needs a local-network result whose capabilities include the Bluetooth bit
        // while no Bluetooth result exists. Without that bit, a missing Bluetooth result raises no
        // warning.
        view.wifiOnlyWarningShown = !bleResult && lanResult && (lan->second.capabilities & bluetoothMask) != 0;
    }

    if (view.passed) {
        view.againShown = in.roundsStopped && !in.expired;
        view.relayMode = in.relayMode;
        view.relayActionShown = !in.relayMode;
        view.relayActionEnabled = !in.expired;
        if (in.relayMode) {
            // A relay result ends the waiting text, even if stillDirect is set.
            if (in.relay) {
                view.relayPassed = true;
                view.relayTime = selfTestResponseText(in.relay->roundTrip, t);
                view.relayPath = relayPathText(*in.relay, t);
            } else {
                view.relayWaiting = in.stillDirect ? t.selfTestStillDirect() : t.selfTestRelayNoReply();
            }
        }
    }
    return view;
}

} // namespace wendloper
