#pragma once

// Whether the baby monitor is offered for a contact, and the two platform facts it needs.

#include "core/async.h"

#include <QString>

namespace wendloper {

class AppServices;

// The platform can run a monitoring session; every desktop build can.
bool babyMonitorPlatformSupported();
// No camera permission dialog here: true at once.
wendl::Future<bool> prepareMonitorCameraPermission();
// The platform supports it, the login is open and allows communication, contact access is not
// restricted, the transport runs, and the contact is verified and has conversation consent.
bool babyMonitorEntryAvailable(AppServices &services, const QString &peerId);

} // namespace wendloper
