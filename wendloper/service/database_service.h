#pragma once

#include "service/database.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/protocol_clock.h"

#include <QCoro/QCoroTask>
#include <QProperty>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace wendloper {

class DatabaseFactory;

// A failure of a DatabaseService operation; its text form is "DatabaseException: " + message.
class DatabaseException : public wendl::WendlError {
public:
    using WendlError::WendlError;
    const char *typeName() const noexcept override { return "DatabaseException"; }
};

// Owns the one connection to "wendloper.db": opens it on first use at the current schema
// version (creating or upgrading the schema inside the open's transaction), shares it with every
// store, and closes it once. All calls come from the event-loop thread.
class DatabaseService {
public:
    static constexpr int kSchemaVersion = 29;
    static QString fileName() { return QStringLiteral("wendloper.db"); }

    // Where the database file lives (the application support directory in production).
    using DirectoryProvider = std::function<QCoro::Task<QString>()>;

    // `factory` comes from initializeDatabasePlatform(); without one every open fails. `time`
    // drives the service's own protocol clock and the wall-clock times of stored records; it
    // must outlive the service.
    DatabaseService(std::shared_ptr<const DatabaseFactory> factory, DirectoryProvider directory,
                    const wendl::TimeSource &time);
    DatabaseService(const DatabaseService &) = delete;
    DatabaseService &operator=(const DatabaseService &) = delete;
    ~DatabaseService();

    // The open connection. Concurrent first calls share one open; a failed open is retried by
    // the next call. StateError "Database service is closed" after close(); DatabaseException
    // "Failed to initialize database: ..." when the open fails; UpdateRequiredError, leaving the
    // file untouched, when the file was written by a newer schema.
    QCoro::Task<std::shared_ptr<Database>> database();

    // Closes the connection once; every call returns the first call's completion.
    wendl::Future<void> close();
    bool isClosed() const { return closed_; }

    // The service's own protocol clock (separate from the transport's).
    wendl::Timestamp incomingFileNow() const { return clock_.now(); }
    // The wall clock, for record times such as feature_records.updated.
    const wendl::TimeSource &timeSource() const { return time_; }

    // Runs `action` (a coroutine) counted as a message change. Takes no lock: changes may
    // interleave at their awaits.
    template<typename Action>
    auto withMessageMutation(Action action) -> std::invoke_result_t<Action>
    {
        using Result = typename std::invoke_result_t<Action>::value_type;
        ++activeMessageMutations_;
        ++messageMutationSequence_;
        struct End {
            DatabaseService *service;
            ~End()
            {
                ++service->messageMutationSequence_;
                --service->activeMessageMutations_;
            }
        } end{this};
        if constexpr (std::is_void_v<Result>) {
            co_await action();
        } else {
            co_return co_await action();
        }
    }
    int activeMessageMutations() const { return activeMessageMutations_; }
    std::int64_t messageMutationSequence() const { return messageMutationSequence_; }

    // History generations: stores capture one when they start working on history and stop being
    // current once it differs.
    std::int64_t publicHistoryGeneration() const { return publicHistoryGeneration_; }
    std::int64_t bitchatHistoryGeneration() const { return bitchatHistoryGeneration_; }
    // Ticks when Bitchat history is retired or settled; an empty bindable once closed.
    QBindable<std::int64_t> bitchatHistoryChanges();

    void retirePublicHistory() { ++publicHistoryGeneration_; }
    void retireBitchatHistory();

    // Runs `action` (a coroutine) as a Bitchat history erasure: the history is retired first and
    // counts as unsettled until the action ends. StateError "Database is closed" once closed.
    template<typename Action>
    auto withBitchatHistoryErasure(Action action) -> std::invoke_result_t<Action>
    {
        using Result = typename std::invoke_result_t<Action>::value_type;
        if (closed_) {
            throw wendl::StateError(QStringLiteral("Database is closed"));
        }
        std::uint64_t erasure = ++lastBitchatErasure_;
        pendingBitchatErasures_.push_back({erasure, wendl::Completer<void>()});
        retireBitchatHistory();
        struct End {
            DatabaseService *service;
            std::uint64_t erasure;
            ~End() { service->finishBitchatErasure(erasure); }
        } end{this, erasure};
        if constexpr (std::is_void_v<Result>) {
            co_await action();
        } else {
            co_return co_await action();
        }
    }
    // Completes once no Bitchat history erasure is running (including ones started meanwhile).
    QCoro::Task<> bitchatHistorySettled();

    // The create step of the current schema; safe to repeat. Failures become DatabaseException
    // "Failed to create tables: ...".
    static void createTables(SqliteConnection &connection);
    // The messages table under another name, for rebuilding older layouts.
    static void createMessageTable(SqliteConnection &connection,
                                   const QString &table = QStringLiteral("messages"));

private:
    QCoro::Task<std::shared_ptr<Database>> initDatabase();
    QCoro::Task<> closeNow();
    void finishBitchatErasure(std::uint64_t erasure);

    std::shared_ptr<const DatabaseFactory> factory_;
    DirectoryProvider directory_;
    const wendl::TimeSource &time_;
    wendl::ProtocolClock clock_;

    std::shared_ptr<Database> connection_;
    std::optional<wendl::Future<std::shared_ptr<Database>>> opening_;
    std::uint64_t openAttempt_ = 0;
    bool closed_ = false;
    std::optional<wendl::Future<void>> closing_;

    std::int64_t publicHistoryGeneration_ = 0;
    std::int64_t bitchatHistoryGeneration_ = 0;
    std::unique_ptr<QProperty<std::int64_t>> bitchatHistoryChanges_;
    struct PendingErasure {
        std::uint64_t id;
        wendl::Completer<void> done;
    };
    std::vector<PendingErasure> pendingBitchatErasures_;
    std::uint64_t lastBitchatErasure_ = 0;

    int activeMessageMutations_ = 0;
    std::int64_t messageMutationSequence_ = 0;
};

} // namespace wendloper
