/*
 * Builds the contact side of a test device's service registry for screen tests. The stack goes up
 * from the bottom: the trusted list, then the block list, which takes it, then the devices
 * controller, which takes both. The registry holds the objects, and the caller gets plain pointers
 * to them. The messages controller comes from a separate call that receives the registry itself.
 */
#pragma once

#include "controller/controller_log.h"
#include "controller/devices_controller.h"
#include "controller/messages_controller.h"
#include "service/contacts/blacklist_service.h"
#include "service/contacts/trusted_peers_service.h"
#include "testing/messaging_pair.h"
#include "support/async_test_support.h"

namespace wendloper::test {

// The contact services a screen test's device registers: trusted peers, the block list and the
// devices controller over the device's real connections and repository, ready.
struct ContactsStack {
    // Valid as long as the registry passed to addContactsStack() keeps these services; null until
    // it sets them.
    TrustedPeersService *trusted = nullptr;
    BlacklistService *blocks = nullptr;
    DevicesController *devices = nullptr;
};

inline ContactsStack addContactsStack(AppServices &services, PreferenceStore &preferences, TransportLogin &login,
                                      MessagingDevice &device, wendl::TimeSource &time,
                                      DevicesController::PartnerSource partners = {})
{
    ContactsStack stack;
    auto trusted = std::make_shared<TrustedPeersService>(preferences);
    trusted->init();
    services.add(trusted);
    stack.trusted = trusted.get();
    auto blacklist = std::make_shared<BlacklistService>(preferences, *trusted);
    blacklist->init();
    services.add(blacklist);
    stack.blocks = blacklist.get();
    auto controller = std::make_shared<DevicesController>(DevicesController::Dependencies{
        login, device.connections, *blacklist, *trusted, device.repository(), [] { return nullptr; }, time,
        Logger(QStringLiteral("DevicesController"), false, {}, lcController()), nullptr, nullptr,
        std::move(partners)});
    services.add(controller);
    // Blocks until the controller has finished starting, so callers can set devices and read
    // filters at once.
    wendl::test::run(controller->ready());
    stack.devices = controller.get();
    return stack;
}

// The messages controller the chat and contact screens read, registered.
inline MessagesController *addMessagesController(AppServices &services, wendl::TimeSource &time)
{
    auto messages = std::make_shared<MessagesController>(
        services, time, Logger(QStringLiteral("MessagesController"), false, {}, lcController()));
    services.add(messages);
    return messages.get();
}

} // namespace wendloper::test
