#pragma once

// Hand-made mesh frames for router tests: a body of any kind from any signer, signed and wrapped
// with the outer fields a relay would set, and the bodies the router reads of what it wrote.

#include "core/json.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"
#include "support/async_test_support.h"
#include "support/mesh_link_hub.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace wendl::test {

struct MeshOuter {
    std::int64_t hops = 0;
    std::optional<std::int64_t> hopLimit;
    // None: the body's lifetime.
    std::optional<std::int64_t> remainingMs;
    // Further outer fields ("highPath", "testPath", ...).
    Json extra = Json::object();
};

// {"version": 4, "kind", "id", "profile"} then `fields`, then "lifetimeMs"; `profile` defaults to
// the anonymous form of the signer.
inline Json meshBody(const MeshIdentity &signer, const QString &kind, const QString &id, Json fields = Json::object(),
                     std::int64_t lifetimeMs = 60'000, std::optional<Json> profile = std::nullopt)
{
    Json out = Json::object();
    out["version"] = 4;
    out["kind"] = json::fromString(kind);
    out["id"] = json::fromString(id);
    if (profile) {
        out["profile"] = *profile;
    } else {
        Json anonymous = Json::object();
        anonymous["id"] = json::fromString(signer.id());
        anonymous["name"] = "Wendloper";
        anonymous["identity"] = signer.publicKeys();
        out["profile"] = std::move(anonymous);
    }
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        out[it.key()] = it.value();
    }
    out["lifetimeMs"] = lifetimeMs;
    return out;
}

inline Json meshEnvelope(const MeshIdentity &signer, const Json &body, const MeshOuter &outer = {})
{
    Json envelope = run(MeshWire::sign(json::writeString(body), signer));
    envelope["hops"] = outer.hops;
    if (outer.hopLimit) {
        envelope["hopLimit"] = *outer.hopLimit;
    }
    envelope["remainingMs"] = outer.remainingMs.value_or(body["lifetimeMs"].get<std::int64_t>());
    for (auto it = outer.extra.begin(); it != outer.extra.end(); ++it) {
        envelope[it.key()] = it.value();
    }
    return envelope;
}

inline QByteArray meshFrame(const MeshIdentity &signer, const Json &body, const MeshOuter &outer = {})
{
    return MeshWire::encode(meshEnvelope(signer, body, outer));
}

inline Json bodyOfFrame(const Json &frame)
{
    return json::parse(json::toQString(frame.at("body")));
}

// The decoded frames of `kind` written on `link` (by `from`, when given), in order.
inline std::vector<Json> framesOfKind(const MeshLinkHub &hub, const QString &link, const char *kind,
                                      const MeshRouter *from = nullptr)
{
    std::vector<Json> out;
    for (const auto &entry : hub.writtenOn(link, from)) {
        if (!entry.frame.is_null() && json::textField(bodyOfFrame(entry.frame), "kind") == QLatin1String(kind)) {
            out.push_back(entry.frame);
        }
    }
    return out;
}

// How many frames of packet `id` were written on `link` (by `from`, when given).
inline int writesOf(const MeshLinkHub &hub, const QString &link, const QString &id, const MeshRouter *from = nullptr)
{
    int count = 0;
    for (const auto &entry : hub.writtenOn(link, from)) {
        if (!entry.frame.is_null() && json::textField(bodyOfFrame(entry.frame), "id") == id) {
            ++count;
        }
    }
    return count;
}

} // namespace wendl::test
