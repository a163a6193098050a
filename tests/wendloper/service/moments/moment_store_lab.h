/*
 * Opens a moment store on the fixture's database and gives tests short calls to sign, admit,
 * publish and read moments. The signing helpers work with the identities alone, while `admit`,
 * `publishTo` and `page` go through the current store and wait for the result. The row helpers
 * bypass the store and read the file over a connection of their own, so a test can compare what
 * the store says with what it wrote. The store and `nowMicros` share one clock, the database's
 * time plus `clockShift`. Destruction closes the store first, then the guards and the database
 * service it was built on.
 */
#pragma once

// A moment store over a real database file on a manual clock, with real identities for the
// account and two contacts.

#include "service/messaging/message_history_guards.h"
#include "service/moments/moment_database_store.h"

#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"

#include "support/async_test_support.h"
#include "wendloper/service/storage/database_test_support.h"

#include <QStringList>

#include <chrono>
#include <memory>
#include <vector>

namespace wendloper::test {

using namespace std::chrono_literals;
using wendl::test::run;

// One day in microseconds: 24 × 3,600 × 1,000,000. It is the longest lifetime a moment may have.
inline constexpr std::int64_t dayMicros = 86'400'000'000;

inline std::int64_t micros(wendl::Micros duration)
{
    return duration.count();
}

inline wendl::PeerProfile profileOf(const wendl::MeshIdentity &identity)
{
    // Only the id and the public keys are filled in; the other fields keep their defaults.
    wendl::PeerProfile profile;
    profile.id = identity.id();
    profile.identity = identity.publicKeys();
    return profile;
}

// Serves as the check by which a caller can cancel an operation, for tests in which nothing should
// be cancelled.
inline bool always()
{
    return true;
}

struct MomentStoreLab : DatabaseFixture {
    MessageHistoryGuards guards;
    std::unique_ptr<wendl::MeshIdentity> account = run(wendl::MeshIdentity::create());
    std::unique_ptr<wendl::MeshIdentity> peer = run(wendl::MeshIdentity::create());
    std::unique_ptr<wendl::MeshIdentity> other = run(wendl::MeshIdentity::create());
    // Added to the database's protocol clock: a clock set back or forward.
    std::int64_t clockShift = 0;
    std::unique_ptr<MomentDatabaseStore> store;
    // Counts the events of every store made by this lab, including those replaced by `reopen`, so
    // tests compare it with an earlier reading and not with a fixed number.
    int changeEvents = 0;
    bool ended = false;
    QStringList errors;

    // The store is made in the body because its callbacks write to `changeEvents`, `ended` and
    // `errors`. Those are declared after `store` and would not yet be initialised in a member
    // initialiser.
    MomentStoreLab() { store = makeStore(); }

    ~MomentStoreLab()
    {
        // Each close is awaited before the next, from the user to the used: the store works with
        // the guards and the database, so both must still be open while it finishes.
        if (store) {
            run(store->close());
        }
        run(guards.close());
        run(service->close());
    }

    std::unique_ptr<MomentDatabaseStore> makeStore(const wendl::MeshIdentity *owner = nullptr)
    {
        // Without an owner the store belongs to the account. The callbacks capture the lab itself,
        // so a store must not outlive it.
        auto made = std::make_unique<MomentDatabaseStore>(
            (owner ? owner : account.get())->id(), *service, guards,
            [this](std::exception_ptr error) { errors.append(wendl::exceptionMessage(error)); }, time,
            [this] { return service->incomingFileNow().plusMicros(clockShift); });
        QObject::connect(made.get(), &MomentDatabaseStore::changes, [this] { ++changeEvents; });
        QObject::connect(made.get(), &MomentDatabaseStore::changesEnded, [this] { ended = true; });
        return made;
    }

    // Closes the store and opens a new one on the same file; returns the first maintenance.
    wendl::Future<void> reopen()
    {
        // The old store has to be fully closed before the new one opens, so that two stores never
        // work on the same rows. This also sets `ended`.
        run(store->close());
        store = makeStore();
        // The future is returned without waiting, which lets a test wait for the maintenance and
        // check how it fails.
        return store->ready();
    }

    // The same sum as in the store's clock callback, so a test can expect a stored time to equal
    // it exactly.
    std::int64_t nowMicros() const { return service->incomingFileNow().micros() + clockShift; }

    static wendl::MomentAudience to(const wendl::MeshIdentity &identity)
    {
        return wendl::MomentAudience::contact(identity.id());
    }

    static QString fingerprintOf(const wendl::MeshIdentity &identity)
    {
        return wendl::MeshIdentity::publicId(identity.publicKeys());
    }

    static wendl::SignedMoment publication(const wendl::MeshIdentity &author, const wendl::MeshIdentity &recipient,
                                           QString reference = wendl::SocialProfileControl::newToken(),
                                           QString text = QStringLiteral("hello"))
    {
        // The default reference is evaluated anew for each call, so two publications without an
        // explicit one get different keys.
        return run(wendl::SignedMoment::publish(to(recipient), wendl::fixedMomentAuthor(profileOf(author)), always,
                                                author, std::move(text), std::move(reference)));
    }

    static wendl::SignedMoment withdrawal(const wendl::MeshIdentity &author, const wendl::MeshIdentity &recipient,
                                          const wendl::SignedMoment &moment)
    {
        return run(wendl::SignedMoment::withdraw(to(recipient), wendl::fixedMomentAuthor(profileOf(author)), always,
                                                 author, moment));
    }

    // A moment from `author` to the account (or, with `recipient`, to that contact).
    bool admit(const wendl::MeshIdentity &author, const wendl::SignedMoment &moment,
               wendl::Micros lifetime = 1h, const wendl::MeshIdentity *recipient = nullptr,
               std::optional<QString> fingerprint = std::nullopt)
    {
        // The lifetime callback gives the same answer however often it is asked. A test that needs
        // the answer to change calls the store directly.
        return run(store->admit(to(recipient ? *recipient : *account), wendl::fixedMomentAuthor(profileOf(author)),
                                always, moment, [lifetime] { return lifetime; }, std::move(fingerprint)));
    }

    static QString keyOf(const wendl::MeshIdentity &author, const wendl::MeshIdentity &recipient,
                         const wendl::SignedMoment &moment)
    {
        // The reference is part of the key but is only found inside the signed moment, so the
        // moment has to be read as its recipient first.
        const wendl::MomentContent content =
            run(moment.read(to(recipient), wendl::fixedMomentAuthor(profileOf(author)), always));
        return MomentJournalRow::keyOf(author.id(), author.publicKeys(), to(recipient), content.reference);
    }

    MomentPublicationEntry entryFor(const wendl::MeshIdentity &recipient, const wendl::SignedMoment &moment) const
    {
        // The author is always the account, and the fingerprint is derived from the recipient's
        // keys so that it agrees with the audience.
        return MomentPublicationEntry{moment, profileOf(*account), to(recipient), fingerprintOf(recipient)};
    }

    // Publishes one reference to each recipient; returns the signed moments.
    std::vector<wendl::SignedMoment> publishTo(std::vector<const wendl::MeshIdentity *> recipients,
                                               std::int64_t deadline, const QString &reference = wendl::SocialProfileControl::newToken())
    {
        std::vector<wendl::SignedMoment> moments;
        std::vector<MomentPublicationEntry> entries;
        for (const wendl::MeshIdentity *recipient : recipients) {
            // Each recipient gets a separately signed moment under the shared reference.
            moments.push_back(publication(*account, *recipient, reference));
            entries.push_back(entryFor(*recipient, moments.back()));
        }
        // All entries go into one call, so they are stored together or not at all.
        run(store->publish(always, wendl::Timestamp::fromMicros(deadline), entries));
        return moments;
    }

    MomentPage page(bool includeHidden = false, bool outgoing = false, std::optional<QString> cursor = std::nullopt)
    {
        return run(store->page(std::move(cursor), includeHidden, outgoing));
    }

    // The stored rows: key → record, read straight from the file.
    std::vector<MomentJournalRow> storedRows()
    {
        auto connection = raw();
        std::vector<MomentJournalRow> found;
        connection->forEach(QStringLiteral("SELECT id, data FROM feature_records WHERE namespace = ? ORDER BY id"),
                            {store->nameSpace()}, [&](const SqliteStatement &row) {
                                // Reading applies the journal's rules to each row, so a single
                                // malformed row makes the whole call throw.
                                found.push_back(MomentJournalRow::read(row.text(0), row.textBytes(1)));
                            });
        return found;
    }

    std::optional<MomentJournalRow> storedRow(const QString &key)
    {
        // Goes through all rows and not just the one asked for, so an unreadable row under another
        // key fails this call too.
        for (MomentJournalRow &row : storedRows()) {
            if (row.key == key) {
                return row;
            }
        }
        return std::nullopt;
    }
};

} // namespace wendloper::test
