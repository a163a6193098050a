#pragma once

// Two messaging devices for tests and benchmarks: each with its own SQLite file, attachment
// directory and stack (database, repository, receipts, message service), joined by loop
// transports on one manual clock. Closing and opening a device again is a restart.

#include "service/messaging/ack_service.h"
#include "service/messaging/encryption_lifecycle_service.h"
#include "service/messaging/web_crypto_encryption_service.h"
#include "service/core/app_services.h"
#include "service/storage/database_service.h"
#include "service/shell/error_handler_service.h"
#include "service/core/logging_service.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/message_service.h"
#include "testing/fake_history_participants.h"
#include "testing/fake_messaging_peers.h"
#include "testing/fake_messaging_transport.h"
#include "testing/fake_nearby_service.h"
#include "testing/fake_refusing_attachment_store.h"

#include "core/liveness.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace wendloper {

class DatabaseFactory;

class MessagingDevice {
public:
    MessagingDevice(QString id, QString directory, wendl::ManualTimeSource &time);
    ~MessagingDevice();

    // Builds the stack over the device's files (again after close).
    void open(std::shared_ptr<const DatabaseFactory> factory);
    QCoro::Task<> close();
    bool isOpen() const { return services_ != nullptr; }

    const QString id;
    const QString directory;
    QString attachmentDirectory() const;

    FakeLocalProfile profile;
    FakeBlockList blocks;
    FakeContactRestriction contacts;
    FakeConnectionService connections;
    FakeConnectionHealthManager health;
    FakeMessagingTransport transport;
    // The nearby-connections link of the older per-device path; unused while the transport is secure.
    FakeNearbyService nearby;
    LoggingService logging{false};

    // The device's registry, for adding the screens' collaborators.
    AppServices &services() const { return *services_; }
    DatabaseService &database() const { return *database_; }
    ErrorHandlerService &errors() const { return *errors_; }
    AckService &acks() const { return *acks_; }
    MessageRepository &repository() const { return *repository_; }
    MessageService &messages() const { return *messages_; }
    // Made anew at each open, as every start-up does.
    WebCryptoEncryptionService &encryption() const { return *encryption_; }
    EncryptionLifecycleService &encryptionLifecycle() const { return *encryptionLifecycle_; }
    MessageFiles &files() const { return messages_->files(); }
    AttachmentStore &attachments() const { return *attachments_; }
    // The store the file side uses: the attachment store, with a space cap for tests.
    FakeRefusingAttachmentStore &storage() const { return *storage_; }

    // What the message service published since the device was opened.
    std::vector<Message> incoming;
    std::vector<Message> updated;
    std::vector<Message> talkies;

private:
    wendl::ManualTimeSource &time_;
    std::unique_ptr<DatabaseService> database_;
    std::unique_ptr<WebCryptoEncryptionService> encryption_;
    std::unique_ptr<AppServices> services_;
    EncryptionLifecycleService *encryptionLifecycle_ = nullptr;
    ErrorHandlerService *errors_ = nullptr;
    AckService *acks_ = nullptr;
    MessageRepository *repository_ = nullptr;
    MessageService *messages_ = nullptr;
    AttachmentStore *attachments_ = nullptr;
    FakeRefusingAttachmentStore *storage_ = nullptr;
    wendl::Liveness alive_;
};

class MessagingPair {
public:
    // Devices "a" and "b" in subfolders of `directory`, both open and reachable.
    static QCoro::Task<std::unique_ptr<MessagingPair>> create(QString directory);
    ~MessagingPair();

    wendl::ManualTimeSource time;
    MessagingDevice a;
    MessagingDevice b;

    QCoro::Task<> restart(MessagingDevice &device);
    QCoro::Task<> close();
    // Runs the event loop until `condition` holds or `limitMs` of real time pass; answers it.
    bool waitFor(const std::function<bool()> &condition, int limitMs = 10'000);
    // Runs the event loop until no delivery runs on either side and no deferred step is left.
    bool waitForDeliveries(int limitMs = 10'000);
    // Moves the clock in steps of at most `step`, letting asynchronous work finish between them.
    // The clock (`time.advance` too) moves only once the real work (workers, deferred steps) is
    // over.
    void advance(wendl::Micros total, wendl::Micros step = std::chrono::seconds(1));

private:
    explicit MessagingPair(QString directory, std::shared_ptr<const DatabaseFactory> factory);
    void join(MessagingDevice &from, MessagingDevice &to);

    std::shared_ptr<const DatabaseFactory> factory_;
};

} // namespace wendloper
