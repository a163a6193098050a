#pragma once

// The permission exchange before a search: the seeker's questions to its contacts, one per
// contact, with their answers; and the target's responder that answers a contact's question from
// the local grants, with a search ticket when the contact may search now.

#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_transport.h"

#include "core/protocol_clock.h"
#include "features/finding/finding_control.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class FindingPermissionQueries;

// One outgoing question. Once it stops being current it has ended for good.
class FindingPermissionQuery {
public:
    const FindingContactPort &port() const { return port_; }
    const wendl::FindingControl &control() const { return control_; }
    bool current();
    // The answer while the question is current, else none.
    std::optional<wendl::FindingControl> answer();
    bool ended() const { return ended_; }
    // Ends the query: its answer can start nothing more.
    void retire()
    {
        ended_ = true;
        check_ = nullptr;
        answer_.reset();
    }

private:
    friend class FindingPermissionQueries;
    FindingPermissionQuery(FindingContactPort port, wendl::FindingControl control)
        : port_(std::move(port)), control_(std::move(control))
    {
    }

    FindingContactPort port_;
    wendl::FindingControl control_;
    std::function<bool()> check_;
    std::optional<wendl::FindingControl> answer_;
    bool ended_ = false;
    bool sent_ = false;
};

class FindingPermissionQueries final : public QObject, public std::enable_shared_from_this<FindingPermissionQueries> {
    Q_OBJECT

public:
    using AccessRevision = std::function<QVariant(const QString &peer)>;
    using ErrorReporter = std::function<void(std::exception_ptr error)>;
    using QueryPtr = std::shared_ptr<FindingPermissionQuery>;

    static constexpr qsizetype maxContacts = 1000;
    static constexpr std::int64_t lifetimeMicros = 20'000'000;

    // `live`: the runtime is open and its account current.
    FindingPermissionQueries(AccessRevision access, std::function<bool()> live, wendl::ProtocolNow now,
                             ErrorReporter report);

    // Asks the contact now, ending its earlier question. FeatureAdmissionCancelled when closed,
    // not live, the contact not allowed or `wanted` false; StateError "Finding queries full".
    QueryPtr start(FindingContactPort port, std::function<bool()> wanted);
    // True when the status is the accepted answer of the contact's current question.
    // ArgumentError "Not a finding status".
    bool receive(const FindingContactPort &port, const wendl::FindingControl &control);
    // Drops the questions that are no longer current.
    void refresh();
    // The contact's question, current or not, until `refresh` drops it.
    QueryPtr question(const QString &peer) const { return questions_.value(peer); }

    void close() { closed_ = true; }

Q_SIGNALS:
    void changed();

private:
    bool live() const;
    void pump(const QString &peer);
    QCoro::Task<> send(QString peer, QueryPtr query, std::shared_ptr<const int> token);
    void report(std::exception_ptr error) const;

    AccessRevision access_;
    std::function<bool()> live_;
    wendl::ProtocolNow now_;
    ErrorReporter report_;
    QHash<QString, QueryPtr> questions_;
    QHash<QString, std::shared_ptr<const int>> sending_;
    bool closed_ = false;
};

class FindingPermissionResponder final : public std::enable_shared_from_this<FindingPermissionResponder> {
public:
    using Grant = FindingPermissionRepository::Grant;
    // The search ticket for a permitted contact's query, or none.
    using TicketIssuer = std::function<std::optional<QString>(const FindingContactPort &port,
                                                              const wendl::FindingControl &query, const Grant &grant)>;
    using ErrorReporter = FindingPermissionQueries::ErrorReporter;

    static constexpr qsizetype maxPending = 1000;
    static constexpr qsizetype maxPendingPerContact = 100;
    static constexpr std::int64_t lifetimeMicros = 20'000'000;

    FindingPermissionResponder(TicketIssuer issueTicket, wendl::ProtocolNow now, ErrorReporter report,
                               std::shared_ptr<FindingPermissionRepository> repository);

    // Answers a query with a status. ArgumentError "Not a finding query"; StateError "Finding
    // responses full"; FeatureAdmissionCancelled when closed, the contact not allowed or the
    // answer no longer current.
    QCoro::Task<> receive(FindingContactPort port, wendl::FindingControl control);
    qsizetype pending() const { return pending_.size(); }

    void close() { closed_ = true; }

private:
    // (contact id, port fingerprint, query id) as one text.
    static QString keyOf(const FindingContactPort &port, const wendl::FindingControl &control);

    QCoro::Task<> answer(FindingContactPort port, wendl::FindingControl control, wendl::Timestamp started);
    void report(std::exception_ptr error) const;

    TicketIssuer issueTicket_;
    wendl::ProtocolNow now_;
    ErrorReporter report_;
    std::shared_ptr<FindingPermissionRepository> repository_;
    QSet<QString> pending_;
    QHash<QString, qsizetype> perContact_;
    bool closed_ = false;
};

} // namespace wendloper
