#pragma once

// The state that the parts of the message service share: collaborators, the closed flag, the
// running work that close waits for, and the publication of messages.

#include "model/message.h"
#include "service/storage/feature_store.h"
#include "service/storage/file_history_gate.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace wendloper {

class AckService;
class ConnectionHealthManager;
class ConnectionService;
class ContactRestriction;
class DatabaseService;
class EncryptionLifecycleService;
class ErrorHandlerService;
class LocalProfile;
class MessageRepository;
class MessagingTransport;
class WebCryptoEncryptionService;

// The messaging dependencies, given at construction. The transport is reached through a getter
// because it is registered after the message service.
struct MessageDependencies {
    AckService &ackService;
    ConnectionHealthManager &healthManager;
    ConnectionService &connectionService;
    DatabaseService &database;
    ErrorHandlerService &errorHandler;
    LocalProfile &loginController;
    MessageRepository &repository;
    ContactRestriction &contactAccess;
    std::function<MessagingTransport &()> transport;
    wendl::TimeSource &time;
    // The older per-device layer: send readiness, key-exchange texts and per-device decryption.
    EncryptionLifecycleService &encryptionLifecycle;
    WebCryptoEncryptionService &encryption;
};

// The calls into the attachment side; each does nothing until that side is attached.
struct MessageFileHooks {
    // Resumes the file transfers of one peer, or of all peers.
    std::function<QCoro::Task<>(std::optional<QString> peerId)> resumeFileTransfers;
    std::function<void()> cleanupStaleTransfers;
    std::function<QCoro::Task<>(FileHistoryOperationPtr)> largeFileMaintenance;
    // The start-up restore of disk-size files.
    std::function<QCoro::Task<>(FileHistoryOperationPtr)> restore;
    std::function<QCoro::Task<>(Message message, bool userInitiated)> retryFile;
    std::function<QCoro::Task<>(QString peerId, wendl::Json payload, FileHistoryOperationPtr)> receiveChunk;
    std::function<QCoro::Task<>(QString peerId, Message metadata, FileHistoryOperationPtr)> receiveMetadata;
    // Hands a recorded push-to-talk clip to the outgoing file pipeline; true when it entered it.
    std::function<QCoro::Task<bool>(QByteArray clip, std::function<bool()> stillWanted, QString peerId,
                                    QString peerName)>
        admitTalkieClip;
};

// Completions of running work, awaited together at close.
class RunningWork {
public:
    template<typename T>
    wendl::Future<T> track(QCoro::Task<T> task)
    {
        wendl::Future<T> future = wendl::share(std::move(task));
        add(future);
        return future;
    }
    template<typename T>
    void add(const wendl::Future<T> &future)
    {
        const std::uint64_t id = ++next_;
        wendl::Completer<void> done;
        running_->emplace(id, done.future());
        future.onSettled([running = std::weak_ptr<Map>(running_), id, done]() mutable {
            done.complete();
            if (auto live = running.lock()) {
                live->erase(id);
            }
        });
    }
    // Settles once all work tracked so far, and any tracked meanwhile, has ended.
    QCoro::Task<> settled();
    bool empty() const { return running_->empty(); }

private:
    using Map = std::map<std::uint64_t, wendl::Future<void>>;
    std::shared_ptr<Map> running_ = std::make_shared<Map>();
    std::uint64_t next_ = 0;
};

struct MessagingState {
    MessagingState(MessageDependencies deps, MessageFileHooks files);

    MessageDependencies deps;
    MessageFileHooks files;
    FeatureStore outboxStore;
    FileHistoryGate fileGate;
    bool closed = false;

    // The uniqueIds whose transmit runs, and a completion per running attempt.
    std::set<QString> transmitting;
    std::map<QString, wendl::Future<void>> attemptEnded;
    wendl::SerialChain storeChain;
    wendl::SharedTask<void> outboxCheck;
    RunningWork receiveTasks;
    RunningWork statusWrites;
    RunningWork background;

    std::function<void(const Message &)> publishUpdated;
    std::function<void(const Message &)> publishIncoming;

    MessagingTransport &transport() const { return deps.transport(); }
    QString ownId() const;
};

} // namespace wendloper
