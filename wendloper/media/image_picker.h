#pragma once

// Picking a picture to read a code from: the sources a device has and the file picked from one.

#include "media/qr_image_scan.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <vector>

namespace wendloper {

class FilePicker;

enum class ImageSource { camera, gallery };

class ImagePicker {
public:
    virtual ~ImagePicker() = default;
    virtual std::vector<ImageSource> sources() const = 0;
    bool supports(ImageSource source) const;
    // The picked picture with its length and ranged reads; nothing when the user cancelled or the
    // source is not offered.
    virtual QCoro::Task<std::shared_ptr<ScanFile>> pick(ImageSource source) = 0;
    // The short haptic tick of a selection; the desktop has none.
    virtual QCoro::Task<> selectionFeedback() { co_return; }
};

// The desktop's picker: a gallery over the file picker's image dialog, no camera.
class FileImagePicker final : public ImagePicker {
public:
    explicit FileImagePicker(FilePicker &files) : files_(files) {}
    std::vector<ImageSource> sources() const override { return {ImageSource::gallery}; }
    QCoro::Task<std::shared_ptr<ScanFile>> pick(ImageSource source) override;

private:
    FilePicker &files_;
};

} // namespace wendloper
