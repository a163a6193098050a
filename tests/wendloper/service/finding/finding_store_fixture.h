#pragma once

// The finding grant stores over a real SQLite file: scripted standing fingerprints, access
// revisions and account gate, a manual clock, and raw access to the rows.

#include "service/finding/finding_permission.h"
#include "service/storage/feature_store.h"
#include "repository/database.h"

#include "support/async_test_support.h"
#include "wendloper/service/storage/database_test_support.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace wendloper::test {

inline const QString findingOwner = QString(64, 'a');
inline QString fingerprintOf(char digit)
{
    return QString(64, QLatin1Char(digit));
}

struct FindingStoreFixture : DatabaseFixture {
    FeatureStore store{*service};
    bool account = true;
    bool directoryDown = false;
    // Standing fingerprints by contact; a contact not listed has none.
    QHash<QString, QString> standing;
    QHash<QString, int> access;
    int accessReads = 0;

    ~FindingStoreFixture() { wendl::test::run(service->close()); }

    FindingGrantChecks checks()
    {
        return {[this] { return account; },
                [this](const QString &peer) {
                    ++accessReads;
                    return QVariant(access.value(peer));
                },
                [this](const QString &peer) -> std::optional<QString> {
                    if (directoryDown) {
                        throw std::runtime_error("Finding verified directory unavailable");
                    }
                    const auto it = standing.constFind(peer);
                    return it == standing.constEnd() ? std::nullopt : std::optional<QString>(*it);
                }};
    }

    // "id|data" of every row of the namespace, by id.
    QStringList rowsOf(const QString &nameSpace)
    {
        const std::unique_ptr<SqliteConnection> connection = raw();
        return rows(*connection, QStringLiteral("SELECT id, data, updated FROM feature_records WHERE namespace = '%1' "
                                                "ORDER BY id")
                                     .arg(nameSpace));
    }
    void sql(const QString &statement)
    {
        const std::unique_ptr<SqliteConnection> connection = raw();
        connection->execute(statement);
    }
    void put(const QString &nameSpace, const QString &id, const QString &data)
    {
        wendl::test::run(store.put(nameSpace, id, data));
    }

    // Holds the database's connection in a transaction of its own until the completer completes,
    // so that the stores' reads and writes queue behind it.
    wendl::Completer<void> hold()
    {
        wendl::Completer<void> gate;
        const std::shared_ptr<Database> database = wendl::test::run(service->database());
        held = wendl::share(database->transaction([future = gate.future()](DatabaseTransaction &) -> QCoro::Task<> {
            co_await future;
        }));
        return gate;
    }
    std::optional<wendl::Future<void>> held;
};

} // namespace wendloper::test
