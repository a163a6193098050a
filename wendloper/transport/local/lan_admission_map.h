#pragma once

// The LAN admission proof between its two forms: the CBOR map the discovery identity builds and
// checks ({"from", "to", "proof"}, the proof as bytes), and the map form it travels in inside the
// session commit, where the aliases are hex texts and the proof a base64 text so that the commit
// encoder writes it as canonical tagged bytes.

#include "core/json.h"

#include <QCborMap>

namespace wendloper {

// Text entries are kept, byte entries become base64 texts; entries of other types or with keys
// that are not texts are dropped.
wendl::Json lanAdmissionToMap(const QCborMap &admission);

// The inverse: "proof" back to bytes when it is a base64 text or raw bytes; other text entries
// are kept as texts, anything else is dropped for the verifier to refuse.
QCborMap lanAdmissionFromMap(const wendl::Json &map);

} // namespace wendloper
