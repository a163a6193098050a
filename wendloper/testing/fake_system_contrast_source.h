#pragma once

#include "platform/system_contrast_source.h"

#include "core/async.h"

#include <QList>

namespace wendloper {

// A contrast source for tests: each read waits until the test answers it, in call order, or
// throws when told to.
class FakeSystemContrastSource : public SystemContrastSource {
    Q_OBJECT

public:
    explicit FakeSystemContrastSource(bool stream = false) : stream_(stream) {}

    QCoro::Task<std::optional<bool>> read() override
    {
        wendl::Completer<std::optional<bool>> answer;
        pending_.append(answer);
        co_return co_await answer.future();
    }
    bool hasChangeStream() const override { return stream_; }

    int pendingReads() const { return static_cast<int>(pending_.size()); }
    // Answers the oldest pending read.
    void answer(std::optional<bool> value) { pending_.takeFirst().complete(value); }
    void failNext() { pending_.takeFirst().fail(std::make_exception_ptr(std::runtime_error("reader failed"))); }
    void emitChange(bool value) { Q_EMIT changed(value); }

private:
    bool stream_;
    QList<wendl::Completer<std::optional<bool>>> pending_;
};

} // namespace wendloper
