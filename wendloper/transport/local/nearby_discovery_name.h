#pragma once

#include <QString>

#include <optional>

namespace wendloper {

// The longest endpoint name, and the longest suffix that leaves room for a nickname.
inline constexpr qsizetype kMaxNearbyNameBytes = 131;
inline constexpr qsizetype kMaxNearbyNameSuffixBytes = 127;

// The nearby endpoint name of this device: the cleaned nickname (the text before the first "|"
// of `profileText`), then "|", the public age from 18 on (else nothing), "|", the third part of
// the profile text, "@" and the device id; at most 131 UTF-8 bytes, the nickname shortened with
// "…" where needed. ArgumentError "Discovery identifier too long" when the suffix alone passes
// 127 bytes.
QString nearbyDiscoveryName(const QString &profileText, const QString &deviceId,
                            std::optional<int> publicAge = std::nullopt);

} // namespace wendloper
