#pragma once

// What the app invitation page's body shows: the error line, then one block (the added contact,
// the pairing cards, the reading form or the shown invitation), the close button and the
// progress ring, with which control is enabled. A pure decision over the page's state.

#include <QString>

namespace wendloper {

struct AppInvitationViewInputs {
    bool reading = false;
    // The operation is current (and, for a shown invitation, its host too).
    bool live = false;
    bool busy = false;
    bool parsed = false;
    bool offerClose = false;
    bool browserClientPresent = false;
    bool qr = false;
    bool package = false;
    int requests = 0;
    bool contact = false;
    bool camera = false;
    bool gallery = false;
    // Empty: no error line.
    QString error;
};

enum class AppInvitationBlock { added, pairing, reading, showing };

struct AppInvitationViewState {
    QString error;
    AppInvitationBlock block = AppInvitationBlock::showing;
    // Reading form.
    bool fieldEnabled = false;
    bool joinEnabled = false;
    bool cameraShown = false;
    bool galleryShown = false;
    // Camera, gallery, the share and read switches and copy alike.
    bool controlsEnabled = false;
    // Showing: the live QR with its copy button and section, or the stopped state, or neither.
    bool qrShown = false;
    bool packageShown = false;
    bool browserHintShown = false;
    bool stoppedShown = false;
    bool closeShown = false;
    bool progressShown = false;
    // The progress ring's label: the join label while reading, the invitation title otherwise.
    bool progressForJoin = false;
};

AppInvitationViewState decideAppInvitationView(const AppInvitationViewInputs &in);

} // namespace wendloper
