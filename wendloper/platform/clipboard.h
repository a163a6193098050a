#pragma once

#include <QString>

#include <memory>

namespace wendloper {

// The system clipboard as the screens write to it.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual void setText(const QString &text) = 0;
};

// The clipboard of the running GUI application.
std::unique_ptr<Clipboard> createSystemClipboard();

} // namespace wendloper
