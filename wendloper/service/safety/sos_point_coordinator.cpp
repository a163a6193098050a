// The position-update side of the sender: the message id of each delivery of an update.

#include "service/safety/sos_sender_service.h"

#include "service/safety/safety_transport.h"

#include "core/bytes.h"
#include "core/json.h"
#include "core/labels.h"
#include "core/utf8.h"
#include "crypto/crypto.h"

namespace wendloper {

QString SosSenderService::_pointUid(const QString &batchId, const QString &pointId, const QString &jobId) const
{
    wendl::Json parts = wendl::Json::array();
    parts.push_back(std::string(wendl::labels::sosPointUpdate));
    for (const QString &part : {c_.transportService->meshPublicId(), batchId, pointId, jobId}) {
        parts.push_back(wendl::utf8::encodeStd(part));
    }
    return wendl::hexEncode(wendl::crypto::sha256(wendl::json::write(parts)));
}

} // namespace wendloper
