#pragma once

// The target's one-time search tickets: a permitted seeker's query gets a ticket whose token
// becomes the id of its search; a claimed ticket fences off every older ticket of its scope.

#include "core/protocol_clock.h"
#include "core/timestamp.h"

#include <QHash>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {

// The grant state a ticket is bound to; equal only when all five parts are.
struct FindingSearchScope {
    QString peer;
    QString fingerprint;
    QString grant;
    std::int64_t revision = 0;
    QVariant access;

    friend bool operator==(const FindingSearchScope &, const FindingSearchScope &) = default;
};

class FindingSearchTickets {
public:
    static constexpr qsizetype maxTickets = 1000;
    static constexpr qsizetype maxTicketsPerFingerprint = 100;
    static constexpr std::int64_t lifetimeMicros = 20'000'000;

    explicit FindingSearchTickets(ProtocolNow now);

    // The ticket's token; the same one for a repeated query while its ticket is held. The query
    // control's FormatError for a malformed query id; StateError "Finding tickets full".
    QString issue(const FindingSearchScope &scope, const QString &fingerprint, const QString &queryId);
    bool canClaim(const FindingSearchScope &scope, const QString &token);
    bool claim(const FindingSearchScope &scope, const QString &token);
    void retire(const FindingSearchScope &scope, const QString &token);
    void maintain();

    // The serial of a ticket still in the token table.
    std::optional<std::int64_t> serial(const QString &token) const;
    qsizetype size() const { return byToken_.size(); }

private:
    struct Ticket {
        QString token;
        FindingSearchScope scope;
        QString fingerprint;
        QString query;
        std::int64_t serial = 0;
        Timestamp expiry;
        bool claimed = false;
    };
    using TicketPtr = std::shared_ptr<Ticket>;
    struct ScopeClaim {
        FindingSearchScope scope;
        std::int64_t serial = 0;
        std::optional<QString> token;
    };

    ScopeClaim *claimOf(const FindingSearchScope &scope);

    ProtocolNow now_;
    QHash<QString, TicketPtr> byToken_;
    // Tickets by (scope, query id), in issue order.
    std::vector<TicketPtr> byQuery_;
    std::vector<ScopeClaim> claims_;
    std::int64_t serial_ = 0;
};

} // namespace wendl
