/*
 * Searches for and checks the proof of work of a flag, and decides whether the flags against a
 * post suffice to hide it. mine and validWork both go through ProofInput, so they hash identical
 * bytes. The policy does not look at proofs: it counts whatever flags it is given.
 */
#include "safety/area_flag.h"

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

// The hash input for a nonce is the prefix, then the nonce in decimal (no sign for non-negative
// values, no leading zeros). The prefix is hashed once; each try copies that state and adds only
// the digits.
class ProofInput {
public:
    ProofInput(const QString &postId, const QString &flaggerId)
    {
        prefix_.update(proofPrefix(postId, flaggerId));
    }

    bool validFor(std::int64_t nonce)
    {
        char digits[20]; // "-9223372036854775808"
        // The buffer fits the longest value, a minus sign and 19 digits. to_chars writes no
        // terminator, so the end pointer bounds the view below.
        const char *end = std::to_chars(digits, digits + sizeof digits, nonce).ptr;
        work_ = prefix_;
        work_.update(QByteArrayView(digits, end));
        return work_.finish().at(0) == '\0';
    }

private:
    crypto::Sha256 prefix_;
    crypto::Sha256 work_;
};

} // namespace

bool AreaFlag::validWork(const QString &postId, const QString &flaggerId, std::int64_t nonce)
{
    return ProofInput(postId, flaggerId).validFor(nonce);
}

QCoro::Task<std::int64_t> AreaFlag::mine(QString postId, QString flaggerId, TimeSource &time)
{
    const Micros start = time.elapsed();
    ProofInput input(postId, flaggerId);
    // About one digest in 256 begins with a zero byte, so the search usually ends within a few
    // hundred tries.
    for (std::int64_t nonce = 0;; ++nonce) {
        if (time.elapsed() - start >= proofTimeLimit) {
            raise<StateError>("Flag proof unavailable");
        }
        if (input.validFor(nonce)) {
            co_return nonce;
        }
        // True first after nonce 1023 has failed, then after 2047. Time spent in the pause counts
        // towards the limit.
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
        if (flag.flaggedPost != postId || !(now < flag.localDeadline)) {
            continue;
        }
        if (decisiveFlagger && decisiveFlagger(flag.flagger)) {
            return true;
        }
        // A flagger is used up by the first eligible source it arrives through. If A and B both
        // come through s1 and B comes again through s2, only s1 is counted.
        if (eligibleSources.contains(flag.source) && !countedFlaggers.contains(flag.flagger.id)) {
            countedFlaggers.insert(flag.flagger.id);
            countedSources.insert(flag.source);
        }
    }
    const auto counted = countedSources.size();
    // With the standard rule and 12 eligible sources, 3 counted ones fall short of 3.6 and 4
    // suffice. With fewer than 3 eligible sources, only a decisive flagger can hide the post.
    return counted >= minimumCount_ && double(counted) >= minimumShare_ * double(eligibleSources.size());
}

} // namespace wendl
