/*
 * Sets up one outbox whose account, standing fingerprints and clock are read through callbacks, so
 * a test steers it by changing the fixture's own members between calls. The ring, stop and
 * acknowledge helpers build the port and control a request needs and run it to its end before
 * returning. The row helpers go round the outbox on a raw connection of their own, so it isn't
 * told about their edits. A test awaits ready() before it queues anything, and restart() replaces
 * the outbox to show what a fresh load makes of the same file.
 */
#pragma once

// One account's ring outbox over a real SQLite file, with scripted standing fingerprints, ports
// that are always allowed and raw access to its rows.

#include "service/finding/finding_ring_outbox.h"

#include "finding_store_fixture.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace wendloper::test {

using namespace std::chrono_literals;
using wendl::FindingControl;
using wendl::FindingMethod;
using wendl::Json;
using wendl::test::run;

inline const QString alice = QStringLiteral("alice");
inline const QString bob = QStringLiteral("bob");
inline const QString grantOne = QStringLiteral("AZaz09-_AZaz09-_AZaz09-_");
inline const QString grantTwo = QStringLiteral("BZaz09-_AZaz09-_AZaz09-_");

struct RingLab : FindingStoreFixture, ::testing::Test {
    using Entry = FindingRingOutbox::Entry;

    // Built before the constructor body fills standing. That works because the outbox looks
    // fingerprints up by callback, so later inserts and changes reach it too.
    std::shared_ptr<FindingRingOutbox> outbox = make();

    RingLab()
    {
        standing.insert(alice, fingerprintOf('1'));
        standing.insert(bob, fingerprintOf('2'));
    }
    std::shared_ptr<FindingRingOutbox> make()
    {
        // The callbacks hold this fixture's address, so an outbox made here must not outlive the
        // fixture.
        return std::make_shared<FindingRingOutbox>(
            [this] { return account; }, *service,
            [this](const QString &peer) -> std::optional<QString> {
                const auto it = standing.constFind(peer);
                // An unknown contact gives no value rather than an empty fingerprint.
                return it == standing.constEnd() ? std::nullopt : std::optional<QString>(*it);
            },
            [this] { return time.now(); }, findingOwner);
    }
    void restart()
    {
        // The new outbox is made before the old one is released. Entries a test took earlier stay
        // usable, as they share ownership.
        outbox = make();
        run(outbox->ready());
    }
    // Both names must match the ones the outbox writes under, or the raw queries find no rows.
    QString outboxSpace() const { return QStringLiteral("finding_ring_outbox_v1:") + findingOwner; }
    QString sourceSpace() const { return QStringLiteral("finding_ring_source_v1:") + findingOwner; }
    FindingContactPort port(const QString &peer)
    {
        FindingContactPort port;
        port.peer = peer;
        // Copied at this moment: a later change to standing leaves this port with the old
        // fingerprint. An unknown contact gets an empty one.
        port.fingerprint = standing.value(peer);
        port.allowed = [] { return true; };
        return port;
    }
    Entry ring(const QString &peer, const QString &grant = grantOne, std::int64_t revision = 1)
    {
        return run(outbox->ring(port(peer), grant, revision, [] { return true; }));
    }
    Entry stop(const Entry &original)
    {
        return run(outbox->stop(original, port(original->peer()), [] { return true; }));
    }
    // Repeats the entry's id, grant, revision and sequence in a ringAck. A shift of 1 on an entry
    // with sequence 0 answers for sequence 1, which the outbox must not take as its own.
    bool acknowledge(const Entry &entry, bool state = true, std::int64_t sequenceShift = 0)
    {
        FindingControl::Options options;
        options.grant = entry->control().grant();
        options.state = state;
        options.sequence = entry->control().sequence() + sequenceShift;
        const FindingControl ack(entry->control().id(), FindingMethod::ringAck, entry->control().revision(), options);
        return run(outbox->acknowledge(port(entry->peer()), ack));
    }
    // The data of the contact's row in a namespace, or empty.
    QString dataOf(const QString &nameSpace, const QString &peer)
    {
        const std::unique_ptr<SqliteConnection> connection = raw();
        return test::scalar(*connection, QStringLiteral("SELECT data FROM feature_records WHERE namespace = '%1' AND "
                                                        "id = '%2'")
                                             .arg(nameSpace, FindingRingOutbox::_key(peer)));
    }
    // Updates an existing row; where there is none, nothing is written and no error shows.
    void setData(const QString &nameSpace, const QString &peer, const Json &value)
    {
        const std::unique_ptr<SqliteConnection> connection = raw();
        connection->run(QStringLiteral("UPDATE feature_records SET data = ? WHERE namespace = ? AND id = ?"),
                        {wendl::json::writeString(value), nameSpace, FindingRingOutbox::_key(peer)});
    }
    // Stores `count` entries of contacts "c0".."c<count-1>", queued in that order, each bound to
    // fingerprint 3.
    void storeMany(int count)
    {
        // Waits for the service's database first, since the raw inserts need its table to exist.
        run(service->database());
        const std::unique_ptr<SqliteConnection> connection = raw();
        // One transaction for two inserts per contact, so SQLite doesn't commit each row by
        // itself.
        connection->execute(QStringLiteral("BEGIN"));
        for (int index = 0; index < count; ++index) {
            const QString peer = QStringLiteral("c%1").arg(index);
            standing.insert(peer, fingerprintOf('3'));
            FindingControl::Options options;
            options.grant = grantOne;
            // The lifetime is given twice and must agree: 86,400,000,000 microseconds to the
            // deadline are 86,400,000 ms, one day.
            const QueuedFindingRing entry(findingOwner, peer, fingerprintOf('3'),
                                          FindingControl(grantTwo, FindingMethod::ring, 1, options), time.now(),
                                          time.now().plusMicros(86'400'000'000LL), 86'400'000);
            connection->run(QStringLiteral("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, ?)"),
                            {outboxSpace(), FindingRingOutbox::_key(peer), wendl::json::writeString(entry.toJson()),
                             std::int64_t(index)});
            // The counter row carries the same control as the entry, because a stop compares the
            // two and refuses a pair that differs.
            Json source = Json::object();
            source["version"] = 1;
            source["owner"] = findingOwner.toStdString();
            source["peer"] = peer.toStdString();
            source["fingerprint"] = fingerprintOf('3').toStdString();
            source["control"] = entry.control().toJson();
            connection->run(QStringLiteral("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, 0)"),
                            {sourceSpace(), FindingRingOutbox::_key(peer), wendl::json::writeString(source)});
        }
        connection->execute(QStringLiteral("COMMIT"));
    }
    QStringList pendingPeers() const
    {
        QStringList peers;
        for (const Entry &entry : outbox->pending()) {
            peers.append(entry->peer());
        }
        return peers;
    }
};


} // namespace wendloper::test
