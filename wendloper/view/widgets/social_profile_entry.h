#pragma once

#include <QString>

namespace wendloper {

class AppServices;

// Whether the peer's social profile can be opened: the social profile feature installed and
// current, communication allowed and the peer not blocked. Any error gives false.
bool socialProfileEntryAvailable(const AppServices &services, const QString &peerId);

} // namespace wendloper
