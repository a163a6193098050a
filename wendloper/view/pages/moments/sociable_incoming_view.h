#pragma once

// What the "Hello received" page shows for the state its page model holds.

#include <QString>

namespace wendloper {

class AppLocalizations;

struct SociableIncomingInputs {
    bool photoAvailable = false;
    bool photoLoading = false;
    bool busy = false;
    bool actionable = false;
    bool foreground = false;
    bool hasPhoto = false;
    bool retryReport = false;
};

struct SociableIncomingLook {
    bool showPhotoButton = false;
    bool showPhotoEnabled = false;
    bool photoShown = false;
    // "Waiting for the other person…" while a decision or a look runs.
    bool waiting = false;
    bool decisionsShown = false;
    bool decisionsEnabled = false;
    bool retryShown = false;
    bool retryEnabled = false;
};

SociableIncomingLook decideSociableIncoming(const SociableIncomingInputs &inputs);

} // namespace wendloper
