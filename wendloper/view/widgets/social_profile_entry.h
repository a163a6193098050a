#pragma once

#include "model/device.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

class QObject;

namespace wendloper {

class AppServices;

// Whether the peer's social profile can be opened: the social profile feature installed and
// current, communication allowed and the peer not blocked. Any error gives false.
bool socialProfileEntryAvailable(const AppServices &services, const QString &peerId);

// Opens a peer's profile page (showSocialPeerProfile), as the application installs it; the
// contact and chat screens reach it through the registry.
struct SocialPeerProfileOpener {
    std::function<QCoro::Task<>(QObject *context, AppServices &services, Device peer, std::function<void()> onChat)>
        open;
};

} // namespace wendloper
