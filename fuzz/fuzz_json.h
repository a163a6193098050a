#pragma once

// What fuzz targets over JSON input share: the check that aborts the run, the input read as JSON,
// a reader allowed to refuse only with a format error, and a string value as text.

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace wendl::fuzz {

inline void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The input as a JSON value; none when it is not JSON.
inline std::optional<Json> jsonInput(const std::uint8_t *data, std::size_t size)
{
    try {
        return json::parse(QByteArrayView(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

// Runs `read`, for which a format error is the only allowed refusal: any other error ends the run.
template<typename Read>
void guarded(Read &&read)
{
    try {
        read();
    } catch (const FormatError &) {
    }
}

// A string value's text; empty for anything else.
inline QString jsonText(const Json &value)
{
    return value.is_string() ? utf8::decode(value.get_ref<const std::string &>()) : QString();
}

} // namespace wendl::fuzz
