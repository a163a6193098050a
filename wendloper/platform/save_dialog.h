#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace wendloper {

// The system's save dialog.
class SaveDialog {
public:
    virtual ~SaveDialog() = default;

    // The path the user chose, or nothing when they cancelled.
    virtual QCoro::Task<std::optional<QString>> chooseSavePath(QString title, QString suggestedName) = 0;
};

} // namespace wendloper
