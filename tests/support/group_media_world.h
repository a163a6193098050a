#pragma once

// Group media transfers over the group fixture's engines: each node gets a transfer with a journal
// and a files port in memory, and the linked pairs get media links that carry parcels through an
// outbox the world delivers on its manual clock.

#include "support/group_fixture.h"
#include "support/group_media_files_double.h"
#include "support/pattern_bytes.h"

#include "groups/group_media_journal.h"
#include "groups/group_media_transfer.h"

#include <map>
#include <memory>
#include <vector>

namespace wendl::test {

// A journal in memory; its commits can be held, counted and made to fail.
class MemoryGroupMediaJournal : public GroupMediaJournal {
public:
    Records held;
    int commits = 0;
    bool failNext = false;
    // When positive, the commit that many commits on fails once (1: the next).
    int failIn = 0;
    std::optional<Completer<void>> gate;

    QCoro::Task<Records> load() override
    {
        Records copy = held;
        co_return copy;
    }
    QCoro::Task<> commit(Records records, QStringList deletions, CommitTest test) override
    {
        if (gate) {
            const Future<void> wait = gate->future();
            co_await wait;
        }
        if (test && !test()) {
            throw GroupAdmissionCancelled();
        }
        if (std::exchange(failNext, false) || (failIn > 0 && --failIn == 0)) {
            raise<StateError>("Journal failed");
        }
        for (const QString &id : deletions) {
            held.erase(id);
        }
        for (const auto &[id, text] : records) {
            held[id] = text;
        }
        ++commits;
    }
};

struct GroupMediaNode {
    GroupEngineHarness *harness = nullptr;
    MemoryGroupMediaJournal journal;
    MemoryGroupMediaFiles files;
    std::unique_ptr<GroupMediaTransfer> transfer;
    QStringList warnings;
    int changes = 0;
    bool serviceCurrent = true;
    std::function<QByteArray(qsizetype)> random;
};

struct GroupMediaWorld {
    struct Link {
        bool up = true;
        bool fast = true;
    };
    struct Parcel {
        int from;
        int to;
        QByteArray bytes;
        TransmissionPriority priority;
        QString kind;
        QString id;
        // Completes the sender's send once the parcel was handed over.
        Completer<void> done;
    };

    GroupMesh mesh;
    QString group;
    std::vector<std::unique_ptr<GroupMediaNode>> nodes;
    // Per unordered pair.
    std::map<std::pair<int, int>, Link> links;
    std::vector<Parcel> outbox;
    std::vector<Parcel> carried;
    QStringList errors;
    // Sends to fail, by sending node and parcel kind: each fails at once, nothing handed over.
    std::map<std::pair<int, QString>, int> failingSends;
    // Parcels to lose, by receiving node and kind: each is handed over, never received.
    std::map<std::pair<int, QString>, int> losses;

    // The owner and `members` others; every pair linked unless `ownerOnly` (then the owner is
    // the hub between the others).
    explicit GroupMediaWorld(int members = 2, bool ownerOnly = true)
    {
        group = joinedGroup(mesh, members, ownerOnly);
        for (const auto &pair : mesh.links) {
            links[{pair.first, pair.second}] = Link{};
        }
        for (std::size_t i = 0; i < mesh.nodes.size(); ++i) {
            nodes.push_back(std::make_unique<GroupMediaNode>());
            nodes.back()->harness = mesh.nodes[i].get();
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            build(int(i));
        }
    }
    ~GroupMediaWorld()
    {
        dropOutbox();
        for (auto &node : nodes) {
            if (node->transfer) {
                run(node->transfer->close());
            }
        }
        test::settle();
    }

    void build(int i)
    {
        GroupMediaNode &node = *nodes[std::size_t(i)];
        GroupMediaTransferInputs inputs;
        inputs.engine = node.harness->engine.get();
        inputs.files = &node.files;
        inputs.journal = &node.journal;
        inputs.links = [this, i] { return linksOf(i); };
        inputs.current = [&node](const GroupMediaHeader &) { return node.serviceCurrent; };
        inputs.changed = [&node] { ++node.changes; };
        inputs.warn = [&node](std::exception_ptr error) { node.warnings.append(exceptionMessage(error)); };
        inputs.now = [&node] { return Timestamp::fromMillis(node.harness->nowMs); };
        inputs.random = [&node](qsizetype count) {
            return node.random ? node.random(count) : crypto::randomBytes(count);
        };
        node.transfer = std::make_unique<GroupMediaTransfer>(std::move(inputs));
        run(node.transfer->start());
    }
    // Closes node i's transfer and builds a new one over the same journal and files.
    void restart(int i)
    {
        dropOutbox();
        run(node(i).close());
        test::settle();
        build(i);
    }

    GroupMediaTransfer &node(int i) { return *nodes[std::size_t(i)]->transfer; }
    GroupMediaNode &at(int i) { return *nodes[std::size_t(i)]; }
    GroupEngineHarness &harness(int i) { return mesh[i]; }
    const PeerProfile &profile(int i) { return mesh[i].local.profile; }
    Link *linkState(int a, int b)
    {
        const auto found = links.find({std::min(a, b), std::max(a, b)});
        return found == links.end() ? nullptr : &found->second;
    }

    GroupMediaLink link(int from, int to)
    {
        GroupMediaLink made;
        made.peer = profile(to);
        const Link *state = linkState(from, to);
        made.fast = state && state->fast;
        made.current = [this, from, to] {
            const Link *held = linkState(from, to);
            return held && held->up;
        };
        made.send = [this, from, to](QByteArray bytes, TransmissionPriority priority) -> QCoro::Task<> {
            const Link *held = linkState(from, to);
            if (!held || !held->up) {
                throw GroupAdmissionCancelled();
            }
            const GroupMediaParcel parcel = GroupMediaParcel::parse(bytes);
            if (int &failing = failingSends[{from, parcel.header().kind()}]; failing > 0) {
                --failing;
                raise<StateError>("Link send failed");
            }
            Completer<void> done;
            outbox.push_back({from, to, bytes, priority, parcel.header().kind(), parcel.id(), done});
            const Future<void> delivered = done.future();
            co_await delivered;
        };
        return made;
    }
    std::vector<GroupMediaLink> linksOf(int from)
    {
        std::vector<GroupMediaLink> made;
        for (std::size_t to = 0; to < nodes.size(); ++to) {
            const Link *state = linkState(from, int(to));
            if (int(to) != from && state && state->up) {
                made.push_back(link(from, int(to)));
            }
        }
        return made;
    }

    // Hands every parcel of the outbox to its receiver; true when something moved.
    bool deliver()
    {
        std::vector<Parcel> moving = std::move(outbox);
        outbox.clear();
        for (const Parcel &parcel : moving) {
            carried.push_back(parcel);
            if (int &losing = losses[{parcel.to, parcel.kind}]; losing > 0) {
                --losing;
                Completer<void> done = parcel.done;
                done.complete();
                continue;
            }
            try {
                run(node(parcel.to).receive(link(parcel.to, parcel.from), parcel.bytes));
            } catch (const GroupAdmissionCancelled &) {
            } catch (const std::exception &) {
                errors.append(QStringLiteral("%1 at %2: %3")
                                  .arg(parcel.kind, profile(parcel.to).id, exceptionMessage(std::current_exception())));
            }
            Completer<void> done = parcel.done;
            done.complete();
        }
        test::settle();
        return !moving.empty();
    }
    // Fails every parcel still waiting, as a link that went away would.
    void dropOutbox()
    {
        while (!outbox.empty()) {
            std::vector<Parcel> dropped = std::move(outbox);
            outbox.clear();
            for (Parcel &parcel : dropped) {
                parcel.done.fail(GroupAdmissionCancelled());
            }
            test::settle();
        }
    }
    // Starts a flush of every node; its sends wait in the outbox.
    void flushAll()
    {
        for (auto &one : nodes) {
            flushes.push_back(share(one->transfer->flush()));
        }
        test::settle();
        std::erase_if(flushes, [this](const Future<void> &flush) {
            if (flush.isReady() && flush.hasError()) {
                errors.append(QStringLiteral("flush: ") + exceptionMessage(flush.error()));
            }
            return flush.isReady();
        });
    }
    std::vector<Future<void>> flushes;
    // Engines' packets, then flushes and deliveries until nothing moves.
    void settle(int rounds = 200)
    {
        mesh.settle();
        for (int round = 0; round < rounds; ++round) {
            flushAll();
            const bool moved = deliver();
            mesh.settle();
            if (!moved && outbox.empty()) {
                return;
            }
        }
    }
    void setNow(std::int64_t ms) { mesh.setNow(ms); }
    void advance(std::int64_t ms) { mesh.setNow(mesh.nowMs + ms); }

    // The author's post of `file` (its bytes become the author's source).
    QString post(int author, const QByteArray &content, const QString &name = QStringLiteral("photo.jpg"))
    {
        GroupPostRequest request;
        request.attachment = GroupAttachment::make(name, content.size(),
                                                   QString::fromLatin1(crypto::sha256(content).toHex()),
                                                   QStringLiteral("image/jpeg"), false);
        const QString id = run(mesh[author].engine->post(group, QStringLiteral("look"), std::move(request)));
        at(author).files.addSource(group, id, content);
        return id;
    }
    Json message(int at, const QString &messageId)
    {
        for (const GroupMessage &held : mesh[at].engine->groups().at(group)->messages) {
            if (json::textField(*held, "id") == messageId) {
                return *held;
            }
        }
        return Json();
    }
    QString attachmentStatus(int at, const QString &messageId, int recipient)
    {
        const Json held = message(at, messageId);
        const Json *statuses = json::field(held, "attachmentStatus");
        return statuses ? json::textField(*statuses, profile(recipient).id.toStdString().c_str()).value_or(QString())
                        : QString();
    }
    // Parcels of `kind` carried from one node to another.
    int carriedCount(const QString &kind, int from = -1, int to = -1) const
    {
        int count = 0;
        for (const Parcel &parcel : carried) {
            if (parcel.kind == kind && (from < 0 || parcel.from == from) && (to < 0 || parcel.to == to)) {
                ++count;
            }
        }
        return count;
    }
    // Jobs of node i in `mode` of `kind`.
    int jobCount(int i, const QString &mode, const QString &kind = QString())
    {
        int count = 0;
        for (const auto &[id, job] : node(i).jobs()) {
            if (job.mode == mode && (kind.isEmpty() || job.packet.header().kind() == kind)) {
                ++count;
            }
        }
        return count;
    }
};

} // namespace wendl::test
