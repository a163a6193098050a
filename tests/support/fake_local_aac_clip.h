#pragma once

// A clip taken as checked, for tests of the code that hands clips around.

#include "talkie/local_aac_clip.h"

#include <QByteArray>

namespace wendl::test {

class FakeLocalAacClip final : public LocalAacClip {
public:
    explicit FakeLocalAacClip(QByteArray bytes) : bytes_(std::move(bytes)) {}

    QByteArrayView content() const override { return bytes_; }

private:
    QByteArray bytes_;
};

} // namespace wendl::test
