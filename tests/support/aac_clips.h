#pragma once

// Checked voice clips for tests: the AAC fixtures of tests/vectors/aac/ through the one clip check.

#include "support/vectors.h"
#include "talkie/local_aac_clip.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace wendl::test {

// `bytes` followed by one "free" box that brings the file to exactly `total` bytes (at least 8 more).
inline QByteArray paddedClip(QByteArray bytes, qsizetype total)
{
    const qsizetype pad = total - bytes.size();
    const auto size = static_cast<std::uint32_t>(pad);
    bytes.append(char(size >> 24)).append(char(size >> 16)).append(char(size >> 8)).append(char(size));
    bytes.append("free", 4).append(QByteArray(pad - 8, '\0'));
    return bytes;
}

// The fixture tests/vectors/aac/`name` as a checked clip; with `total`, padded to that size first.
inline TalkieClip aacVectorClip(const QString &name, qsizetype total = 0)
{
    QByteArray bytes = readVector(QStringLiteral("aac/") + name);
    if (total > 0) {
        bytes = paddedClip(std::move(bytes), total);
    }
    return TalkieClip(LocalAacClip::inspect(bytes));
}

} // namespace wendl::test
