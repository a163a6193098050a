#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace wendloper {

// One picked file: where it is and the name the picker gave it. Its data is not loaded.
struct PickedFile {
    QString path;
    QString name;
};

// The system's file and image pickers.
class FilePicker {
public:
    virtual ~FilePicker() = default;

    // One file of any kind, or nothing when the user cancelled.
    virtual QCoro::Task<std::optional<PickedFile>> pickFile() = 0;
    // One image from the pictures folder, or nothing when the user cancelled.
    virtual QCoro::Task<std::optional<PickedFile>> pickImage() = 0;
    // Releases the copies the picker made of picked files; desktop pickers make none.
    virtual QCoro::Task<> releaseTemporaryFiles() { co_return; }
};

} // namespace wendloper
