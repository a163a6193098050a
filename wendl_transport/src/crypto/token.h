#pragma once

#include <QString>

namespace wendl {

// A fresh 24-character token: 18 secure random bytes in URL-safe base64 (isToken in core/bytes.h
// recognises the form).
QString newToken();

} // namespace wendl
