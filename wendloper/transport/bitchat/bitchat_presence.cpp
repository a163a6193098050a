/*
 * Keeps a bounded list of recently heard senders from public channel events. Reading and adding go
 * through current(), which asks the caller's test, and _read(), which takes a clock time that must
 * not run backwards. A failed test, a throwing clock or a backward time ends in retire(), which
 * empties people and links for good. The test and the clock are callbacks that may retire the
 * object while they run, so conditions are asked again after them.
 */
#include "transport/bitchat/bitchat_presence.h"

#include "core/bytes.h"
#include "features/social/nickname_rules.h"

#include <algorithm>

namespace wendloper {

BitchatPresence::BitchatPresence(wendl::ProtocolNow clock, std::function<bool()> test)
    : test_(std::move(test)), clock_(std::move(clock))
{
}

bool BitchatPresence::current()
{
    if (retired_ || checking_) {
        return false;
    }
    checking_ = true;
    bool holds = false;
    try {
        holds = test_ && test_();
    } catch (...) {
        holds = false;
    }
    checking_ = false;
    // The test may itself have called retire(), so its true answer counts only while retired_ is
    // still unset.
    if (holds && !retired_) {
        return true;
    }
    retire();
    return false;
}

std::optional<wendl::Timestamp> BitchatPresence::_read()
{
    if (!current()) {
        return std::nullopt;
    }
    wendl::Timestamp at;
    try {
        at = clock_();
    } catch (...) {
        retire();
        return std::nullopt;
    }
    // Equal times pass: after a reading of 100, another 100 is accepted, while 99 retires the
    // presence.
    if (current() && (!lastTime_ || !(at < *lastTime_))) {
        lastTime_ = at;
        return at;
    }
    retire();
    return std::nullopt;
}

void BitchatPresence::_prune(wendl::Timestamp at)
{
    // The limit is inclusive: at 100 s the cutoff is 55 s, so a person last heard at exactly 55 s
    // stays.
    const wendl::Timestamp oldest = at.plusMicros(-silenceMicros);
    std::erase_if(people_, [&](const BitchatPerson &person) { return person.lastHeard < oldest; });
}

bool BitchatPresence::remember(const wendl::BitchatPublicEvent &event)
{
    if (!current() || !event.scope || !event.scope->current()) {
        return false;
    }
    const std::optional<wendl::Timestamp> at = _read();
    if (!at || !event.scope->current() || !current()) {
        return false;
    }
    const QString peerId = wendl::hexEncode(event.frame.sender());
    // Searches anew at each use, because pruning or a retirement inside a check invalidates
    // earlier iterators.
    const auto known = [&] {
        return std::find_if(people_.begin(), people_.end(),
                            [&](const BitchatPerson &person) { return person.peerId == peerId; });
    };
    switch (event.kind) {
    case wendl::BitchatPublicKind::leave: {
        auto found = known();
        if (found == people_.end()) {
            return false;
        }
        people_.erase(found);
        return true;
    }
    case wendl::BitchatPublicKind::message: {
        auto found = known();
        if (found == people_.end()) {
            return false; // only announcers are listed
        }
        *found = BitchatPerson{peerId, found->nickname, *at};
        return true;
    }
    case wendl::BitchatPublicKind::announce: {
        if (!event.announcement) {
            return false;
        }
        _prune(*at);
        // Pruning has already freed the places of silent people; with 256 left, a new sender is
        // refused but a listed one can still renew.
        if (known() == people_.end() && int(people_.size()) >= maxPeople) {
            return false;
        }
        const QString nickname = wendl::sanitizeNickname(event.announcement->nickname());
        if (!event.scope->current() || !current()) {
            return false;
        }
        BitchatPerson person{peerId, nickname, *at};
        // Replacing in place keeps the person's position; one who left or was pruned returns at
        // the end.
        if (auto found = known(); found != people_.end()) {
            *found = std::move(person);
        } else {
            people_.push_back(std::move(person));
        }
        return true;
    }
    case wendl::BitchatPublicKind::file:
        break;
    }
    return false;
}

bool BitchatPresence::attach(const std::shared_ptr<BleBitchatLink> &link)
{
    if (!link || !current()) {
        return false;
    }
    links_.erase(link.get());
    links_.insert(link.get());
    return true;
}

void BitchatPresence::detach(const std::shared_ptr<BleBitchatLink> &link)
{
    links_.erase(link.get());
}

QList<BitchatPerson> BitchatPresence::people()
{
    const std::optional<wendl::Timestamp> at = _read();
    if (!at) {
        return {};
    }
    // Pruning precedes the link check, so silent people go even while no link is attached.
    _prune(*at);
    if (links_.empty() || !current()) {
        return {};
    }
    return QList<BitchatPerson>(people_.begin(), people_.end());
}

void BitchatPresence::retire()
{
    retired_ = true;
    links_.clear();
    people_.clear();
}

} // namespace wendloper
