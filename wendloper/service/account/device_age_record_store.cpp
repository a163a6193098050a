/*
 * Holds one text under a single preference key, and turns a write the store does not confirm into
 * an exception, so a caller that gets past the await has a confirmed save.
 */
#include "service/account/device_age_record_store.h"

#include "platform/preference_store.h"
#include "service/core/stored_preference.h"

#include "core/errors.h"

namespace wendloper {

QCoro::Task<std::optional<QString>> DeviceAgeRecordStore::read()
{
    std::optional<QString> text = storedText(preferences_, QString::fromLatin1(kKey));
    co_return text;
}

QCoro::Task<> DeviceAgeRecordStore::write(QString text)
{
    QCoro::Task<bool> writing = preferences_.setString(QString::fromLatin1(kKey), text);
    if (!co_await writing) {
        wendl::raise<wendl::StateError>("Eligibility could not be saved");
    }
}

} // namespace wendloper
