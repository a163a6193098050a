/*
 * Picks one block for the invitation page by a fixed priority, then derives from it and the busy
 * flag what is shown and enabled; flags that do not belong to the block stay false.
 */
#include "view/widgets/common/app_invitation_view.h"

namespace wendloper {

AppInvitationViewState decideAppInvitationView(const AppInvitationViewInputs &in)
{
    AppInvitationViewState view;
    view.error = in.error;
    // The order is the priority: with a contact and two requests the block is `added`, and
    // requests hide the reading form.
    if (in.contact) {
        view.block = AppInvitationBlock::added;
    } else if (in.requests > 0) {
        view.block = AppInvitationBlock::pairing;
    } else if (in.reading) {
        view.block = AppInvitationBlock::reading;
    } else {
        view.block = AppInvitationBlock::showing;
    }
    view.controlsEnabled = !in.busy;
    switch (view.block) {
    case AppInvitationBlock::added:
    case AppInvitationBlock::pairing:
        break;
    case AppInvitationBlock::reading:
        view.fieldEnabled = !in.busy;
        view.joinEnabled = !in.busy && in.parsed;
        view.cameraShown = in.camera;
        view.galleryShown = in.gallery;
        break;
    case AppInvitationBlock::showing:
        view.qrShown = in.qr && in.live;
        view.packageShown = view.qrShown && in.package;
        view.browserHintShown = view.qrShown && in.browserClientPresent;
        // While busy neither the QR nor the stopped state need appear, so a running operation is
        // not reported as stopped.
        view.stoppedShown = !view.qrShown && !in.busy;
        break;
    }
    view.closeShown = in.offerClose && !in.contact;
    view.progressShown = in.busy;
    view.progressForJoin = in.reading;
    return view;
}

} // namespace wendloper
