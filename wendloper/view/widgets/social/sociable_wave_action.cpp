/*
 * Derives the wave button's text, enabled state and status line from three flags.
 */
#include "view/widgets/social/sociable_wave_action.h"

namespace wendloper {

SociableWaveActionLook decideSociableWaveAction(bool pending, bool reachable, bool canWave)
{
    SociableWaveActionLook look;
    look.textKey = pending ? QStringLiteral("sociableWaveSent") : QStringLiteral("sociableWaveAction");
    look.enabled = !pending && canWave;
    look.normalTextColour = pending || look.enabled;
    // A button that can wave has no status line; a pending wave reads as waiting, reachable or
    // not.
    if (pending || !canWave) {
        look.statusKey = pending || reachable ? QStringLiteral("pairingWaiting") : QStringLiteral("contactUnavailable");
    }
    return look;
}

} // namespace wendloper
