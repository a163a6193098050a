// The author side of the public room: moderation records by fingerprint, their loans, the user's
// local choices and what survives a close.

#include "service/bitchat/bitchat_public_room.h"

#include "service/bitchat/bitchat_history_store.h"

#include "core/errors.h"
#include "features/social/social_profile_action.h"

#include <algorithm>

namespace wendloper {

namespace {

// Yields nothing for null or any non-text value, which is how the listing below skips a row whose
// fingerprint column holds no text.
std::optional<QString> textOf(const SqliteValue &value)
{
    const auto *text = std::get_if<QString>(&value);
    return text ? std::optional<QString>(*text) : std::nullopt;
}

} // namespace

wendl::Future<std::shared_ptr<BitchatPeerModeration>> BitchatPublicRoom::moderation(const QString &fingerprint)
{
    return wendl::share(moderationNow(fingerprint));
}

// Finds or creates the one record of a fingerprint and waits for its load. The room may retire at
// each wait, so it is checked again before the record is used or handed out.
QCoro::Task<BitchatPublicRoom::RecordPtr> BitchatPublicRoom::moderationNow(QString fingerprint)
{
    auto keep = shared_from_this();
    // A record being closed is not handed out again.
    while (prunes_.count(fingerprint) != 0) {
        // The future is copied because pruneOne erases the map entry before it completes it. The
        // loop asks again afterwards, since another prune of the same fingerprint may have begun
        // in between.
        const wendl::Future<void> prune = prunes_.at(fingerprint);
        co_await prune.settled();
    }
    check();
    RecordPtr record;
    if (const auto found = records_.find(fingerprint); found != records_.end()) {
        record = found->second;
    } else {
        // Raised before anything is stored, so a room without a history context keeps no half-made
        // record.
        if (!history_) {
            wendl::raise<wendl::StateError>("No original local history context");
        }
        record = std::make_shared<BitchatPeerModeration>(owner(), *history_, fingerprint);
        // Stored before the load is awaited, so a second caller arriving during the load finds
        // this record instead of making another for the same fingerprint.
        records_[fingerprint] = record;
    }
    // A record with a pending choice is returned without waiting for its load or looking at its
    // failure; the choice still to be saved is what counts.
    if (!record->pendingChoice()) {
        // A load that failed stays failed for this record.
        if (record->failure() && !record->known()) {
            std::rethrow_exception(record->failure());
        }
        co_await record->ready();
    }
    check();
    co_return record;
}

QCoro::Task<BitchatPublicRoom::RecordPtr> BitchatPublicRoom::learnAuthor(QString fingerprint)
{
    try {
        co_return co_await moderation(fingerprint);
    } catch (...) {
        // A stored choice that cannot be read hides the author and lists it for restoring.
        const auto found = records_.find(fingerprint);
        // Only a failure held by the record itself is turned into a result. A retired room, a
        // missing history context or a record without a failure passes the error on.
        if (!current() || found == records_.end() || !found->second->failure()) {
            throw;
        }
        RecordPtr failed = found->second;
        co_return failed;
    }
}

// A linear search is enough to be unambiguous: mapAuthor keeps at most one entry for each author
// id.
std::optional<QString> BitchatPublicRoom::fingerprintOf(const QString &author) const
{
    for (const auto &[id, fingerprint] : authorFingerprints_) {
        if (id == author) {
            return fingerprint;
        }
    }
    return std::nullopt;
}

// Mapping a known author again changes the fingerprint in place, so the entry keeps its position.
// That order matters to nicknameOf, which takes the first author mapped to a fingerprint.
void BitchatPublicRoom::mapAuthor(const QString &author, const QString &fingerprint)
{
    for (auto &[id, mapped] : authorFingerprints_) {
        if (id == author) {
            mapped = fingerprint;
            return;
        }
    }
    authorFingerprints_.emplace_back(author, fingerprint);
}

// Null both for an author never mapped and for one whose fingerprint has no record at the moment,
// for example after a prune.
std::shared_ptr<BitchatPeerModeration> BitchatPublicRoom::authorChoice(const QString &author) const
{
    const std::optional<QString> fingerprint = fingerprintOf(author);
    if (!fingerprint) {
        return nullptr;
    }
    const auto found = records_.find(*fingerprint);
    return found == records_.end() ? nullptr : found->second;
}

bool BitchatPublicRoom::publicAuthorAllowed(const QString &author)
{
    if (!current()) {
        return false;
    }
    const RecordPtr record = authorChoice(author);
    // An author without a record is not allowed: showing needs a record that says the author is
    // not blocked. A mute alone does not refuse here.
    return record && !record->blocked() && current();
}

std::shared_ptr<BitchatModerationLoan> BitchatPublicRoom::borrowModeration(const QString &fingerprint)
{
    check();
    std::shared_ptr<BitchatModerationLoan> loan = BitchatModerationLoan::lend(shared_from_this(), fingerprint);
    // The map shares ownership, keyed by the loan's address, until giveBack. While the entry
    // exists, pruneChoices keeps the record of the loan's fingerprint.
    loans_[loan.get()] = loan;
    return loan;
}

void BitchatPublicRoom::giveBack(const BitchatModerationLoan &loan)
{
    // The map may hold the last reference, so `loan` must not be touched after this line. A loan
    // that is not in the map changes nothing.
    loans_.erase(&loan);
}

// The first author mapped to the fingerprint decides. If that author has no nickname, the one
// carried over from a recovery or, failing that, an empty string is returned; later authors are
// not asked.
QString BitchatPublicRoom::nicknameOf(const QString &fingerprint) const
{
    for (const auto &[author, mapped] : authorFingerprints_) {
        if (mapped == fingerprint) {
            if (const auto nickname = authorNicknames_.find(author); nickname != authorNicknames_.end()) {
                return nickname->second;
            }
            break;
        }
    }
    const auto carried = carriedNicknames_.find(fingerprint);
    return carried == carriedNicknames_.end() ? QString() : carried->second;
}

wendl::Future<void> BitchatPublicRoom::choose(QString author, Action action, std::optional<bool> blocked,
                                              std::optional<bool> muted)
{
    return job<void>(nullptr, [this, author, action, blocked, muted]() -> QCoro::Task<void> {
        auto keep = shared_from_this();
        const RecordPtr record = authorChoice(author);
        if (!record) {
            wendl::raise<wendl::StateError>("Original public author unavailable");
        }
        // Values left out are filled from the record as it stands when the job runs. With blocked
        // = true and no muted value, a muted author ends up blocked and still muted.
        co_await chooseOriginal(record, blocked.value_or(record->blocked()), muted.value_or(record->muted()), action);
    });
}

wendl::Future<void> BitchatPublicRoom::restoreAuthor(QString author, Action action)
{
    return job<void>(nullptr, [this, author, action]() -> QCoro::Task<void> {
        auto keep = shared_from_this();
        const RecordPtr record = authorChoice(author);
        if (!record) {
            wendl::raise<wendl::StateError>("Original public author unavailable");
        }
        co_await restoreOriginal(record, action);
    });
}

wendl::Future<void> BitchatPublicRoom::restoreChoice(QString fingerprint, Action action)
{
    return job<void>(nullptr, [this, fingerprint, action]() -> QCoro::Task<void> {
        auto keep = shared_from_this();
        const auto found = records_.find(fingerprint);
        // Accepts a fingerprint that has a record and is either pending or on the page
        // localChoices listed last, since listed_ is replaced by each listing.
        if (found == records_.end() || (!found->second->pendingChoice() && listed_.count(fingerprint) == 0)) {
            wendl::raise<wendl::StateError>("Original local choice unavailable");
        }
        co_await restoreOriginal(found->second, action);
    });
}

QCoro::Task<void> BitchatPublicRoom::restoreOriginal(RecordPtr record, Action action)
{
    // Blocked and muted becomes unblocked but still muted; a second restore then finds blocked =
    // false and clears the mute too.
    const bool muted = record->blocked() ? record->muted() : false;
    co_await chooseOriginal(record, false, muted, action);
}

// Saves a new choice or retries a pending one. An error is held until after notify, so listeners
// hear of the changed state, such as a choice now pending, on failure as well.
QCoro::Task<void> BitchatPublicRoom::chooseOriginal(RecordPtr record, bool blocked, bool muted, Action action)
{
    auto keep = shared_from_this();
    std::exception_ptr error;
    try {
        if (!record->pendingChoice()) {
            // A refused choice (busy, not loaded, action not claimable) answers false and is no error.
            co_await record->choose(action, blocked, muted);
        } else {
            // A pending choice is saved as it was chosen; the new values are not used.
            if (!action || !action->claim()) {
                wendl::raise<wendl::StateError>("Original choice retry retired");
            }
            co_await record->retry();
        }
    } catch (...) {
        error = std::current_exception();
    }
    notify();
    if (error) {
        std::rethrow_exception(error);
    }
}

wendl::Future<std::vector<BitchatLocalChoice>> BitchatPublicRoom::localChoices(QString after)
{
    return job<std::vector<BitchatLocalChoice>>(nullptr, [this, after]() { return localChoicesNow(after); });
}

// Merges the stored choices after `after` with the pending ones held in memory, loads a record for
// each and ends by pruning the records no longer needed.
QCoro::Task<std::vector<BitchatLocalChoice>> BitchatPublicRoom::localChoicesNow(QString after)
{
    auto keep = shared_from_this();
    co_await ready();
    check();
    std::vector<BitchatLocalChoice> entries;
    if (!history_) {
        co_return entries;
    }
    const BitchatHistoryPage rows = co_await history_->moderatedPeers(after, owner());
    check();
    std::map<QString, QString> rowNicknames;
    // A set, so a fingerprint that is both stored and pending appears once, and the result comes
    // out in fingerprint order, as paging by `after` requires.
    std::set<QString> candidates;
    for (const BitchatHistoryRow &row : rows) {
        if (const std::optional<QString> noise = textOf(row.value(QStringLiteral("noise")))) {
            candidates.insert(*noise);
            rowNicknames[*noise] = textOf(row.value(QStringLiteral("nickname"))).value_or(QString());
        }
    }
    for (const auto &[fingerprint, record] : records_) {
        // A pending choice may have no stored row yet. The same lower bound as for the rows keeps
        // it from returning on later pages.
        if (record->pendingChoice() && fingerprint > after) {
            candidates.insert(fingerprint);
        }
    }
    // Filled before the records are loaded, because pruneChoices spares listed fingerprints and
    // could otherwise close one while this listing waits.
    listed_.clear();
    std::vector<QString> listed;
    for (const QString &fingerprint : candidates) {
        // With 256 stored rows and one pending choice sorting among them there are 257 candidates.
        // The highest is left out here and, being greater than the last one listed, falls on the
        // next page.
        if (qsizetype(listed.size()) == kChoicesPage) {
            break;
        }
        listed.push_back(fingerprint);
        listed_.insert(fingerprint);
    }
    for (const QString &fingerprint : listed) {
        const RecordPtr record = co_await moderation(fingerprint);
        if (!current()) {
            wendl::raise<wendl::StateError>("Original public room retired");
        }
        QString nickname;
        if (const auto found = rowNicknames.find(fingerprint); found != rowNicknames.end()) {
            // The stored nickname wins, even when empty; the carried one serves only fingerprints
            // without a row, such as a recovered choice not yet saved.
            nickname = found->second;
        } else if (const auto carried = carriedNicknames_.find(fingerprint); carried != carriedNicknames_.end()) {
            nickname = carried->second;
        }
        entries.push_back({record->blocked(), fingerprint, nickname, record->pendingChoice().has_value()});
    }
    // Runs last, when the entries already hold copies of the values. An error from closing a
    // record fails the listing.
    co_await pruneChoices();
    check();
    co_return entries;
}

// Lists the authors whose record holds a failure. Those with a pending choice are left to
// pendingLocalChoices, which is why `pending` is false in each entry. Several authors of one
// fingerprint appear separately.
std::vector<BitchatHiddenPerson> BitchatPublicRoom::hiddenPeople() const
{
    std::vector<BitchatHiddenPerson> people;
    for (const auto &[author, fingerprint] : authorFingerprints_) {
        const auto found = records_.find(fingerprint);
        if (found == records_.end() || found->second->pendingChoice() || !found->second->failure()) {
            continue;
        }
        const auto nickname = authorNicknames_.find(author);
        people.push_back({author, found->second->blocked(),
                          nickname == authorNicknames_.end() ? QString() : nickname->second, false});
    }
    return people;
}

std::vector<BitchatPendingChoice> BitchatPublicRoom::pendingLocalChoices() const
{
    std::vector<BitchatPendingChoice> pending;
    for (const auto &[fingerprint, record] : records_) {
        if (record->pendingChoice()) {
            pending.push_back({fingerprint, nicknameOf(fingerprint)});
        }
    }
    return pending;
}

BitchatRoomRecoveryPtr BitchatPublicRoom::recovery() const
{
    if (!closed_) {
        wendl::raise<wendl::StateError>("Original local choices still owned");
    }
    std::map<QString, BitchatRoomRecovery::Choice> choices;
    for (const auto &[fingerprint, record] : records_) {
        if (const std::optional<BitchatModerationChoice> &pending = record->pendingChoice()) {
            choices[fingerprint] = {pending->blocked, pending->muted, nicknameOf(fingerprint)};
        }
    }
    // Tested before the history, so a room that never installed one and has nothing pending
    // answers null instead of raising.
    if (choices.empty()) {
        return nullptr;
    }
    if (!history_) {
        wendl::raise<wendl::StateError>("No original local history context");
    }
    return std::make_shared<const BitchatRoomRecovery>(
        BitchatRoomRecovery{database_, account_, history_->persona(), std::move(choices)});
}

void BitchatPublicRoom::applyRecovery()
{
    if (!recovery_) {
        return;
    }
    // Must come first: the records below are built on *history_, under the persona the choices
    // were made for.
    installHistory(recovery_->persona);
    for (const auto &[fingerprint, choice] : recovery_->choices) {
        // Kept so the lists can name the person before any message maps an author to the
        // fingerprint, and so a further recovery can pass the nickname on.
        carriedNicknames_[fingerprint] = choice.nickname;
        records_[fingerprint] = std::make_shared<BitchatPeerModeration>(
            owner(), *history_, fingerprint, BitchatModerationChoice{choice.blocked, choice.muted});
    }
}

// Closes the records nothing needs any more, then drops the author mappings and nicknames left
// without a use. It gathers what to keep first, as author ids and then as fingerprints.
QCoro::Task<void> BitchatPublicRoom::pruneChoices()
{
    auto keep = shared_from_this();
    if (!current()) {
        co_return;
    }
    std::set<QString> retained(pageAuthors_.begin(), pageAuthors_.end());
    if (active_ && active_->ingress_) {
        for (const QString &author : active_->ingress_->retainedHintAuthors()) {
            retained.insert(author);
        }
    }
    // Asked again after the call into the ingress, before any record is closed.
    if (!current()) {
        co_return;
    }
    std::set<QString> kept(listed_.begin(), listed_.end());
    kept.insert(admitted_.begin(), admitted_.end());
    for (const auto &[key, loan] : loans_) {
        kept.insert(loan->fingerprint());
    }
    for (const QString &author : retained) {
        if (const std::optional<QString> fingerprint = fingerprintOf(author)) {
            kept.insert(*fingerprint);
        }
    }
    std::vector<wendl::Future<void>> prunes;
    // A copy, because pruneOne erases from records_ and can do so while this loop is still
    // running.
    const std::map<QString, RecordPtr> snapshot = records_;
    for (const auto &[fingerprint, record] : snapshot) {
        // Besides the kept ones, records that are busy, hold an unsaved choice or hold a failure
        // stay. Dropping a failed one would lose the entry hiddenPeople lists for restoring.
        if (kept.count(fingerprint) != 0 || record->busy() || record->pendingChoice() || record->failure() ||
            prunes_.count(fingerprint) != 0) {
            continue;
        }
        wendl::Completer<void> done;
        // Entered before pruneOne starts. If the close finishes without suspending, pruneOne has
        // already erased the entry; adding it afterwards would leave it for good and moderationNow
        // would wait on it in a loop.
        prunes_.emplace(fingerprint, done.future());
        prunes.push_back(wendl::share(pruneOne(fingerprint, record, retained, done)));
    }
    std::exception_ptr error;
    // Waits for every prune even after one fails and keeps the first error, so the cleanup below
    // sees the final records_.
    for (const wendl::Future<void> &prune : prunes) {
        try {
            co_await prune;
        } catch (...) {
            if (!error) {
                error = std::current_exception();
            }
        }
    }
    // A mapping goes only when its fingerprint has no record and its author is not retained, so an
    // author on the page can still be resolved.
    std::erase_if(authorFingerprints_, [&](const std::pair<QString, QString> &mapping) {
        return records_.count(mapping.second) == 0 && retained.count(mapping.first) == 0;
    });
    // Depends on the step above: a nickname is dropped once its author is no longer mapped and is
    // not on the page.
    std::erase_if(authorNicknames_, [&](const auto &entry) {
        return !fingerprintOf(entry.first) && pageAuthors_.count(entry.first) == 0;
    });
    if (error) {
        std::rethrow_exception(error);
    }
}

QCoro::Task<void> BitchatPublicRoom::pruneOne(QString fingerprint, RecordPtr record, std::set<QString> retained,
                                              wendl::Completer<void> done)
{
    auto keep = shared_from_this();
    std::exception_ptr error;
    try {
        record->retire();
        co_await record->close();
        // Compares the record as well as the key, so only the record closed here is removed. If
        // close throws, this is skipped and the record stays in the map.
        if (const auto found = records_.find(fingerprint); found != records_.end() && found->second == record) {
            records_.erase(found);
        }
        carriedNicknames_.erase(fingerprint);
        std::erase_if(authorFingerprints_, [&](const std::pair<QString, QString> &mapping) {
            return mapping.second == fingerprint && retained.count(mapping.first) == 0;
        });
    } catch (...) {
        error = std::current_exception();
    }
    // Erased on success and failure alike, and before `done` is settled, so a waiter in
    // moderationNow that resumes finds no prune and goes on.
    prunes_.erase(fingerprint);
    if (error) {
        // The error goes two ways: through `done` to those waiting in prunes_, and through the
        // rethrow to pruneChoices.
        done.fail(error);
        std::rethrow_exception(error);
    }
    done.complete();
}

} // namespace wendloper
