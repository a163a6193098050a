/*
 * Issues tokens for search queries and decides which token holds the claim on a scope. A ticket is
 * shared by two collections: byToken_ serves lookups, and byQuery_ lets a repeated query find its
 * earlier token. Serials grow with each issue and a claim passes only to a higher one, so an older
 * ticket cannot displace a newer. Unclaimed tickets lapse at their expiry; a claimed one stays
 * until it is retired or displaced.
 */
#include "features/finding/finding_search_tickets.h"

#include "core/errors.h"
#include "features/finding/finding_control.h"
#include "features/social/social_profile_control.h"

#include <algorithm>

namespace wendl {

FindingSearchTickets::FindingSearchTickets(ProtocolNow now) : now_(std::move(now)) {}

// The pointer leads into claims_ itself, so it must not be kept across maintain(), which may erase
// the entry.
FindingSearchTickets::ScopeClaim *FindingSearchTickets::claimOf(const FindingSearchScope &scope)
{
    const auto it = std::find_if(claims_.begin(), claims_.end(),
                                 [&scope](const ScopeClaim &claim) { return claim.scope == scope; });
    return it == claims_.end() ? nullptr : &*it;
}

void FindingSearchTickets::maintain()
{
    const Timestamp now = now_();
    std::erase_if(byQuery_, [now](const TicketPtr &ticket) { return ticket->expiry <= now; });
    for (auto it = byToken_.begin(); it != byToken_.end();) {
        if (!it.value()->claimed && it.value()->expiry <= now) {
            it = byToken_.erase(it);
        } else {
            ++it;
        }
    }
    // Runs after the token sweep, since a claim record lasts only while some ticket of its scope
    // remains. Until then its serial keeps older tickets out.
    std::erase_if(claims_, [this](const ScopeClaim &claim) {
        return std::none_of(byToken_.cbegin(), byToken_.cend(),
                            [&claim](const TicketPtr &ticket) { return ticket->scope == claim.scope; });
    });
}

QString FindingSearchTickets::issue(const FindingSearchScope &scope, const QString &fingerprint,
                                    const QString &queryId)
{
    // A throwaway control whose constructor rejects a malformed query id before anything is
    // changed.
    FindingControl(queryId, FindingMethod::query, 0);
    maintain();
    // A repeated query gets its first token back, with the expiry unchanged.
    for (const TicketPtr &ticket : byQuery_) {
        if (ticket->scope == scope && ticket->query == queryId) {
            return ticket->token;
        }
    }
    const auto sameFingerprint = [&fingerprint](const TicketPtr &ticket) { return ticket->fingerprint == fingerprint; };
    // Both collections are counted because they shed tickets at different times: a claimed ticket
    // past its expiry is only in byToken_, and one retired early is only in byQuery_.
    if (byToken_.size() >= maxTickets || qsizetype(byQuery_.size()) >= maxTickets ||
        std::count_if(byQuery_.begin(), byQuery_.end(), sameFingerprint) >= maxTicketsPerFingerprint ||
        std::count_if(byToken_.cbegin(), byToken_.cend(), sameFingerprint) >= maxTicketsPerFingerprint) {
        raise<StateError>("Finding tickets full");
    }
    auto ticket = std::make_shared<Ticket>();
    ticket->serial = ++serial_;
    ticket->token = SocialProfileControl::newToken();
    ticket->scope = scope;
    ticket->fingerprint = fingerprint;
    ticket->query = queryId;
    ticket->expiry = now_().plusMicros(lifetimeMicros);
    byToken_.insert(ticket->token, ticket);
    byQuery_.push_back(ticket);
    return ticket->token;
}

bool FindingSearchTickets::canClaim(const FindingSearchScope &scope, const QString &token)
{
    maintain();
    const TicketPtr ticket = byToken_.value(token);
    if (!ticket || !(ticket->scope == scope)) {
        return false;
    }
    const ScopeClaim *claim = claimOf(scope);
    // A claimed ticket is good only while it is still the scope's holder.
    if (ticket->claimed) {
        return claim && claim->token == token;
    }
    // With serial 7 claimed, ticket 5 is refused and ticket 9 accepted.
    return ticket->serial > (claim ? claim->serial : 0);
}

bool FindingSearchTickets::claim(const FindingSearchScope &scope, const QString &token)
{
    if (!canClaim(scope, token)) {
        return false;
    }
    const TicketPtr ticket = byToken_.value(token);
    if (ticket->claimed) {
        return true;
    }
    ScopeClaim *claim = claimOf(scope);
    if (!claim) {
        claims_.push_back(ScopeClaim{scope, 0, std::nullopt});
        claim = &claims_.back();
    }
    // The displaced holder's ticket is removed, as its claimed flag would otherwise exempt it from
    // expiry.
    if (claim->token) {
        byToken_.remove(*claim->token);
    }
    ticket->claimed = true;
    claim->serial = ticket->serial;
    claim->token = token;
    return true;
}

void FindingSearchTickets::retire(const FindingSearchScope &scope, const QString &token)
{
    const TicketPtr ticket = byToken_.value(token);
    if (!ticket || !(ticket->scope == scope)) {
        return;
    }
    byToken_.remove(token);
    // Only the token is cleared. The serial stays, so tickets older than the retired one remain
    // unclaimable while the record lasts.
    if (ScopeClaim *claim = claimOf(scope); claim && claim->token == token) {
        claim->token.reset();
    }
    maintain();
}

std::optional<std::int64_t> FindingSearchTickets::serial(const QString &token) const
{
    // No maintenance runs here, so an expired ticket not yet swept still reports its serial.
    const TicketPtr ticket = byToken_.value(token);
    return ticket ? std::optional<std::int64_t>(ticket->serial) : std::nullopt;
}

} // namespace wendl
