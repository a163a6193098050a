/*
 * Searches for and checks the small proof of work behind an area flag, and decides whether a post
 * counts as flagged. Mining and checking build the same hash input and share one digest test, so
 * any change to that input invalidates existing proofs. The policy looks only at flags, deadlines
 * and sources; it does not check proofs itself.
 */
#include "features/sos/area_flag.h"

#include "core/errors.h"
#include "core/labels.h"
#include "core/utf8.h"
#include "crypto/crypto.h"

#include <charconv>

namespace wendl {
namespace {

QByteArray proofPrefix(const QString &postId, const QString &flaggerId)
{
    QByteArray input(labels::areaFlag.data(), qsizetype(labels::areaFlag.size()));
    input += utf8::encode(postId);
    input += ':';
    input += utf8::encode(flaggerId);
    input += ':';
    return input;
}

// Replaces what follows the prefix with the nonce in decimal, no sign for non-negative values
// and no leading zeros, then hashes the whole input.
bool digestStartsWithZero(QByteArray &input, qsizetype prefixLength, std::int64_t nonce)
{
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, nonce);
    // Cuts off the previous nonce's digits, which lets mining reuse one buffer.
    input.resize(prefixLength);
    input.append(digits, qsizetype(written.ptr - digits));
    // One zero byte is a 1 in 256 chance, so a search takes about 256 tries on average.
    return crypto::sha256(input).at(0) == '\0';
}

} // namespace

bool AreaFlag::validWork(const QString &postId, const QString &flaggerId, std::int64_t nonce)
{
    QByteArray input = proofPrefix(postId, flaggerId);
    return digestStartsWithZero(input, input.size(), nonce);
}

// The ids are taken by value to live through the suspensions; the time source is a reference and
// must outlive the task.
QCoro::Task<std::int64_t> AreaFlag::mine(QString postId, QString flaggerId, TimeSource &time)
{
    const Micros start = time.elapsed();
    QByteArray input = proofPrefix(postId, flaggerId);
    const qsizetype prefixLength = input.size();
    for (std::int64_t nonce = 0;; ++nonce) {
        if (time.elapsed() - start >= proofTimeLimit) {
            raise<StateError>("Flag proof unavailable");
        }
        if (digestStartsWithZero(input, prefixLength, nonce)) {
            co_return nonce;
        }
        // Pauses after each full batch: with a batch of 100, after nonces 99, 199 and so on.
        if (nonce % triesPerYield == triesPerYield - 1) {
            co_await time.sleep(Micros(0));
        }
    }
}

bool AreaFlagPolicy::flagged(const QString &postId, std::span<const AreaFlag> flags,
                             const QSet<QString> &eligibleSources, Timestamp now,
                             const std::function<bool(const PeerProfile &)> &decisiveFlagger) const
{
    QSet<QString> countedFlaggers;
    QSet<QString> countedSources;
    for (const AreaFlag &flag : flags) {
        // A flag is already expired at the instant of its deadline.
        if (flag.flaggedPost != postId || !(now < flag.localDeadline)) {
            continue;
        }
        // Tested before the source, so a decisive flagger settles the result even through a source
        // that is not eligible.
        if (decisiveFlagger && decisiveFlagger(flag.flagger)) {
            return true;
        }
        // Only a flagger's first eligible flag counts, and two flaggers from one source still add
        // a single source.
        if (eligibleSources.contains(flag.source) && !countedFlaggers.contains(flag.flagger.id)) {
            countedFlaggers.insert(flag.flagger.id);
            countedSources.insert(flag.source);
        }
    }
    const auto counted = countedSources.size();
    // Both thresholds must hold: a share of 0.5 with ten eligible sources needs five of them.
    return counted >= minimumCount_ && double(counted) >= minimumShare_ * double(eligibleSources.size());
}

} // namespace wendl
