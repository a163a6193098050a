#pragma once

// What the transport service reads of the services around it. Each port holds only the members
// the transport calls; the services register under them and tests use the doubles of testing/.

#include "model/device.h"
#include "service/contacts/blacklist_service.h"
#include "service/contacts/trusted_peers_service.h"
#include "service/account/local_profile.h"
#include "service/diagnostics/battery_source.h"
#include "service/diagnostics/field_diagnostics_service.h"
#include "service/messaging/message_repository_participants.h"
#include "service/messaging/messaging_peers.h"
#include "service/messaging/nearby_service.h"
#include "service/messaging/web_crypto_encryption_service.h"
#include "service/groups/group_database_store.h"

#include "core/protocol_clock.h"
#include "groups/private_group.h"
#include "groups/private_group_engine.h"
#include "session/transmission_scheduler.h"
#include "talkie/talkie_floor.h"
#include "identity/mesh_identity.h"

#include "identity/peer_profile.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QProperty>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AgeGateService;

// The device list the transport keeps current; the devices controller serves it.
class TransportDeviceList {
public:
    virtual ~TransportDeviceList() = default;
    virtual QCoro::Task<> refreshDiscovery() = 0;
    virtual bool isClosed() const = 0;
    // The devices list, in list order.
    virtual QList<Device> devices() const = 0;
    // Replaces the list and notifies its observers, also when nothing changed.
    virtual void setDevices(QList<Device> devices) = 0;
    // Rebuilds the shown list from the devices list.
    virtual void _updateDisplayedList() = 0;
};

// The login controller as the transport reads it: the gate, the device id and the profile.
class TransportLogin : public LocalProfile {
public:
    // The stored gender code ("M", "F", "O" or anything else).
    virtual QString gender() const = 0;
    virtual bool shareGender() const = 0;
    virtual bool discoverable() const = 0;
    // Whether the nickname is long enough to be shown to others.
    virtual bool isUserInfoComplete() const = 0;
    // The login controller's age gate; none while it has none.
    virtual AgeGateService *ageGate() const { return nullptr; }

    // The signals the transport follows; each notifies on a change of its value.
    virtual QBindable<bool> bindableCommunicationAllowed() const = 0;
    virtual QBindable<QString> bindableUsername() const = 0;
    virtual QBindable<QString> bindableGender() const = 0;
    virtual QBindable<bool> bindableDiscoverable() const = 0;
    virtual QBindable<bool> bindableShareGender() const = 0;
};

// A private group as the transport lists it.
struct PrivateGroup {
    QString id;
    QString name;
    std::int64_t epoch = 0;
    bool accepted = false;
    bool declined = false;
    QSet<QString> joined;
    // The engine's whole record (members, roster, messages); the engine replaces it on every
    // change, so a changed record makes the listing differ. None where no engine record exists.
    std::shared_ptr<const wendl::PrivateGroup> record;

    friend bool operator==(const PrivateGroup &, const PrivateGroup &) = default;
};

// The values a group engine is built with, in the order it takes them.
struct GroupEngineValues {
    using CurrencyCheck = std::function<bool()>;
    std::function<bool(const wendl::PrivateGroup &group)> groupAllowed;
    std::function<std::int64_t(const QString &peerId)> peerRevision;
    std::function<void()> groupsChanged;
    std::function<QList<wendl::PeerProfile>()> groupContacts;
    std::shared_ptr<const wendl::MeshIdentity> privateIdentity;
    std::function<bool(const QString &peerId)> blocked;
    std::function<wendl::PeerProfile()> ownProfile;
    wendl::ProtocolNow now;
    std::function<void(std::exception_ptr error)> reportError;
    std::function<void(const PrivateGroup &group, const QString &details)> groupReceived;
    std::function<void(const QString &groupId, const wendl::PeerProfile &profile,
                       const wendl::TalkieFloorSignal &signal)>
        talkieFloorObserved;
    std::function<QList<wendl::PeerProfile>()> reachableGroupContacts;
    std::function<std::int64_t()> accessGeneration;
    std::function<QCoro::Task<>(QString peerId, QByteArray bytes, wendl::TransmissionPriority priority)> send;
    std::function<QCoro::Task<bool>(QString peerId, QByteArray bytes, wendl::TransmissionPriority priority,
                                    CurrencyCheck current)>
        sendBitchatTunnel;
    std::function<QCoro::Task<>(QString peerId, QByteArray bytes, CurrencyCheck current)> sendTransient;
    GroupDatabaseStore *store = nullptr;
};

// The private group engine as the transport drives it.
class TransportGroupEngine : public PrivateGroupEngine {
public:
    // Loads the store and restores the records; unreadable ones are set aside.
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> close() = 0;
    virtual QList<PrivateGroup> groups() const = 0;
    // The engine's record of a group, shared and never edited in place; none when not held.
    virtual std::shared_ptr<const wendl::PrivateGroup> groupRecord(const QString &groupId) const = 0;
    // The groups whose stored records could not be read.
    virtual QSet<QString> quarantinedGroups() const = 0;
    virtual bool hasQuarantinedData() const = 0;
    // A group frame of a contact; `tunnelAdmission`, when set, says whether a tunnel delivery
    // is still admitted.
    virtual QCoro::Task<> receive(wendl::PeerProfile contact, QByteArray frame,
                                  std::function<bool()> tunnelAdmission) = 0;
    // Waits for the sends in flight to the member and flushes its queue.
    virtual QCoro::Task<> resumeAfterSessionLoss(QString peerId) = 0;
    // Sends what the group queues hold for reachable members.
    virtual QCoro::Task<> flush() = 0;

    // The user's group operations; an engine that offers none refuses with "Groups unavailable".
    virtual QCoro::Task<std::shared_ptr<const wendl::PrivateGroup>> create(QString name,
                                                                          QList<wendl::PeerProfile> members);
    virtual QCoro::Task<> decide(QString groupId, bool accept);
    virtual QCoro::Task<> leave(QString groupId);
    virtual QCoro::Task<> markRead(QString groupId, std::optional<QSet<QString>> messageIds);
    virtual QCoro::Task<QString> post(QString groupId, QString text, wendl::GroupPostRequest request);
    virtual QCoro::Task<> retryArrival(QString groupId, QString messageId, std::int64_t epoch);
    // Sends nothing and completes for a group it cannot speak in.
    virtual QCoro::Task<> sendTalkieFloor(QString groupId, wendl::TalkieFloorSignal signal,
                                          std::function<bool()> stillCurrent);
};

// Builds the engine from its values; an empty factory builds none.
using GroupEngineFactory = std::function<std::unique_ptr<TransportGroupEngine>(GroupEngineValues values)>;

} // namespace wendloper
