/*
 * Answers which image sources are offered and turns a picture chosen in the file dialog into a
 * scan file.
 */
#include "media/image_picker.h"

#include "platform/file_picker.h"

#include <algorithm>

namespace wendloper {

bool ImagePicker::supports(ImageSource source) const
{
    const std::vector<ImageSource> offered = sources();
    return std::find(offered.begin(), offered.end(), source) != offered.end();
}

QCoro::Task<std::shared_ptr<ScanFile>> FileImagePicker::pick(ImageSource source)
{
    if (source != ImageSource::gallery) {
        co_return std::shared_ptr<ScanFile>();
    }
    QCoro::Task<std::optional<PickedFile>> picking = files_.pickImage();
    const std::optional<PickedFile> picked = co_await std::move(picking);
    // A cancelled dialog and a result without a path both end in a null pointer, which callers
    // must check for.
    if (!picked || picked->path.isEmpty()) {
        co_return std::shared_ptr<ScanFile>();
    }
    co_return pathScanFile(picked->path);
}

} // namespace wendloper
