// Photo bytes from a peer through the thumbnail checks and the profile photo view's decoding. Only
// our format errors may come out of the checks; a decoded image is never larger than the view's
// allocation limit; a thumbnail that passes its checks keeps its bytes and side limit.
#include "view/widgets/social/social_profile_photo.h"

#include "core/errors.h"
#include "features/social/profile_thumbnail.h"

#include <QGuiApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static int argc = 1;
    static char name[] = "social_profile_photo_fuzz";
    static char *argv[] = {name, nullptr};
    // No display is needed: the photo is only decoded.
    static const bool headless = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        return true;
    }();
    static QGuiApplication application(argc, argv);
    (void)headless;

    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const wendl::ProfileThumbnail thumbnail(bytes);
        check(thumbnail.bytes() == bytes);
        check(bytes.size() <= wendl::ProfileThumbnail::maxBytes);
    } catch (const wendl::FormatError &) {
    }
    if (const std::optional<QImage> image = wendloper::decodeProfilePhoto(bytes)) {
        check(!image->isNull());
        check(image->sizeInBytes() <= qsizetype(wendloper::SocialProfilePhoto::kAllocationLimitMb) * 1024 * 1024);
    }
    return 0;
}
