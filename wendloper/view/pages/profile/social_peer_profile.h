#pragma once

#include "model/device.h"

#include <QCoro/QCoroTask>

#include <functional>

class QObject;

namespace wendloper {

class AppServices;

// Pushes the peer's profile page and completes once it is closed; does nothing when the entry
// test fails. `onChat` (none: no start conversation button) runs after the page closed.
QCoro::Task<> showSocialPeerProfile(QObject *context, AppServices &services, Device peer,
                                    std::function<void()> onChat = {});

} // namespace wendloper
