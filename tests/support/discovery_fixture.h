/*
 * Sets up a discovery identity over a freshly created owner identity, with a persist callback that
 * counts its calls and can be told to fail. Contacts are built from two more real identities, one
 * for the person and one for the alias, and bound through the discovery identity. ContactPair
 * joins two such fixtures by binding each to the other's owner and current alias under one secret.
 */
#pragma once

// A discovery identity on the manual clock, with contacts made from real identities.

#include "core/protocol_clock.h"
#include "identity/discovery_identity.h"
#include "support/async_test_support.h"

#include <memory>

namespace wendl::test {

struct DiscoveryFixture {
    ManualTimeSource time;
    ProtocolClock clock{time};
    std::unique_ptr<MeshIdentity> owner = run(MeshIdentity::create());
    // This and failPersist stay declared above discovery: members initialise in order, and start()
    // hands out a callback that uses both.
    int persists = 0;
    bool failPersist = false;
    std::unique_ptr<DiscoveryIdentity> discovery = start();

    std::unique_ptr<DiscoveryIdentity> start()
    {
        return run(DiscoveryIdentity::create(*owner, clock.nowFunction(),
                                             [this]() -> QCoro::Task<void> {
                                                 // Counted before the failure check, so failed
                                                 // attempts are included. The callback holds this, so
                                                 // the fixture must not change address while
                                                 // discovery lives.
                                                 ++persists;
                                                 if (failPersist) {
                                                     throw StateError(QStringLiteral("disk full"));
                                                 }
                                                 co_return;
                                             }));
    }

    // A restart: the same private identity, a new discovery identity over its metadata.
    void restart()
    {
        // Assigning alone would run start() while the old identity still exists. The persist count
        // carries on across the restart.
        discovery.reset();
        discovery = start();
    }

    struct Contact {
        std::unique_ptr<MeshIdentity> identity;
        std::unique_ptr<MeshIdentity> alias;
        PeerProfile profile;
        PeerProfile aliasProfile;
        QByteArray secret;
    };

    static PeerProfile profileOf(const MeshIdentity &identity, const QString &name)
    {
        PeerProfile profile;
        profile.id = identity.id();
        profile.name = name;
        profile.identity = identity.publicKeys();
        return profile;
    }

    static Contact makeContact(const QString &name, QByteArray secret = {})
    {
        Contact contact;
        contact.identity = run(MeshIdentity::create());
        contact.alias = run(MeshIdentity::create());
        contact.profile = profileOf(*contact.identity, name);
        contact.aliasProfile = profileOf(*contact.alias, QStringLiteral("alias"));
        // Without a given secret each contact gets its own 32 random bytes; pass the same bytes to
        // make two contacts share one.
        contact.secret = secret.isEmpty() ? crypto::randomBytes(32) : secret;
        return contact;
    }

    DiscoveryIdentity::Binding bindingOf(const Contact &contact, bool verified = true)
    {
        DiscoveryIdentity::Binding binding;
        binding.alias = contact.aliasProfile;
        binding.contact = contact.profile;
        binding.secret = contact.secret;
        binding.verified = verified;
        return binding;
    }

    Contact addContact(const QString &name, bool verified = true, QByteArray secret = {})
    {
        Contact contact = makeContact(name, std::move(secret));
        run(discovery->bind(bindingOf(contact, verified)));
        return contact;
    }
};

// Two devices that are each other's contact, sharing one recognition secret.
struct ContactPair {
    // Each fixture has its own time source, so moving the time of one leaves the other where it
    // was.
    DiscoveryFixture a;
    DiscoveryFixture b;
    QByteArray secret = crypto::randomBytes(32);
    QByteArray nonce = crypto::randomBytes(32);

    ContactPair()
    {
        a.discovery->bind(bindingFor(b)).result();
        b.discovery->bind(bindingFor(a)).result();
        settle();
    }

    DiscoveryIdentity::Binding bindingFor(DiscoveryFixture &other)
    {
        DiscoveryIdentity::Binding binding;
        // Takes the alias as it is at this moment; a binding made earlier keeps the older one.
        binding.alias = DiscoveryFixture::profileOf(other.discovery->current(), QStringLiteral("x"));
        binding.contact = DiscoveryFixture::profileOf(*other.owner, QStringLiteral("x"));
        binding.secret = secret;
        binding.verified = true;
        return binding;
    }
};

} // namespace wendl::test
