/*
 * Runs the download of one photo as a sequence of attempts. query sets the token that answers must
 * carry, offer adopts a descriptor and its assembler, nextRequest marks missing offsets as in
 * flight, and block moves them to received. Each of these steps first calls active(), which may
 * close the pull for good. Received blocks outlive an attempt, so a new query resumes where the
 * last one stopped.
 */
#include "features/social/profile_photo_pull.h"

#include "core/errors.h"

#include <vector>

namespace wendl {

ProfilePhotoPull::ProfilePhotoPull(std::function<bool()> valid, ProtocolNow now)
    : valid_(std::move(valid)), now_(std::move(now))
{
}

// Not a plain query: a false result also closes the pull and drops its blocks. An exception from
// the clock or the validity test counts as a failed test.
bool ProfilePhotoPull::active()
{
    if (closed_) {
        return false;
    }
    bool keep = false;
    try {
        const Timestamp now = now_();
        // An empty valid_ passes, and before the first query there are no time bounds. An attempt
        // begun at second 100 holds from 100 up to, but not including, 190.
        keep = (!valid_ || valid_()) && !(attemptStart_ && now < *attemptStart_) &&
               !(attemptEnd_ && now >= *attemptEnd_);
    } catch (...) {
        keep = false;
    }
    if (!keep) {
        close();
    }
    return keep;
}

ProfilePhotoControl ProfilePhotoPull::query(QString token)
{
    if (!active()) {
        raise<StateError>("Profile photo pull retired");
    }
    // Built before any member changes, so a malformed token raises and leaves the previous attempt
    // as it was.
    ProfilePhotoControl control = ProfilePhotoControl::query(token);
    const Timestamp now = now_();
    token_ = std::move(token);
    attemptStart_ = now;
    attemptEnd_ = now.plusMicros(attemptLifetime.count());
    // Blocks asked for but not received become requestable again.
    inFlight_.clear();
    return control;
}

std::optional<ProfilePhotoControl> ProfilePhotoPull::offer(const ReceivedProfilePhotoControl &control)
{
    // While a window is in flight, a repeated offer is ignored.
    if (!active() || !token_ || control.id() != *token_ || control.method() != ProfilePhotoMethod::offer ||
        !control.descriptor() || !inFlight_.empty()) {
        return std::nullopt;
    }
    const ProfilePhotoDescriptor &offered = *control.descriptor();
    if (descriptor_ && descriptor_->digest() == offered.digest()) {
        if (descriptor_->size() != offered.size() || descriptor_->blockHashes() != offered.blockHashes()) {
            raise<FormatError>("Conflicting profile photo descriptor");
        }
    } else {
        // Created before the old state is replaced, so an exception here keeps the earlier
        // descriptor and blocks. A different digest means a different photo, whose blocks start
        // from nothing.
        auto assembler = std::make_unique<FileAssembler>(offered.size(), offered.digest());
        descriptor_ = offered;
        assembler_ = std::move(assembler);
        received_.clear();
    }
    return nextRequest();
}

std::optional<ProfilePhotoControl> ProfilePhotoPull::nextRequest()
{
    if (!active() || !descriptor_ || !token_ || !inFlight_.empty()) {
        return std::nullopt;
    }
    std::vector<qint64> window;
    // Scans from the start for the lowest missing offsets. With 20,000 bytes and block 0 received,
    // the window is 6144, 12288 and 18432.
    for (qint64 offset = 0; offset < descriptor_->size() && int(window.size()) < ProfilePhotoControl::maxWindowBlocks;
         offset += ProfilePhotoDescriptor::blockBytes) {
        if (!received_.contains(offset)) {
            window.push_back(offset);
        }
    }
    if (window.empty()) {
        return std::nullopt;
    }
    ProfilePhotoControl request = ProfilePhotoControl::request(
        *token_, FileChunkInventory::fromOffsets(descriptor_->digest(), window, descriptor_->size()));
    inFlight_.insert(window.begin(), window.end());
    return request;
}

bool ProfilePhotoPull::block(const ReceivedProfilePhotoControl &control)
{
    // A block already taken has left inFlight_, so a duplicate returns false here.
    if (!active() || !token_ || control.id() != *token_ || control.method() != ProfilePhotoMethod::block ||
        !descriptor_ || control.blockDigest() != descriptor_->digest() ||
        !inFlight_.contains(control.blockOffset())) {
        return false;
    }
    // On a mismatch the offset stays in flight, so a correct copy can still be taken.
    if (!descriptor_->matchesBlock(control.blockOffset(), control.blockBytes())) {
        raise<FormatError>("Profile photo block integrity failed");
    }
    assembler_->add(control.blockOffset(), control.blockBytes());
    inFlight_.erase(control.blockOffset());
    received_.insert(control.blockOffset());
    return true;
}

bool ProfilePhotoPull::complete()
{
    return active() && assembler_ && assembler_->storedBytes() == assembler_->size() && descriptor_ &&
           !descriptor_->digest().isEmpty();
}

QByteArray ProfilePhotoPull::finish()
{
    if (!complete()) {
        raise<FormatError>("Profile photo incomplete");
    }
    return assembler_->finish();
}

// Without a token, late answers match nothing. The time bounds stay, so the next query must come
// before they run out.
void ProfilePhotoPull::suspendAttempt()
{
    token_.reset();
    inFlight_.clear();
}

void ProfilePhotoPull::close()
{
    closed_ = true;
    token_.reset();
    assembler_.reset();
    descriptor_.reset();
    received_.clear();
    inFlight_.clear();
}

} // namespace wendl
