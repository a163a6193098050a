/*
 * Converts the admission entry by entry and drops what it cannot carry instead of failing. The two
 * directions are not fully symmetric: bytes under whatever key become base64 text on the way out,
 * but only "proof" is turned back into bytes.
 */
#include "transport/local/lan_admission_map.h"

#include "core/bytes.h"
#include "core/utf8.h"

#include <QCborValue>

namespace wendloper {

namespace {

constexpr const char *kProofKey = "proof";

} // namespace

wendl::Json lanAdmissionToMap(const QCborMap &admission)
{
    wendl::Json map = wendl::Json::object();
    for (auto entry = admission.constBegin(); entry != admission.constEnd(); ++entry) {
        if (!entry.key().isString()) {
            continue;
        }
        const std::string key = entry.key().toString().toStdString();
        const QCborValue value = entry.value();
        if (value.isString()) {
            map[key] = value.toString().toStdString();
        } else if (value.isByteArray()) {
            map[key] = wendl::base64Encode(value.toByteArray()).toStdString();
        }
    }
    return map;
}

// Input that is not an object gives an empty map.
QCborMap lanAdmissionFromMap(const wendl::Json &map)
{
    QCborMap admission;
    if (!map.is_object()) {
        return admission;
    }
    for (auto entry = map.begin(); entry != map.end(); ++entry) {
        const QString key = QString::fromStdString(entry.key());
        const wendl::Json &value = entry.value();
        if (entry.key() == kProofKey) {
            if (value.is_string()) {
                // Text that is not valid base64 leaves "proof" out altogether, so the result never
                // holds the proof as text.
                if (auto bytes = wendl::base64Decode(wendl::utf8::decode(value.get_ref<const std::string &>()))) {
                    admission.insert(key, *bytes);
                }
            } else if (value.is_binary()) {
                const auto &bytes = value.get_binary();
                // This QByteArray constructor copies the data, so the result does not point into
                // `map`.
                admission.insert(key, QByteArray(reinterpret_cast<const char *>(bytes.data()),
                                                 qsizetype(bytes.size())));
            }
        } else if (value.is_string()) {
            admission.insert(key, wendl::utf8::decode(value.get_ref<const std::string &>()));
        }
    }
    return admission;
}

} // namespace wendloper
