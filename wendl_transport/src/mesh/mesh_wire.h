#pragma once

#include "codec/binary_codec.h"
#include "core/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>

#include <utility>

namespace wendl {

class MeshIdentity;

// The signed mesh envelope: an author's body in canonical binary form, signed with the
// mesh-envelope label, plus outer fields a relay may change ("hops", "remainingMs") that the
// signature does not cover. Held as a map: "body" (normalised JSON text), "signature", "hops",
// further outer fields, and local fields beginning with "_" that never travel ("_canonicalBody",
// "_wireType", router bookkeeping).
class MeshWire {
public:
    static constexpr BinaryFrameType envelopeType = BinaryFrameType::meshEnvelope;
    // Types from here up are envelopes of later features, relayed under their own type.
    static constexpr BinaryFrameType firstExtensionType = BinaryFrameType::privateSealed;

    // True for the frame types a mesh envelope travels under.
    static constexpr bool isEnvelopeType(BinaryFrameType type)
    {
        return type == envelopeType || type >= firstExtensionType;
    }

    // FormatError "Invalid mesh body" when the text is not a JSON object; the codec's errors
    // when the body has no canonical form.
    static QCoro::Task<Json> sign(QString body, const MeshIdentity &author);
    static Json signNow(const QString &body, const MeshIdentity &author);
    // signNow for a body held as a map: the same envelope as signing its text, without writing
    // and parsing that text where it would read back unchanged.
    static Json signMapNow(const Json &body, const MeshIdentity &author);
    // The frame of an envelope that holds "_canonicalBody"; FormatError "Invalid mesh envelope"
    // otherwise.
    static QByteArray encode(const Json &envelope);
    // The frame of the envelope with the outer fields of `outer` in place of its own (or after
    // them), as encoding a copy with those fields set gives it, without copying the envelope.
    static QByteArray encode(const Json &envelope, const Json *outer);
    // UpdateRequiredError "Update required: incompatible mesh protocol" without the frame magic;
    // FormatError "Invalid mesh envelope" for frame types 1-3 and 5-8, "Invalid mesh body" when
    // "body" is not a byte string, or the frame and codec errors.
    static Json decode(QByteArrayView bytes);
    // decode, and the body exactly as body() parses it from the decoded envelope, taken from the
    // same unpacked canonical bytes instead of a second pass over the text. The thread keeps the
    // canonical bytes, so encoding this envelope next (a relayed copy) skips their base64 pass.
    static std::pair<Json, Json> decodeWithBody(QByteArrayView bytes);
    // False for a body that no longer matches its canonical bytes or a bad signature; never
    // raises.
    static QCoro::Task<bool> verify(Json envelope, Json authorKeys);
    static bool verifyNow(const Json &envelope, const Json &authorKeys);
    // A stored envelope with its wire fields re-derived from its own wire form; local "_" fields
    // stay. Raises what encode and decode raise, FormatError "Invalid mesh envelope" for stored
    // text that is not a JSON object.
    static Json restore(const QString &stored);

    // The envelope's body parsed from its text as it stands; FormatError "Invalid mesh body" when
    // "body" is missing, not text or not JSON.
    static Json body(const Json &envelope);

    // The JSON text every device derives from canonical body bytes.
    static QString normalizedBody(QByteArrayView canonicalBody);

    MeshWire() = delete;
};

} // namespace wendl
