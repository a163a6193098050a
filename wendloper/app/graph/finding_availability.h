#pragma once

// Whether the three finding entries are offered: who can find me, I am lost, and finding one
// contact. Each test answers false on any error.

#include <QString>

namespace wendloper {

class AppServices;

// A registered, open finding runtime whose profile is current, on a host that answers the
// finding channel.
bool findingAccessEntryAvailable(AppServices &services);
// The access test, communication allowed, and the runtime can prepare a lost session.
bool findingLostEntryAvailable(AppServices &services);
// The access test, communication allowed, the contact verified and consenting, finding available
// and the engine able to prepare a search.
bool findingSearchEntryAvailable(AppServices &services, const QString &peer);

} // namespace wendloper
