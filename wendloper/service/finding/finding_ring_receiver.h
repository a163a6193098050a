#pragma once

// The ringing side: incoming rings and stops checked against the contact's grant, admitted by the
// journal, played one at a time through native ring operations and answered with a ringAck.

#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_ring_journal.h"
#include "service/finding/finding_ring_operation.h"
#include "service/finding/finding_transport.h"

#include "core/async.h"

#include <QHash>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace wendloper {

namespace platform {
class NativeFindingRing;
}

class FindingRingReceiver final : public std::enable_shared_from_this<FindingRingReceiver> {
public:
    using Operation = std::shared_ptr<FindingRingOperation>;
    using EndCallback = std::function<QCoro::Task<>()>;
    // The native ring of a work, its end callback given; may throw ("Finding native reservation
    // unavailable").
    using NativeRingFactory =
        std::function<std::shared_ptr<platform::NativeFindingRing>(const FindingRingJournal::Work &, EndCallback)>;
    using Report = std::function<void(std::exception_ptr error)>;

    static constexpr qsizetype maxReplies = 1000;
    static constexpr qsizetype maxRepliesPerContact = 100;

    // StateError "Finding receiver profile unavailable" unless ownership is held and the grant
    // store is the journal's account's.
    FindingRingReceiver(NativeRingFactory nativeRing, std::shared_ptr<FindingRingJournal> journal,
                        std::function<bool()> nativeAvailable, Report report,
                        std::shared_ptr<FindingPermissionRepository> grants, std::function<bool()> ownershipHeld);

    bool available() const;
    // FeatureAdmissionCancelled; ArgumentError "Not a finding ring request"; StateError "Finding
    // native preparation unavailable"; the journal's and the factory's errors.
    QCoro::Task<> receive(FindingContactPort port, wendl::FindingControl control);
    // Stops every operation that may no longer play, and closes again, once per call, an
    // operation whose stop failed.
    void retireInvalid();

    std::vector<Operation> operations() const { return operations_; }
    Operation activeOperation() const { return active_; }

private:
    bool held() const;
    bool open(const FindingContactPort &port) const;
    wendl::Future<void> reply(FindingContactPort port, wendl::FindingControl control, bool state);
    wendl::Future<void> stopOnce(const Operation &operation);
    QCoro::Task<bool> activate(Operation operation);
    QCoro::Task<> activateAndAnswer(Operation operation, FindingContactPort port, wendl::FindingControl control);
    void scheduleMetadata(const FindingRingJournal::Work &work);
    QCoro::Task<> finish(FindingRingJournal::Work work);
    std::vector<Operation> matching(const FindingContactPort &port, const wendl::FindingControl &stop) const;
    void track(wendl::Future<void> future);
    void forget(const Operation &operation);

    NativeRingFactory nativeRing_;
    std::shared_ptr<FindingRingJournal> journal_;
    std::function<bool()> nativeAvailable_;
    Report report_;
    std::shared_ptr<FindingPermissionRepository> grants_;
    std::function<bool()> ownershipHeld_;
    std::vector<Operation> operations_;
    Operation active_;
    QHash<const FindingRingOperation *, wendl::Future<void>> stops_;
    QHash<const FindingRingWork *, FindingContactPort> ports_;
    QHash<const FindingRingWork *, wendl::Future<void>> finishing_;
    QHash<QString, wendl::Future<void>> replies_;
    QHash<QString, qsizetype> repliesByPeer_;
    wendl::SerialChain activation_;
    bool closed_ = false;
};

} // namespace wendloper
