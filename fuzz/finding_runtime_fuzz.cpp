// Finding controls of every method with arbitrary fields fed to a ready finding runtime's receiver
// from a contact's port, between grants and revocations of that contact and lapses of time. Each
// input is a list of 5-byte records: the method (mod 14), the revision, the sequence, a field byte
// (bit 0 a state, bit 1 its value, bit 2 a grant, bit 3 which of two grants, bit 4 a challenge,
// bit 5 the contact's port under another fingerprint) and an action byte (bit 0 grant, bit 1
// revoke, bit 2 let 15 s pass). Only the runtime's own refusals may fail, and the runtime stays
// available throughout.
#include "app/graph/finding_feedback_native.h"
#include "app/graph/host_channel_bridge.h"
#include "platform/database_platform.h"
#include "platform/finding_native_host.h"
#include "platform/platform_channels.h"
#include "service/finding/finding_presence_lease.h"
#include "service/finding/finding_ring_outbox.h"
#include "service/finding/finding_runtime.h"
#include "service/storage/database_service.h"
#include "service/storage/storage_ownership.h"
#include "testing/fake_finding_engine.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/microtask_queue.h"
#include "core/time_source.h"
#include "features/finding/finding_control.h"
#include "fuzz_application.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <type_traits>

namespace {

using namespace wendloper;
using wendl::FindingControl;
using wendl::FindingMethod;

// Aborting ends the process, so no handler further up can take a failed check for one of the
// runtime's refusals.
void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "finding_runtime_fuzz: %s\n", what);
        std::abort();
    }
}

const QString account = QString(64, QLatin1Char('a'));
const QString contact = QStringLiteral("b0b0b0b0b0b0");
const QString contactKey = QString(64, QLatin1Char('2'));
// The two ids serve both as a control's id and as its grant, so a record can match the two or set
// them against each other.
const QString grants[]{QStringLiteral("fnd000000000000000000001"), QStringLiteral("fnd000000000000000000002")};

// Posted events and microtasks can each queue more of the other, so both are run in turn until a
// round drains no microtask. The cap of 100 rounds ends the loop when work keeps queueing itself.
void settle()
{
    for (int round = 0; round < 100; ++round) {
        QCoreApplication::sendPostedEvents();
        if (wendl::MicrotaskQueue::drain() == 0) {
            return;
        }
    }
}

// Gives up after 1000 rounds of the event loop, whatever the manual clock says. The last line asks
// once more, so that what the final round settled still counts.
bool waitFor(const std::function<bool()> &done)
{
    settle();
    for (int round = 0; round < 1000 && !done(); ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        settle();
    }
    return done();
}

// The outcome of a task: empty on success, else the error's message.
template<typename T>
std::optional<QString> finish(QCoro::Task<T> task)
{
    const wendl::Future<T> future = wendl::share(std::move(task));
    require(waitFor([&future] { return future.isReady(); }), "a step never finished");
    if (!future.hasError()) {
        return std::nullopt;
    }
    try {
        // Rethrown only to sort the failure by type: a WendlError becomes its message, and
        // anything else aborts.
        std::rethrow_exception(future.error());
    } catch (const wendl::WendlError &error) {
        return wendl::exceptionMessage(future.error());
    } catch (...) {
        require(false, "a failure that is no error of ours");
    }
    return std::nullopt;
}

// One verified, consented contact whose sends go nowhere.
class Transport final : public FindingTransport {
public:
    explicit Transport(wendl::TimeSource &time) : time_(time) {}

    std::function<QCoro::Task<>()> attachFindingReceiver(Receiver receiver) override
    {
        // One receiver at a time: attaching again is accepted only after the closure returned
        // below has run and emptied receiver_. That closure holds this, so it must not be called
        // once the transport is gone.
        require(!receiver_, "a second receiver");
        receiver_ = std::move(receiver);
        return [this]() -> QCoro::Task<> {
            receiver_ = nullptr;
            co_return;
        };
    }
    // The peer is the contact either way and only the fingerprint differs: 64 times '2' is the key
    // the lookups below report, 64 times '3' is one they do not. Sending finishes at once and
    // drops the control.
    FindingContactPort port(bool otherKey) const
    {
        FindingContactPort out;
        out.peer = contact;
        out.fingerprint = otherKey ? QString(64, QLatin1Char('3')) : contactKey;
        out.allowed = [] { return true; };
        out.send = [](FindingControl, FindingContactPort::StillWanted) -> QCoro::Task<> { co_return; };
        return out;
    }
    FindingContactPort findingContactPort(const QString &peer) const override
    {
        FindingContactPort out = port(false);
        out.peer = peer;
        return out;
    }
    // Only the contact has a fingerprint, and its standing one is the same.
    std::optional<QString> findingFingerprint(const QString &peer) const override
    {
        return peer == contact ? std::optional(contactKey) : std::nullopt;
    }
    std::optional<QString> findingStandingFingerprint(const QString &peer) const override
    {
        return findingFingerprint(peer);
    }
    QList<wendl::PeerProfile> knownContacts() const override { return {}; }
    QSet<QString> knownContactIds() const override { return {contact}; }
    QStringList authorizedContactIds() const override { return {contact}; }
    bool hasVerifiedIdentity(const QString &peer) const override { return peer == contact; }
    bool hasConversationConsent(const QString &peer) const override { return peer == contact; }
    bool findingForeground() const override { return true; }
    std::shared_ptr<FindingPresenceLease> openFindingPresence(std::function<bool()> live) override
    {
        return std::make_shared<FindingPresenceLease>(std::move(live), [] {});
    }
    void refreshFindingPresence() override {}
    // Role, scan and signal requests are all answered with a null lease, so no radio work starts
    // from here.
    std::shared_ptr<BleFindingRoleLease> openFindingRole(const FindingContactPort &, bool,
                                                         std::function<bool()>) override
    {
        return nullptr;
    }
    std::shared_ptr<BleFindingScanLease> openFindingScan(std::function<bool()>) override { return nullptr; }
    std::shared_ptr<BleFindingSignalLease> captureFindingSignal(const FindingContactPort &,
                                                                std::function<bool()>) override
    {
        return nullptr;
    }
    QObject *findingSignalChanges() const override { return nullptr; }
    // The same manual clock that the runtime gets as its time, so both move together when a record
    // lets time pass.
    wendl::Timestamp protocolNow() const override { return time_.now(); }

    Receiver receiver_;

private:
    wendl::TimeSource &time_;
};

// Members are destroyed in reverse order, and the runtime is given plain pointers to the database,
// transport, time and channels. It therefore has to stay last, and the directory with the database
// file first.
struct Site {
    QTemporaryDir dir;
    wendl::ManualTimeSource time;
    std::unique_ptr<DatabaseService> database = std::make_unique<DatabaseService>(
        databaseConnection(finish0(initializeDatabasePlatform()),
                           [path = dir.path()]() -> QCoro::Task<QString> { co_return path; }),
        time);
    Transport transport{time};
    std::shared_ptr<platform::InProcessPlatformChannels> channels = std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    std::shared_ptr<FindingRuntime> runtime;

    // Hands back the task's value, where finish() above gives only its outcome. It is static
    // because the database's initialiser calls it before the Site is complete.
    template<typename T>
    static T finish0(QCoro::Task<T> task)
    {
        const wendl::Future<T> future = wendl::share(std::move(task));
        require(waitFor([&future] { return future.isReady(); }), "a step never finished");
        return future.result();
    }

    Site()
    {
        time.setWallClock(wendl::Timestamp::fromMillis(1'800'000'000'000));
        // The engine has a clock of its own, set here once; the 15 s steps advance only the manual
        // time source.
        engine.setClockMs(10'000);
        // The engine is attached to the channels before the runtime is built on them and starts to
        // get ready.
        platform::attachHostMessenger(channels, engine);
        FindingRuntimeInputs in;
        in.database = database.get();
        in.transport = &transport;
        // A constant revision: the runtime is never shown a change of access, so grants change
        // here only through setAllowed and the passing of time.
        in.accessRevision = [](const QString &) { return QVariant(0); };
        in.identityId = [] { return account; };
        in.transportClosed = [] { return false; };
        in.time = &time;
        in.channels = channels.get();
        in.supported = true;
        in.account = account;
        in.localId = QStringLiteral("a0a0a0a0a0a0");
        in.ringPresentation = [](const FindingRingWork &) {
            return platform::FindingPresentation{QStringLiteral("Ring"), QStringLiteral("Rings"),
                                                 QStringLiteral("Stop"), QStringLiteral("Revoke"), false};
        };
        in.searchPresentation = [](const FindingSearchWork &) {
            return platform::FindingPresentation{QStringLiteral("Search"), QStringLiteral("Searches"),
                                                 QStringLiteral("Stop"), QStringLiteral("Revoke"), false};
        };
        in.preciseBody = [](const FindingSearchWork &) { return QStringLiteral("Nearby"); };
        in.lostPresentation = [](const FindingLostSession &) {
            return platform::FindingLostPresentation{QStringLiteral("Lost"), QStringLiteral("Help"),
                                                     QStringLiteral("Stop"), false};
        };
        in.reporter = [](std::exception_ptr) {};
        // The lock file lies in the temporary directory, apart from those of other processes. The
        // path is captured by value, and the uniquely held lock is turned into the shared one this
        // input returns.
        in.acquireOwnership = [path = dir.filePath("finding.lock")]() -> QCoro::Task<std::shared_ptr<StorageOwnership>> {
            std::unique_ptr<StorageOwnership> held = co_await acquireStorageOwnership(path);
            co_return std::shared_ptr<StorageOwnership>(std::move(held));
        };
        in.feedbackOutput = [](platform::FindingNativeHost &host) { return nativeFindingFeedback(host); };
        runtime = std::make_shared<FindingRuntime>(std::move(in));
        // finish() is empty on success, so the negation demands that getting ready raised no
        // error.
        require(!finish(wendl::toTask(runtime->ready())), "the runtime is not ready");
        require(runtime->available(), "the runtime is not available");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("finding_runtime_fuzz");
    // At most 24 records are read and an incomplete last one is dropped: 13 bytes give the records
    // at 0 and 5, and the last three bytes are ignored.
    for (std::size_t at = 0; at + 5 <= size && at < 5 * 24; at += 5) {
        const auto method = static_cast<FindingMethod>(data[at] % 14);
        const std::int64_t revision = data[at + 1];
        const std::uint8_t fields = data[at + 3];
        const std::uint8_t action = data[at + 4];
        FindingControl::Options options;
        options.sequence = data[at + 2];
        // The state can be absent, false or true: field bits 0 and 1 give true for 3, false for 1,
        // and none for 2.
        if (fields & 1) {
            options.state = (fields & 2) != 0;
        }
        if (fields & 4) {
            // With bit 2 set, bit 3 picks the grant: 4 gives the first and 12 the second.
            options.grant = grants[(fields >> 3) & 1];
        }
        if (fields & 16) {
            // The last digit comes from the sequence byte, so the two vary together: sequence 17
            // gives a challenge ending in 7.
            options.challenge = QStringLiteral("fnd00000000000000000000%1").arg(data[at + 2] % 10);
        }
        std::optional<FindingControl> control;
        try {
            // Bit 6 of the field byte picks the id, independently of the grant in the options. The
            // constructor may refuse the combination; the control then stays empty, but the
            // record's action byte is still carried out.
            control = FindingControl(grants[(fields >> 6) & 1], method, revision, options);
        } catch (const wendl::WendlError &) {
        }
        if (control) {
            // Goes straight to the runtime's _receive, not through the transport's receiver_. The
            // returned message is dropped because a refusal is a normal result; finish() still
            // aborts on any other exception or on a task that does not end.
            finish(site.runtime->_receive(site.transport.port((fields & 32) != 0), *control));
        }
        // Actions follow the control, so a grant made here first counts for the next record. They
        // run in a fixed order: an action byte of 3 grants and then revokes, leaving the contact
        // without permission.
        if (action & 1) {
            finish(site.runtime->setAllowed(contact, true, [] { return true; }));
        }
        if (action & 2) {
            finish(site.runtime->setAllowed(contact, false, [] { return true; }));
        }
        if (action & 4) {
            site.time.advance(std::chrono::seconds(15));
        }
        // Lets the work woken by the control, the actions or the new time run before the checks,
        // which are made after each record.
        settle();
        require(site.runtime->available(), "the runtime fell out of service");
        require(site.runtime->outbox()->pending().size() <= FindingRingOutbox::maxEntries, "the outbox overflowed");
    }
    // One last pass over whatever state the records left; a refusal is accepted here too.
    finish(wendl::toTask(site.runtime->refresh()));
    return 0;
}
