#pragma once

#include "platform/save_dialog.h"

#include <QList>

#include <functional>

namespace wendloper {

// A save dialog for tests: answers with `answer` and records what it was asked; `whileOpen` runs
// while the dialog is "open".
class FakeSaveDialog : public SaveDialog {
public:
    std::optional<QString> answer;
    std::function<void()> whileOpen;
    QList<std::pair<QString, QString>> requests; // title, suggested name

    QCoro::Task<std::optional<QString>> chooseSavePath(QString title, QString suggestedName) override
    {
        requests.append({title, suggestedName});
        if (whileOpen) {
            whileOpen();
        }
        // A copy: QCoro's return_value moves from any non-const lvalue it is given.
        std::optional<QString> chosen = answer;
        co_return chosen;
    }
};

} // namespace wendloper
