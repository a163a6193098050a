#pragma once

#include "platform/save_dialog.h"

namespace wendloper {

// The platform's own save dialog through Qt (the native one on Windows), opened in the documents
// folder.
class SystemSaveDialog : public SaveDialog {
public:
    QCoro::Task<std::optional<QString>> chooseSavePath(QString title, QString suggestedName) override;
};

} // namespace wendloper
