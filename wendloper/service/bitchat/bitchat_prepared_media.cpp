/*
 * Turns a source file into a photo or voice clip that can be sent, and ties it to a guard. Both
 * prepare routines run the preparer, bound the length, read and inspect the bytes and try out a
 * packet, testing the guard along the way. The object they return carries the same guard, which
 * packet and requireBudget ask again on each call. A photo can also shed its guard through
 * captureData and gain a new one through borrow.
 */
#include "service/bitchat/bitchat_prepared_media.h"

#include "service/bitchat/bitchat_history_errors.h"

#include "bitchat/bitchat_media_budget.h"
#include "media/media_exceptions.h"
#include "model/attachment_purpose.h"
#include "service/attachments/media_optimization_service.h"

namespace wendloper {

namespace {

const QString kJpeg = QStringLiteral("image/jpeg");
const QString kMp4 = QStringLiteral("audio/mp4");

// media is held by reference and must outlive the returned function. The third argument is true
// only for photos.
BitchatAttachmentPreparer preparerOf(MediaOptimizationService &media, AttachmentPurpose purpose)
{
    return [&media, purpose](AttachmentFilePtr source) {
        return media.prepareAttachment(std::move(source), true, purpose == AttachmentPurpose::bitchatImage, purpose);
    };
}

} // namespace

QCoro::Task<std::shared_ptr<PreparedBitchatImage>> PreparedBitchatImage::prepare(std::function<bool()> guard,
                                                                                QString fileName,
                                                                                MediaOptimizationService &media,
                                                                                AttachmentFilePtr source)
{
    return prepare(std::move(guard), std::move(fileName), preparerOf(media, AttachmentPurpose::bitchatImage),
                   std::move(source));
}

QCoro::Task<std::shared_ptr<PreparedBitchatImage>> PreparedBitchatImage::prepare(std::function<bool()> guard,
                                                                                QString fileName,
                                                                                BitchatAttachmentPreparer preparer,
                                                                                AttachmentFilePtr source)
{
    // The wrapper tested here goes into the result, so the finished photo obeys the guard it was
    // prepared under.
    auto action = std::make_shared<wendl::SocialProfileAction>(std::move(guard));
    const auto holding = [&action] {
        if (!action->current()) {
            throw BitchatImagePreparationRetired();
        }
    };
    holding();
    AttachmentFilePtr prepared = co_await preparer(std::move(source));
    holding();
    const qint64 length = prepared->length();
    // Tested before the length is judged, so a guard that has failed is reported as retired rather
    // than as a bad photo.
    holding();
    if (length < 1 || length > maxBytes) {
        throw ImagePreparationException();
    }
    QByteArray bytes = co_await prepared->readAll();
    holding();
    // With any other size, the length checked above would not describe the bytes actually read.
    if (bytes.size() != length) {
        throw ImagePreparationException();
    }
    wendl::BitchatImageClip clip = wendl::BitchatImageClip::inspect(bytes);
    // 448 x 300 passes, 449 x 300 does not. The type comes from the inspected clip, not from the
    // file name.
    if (clip.mimeType() != kJpeg || clip.width() > maxSide || clip.height() > maxSide) {
        throw ImagePreparationException();
    }
    // The packet is thrown away. Building it here lets an exception over the name or content
    // surface now rather than at the first packet call.
    wendl::BitchatFilePacket::local(clip.content(), fileName, kJpeg);
    holding();
    co_return std::make_shared<PreparedBitchatImage>(std::move(clip), std::move(fileName), std::move(action));
}

void PreparedBitchatImage::requireCurrent()
{
    if (!current()) {
        throw BitchatImagePreparationRetired();
    }
}

wendl::BitchatFilePacket PreparedBitchatImage::packet()
{
    requireCurrent();
    return wendl::BitchatFilePacket::local(clip_.content(), fileName_, kJpeg);
}

PreparedBitchatImageData PreparedBitchatImage::captureData()
{
    requireCurrent();
    // The copy leaves the guard behind, so retiring this photo later does not affect the data.
    return PreparedBitchatImageData(clip_, fileName_);
}

void PreparedBitchatImage::requireBudget(bool hasRecipient, qsizetype mtu)
{
    requireCurrent();
    const auto budget =
        wendl::BitchatMediaBudget::forLink(fileName_, hasRecipient, mtu, kJpeg, wendl::BitchatMediaKind::image);
    // Content of exactly the maximum still fits. The limit depends on file name, recipient and
    // link, so a photo that passes for one link may fail for another.
    if (clip_.content().size() > budget.maximumFileBytes) {
        throw BitchatImageTooLarge();
    }
    requireCurrent();
}

std::shared_ptr<PreparedBitchatImage> PreparedBitchatImageData::borrow(std::function<bool()> guard) const
{
    // The new guard replaces the old one outright; size and type are not tested again here.
    auto action = std::make_shared<wendl::SocialProfileAction>(std::move(guard));
    if (!action->current()) {
        throw BitchatImagePreparationRetired();
    }
    return std::make_shared<PreparedBitchatImage>(clip_, fileName_, std::move(action));
}

QCoro::Task<std::shared_ptr<PreparedBitchatVoice>> PreparedBitchatVoice::prepare(std::function<bool()> guard,
                                                                                QString fileName,
                                                                                MediaOptimizationService &media,
                                                                                AttachmentFilePtr source)
{
    return prepare(std::move(guard), std::move(fileName), preparerOf(media, AttachmentPurpose::bitchatVoice),
                   std::move(source));
}

QCoro::Task<std::shared_ptr<PreparedBitchatVoice>> PreparedBitchatVoice::prepare(std::function<bool()> guard,
                                                                                QString fileName,
                                                                                BitchatAttachmentPreparer preparer,
                                                                                AttachmentFilePtr source)
{
    // The purpose is tested between steps; it retires itself once its guard fails.
    auto purpose = std::make_shared<BitchatVoicePreparationPurpose>(std::move(guard));
    const auto holding = [&purpose] {
        if (!purpose->current()) {
            throw BitchatVoicePreparationRetired();
        }
    };
    holding();
    AttachmentFilePtr prepared = co_await preparer(std::move(source));
    holding();
    const qint64 length = prepared->length();
    holding();
    if (length < 1 || length > maxBytes) {
        throw AudioPreparationException();
    }
    QByteArray bytes = co_await prepared->readAll();
    holding();
    if (bytes.size() != length) {
        throw AudioPreparationException();
    }
    // Unlike the photo path, no type test follows: inspect alone judges the format. The packet
    // below is again only a trial.
    wendl::BitchatVoiceClip clip = wendl::BitchatVoiceClip::inspect(bytes);
    wendl::BitchatFilePacket::local(clip.content(), fileName, kMp4);
    holding();
    co_return std::make_shared<PreparedBitchatVoice>(std::move(clip), std::move(fileName), std::move(purpose));
}

bool BitchatVoicePreparationPurpose::current()
{
    if (retired_) {
        return false;
    }
    bool holds = false;
    try {
        // An empty guard counts as failing, just like one that answers false.
        holds = guard_ && guard_();
    } catch (...) {
        holds = false;
    }
    if (!holds) {
        retired_ = true;
    }
    // Reads retired_ rather than holds, since the guard may have called retire while it ran: one
    // that does so and returns true still yields false.
    return !retired_;
}

void PreparedBitchatVoice::requireCurrent()
{
    if (!current()) {
        throw BitchatVoicePreparationRetired();
    }
}

wendl::BitchatFilePacket PreparedBitchatVoice::packet()
{
    requireCurrent();
    return wendl::BitchatFilePacket::local(clip_.content(), fileName_, kMp4);
}

void PreparedBitchatVoice::requireBudget(bool hasRecipient, qsizetype mtu)
{
    requireCurrent();
    const auto budget = wendl::BitchatVoiceBudget::forLink(fileName_, hasRecipient, mtu);
    if (clip_.content().size() > budget.media.maximumFileBytes) {
        throw BitchatVoiceTooLarge();
    }
    // Catches a guard that failed while the budget was worked out, so a clip retired by then is
    // not reported as fitting.
    requireCurrent();
}

} // namespace wendloper
