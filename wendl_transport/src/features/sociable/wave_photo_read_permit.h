#pragma once

#include "core/errors.h"

#include <QString>

#include <functional>
#include <optional>

namespace wendl {

// The answer to every refused or no longer possible wave photo operation.
class WavePhotoUnavailable : public StateError {
public:
    WavePhotoUnavailable() : StateError(QString()) {}
    const char *typeName() const noexcept override { return "WavePhotoUnavailable"; }
};

// The permission to read the peer's wave photo during one session. Its session decides whether
// it is still the active permit and the peer's photo still visible; once it is found not
// current it closes itself for good.
class WavePhotoReadPermit {
public:
    using SessionCheck = std::function<bool(const WavePhotoReadPermit &)>;

    WavePhotoReadPermit(const void *session, SessionCheck sessionCheck,
                        std::function<bool()> validity);

    const void *session() const { return session_; }
    bool isClosed() const { return closed_; }
    const std::optional<QString> &token() const { return token_; }
    void setToken(QString token) { token_ = std::move(token); }

    // Not closed, allowed by its session and by its validity function (a failure counts as no).
    bool current();
    // Marks it closed and forgets the token.
    void close();

private:
    const void *session_;
    SessionCheck sessionCheck_;
    std::function<bool()> validity_;
    bool closed_ = false;
    std::optional<QString> token_;
};

} // namespace wendl
