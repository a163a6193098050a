/*
 * Turns an outgoing attachment into the file that is sent. prepareAttachment picks the path: voice
 * clips go to prepareVoice, images to prepareImage, and other files come back unchanged or are
 * refused by size and route. Both prepare methods load the bytes, await helpers that do the work,
 * and answer with a new in-memory file. The service can close while a step is suspended, so
 * checkOpen runs again after each await before the result is used.
 */
#include "service/attachments/media_optimization_service.h"

#include "core/errors.h"
#include "media/gif_metadata.h"
#include "media/image_pixels.h"
#include "media/media_exceptions.h"
#include "media/media_worker.h"
#include "media/video_metadata.h"

namespace wendloper {
namespace {

constexpr qint64 kHeaderBytes = 64;

// These purposes count as images whatever the name or header says, and they skip the GIF path.
bool isCompact(AttachmentPurpose purpose)
{
    return purpose == AttachmentPurpose::profilePhoto || purpose == AttachmentPurpose::bitchatImage;
}

// Backslashes count as separators too: `C:\pics\cat.jpg` gives `cat`. A leading dot starts no
// extension, so `.hidden` stays whole.
QString baseName(const QString &name)
{
    QString last = name;
    last.replace(QLatin1Char('\\'), QLatin1Char('/'));
    last = last.mid(last.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? last.left(dot) : last;
}

} // namespace

void MediaOptimizationService::checkOpen() const
{
    if (closed()) {
        throw wendl::StateError(QStringLiteral("Image preparation is closed"));
    }
}

QCoro::Task<AttachmentFilePtr> MediaOptimizationService::prepareAttachment(AttachmentFilePtr file, bool slowRoute,
                                                                           bool imageHint, AttachmentPurpose purpose)
{
    checkOpen();
    // Voice goes first because prepareVoice has its own, much smaller size limit and needs no
    // image detection.
    if (purpose == AttachmentPurpose::bitchatVoice) {
        auto voice = prepareVoice(std::move(file));
        co_return co_await std::move(voice);
    }
    const qint64 length = file->length();
    if (length > kMaxPreparedFileBytes) {
        throw wendl::ArgumentError(QStringLiteral("File too large"));
    }
    const QByteArray header = file->readHeader(kHeaderBytes);
    if (!isCompact(purpose) && !imageHint && !isImageAttachment(file->name(), header)) {
        // Exactly 262,144 bytes still pass on a slow route; 262,145 throw.
        if (slowRoute && length > kSlowRouteFileLimit) {
            throw FastRouteRequiredException(length, kSlowRouteFileLimit);
        }
        co_return file;
    }
    auto image = prepareImage(std::move(file), length, slowRoute, purpose);
    co_return co_await std::move(image);
}

QCoro::Task<AttachmentFilePtr> MediaOptimizationService::prepareImage(AttachmentFilePtr file, qint64 length,
                                                                      bool slowRoute, AttachmentPurpose purpose)
{
    const bool compact = isCompact(purpose);
    try {
        // Checked before readAll, so an oversized image is never loaded into memory.
        if (length > kMaxImageFileBytes) {
            throw ImagePreparationException();
        }
        auto reading = file->readAll();
        QByteArray bytes = co_await std::move(reading);
        checkOpen();
        // The length was taken before the await, so the limit is applied again to the bytes that
        // really arrived.
        if (bytes.size() > kMaxImageFileBytes || (purpose == AttachmentPurpose::bitchatImage && bytes.size() != length)) {
            throw ImagePreparationException();
        }
        const QString base = baseName(file->name());
        // The signature decides, not the name: `a.png` holding GIF89a bytes leaves as `a.gif`.
        if (!compact && (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))) {
            auto stripping = runOnWorker([bytes] { return removeGifMetadata(bytes); });
            QByteArray stripped = co_await std::move(stripping);
            checkOpen();
            co_return std::make_shared<const NamedMemoryFile>(std::move(stripped), base + QStringLiteral(".gif"));
        }
        auto decoding = renderImagePixels(std::move(bytes), slowRoute || compact, compact);
        ImagePixels pixels = co_await std::move(decoding);
        checkOpen();
        auto encoding = encodeImagePixels(std::move(pixels));
        EncodedImagePixels encoded = co_await std::move(encoding);
        checkOpen();
        if (purpose == AttachmentPurpose::profilePhoto && encoded.bytes.size() > kMaxProfilePhotoBytes) {
            throw ImagePreparationException();
        }
        co_return std::make_shared<const NamedMemoryFile>(std::move(encoded.bytes),
                                                          base + QLatin1Char('.') + encoded.extension);
    } catch (const ImagePreparationException &) {
        throw;
    } catch (...) {
        // A close during the work wins: the caller then gets the closed StateError, not a
        // preparation failure.
        checkOpen();
        throw ImagePreparationException();
    }
}

QCoro::Task<AttachmentFilePtr> MediaOptimizationService::prepareVoice(AttachmentFilePtr file)
{
    try {
        const qint64 length = file->length();
        if (length < 1 || length > kMaxBitchatVoiceBytes) {
            throw AudioPreparationException();
        }
        auto reading = file->readAll();
        QByteArray bytes = co_await std::move(reading);
        checkOpen();
        if (bytes.size() != length) {
            throw AudioPreparationException();
        }
        // The buffer is a local of this coroutine, so it outlives the await; the same buffer
        // becomes the result.
        auto stripping = removeAudioMetadataFromBytes(bytes);
        const bool stripped = co_await std::move(stripping);
        checkOpen();
        // A clip that could not be stripped is refused rather than sent with its metadata.
        if (!stripped) {
            throw AudioPreparationException();
        }
        co_return std::make_shared<const NamedMemoryFile>(std::move(bytes), file->name());
    } catch (const AudioPreparationException &) {
        throw;
    } catch (...) {
        checkOpen();
        throw AudioPreparationException();
    }
}

} // namespace wendloper
