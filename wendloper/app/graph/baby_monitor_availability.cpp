/*
 * Decides from the current state of the services whether monitoring may be offered for a contact,
 * refusing at the first condition that fails; nothing is cached, so a later change of login,
 * access or consent needs a new call.
 */
#include "app/graph/baby_monitor_availability.h"

#include "service/account/contact_access_service.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "transport/hub/transport_service.h"

namespace wendloper {

bool babyMonitorPlatformSupported()
{
    return true;
}

wendl::Future<bool> prepareMonitorCameraPermission()
{
    return wendl::Future<bool>::ready(true);
}

bool babyMonitorEntryAvailable(AppServices &services, const QString &peerId)
{
    // Presence is tested before the reads below, so a graph without login or transport gives
    // false.
    if (!babyMonitorPlatformSupported() || !services.contains<LoginController>()
        || !services.contains<TransportService>())
        return false;
    const LoginController &login = services.read<LoginController>();
    if (login.closed() || !login.communicationAllowed())
        return false;
    // An unregistered access service counts as no restriction.
    if (services.contains<ContactAccessService>() && services.read<ContactAccessService>().selectedRestriction())
        return false;
    const TransportService &transport = services.read<TransportService>();
    if (transport.closed())
        return false;
    return transport.hasConversationConsent(peerId) && transport.hasVerifiedIdentity(peerId);
}

} // namespace wendloper
