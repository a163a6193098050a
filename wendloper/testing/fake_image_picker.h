#pragma once

// An image picker for tests: the sources it offers, the file each pick answers and a gate that
// holds a pick open until the test releases it.

#include "media/image_picker.h"

#include "core/async.h"

#include <QString>

#include <optional>

namespace wendloper {

class FakeImagePicker final : public ImagePicker {
public:
    std::vector<ImageSource> sources() const override { return offered; }
    QCoro::Task<std::shared_ptr<ScanFile>> pick(ImageSource source) override
    {
        ++picks;
        lastSource = source;
        if (gate) {
            const wendl::Future<void> held = gate->future();
            co_await held;
        }
        if (!next || !supports(source)) {
            co_return std::shared_ptr<ScanFile>();
        }
        co_return pathScanFile(*next);
    }
    QCoro::Task<> selectionFeedback() override
    {
        ++feedbacks;
        co_return;
    }

    std::vector<ImageSource> offered{ImageSource::gallery};
    // The path of the picture each pick gives; nothing: the user cancelled.
    std::optional<QString> next;
    std::optional<wendl::Completer<void>> gate;
    std::optional<ImageSource> lastSource;
    int picks = 0;
    int feedbacks = 0;
};

} // namespace wendloper
