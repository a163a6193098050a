#pragma once

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace wendl::json {

// The UTF-8 byte length of the text's JSON string form, quotes and escapes included: how the
// limits on message and SOS texts are measured.
qsizetype textBytes(const QString &text);

// The compact text json::write gives, as the UTF-8 std::string a JSON text value holds.
std::string writeUtf8(const nlohmann::ordered_json &value);

} // namespace wendl::json
