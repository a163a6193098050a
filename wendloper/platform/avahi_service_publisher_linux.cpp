/*
 * Registers services with the Avahi daemon, one entry group for each started publication, on one
 * client that Private creates on first use. start() commits the group and then waits;
 * groupChanged() or a client failure settles that wait through Group::settle(). Group is shared by
 * the publication, Private's set and the waiting start, so the side that ends first leaves the
 * others a valid object. Publications hold Private weakly and may outlive the publisher.
 */
#include "platform/avahi_service_publisher.h"

#include "platform/avahi_qt_poll.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "platform/platform_log.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <set>

namespace wendloper {

namespace {

[[noreturn]] void unavailable(int error)
{
    wendl::raise<wendl::StateError>(QStringLiteral("Local service announcement unavailable: ") +
                                    QString::fromLatin1(avahi_strerror(error)));
}

// One registered entry group; shared with the start that waits for it.
struct Group {
    AvahiEntryGroup *group = nullptr;
    std::optional<wendl::Completer<void>> established;

    // Takes the first outcome only; a null error means success. Avahi can report several states
    // for a group, and withdraw() settles again, so later calls must do nothing.
    void settle(std::exception_ptr error)
    {
        if (!established || established->isCompleted()) {
            return;
        }
        if (error) {
            established->fail(error);
        } else {
            established->complete();
        }
    }
    void release()
    {
        if (group) {
            avahi_entry_group_free(group);
            group = nullptr;
        }
    }
};

// Throws and catches, so that a waiting start fails with the same StateError that a direct
// unavailable() raises.
std::exception_ptr failure(int error)
{
    try {
        unavailable(error);
    } catch (...) {
        return std::current_exception();
    }
}

} // namespace

struct AvahiServicePublisher::Private {
    AvahiPoll poll{};
    AvahiClient *client = nullptr;
    std::set<std::shared_ptr<Group>> groups;

    Private()
    {
        useQtEventLoop(poll);
        poll.userdata = this;
    }

    ~Private()
    {
        // Groups are released before the client, which would otherwise free them itself and leave
        // their pointers dangling. A publication that outlives this finds its group pointer null
        // and does not free it again.
        for (const auto &group : groups) {
            group->release();
            group->settle(failure(AVAHI_ERR_DISCONNECTED));
        }
        dropClient();
    }

    void dropClient()
    {
        if (client) {
            avahi_client_free(client);
            client = nullptr;
        }
    }

    static void clientChanged(AvahiClient *changed, AvahiClientState state, void *userdata)
    {
        auto *self = static_cast<Private *>(userdata);
        if (state != AVAHI_CLIENT_FAILURE) {
            return;
        }
        // Asks the handle passed in, because client is not yet assigned when this runs inside
        // avahi_client_new.
        const int error = avahi_client_errno(changed);
        qCWarning(lcPlatform) << "mDNS client failed:" << avahi_strerror(error);
        // The daemon went away: every group is gone with it.
        for (const auto &group : self->groups) {
            // Only the pointer is cleared; the client still owns the entry group and frees it in
            // dropClient(). A later withdraw() must not free it again.
            group->group = nullptr;
            group->settle(failure(error));
        }
    }

    // A failed client stays in place until the next start gets here and replaces it. The groups of
    // the failed client are not registered anew on the next one.
    AvahiClient *ensureClient()
    {
        if (client && avahi_client_get_state(client) != AVAHI_CLIENT_FAILURE) {
            return client;
        }
        dropClient();
        int error = 0;
        client = avahi_client_new(&poll, AvahiClientFlags(0), clientChanged, this, &error);
        if (!client) {
            unavailable(error);
        }
        return client;
    }
};

namespace {

void groupChanged(AvahiEntryGroup *, AvahiEntryGroupState state, void *userdata)
{
    auto *group = static_cast<Group *>(userdata);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        group->settle(nullptr);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        group->settle(failure(AVAHI_ERR_COLLISION));
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        group->settle(failure(AVAHI_ERR_FAILURE));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

class AvahiPublication final : public wendl::ServicePublication {
public:
    AvahiPublication(std::weak_ptr<AvahiServicePublisher::Private> publisher, wendl::LocalService service)
        : publisher_(std::move(publisher)), service_(std::move(service))
    {
    }

    ~AvahiPublication() override { withdraw(); }

    QCoro::Task<> start() override
    {
        // Held across the wait below, so the client stays alive until this start is settled, even
        // if the publisher is destroyed meanwhile.
        auto publisher = publisher_.lock();
        if (!publisher || group_) {
            unavailable(AVAHI_ERR_BAD_STATE);
        }
        AvahiClient *client = publisher->ensureClient();
        auto group = std::make_shared<Group>();
        // The completer must exist before Avahi can call groupChanged(), as settle() ignores a
        // group without one.
        group->established.emplace();
        group->group = avahi_entry_group_new(client, groupChanged, group.get());
        if (!group->group) {
            unavailable(avahi_client_errno(client));
        }
        // Stored only once the entry group exists. From here on group_ blocks a second start until
        // withdraw() clears it.
        group_ = group;
        publisher->groups.insert(group);
        AvahiStringList *txt = nullptr;
        for (const auto &[key, value] : service_.attributes) {
            // Each call returns the new head of the list, which has to be carried on to the next.
            txt = avahi_string_list_add_pair(txt, wendl::utf8::encodeStd(key).c_str(),
                                             wendl::utf8::encodeStd(value).c_str());
        }
        int result = avahi_entry_group_add_service_strlst(
            group->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            wendl::utf8::encodeStd(service_.instanceName).c_str(), wendl::utf8::encodeStd(service_.serviceType).c_str(),
            nullptr, nullptr, service_.port, txt);
        // Avahi does not take over the list, so it is freed whether the call succeeded or not.
        avahi_string_list_free(txt);
        if (result >= 0) {
            result = avahi_entry_group_commit(group->group);
        }
        if (result < 0) {
            withdraw();
            unavailable(result);
        }
        // A successful commit only hands the group to the daemon; the outcome comes later through
        // groupChanged(). The local group keeps the completer alive if withdraw() runs during the
        // wait.
        wendl::Future<void> established = group->established->future();
        co_await established;
    }

    QCoro::Task<> stop() override
    {
        withdraw();
        co_return;
    }

private:
    // Freeing the entry group takes the service off the network. A start still waiting then fails
    // with the disconnected error instead of waiting on. Without a group this does nothing, so
    // stop() and the destructor can both call it.
    void withdraw()
    {
        if (!group_) {
            return;
        }
        group_->release();
        group_->settle(failure(AVAHI_ERR_DISCONNECTED));
        if (auto publisher = publisher_.lock()) {
            publisher->groups.erase(group_);
        }
        group_.reset();
    }

    std::weak_ptr<AvahiServicePublisher::Private> publisher_;
    wendl::LocalService service_;
    std::shared_ptr<Group> group_;
};

} // namespace

AvahiServicePublisher::AvahiServicePublisher() : d_(std::make_shared<Private>()) {}

AvahiServicePublisher::~AvahiServicePublisher() = default;

std::unique_ptr<wendl::ServicePublication> AvahiServicePublisher::publication(wendl::LocalService service)
{
    return std::make_unique<AvahiPublication>(d_, std::move(service));
}

} // namespace wendloper
