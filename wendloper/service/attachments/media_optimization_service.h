#pragma once

#include "service/core/app_lifecycle.h"
#include "media/attachment_file.h"
#include "model/attachment_purpose.h"

namespace wendloper {

inline constexpr qint64 kMaxPreparedFileBytes = 2'000'000'000;
inline constexpr qint64 kSlowRouteFileLimit = 262'144;
inline constexpr qint64 kMaxProfilePhotoBytes = 262'144;
inline constexpr qint64 kMaxBitchatVoiceBytes = 1'048'576;

// Decides how an outgoing file is sent: unchanged, refused for a slow route, or rewritten (photos
// re-encoded at a bounded size, GIFs stripped of metadata, voice clips of metadata boxes).
class MediaOptimizationService : public AppComponent {
public:
    explicit MediaOptimizationService(AppServices &services) : AppComponent(services) {}

    // The file to send. Throws StateError("Image preparation is closed") once closed (checked
    // again after every step), ArgumentError above 2,000,000,000 bytes, FastRouteRequiredException
    // for a non-image above 262,144 bytes on a slow route, ImagePreparationException or
    // AudioPreparationException for any failure to prepare an image or voice clip.
    QCoro::Task<AttachmentFilePtr> prepareAttachment(AttachmentFilePtr file, bool slowRoute, bool imageHint = false,
                                                     AttachmentPurpose purpose = AttachmentPurpose::message);

    // The file unchanged.
    AttachmentFilePtr processFileForSending(AttachmentFilePtr file) const { return file; }

private:
    void checkOpen() const;
    QCoro::Task<AttachmentFilePtr> prepareImage(AttachmentFilePtr file, qint64 length, bool slowRoute,
                                                AttachmentPurpose purpose);
    QCoro::Task<AttachmentFilePtr> prepareVoice(AttachmentFilePtr file);
};

} // namespace wendloper
