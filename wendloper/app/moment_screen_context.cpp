/*
 * Collects services that may be absent from the registry, plus a text catalogue, into one value.
 * Its helpers read only that value, and each gives a missing service a neutral meaning: no gate
 * counts as focused, no haptics makes the click do nothing.
 */
#include "app/moment_screen_context.h"

#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "platform/haptics.h"
#include "service/core/app_services.h"

namespace wendloper {

MomentScreenContext MomentScreenContext::of(const AppServices &services, const QObject *context)
{
    MomentScreenContext screen;
    // The lifecycle and the gate are borrowed as plain pointers, whereas the haptics are shared
    // and stay alive with this value.
    screen.lifecycle = services.contains<ApplicationState>() ? &services.read<ApplicationState>() : nullptr;
    screen.foreground = services.contains<ForegroundGate>() ? &services.read<ForegroundGate>() : nullptr;
    screen.haptics = services.contains<Haptics>() ? services.readShared<Haptics>() : nullptr;
    if (LocaleController *locale = context ? LocaleController::of(context) : nullptr) {
        screen.texts = locale->catalogue();
    }
    // One test covers a null context, a context without a controller and a controller without a
    // catalogue.
    if (!screen.texts) {
        screen.texts = lookupAppLocalizations(u"en");
    }
    return screen;
}

bool MomentScreenContext::focused() const
{
    return !foreground || foreground->appHasForegroundFocus();
}

void MomentScreenContext::click() const
{
    if (!haptics) {
        return;
    }
    try {
        haptics->selectionClick();
    } catch (...) {
        // Feedback is a courtesy.
    }
}

} // namespace wendloper
