#pragma once

// The clipboard and file opener for tests: what was copied, every file asked to open, and
// whether opening succeeds.

#include "platform/clipboard.h"
#include "platform/file_opener.h"

#include <QStringList>
#include <QUrl>

#include <vector>

namespace wendloper {

class FakeClipboard final : public Clipboard {
public:
    void setText(const QString &text) override { copied.append(text); }

    QStringList copied;
};

class FakeFileOpener final : public FileOpener {
public:
    QCoro::Task<bool> open(QUrl file) override
    {
        opened.push_back(file);
        co_return succeeds;
    }

    std::vector<QUrl> opened;
    bool succeeds = true;
};

} // namespace wendloper
