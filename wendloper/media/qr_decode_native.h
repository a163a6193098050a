#pragma once

#include "core/async.h"
#include "media/image_pixels.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

// What runs on the decode thread: reads the pixels and answers once through `reply` (a thread
// that ends without answering counts as a failure).
using QrDecodeEntry =
    std::function<void(const ImagePixels &pixels, const std::function<void(std::optional<QString>)> &reply)>;

// One decode on a thread of its own ("Wendloper local QR"), so that the event loop never waits for
// it. A thread cannot be stopped from outside: `cancel` settles the result with nothing at once
// and finishes when the thread has ended.
class QrDecode {
public:
    struct State;
    explicit QrDecode(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The text, nothing (no code, or cancelled), or StateError "QR decoding unavailable".
    wendl::Future<std::optional<QString>> result() const;
    // May be called any number of times.
    QCoro::Task<> cancel();
    // The thread has not ended yet.
    bool running() const;

private:
    std::shared_ptr<State> state_;
};

// FormatError "Invalid image pixel buffer" before any thread starts.
std::shared_ptr<QrDecode> startQrDecode(ImagePixels pixels, QrDecodeEntry entry = {});

} // namespace wendloper
