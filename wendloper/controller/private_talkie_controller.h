#pragma once

#include "controller/talkie_controller.h"

namespace wendloper {

class AppServices;

class PrivateTalkieController final : public TalkieController {
    Q_OBJECT

public:
    PrivateTalkieController(QString accountId, QString peerId, TalkieInputs inputs);
};

// The private talkie with the peer over the registry's services.
std::shared_ptr<PrivateTalkieController> createPrivateTalkieController(AppServices &services, QString peerId,
                                                                       QString peerName, std::function<bool()> wanted);

} // namespace wendloper
