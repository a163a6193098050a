/*
 * Link code under test calls this router, and every call finishes at once after writing its
 * arguments into plain containers that the test reads back. Nothing is routed or forwarded:
 * received bytes stay in a list, and the write callbacks of a link are stored for the test to
 * invoke. Answers come from the scripted fields and from the facts inside ingress tokens.
 */
#pragma once

// A mesh router double for the Bluetooth LE links: records every link registered and removed,
// every frame received and every announcement, and answers verification and ingress questions as
// the test scripts them.

#include "transport/ble/ble_mesh_router.h"

#include "core/time_source.h"

#include <QHash>

#include <map>
#include <memory>
#include <vector>

namespace wendloper {

// A direct ingress token the double issues.
struct FakeBleIngress final : wendl::MeshDirectIngress {
    BleIngressFacts facts;
    // Clearing this makes the router disown the token, while its facts can still be read.
    bool owned = true;
};

class FakeBleMeshRouter final : public BleMeshRouter {
public:
    struct Registration {
        QString linkId;
        wendl::MeshLinkWrite write;
        wendl::MeshLinkMedium medium = wendl::MeshLinkMedium::unspecified;
        wendl::MeshPrioritizedWrite writePrioritized;
        wendl::MeshLinkOptions options;
    };
    struct Received {
        QString linkId;
        QByteArray bytes;
    };

    FakeBleMeshRouter(wendl::ManualTimeSource &clock, QString id) : clock_(clock), id_(std::move(id)) {}

    QString localId() const override { return id_; }
    wendl::Timestamp now() const override { return clock_.now(); }
    wendl::TimeSource &time() override { return clock_; }

    QCoro::Task<> addLink(QString linkId, wendl::MeshLinkWrite write, wendl::MeshLinkMedium medium,
                          wendl::MeshPrioritizedWrite writePrioritized, wendl::MeshLinkOptions options) override
    {
        // Adding an id again replaces its registration but appends to the added list once more, so
        // that list is a history and the map is the current state.
        links[linkId] = Registration{linkId, std::move(write), medium, std::move(writePrioritized), std::move(options)};
        added.push_back(linkId);
        co_return;
    }
    void removeLink(const QString &linkId) override
    {
        // Only a link that was present is recorded, so removing the same id twice leaves one
        // entry.
        if (links.erase(linkId) > 0) {
            removed.push_back(linkId);
        }
    }
    QCoro::Task<> receive(QString linkId, QByteArray bytes) override
    {
        received.push_back({std::move(linkId), std::move(bytes)});
        co_return;
    }
    QCoro::Task<> announce() override
    {
        ++announcements;
        co_return;
    }
    wendl::TransmissionPriority framePriority(const wendl::Json &) const override { return priority; }
    // A peer without a scripted entry has an empty set of direct links.
    QSet<QString> directLinkIds(const QString &peerId) const override { return verified.value(peerId); }
    bool ownsDirectIngress(const wendl::MeshDirectIngress &ingress) const override
    {
        // A token of another type is not owned and, below, has no facts.
        const auto *own = dynamic_cast<const FakeBleIngress *>(&ingress);
        return own && own->owned;
    }
    std::optional<BleIngressFacts> ingressFacts(const wendl::MeshDirectIngress &ingress) const override
    {
        const auto *own = dynamic_cast<const FakeBleIngress *>(&ingress);
        return own ? std::optional<BleIngressFacts>(own->facts) : std::nullopt;
    }

    // The token is tied to no router instance, so every double of this class accepts it while it
    // is marked as owned.
    static std::shared_ptr<FakeBleIngress> ingress(QString peerId, QString linkId,
                                                   wendl::MeshLinkMedium medium = wendl::MeshLinkMedium::bluetooth)
    {
        auto token = std::make_shared<FakeBleIngress>();
        token->facts = BleIngressFacts{std::move(peerId), std::move(linkId), medium};
        return token;
    }

    // Scripted answers.
    QHash<QString, QSet<QString>> verified;
    wendl::TransmissionPriority priority = wendl::TransmissionPriority::message;

    // Recorders.
    std::map<QString, Registration> links;
    std::vector<QString> added;
    std::vector<QString> removed;
    std::vector<Received> received;
    int announcements = 0;

private:
    // Held by reference, so the clock must outlive the router.
    wendl::ManualTimeSource &clock_;
    QString id_;
};

} // namespace wendloper
