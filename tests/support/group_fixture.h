#pragma once

// Private groups over real identities: people with their own mesh identities and profiles,
// signed manifests and packets, a store in memory that records every commit, and an engine
// harness on a manual clock.

#include "support/async_test_support.h"

#include "core/bytes.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "core/timestamp.h"
#include "features/social/social_profile_control.h"
#include "groups/group_attachment.h"
#include "groups/group_errors.h"
#include "groups/group_store.h"
#include "groups/private_group.h"
#include "groups/private_group_engine.h"
#include "identity/mesh_identity.h"

#include <QHash>
#include <QSet>

#include <limits>
#include <memory>
#include <vector>

namespace wendl::test {

struct GroupPerson {
    std::shared_ptr<MeshIdentity> identity;
    PeerProfile profile;
};

inline GroupPerson groupPerson(const QString &id)
{
    GroupPerson person;
    person.identity = run(MeshIdentity::create());
    person.profile.id = id;
    person.profile.name = id;
    person.profile.identity = person.identity->publicKeys();
    return person;
}

// A person whose keys derive from the name, so that sealed parcels replay byte for byte.
inline GroupPerson fixedGroupPerson(const QString &name)
{
    Json secret = Json::object();
    secret["signing"] = base64EncodeUtf8(crypto::sha256(("signing " + name).toUtf8()));
    secret["recipient"] = base64EncodeUtf8(crypto::sha256(("recipient " + name).toUtf8()));
    secret["metadata"] = Json::object();
    GroupPerson person;
    person.identity = run(MeshIdentity::restore(json::writeString(secret)));
    person.profile.id = name;
    person.profile.name = name;
    person.profile.identity = person.identity->publicKeys();
    return person;
}

// The manifest object in the owner's key order; roster of every member unless told otherwise.
inline Json manifestObject(const QString &groupId, const QString &name, const GroupPerson &owner,
                           const std::vector<const GroupPerson *> &members, std::int64_t epoch = 1,
                           bool withRoster = true)
{
    Json manifest = Json::object();
    manifest["id"] = json::fromString(groupId);
    manifest["name"] = json::fromString(name);
    manifest["owner"] = json::fromString(owner.profile.id);
    manifest["epoch"] = epoch;
    Json list = Json::array();
    Json roster = Json::array();
    for (const GroupPerson *member : members) {
        list.push_back(member->profile.toJson());
        roster.push_back(json::fromString(PrivateGroup::memberCommitment(groupId, member->profile)));
    }
    manifest["members"] = std::move(list);
    if (withRoster) {
        manifest["roster"] = std::move(roster);
    }
    return manifest;
}

inline QString signText(const GroupPerson &person, const QString &text)
{
    return person.identity->signNow(text.toUtf8());
}

// A verified record of a manifest signed by `owner`.
inline PrivateGroup signedGroup(const GroupPerson &owner, const Json &manifest)
{
    const QString text = json::writeString(manifest);
    return PrivateGroup::verifyManifest(text, signText(owner, text));
}

// {"body", "signature"} of `body` signed by `author`.
inline Json signedPacket(const GroupPerson &author, const Json &body)
{
    const QString text = json::writeString(body);
    Json packet = Json::object();
    packet["body"] = json::fromString(text);
    packet["signature"] = json::fromString(signText(author, text));
    return packet;
}

// A group message object as the engine stores it.
inline Json groupMessage(const QString &id, const QString &author, std::int64_t time, std::int64_t expires,
                         Json status = Json::object())
{
    Json message = Json::object();
    message["id"] = json::fromString(id);
    message["author"] = json::fromString(author);
    message["text"] = "hello";
    message["time"] = time;
    message["expires"] = expires;
    message["status"] = std::move(status);
    return message;
}

// The records a store holds for one group and its messages.
inline void putGroup(GroupStore::Records &records, const PrivateGroup &group)
{
    const QString id = group.id();
    records[QStringLiteral("group|") + id] = json::writeString(group.toJson(false));
    for (const GroupMessage &message : group.messages) {
        records[QStringLiteral("message|") + id + u'|' + json::toQString(message->at("id"))] =
            json::writeString(*message);
    }
}

// The 1,024 bytes (0, 1, ... 255, 0, ...) of the file the fixed group holds, and its descriptor.
inline QByteArray fixedFileContent()
{
    QByteArray data;
    for (int i = 0; i < 1024; ++i) {
        data.append(char(i % 256));
    }
    return data;
}
inline GroupAttachment fixedFile()
{
    return GroupAttachment::make(QStringLiteral("photo.jpg"), 1024,
                                 QString::fromLatin1(crypto::sha256(fixedFileContent()).toHex()),
                                 QStringLiteral("image/jpeg"), false);
}

// The group "crew" at epoch 3 of `author` and `recipient`, both joined, holding the author's
// message `reference` of `file`, still pending for the recipient.
inline PrivateGroup crewWithFile(const GroupPerson &author, const GroupPerson &recipient, const QString &reference,
                                 const GroupAttachment &file, std::int64_t nowMs)
{
    PrivateGroup group = signedGroup(
        author, manifestObject(QStringLiteral("crew"), QStringLiteral("Crew"), author, {&author, &recipient}, 3));
    group.accepted = true;
    group.joined = {author.profile.id, recipient.profile.id};
    Json message = groupMessage(reference, author.profile.id, nowMs, nowMs + 86400000);
    message["attachment"] = file.toJson();
    Json status = Json::object();
    status[recipient.profile.id.toStdString()] = "pending";
    message["attachmentStatus"] = std::move(status);
    group.messages.push_back(std::make_shared<Json>(std::move(message)));
    return group;
}

// A store in memory; every commit is recorded, and one can be made to fail.
class MemoryGroupStore : public GroupStore {
public:
    struct Commit {
        Records records;
        QStringList deletions;
    };

    Records held;
    std::vector<Commit> commits;
    bool failNext = false;

    QCoro::Task<StoredRecords> load() override
    {
        StoredRecords stored;
        for (const auto &[key, text] : held) {
            stored.insert({key, text.toUtf8()});
        }
        co_return stored;
    }

    QCoro::Task<> commit(Records records, QStringList deletions, Admission canAdmit,
                         GroupCommitAdmission *) override
    {
        if (canAdmit && !canAdmit()) {
            throw GroupAdmissionCancelled();
        }
        if (std::exchange(failNext, false)) {
            raise<StateError>("Store failed");
        }
        if (canAdmit && !canAdmit()) {
            throw GroupAdmissionCancelled();
        }
        for (const QString &key : deletions) {
            held.erase(key);
        }
        for (const auto &[key, text] : records) {
            held[key] = text;
        }
        commits.push_back({std::move(records), std::move(deletions)});
        co_return;
    }
};

// An engine for `local` over `store`, on a manual clock.
struct GroupEngineHarness {
    explicit GroupEngineHarness(GroupPerson person, GroupStore *groupStore = nullptr)
        : local(std::move(person)), store(groupStore ? groupStore : &memory)
    {
        PrivateGroupEngineInputs inputs;
        inputs.identity = local.identity;
        inputs.store = store;
        inputs.localProfile = [this] { return local.profile; };
        inputs.reachablePeers = [this] {
            return ++reachableReads > reachableReadLimit ? QList<PeerProfile>() : reachable;
        };
        inputs.groupContacts = [this] { return contacts; };
        inputs.blocked = [this](const QString &peer) { return blocked.contains(peer); };
        inputs.groupPermitted = [this](const PrivateGroup &) { return permitted; };
        inputs.policyRevision = [this] { return policyRevision; };
        inputs.reportError = [this](std::exception_ptr error) { errors.append(exceptionMessage(error)); };
        inputs.onGroupMessage = [this](const PrivateGroup &group, const Json &message) {
            received.push_back({group.id(), message});
        };
        inputs.onTalkieFloor = [this](const QString &groupId, const PeerProfile &author, const TalkieFloorSignal &signal) {
            floors.push_back({groupId, author.id, signal});
        };
        inputs.peerRevision = [this](const QString &peer) {
            return revisionOf ? revisionOf(peer) : peerRevisions.value(peer, 0);
        };
        inputs.sendTransient = [this](QString peerId, QByteArray packet,
                                      PrivateGroupEngineInputs::StillValid stillValid) -> QCoro::Task<> {
            if (stillValid()) {
                transients.push_back({peerId, packet});
            }
            co_return;
        };
        inputs.onChanged = [this] { ++changed; };
        inputs.now = [this] { return Timestamp::fromMillis(nowMs); };
        inputs.sendPacket = [this](QString peerId, QByteArray packet, TransmissionPriority priority) -> QCoro::Task<> {
            return deliver(false, std::move(peerId), std::move(packet), priority);
        };
        inputs.sendTextTunnel = [this](QString peerId, QByteArray packet, TransmissionPriority priority,
                                       PrivateGroupEngineInputs::StillValid stillValid) -> QCoro::Task<bool> {
            if (!tunnels.contains(peerId) || !stillValid()) {
                co_return false;
            }
            co_await deliver(true, std::move(peerId), std::move(packet), priority);
            co_return true;
        };
        engine = std::make_unique<PrivateGroupEngine>(std::move(inputs));
    }

    void start() { run(engine->start()); }
    void receive(const GroupPerson &sender, const Json &packet, std::function<bool()> tunnel = {})
    {
        run(engine->receive(sender.profile, json::write(packet), std::move(tunnel)));
    }

    // One packet handed to the transport: through the text tunnel or the envelope send.
    struct Sent {
        bool tunnel = false;
        QString peerId;
        QString id;
        TransmissionPriority priority = TransmissionPriority::message;
        QByteArray bytes;
    };
    struct Floor {
        QString groupId;
        QString authorId;
        TalkieFloorSignal signal;
    };

    QCoro::Task<> deliver(bool tunnel, QString peerId, QByteArray packet, TransmissionPriority priority)
    {
        const QString id = json::textField(groupPacketBody(json::parse(packet)), "id").value_or(QString());
        sent.push_back({tunnel, peerId, id, priority, packet});
        if (held) {
            const Future<void> wait = held->future();
            co_await wait;
        }
        if (failing.contains(peerId)) {
            raise<StateError>("Link lost");
        }
    }
    // Packets of the given ids sent to the given peer, in order.
    QStringList sentTo(const QString &peerId, bool tunnel = false) const
    {
        QStringList ids;
        for (const Sent &one : sent) {
            if (one.peerId == peerId && one.tunnel == tunnel) {
                ids.append(one.id);
            }
        }
        return ids;
    }

    GroupPerson local;
    MemoryGroupStore memory;
    // The peers the engine may reach, those with a text tunnel, those whose sends fail.
    QList<PeerProfile> reachable;
    // How often the engine asked for them: once per flush and twice per turn of a pump. Past the
    // limit nobody is reachable, so that a pump that would go round for ever ends.
    int reachableReads = 0;
    int reachableReadLimit = std::numeric_limits<int>::max();
    QSet<QString> tunnels;
    QSet<QString> failing;
    // While set, every send waits for it.
    std::optional<Completer<void>> held;
    std::vector<Sent> sent;
    // Talk floor packets handed to the neighbours, in order.
    std::vector<std::pair<QString, QByteArray>> transients;
    std::vector<std::pair<QString, Json>> received;
    std::vector<Floor> floors;
    QList<PeerProfile> contacts;
    QHash<QString, std::int64_t> peerRevisions;
    std::int64_t policyRevision = 0;
    // When set, answers every revision read (a pairing that changes between two reads).
    std::function<std::int64_t(const QString &)> revisionOf;
    GroupStore *store;
    QSet<QString> blocked;
    bool permitted = true;
    int changed = 0;
    QStringList errors;
    std::int64_t nowMs = 1'800'000'000'000;
    // How much of each node's sends was carried already.
    std::vector<std::size_t> delivered;
    std::vector<std::size_t> floorsDelivered;
    std::unique_ptr<PrivateGroupEngine> engine;
};

// Engines of several people that reach each other over the links given; `settle` carries every
// packet sent to its peer's engine until nobody sends anything more.
struct GroupMesh {
    std::vector<std::unique_ptr<GroupEngineHarness>> nodes;
    QSet<QPair<int, int>> links;
    // Reception errors, as "<receiver>: <message>".
    QStringList errors;
    std::int64_t nowMs = 1'800'000'000'000;
    // How much of each node's sends was carried already.
    std::vector<std::size_t> delivered;
    std::vector<std::size_t> floorsDelivered;

    GroupEngineHarness &add(const QString &id)
    {
        nodes.push_back(std::make_unique<GroupEngineHarness>(groupPerson(id)));
        nodes.back()->start();
        return *nodes.back();
    }
    GroupEngineHarness &operator[](int i) { return *nodes[std::size_t(i)]; }
    int index(const QString &id) const
    {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i]->local.profile.id == id) {
                return int(i);
            }
        }
        return -1;
    }
    // Links a and b, and makes each a group contact of the other.
    void link(int a, int b)
    {
        links.insert({std::min(a, b), std::max(a, b)});
        for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
            GroupEngineHarness &node = (*this)[from];
            node.reachable.append((*this)[to].local.profile);
            node.contacts.append((*this)[to].local.profile);
        }
    }
    void setNow(std::int64_t ms)
    {
        nowMs = ms;
        for (auto &node : nodes) {
            node->nowMs = ms;
        }
    }
    void settle(int rounds = 64)
    {
        delivered.resize(nodes.size(), 0);
        floorsDelivered.resize(nodes.size(), 0);
        for (int round = 0; round < rounds; ++round) {
            for (auto &node : nodes) {
                run(node->engine->flush());
            }
            bool moved = false;
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                GroupEngineHarness &from = *nodes[i];
                while (delivered[i] < from.sent.size() || floorsDelivered[i] < from.transients.size()) {
                    const bool floor = delivered[i] >= from.sent.size();
                    const QString peerId =
                        floor ? from.transients[floorsDelivered[i]].first : from.sent[delivered[i]].peerId;
                    const QByteArray bytes =
                        floor ? from.transients[floorsDelivered[i]++].second : from.sent[delivered[i]++].bytes;
                    const int to = index(peerId);
                    if (to < 0) {
                        continue;
                    }
                    moved = true;
                    try {
                        run((*this)[to].engine->receive(from.local.profile, bytes));
                    } catch (const std::exception &) {
                        const Json body = groupPacketBody(json::parse(bytes));
                        errors.append(peerId + QStringLiteral(": ") + exceptionMessage(std::current_exception()) +
                                      QStringLiteral(" (") + json::textField(body, "kind").value_or(QString()) +
                                      QStringLiteral(" of ") + json::textField(body, "author").value_or(QString()) +
                                      QStringLiteral(" from ") + from.local.profile.id + u' ' +
                                      json::textField(body, "id").value_or(QString()) + u')');
                    }
                }
            }
            if (!moved) {
                return;
            }
        }
    }
};

// An owner and `members` others, every pair linked unless `ownerOnly`; the owner's group of all of
// them, joined by each. Returns the group id.
inline QString joinedGroup(GroupMesh &mesh, int members, bool ownerOnly = false)
{
    mesh.add(QStringLiteral("owner"));
    QList<PeerProfile> invitees;
    for (int i = 1; i <= members; ++i) {
        invitees.append(mesh.add(QStringLiteral("p%1").arg(i)).local.profile);
        for (int j = 0; j < i; ++j) {
            if (j == 0 || !ownerOnly) {
                mesh.link(j, i);
            }
        }
    }
    const QString id = run(mesh[0].engine->create(QStringLiteral("Crew"), invitees))->id();
    mesh.settle();
    for (int i = 1; i <= members; ++i) {
        run(mesh[i].engine->decide(id, true));
    }
    mesh.settle();
    return id;
}

} // namespace wendl::test
