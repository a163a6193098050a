/*
 * Assembles whole messaging devices and couples two of them inside one process.
 * MessagingDevice::open() creates the database, registers fakes and real services in one registry
 * and keeps raw pointers to some of them for its accessors; close() takes this down in stages.
 * MessagingPair points the transport links of both devices at each other, so a sent envelope
 * becomes a call on the peer's message service. Both devices run on the pair's manual clock, while
 * waitFor() measures its limit in real time.
 */
#include "testing/messaging_pair.h"

#include "service/attachments/media_optimization_service.h"
#include "platform/database_platform.h"
#include "service/attachments/attachment_storage_preparation.h"
#include "service/messaging/file_control_calls.h"
#include "service/attachments/platform_attachment_store.h"

#include "core/microtask_queue.h"
#include "support/real_work.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace wendloper {

// Members are initialized in declaration order, so profile and transport can use the member id;
// the parameter deviceId has been moved from by then.
MessagingDevice::MessagingDevice(QString deviceId, QString folder, wendl::ManualTimeSource &time)
    : id(std::move(deviceId)), directory(std::move(folder)), profile(id, id.toUpper()), transport(id, time),
      time_(time)
{
    QDir().mkpath(directory);
    QDir().mkpath(attachmentDirectory());
}

MessagingDevice::~MessagingDevice() = default;

QString MessagingDevice::attachmentDirectory() const
{
    return QDir(directory).filePath(QStringLiteral("WendloperFiles"));
}

// A device that was open must be closed first, because assigning database_ destroys the database
// its services were built on.
void MessagingDevice::open(std::shared_ptr<const DatabaseFactory> factory)
{
    incoming.clear();
    updated.clear();
    talkies.clear();
    const QString folder = directory;
    database_ = std::make_unique<DatabaseService>(
        databaseConnection(std::move(factory), [folder]() -> QCoro::Task<QString> { co_return folder; }), time_);
    services_ = std::make_unique<AppServices>();
    AppServices &services = *services_;
    services.add(unowned(*database_));
    errors_ = &services.add(std::make_shared<ErrorHandlerService>(services, logging, time_));
    services.add<LocalProfile>(unowned(profile));
    services.add<ProfileGate>(std::make_shared<FakeLoginController>(id));
    services.add<BlockList>(unowned(blocks));
    services.add<ContactRestriction>(unowned(contacts));
    services.add<ConnectionService>(unowned(connections));
    services.add<MessagingTransport>(unowned(transport));
    const QString files = attachmentDirectory();
    // The constructor creates the attachment directory but not this one; the path is just passed
    // to the resolver.
    const QString legacy = QDir(directory).filePath(QStringLiteral("legacy"));
    DatabaseService &database = *database_;
    auto attachments = std::make_shared<PlatformAttachmentStore>(database, [&database, files, legacy](
                                                                               std::function<bool()> isCurrent) {
        auto resolver = [files, legacy]() -> QCoro::Task<AttachmentDirectories> {
            co_return AttachmentDirectories{files, legacy};
        };
        return std::make_unique<AttachmentStoragePreparation>(database, std::move(isCurrent), resolver);
    });
    // One instance is registered twice: here under the interface, and below under its concrete
    // type.
    attachments_ = &services.add<AttachmentStore>(attachments);
    services.add(attachments);
    auto &media = services.add(std::make_shared<MediaOptimizationService>(services));
    encryption_ = std::make_unique<WebCryptoEncryptionService>();
    // open() is not a coroutine and cannot await, so the keys have to be complete when
    // initialize() returns.
    const wendl::Future<void> keys = encryption_->initialize();
    Q_ASSERT_X(keys.isReady(), "MessagingDevice::open", "the key pair is made without waiting");
    encryptionLifecycle_ = &services.add(std::make_shared<EncryptionLifecycleService>(EncryptionLifecycleService::Collaborators{
        *encryption_, connections, health, *errors_, transport, &nearby, time_,
        logging.createLogger(QStringLiteral("EncryptionLifecycleService"))}));
    acks_ = &services.add(std::make_shared<AckService>(services, time_));
    repository_ = &services.add(std::make_shared<MessageRepository>(services));
    // The pointers dereferenced here are set above, which fixes the order: error handler,
    // encryption lifecycle, receipts and repository come before the message service.
    MessageDependencies deps{*acks_,
                             health,
                             connections,
                             *database_,
                             *errors_,
                             profile,
                             *repository_,
                             contacts,
                             [this]() -> MessagingTransport & { return transport; },
                             time_,
                             *encryptionLifecycle_,
                             *encryption_};
    auto messages = std::make_shared<MessageService>(deps);
    messages_ = &services.add(messages);
    storage_ = &services.add(std::make_shared<FakeRefusingAttachmentStore>(*attachments_));
    // The message service gets the wrapper, while AttachmentStore stays registered with the plain
    // store.
    messages_->attachFiles(MessageFileDependencies{*storage_, media, blocks});
    services.add<MessageFileHistory>(messages);
    // Every open makes a new message service, so the recorders have to be connected again.
    QObject::connect(messages_, &MessageService::incomingMessages,
                     [this](const Message &message) { incoming.push_back(message); });
    QObject::connect(messages_, &MessageService::updatedMessages,
                     [this](const Message &message) { updated.push_back(message); });
    QObject::connect(messages_, &MessageService::readyTalkies,
                     [this](const Message &message) { talkies.push_back(message); });
}

QCoro::Task<> MessagingDevice::close()
{
    // Closing a device that is not open does nothing, so a test may close one device itself before
    // it closes the pair.
    if (!services_) {
        co_return;
    }
    // A device destroyed while it closes (a test that failed part-way) is not touched again.
    const wendl::Liveness::Watch alive = alive_.watch();
    // This call resets the services inside the registry while the database is still open;
    // services_.reset() further down destroys the registry itself.
    const wendl::Future<void> reset = services_->reset();
    co_await reset;
    const wendl::Future<void> closed = database_->close();
    co_await closed;
    alive.ensure("Messaging device destroyed");
    services_.reset();
    database_.reset();
    encryption_.reset();
    // These pointed to services held by the registry, so they are cleared along with it.
    encryptionLifecycle_ = nullptr;
    errors_ = nullptr;
    acks_ = nullptr;
    repository_ = nullptr;
    messages_ = nullptr;
    attachments_ = nullptr;
    storage_ = nullptr;
}

// ---- the pair ------------------------------------------------------------------------------

QCoro::Task<std::unique_ptr<MessagingPair>> MessagingPair::create(QString directory)
{
    // Shared by all pairs in the process, so the platform is set up once and later pairs take the
    // finished factory.
    static std::shared_ptr<const DatabaseFactory> factory;
    if (!factory) {
        factory = co_await initializeDatabasePlatform();
    }
    std::unique_ptr<MessagingPair> pair(new MessagingPair(std::move(directory), factory));
    co_return pair;
}

MessagingPair::MessagingPair(QString directory, std::shared_ptr<const DatabaseFactory> factory)
    : a(QStringLiteral("a"), QDir(directory).filePath(QStringLiteral("a")), time),
      b(QStringLiteral("b"), QDir(directory).filePath(QStringLiteral("b")), time), factory_(std::move(factory))
{
    wendl::test::waitForRealWork(time);
    // The links are in place before either device opens, so whatever a device sends while it
    // starts already has a route.
    join(a, b);
    join(b, a);
    a.open(factory_);
    b.open(factory_);
}

MessagingPair::~MessagingPair() = default;

// Connects one direction, so the constructor calls it twice. The links look up the target's
// services at the time of use and therefore stay valid when that device restarts.
void MessagingPair::join(MessagingDevice &from, MessagingDevice &to)
{
    from.transport.link = [&to](QString fromId, wendl::Json envelope) -> QCoro::Task<> {
        // An envelope to a closed device is dropped without an error. A control call has a caller
        // waiting for an answer, so the link below raises a timeout instead.
        if (!to.isOpen()) {
            co_return;
        }
        co_await to.messages().onReceiveApplication(fromId, ApplicationEnvelope::fromMap(std::move(envelope)));
    };
    from.transport.controlLink = [&to](QString fromId, QString method,
                                       wendl::Json body) -> QCoro::Task<std::optional<wendl::Json>> {
        if (!to.isOpen()) {
            wendl::raise<wendl::TimeoutError>("Transfer control timed out");
        }
        std::optional<wendl::Json> answer =
            co_await FileControlCalls::answer(to.files(), to.id, fromId, method, body);
        co_return answer;
    };
}

QCoro::Task<> MessagingPair::restart(MessagingDevice &device)
{
    co_await device.close();
    device.open(factory_);
}

QCoro::Task<> MessagingPair::close()
{
    // The result is not checked: if deliveries are still running after the limit, the devices are
    // closed all the same.
    waitForDeliveries();
    co_await a.close();
    co_await b.close();
}

// The condition is tested before the limit, so one that already holds gives true even with a limit
// of 0.
bool MessagingPair::waitFor(const std::function<bool()> &condition, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    // The loop sleeps until an event comes (worker results, queued steps) instead of spinning
    // beside the database threads; the tick bounds the sleep so the limit is still seen.
    QTimer tick;
    tick.start(1);
    while (!condition()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        // Sleeping makes sense when no step ran and the condition still fails. After a step, the
        // loop tests the condition again at once.
        if (wendl::MicrotaskQueue::drain() == 0 && !condition()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
    }
    return true;
}

bool MessagingPair::waitForDeliveries(int limitMs)
{
    // A send can finish without the loop having had a turn, leaving steps queued behind it (a
    // receipt's pump, a status write): those run first, and may start more deliveries.
    QCoreApplication::processEvents();
    return waitFor(
        [this]() {
            // All three must hold at the same moment, because a finished delivery can queue steps
            // and a step can start a delivery.
            return wendl::MicrotaskQueue::empty() && a.transport.inFlight() == 0 && b.transport.inFlight() == 0;
        },
        limitMs);
}

// The last step is cut to what remains: 2.5 seconds in steps of 1 move the clock by 1, 1 and 0.5.
// The step must be above zero, since the loop advances by it.
void MessagingPair::advance(wendl::Micros total, wendl::Micros step)
{
    for (wendl::Micros moved{0}; moved < total; moved += step) {
        time.advance(std::min(step, total - moved));
        waitForDeliveries();
    }
}

} // namespace wendloper
