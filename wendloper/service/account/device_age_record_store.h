#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace wendloper {

class PreferenceStore;

// The birth date record, kept only on this device as one text ("YYYY-MM-DD") in the preference
// store. It is never put into a message, report or export.
class DeviceAgeRecordStore {
public:
    static constexpr const char *kKey = "private_birth_date_v1";

    // `preferences` must outlive the store.
    explicit DeviceAgeRecordStore(PreferenceStore &preferences) : preferences_(preferences) {}

    // The stored text, or none. FormatError when the key holds anything but a text.
    QCoro::Task<std::optional<QString>> read();
    // StateError "Eligibility could not be saved" when the store does not confirm the write.
    QCoro::Task<> write(QString text);

private:
    PreferenceStore &preferences_;
};

} // namespace wendloper
