#include "platform/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace wendloper {
namespace {

class SystemClipboard final : public Clipboard {
public:
    void setText(const QString &text) override
    {
        // Without a GUI application (a headless tool) there is no clipboard to write.
        if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
            app->clipboard()->setText(text);
        }
    }
};

} // namespace

std::unique_ptr<Clipboard> createSystemClipboard()
{
    return std::make_unique<SystemClipboard>();
}

} // namespace wendloper
