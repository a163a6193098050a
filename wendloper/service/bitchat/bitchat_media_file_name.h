#pragma once

#include <QString>

namespace wendloper {

// A new name for a photo ("img_<uuid>.jpg") or voice clip ("voice_<uuid>.m4a") the user records;
// the identifier is a version-4 UUID of 16 secure random bytes.
QString createBitchatImageFileName();
QString createBitchatVoiceFileName();

} // namespace wendloper
