#pragma once

#include "platform/file_picker.h"

namespace wendloper {

// The system's open dialog where the platform has one of its own, Qt's file dialog otherwise.
class SystemFilePicker : public FilePicker {
public:
    QCoro::Task<std::optional<PickedFile>> pickFile() override;
    QCoro::Task<std::optional<PickedFile>> pickImage() override;
};

} // namespace wendloper
