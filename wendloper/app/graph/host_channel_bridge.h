#pragma once

// The application's channels over the runner's messenger: every channel the runner answers gets a
// native handler that calls it, and the runner's own calls reach the application's handlers.

#include "app/host/host_channels.h"

#include <QVariant>

#include <memory>

namespace wendloper::platform {

class InProcessPlatformChannels;

host::ChannelValue toChannelValue(const QVariant &value);
QVariant fromChannelValue(const host::ChannelValue &value);

// Whether the runner answers `channel` (the native finding bridge is built supported only then).
bool answersChannel(const host::HostMessenger &messenger, const std::string &channel);

// Until `detachHostMessenger`; the channels are held weakly, so calls after they are gone are dropped.
void attachHostMessenger(const std::shared_ptr<InProcessPlatformChannels> &channels, host::HostMessenger &messenger);
void detachHostMessenger(InProcessPlatformChannels &channels, host::HostMessenger &messenger);

} // namespace wendloper::platform
