/*
 * Turns the page model's flags into the parts shown and the buttons enabled, without keeping
 * state: an actionable wave offers photo and decisions, a finished one at most the report's retry.
 */
#include "view/pages/moments/sociable_incoming_view.h"

namespace wendloper {

SociableIncomingLook decideSociableIncoming(const SociableIncomingInputs &inputs)
{
    SociableIncomingLook look;
    const bool photoRow = inputs.photoAvailable && inputs.actionable;
    look.showPhotoButton = photoRow && !inputs.hasPhoto;
    look.showPhotoEnabled = look.showPhotoButton && !inputs.busy && !inputs.photoLoading && inputs.foreground;
    look.photoShown = photoRow && inputs.hasPhoto;
    look.waiting = inputs.busy || inputs.photoLoading;
    look.decisionsShown = inputs.actionable;
    // A look at the photo does not hold the choices back.
    look.decisionsEnabled = inputs.actionable && !inputs.busy && inputs.foreground;
    // Needs the wave gone: with actionable true and retryReport true, the decisions show and the
    // retry stays hidden.
    look.retryShown = !inputs.actionable && inputs.retryReport;
    look.retryEnabled = look.retryShown && !inputs.busy && inputs.foreground;
    return look;
}

} // namespace wendloper
