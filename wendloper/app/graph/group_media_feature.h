#pragma once

#include "groups/group_media_transfer.h"

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace wendloper {

class AppServices;
class AttachmentStore;
class GroupMediaService;
class MediaOptimizationService;
class MessageHistoryGuards;
class TransportService;

struct GroupMediaFeatureInputs {
    std::function<bool()> communicationAllowed;
    AttachmentStore &attachments;
    MessageHistoryGuards &guards;
    MediaOptimizationService &media;
    std::function<void(std::exception_ptr)> onError;
    // The links the transfer sends over; none: the transport's group media links.
    std::function<std::vector<wendl::GroupMediaLink>()> links{};
    // Whether the group screens and the group talkie reach the service (the program's graph).
    bool screens = true;
};

// Builds the group media service over the transport's private group engine, attaches its
// transfer to the transport and registers it (and, with `screens`, the views the group screens
// and the group talkie use); its start is not awaited here. Raises what the construction raises
// (StateError "Groups unavailable" without a started engine, "Group media already attached or
// transport closed"); nothing is registered then.
std::shared_ptr<GroupMediaService> installGroupMediaFeature(AppServices &services, TransportService &transport,
                                                            GroupMediaFeatureInputs inputs);
// Registers the service as the group screens' `GroupMediaScreens` and the group talkie's
// `GroupTalkieMedia`.
void addGroupMediaViews(AppServices &services, std::shared_ptr<GroupMediaService> service);

} // namespace wendloper
