/*
 * Carries the three identifiers of a recording mark and answers whether it still holds by asking
 * the issuer's callback, until one refusal or retire() settles the answer.
 */
#include "platform/local_recording_indication.h"

namespace wendloper {

LocalRecordingIndication::LocalRecordingIndication(QString localMediaToken, QString localMediaAccount,
                                                   QString localRecordingToken, MonitorRecordingKind kind,
                                                   std::function<bool()> currency)
    : localMediaToken_(std::move(localMediaToken)), localMediaAccount_(std::move(localMediaAccount)),
      localRecordingToken_(std::move(localRecordingToken)), kind_(kind), currency_(std::move(currency))
{
}

QVariantMap LocalRecordingIndication::fields() const
{
    return {{QStringLiteral("localMediaToken"), localMediaToken_},
            {QStringLiteral("localMediaAccount"), localMediaAccount_},
            {QStringLiteral("localRecordingToken"), localRecordingToken_}};
}

bool LocalRecordingIndication::current()
{
    if (retired_) {
        return false;
    }
    // A missing callback counts as a refusal. The result is stored, so a callback that later says
    // yes again changes nothing.
    if (!currency_ || !currency_()) {
        retired_ = true;
    }
    return !retired_;
}

} // namespace wendloper
