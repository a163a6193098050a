#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

#include <optional>

namespace wendloper {

// The platform's high-contrast state. A platform with a change stream emits changed() on every
// change; the desktop has no reader and no stream.
class SystemContrastSource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The current state, or none when the platform cannot tell.
    virtual QCoro::Task<std::optional<bool>> read() = 0;
    virtual bool hasChangeStream() const { return false; }

Q_SIGNALS:
    void changed(bool highContrast);
};

// The desktop: the state is always unknown, and there is no stream. The platform's own
// high-contrast request reaches the UI through the high-contrast themes instead.
class DesktopSystemContrastSource : public SystemContrastSource {
    Q_OBJECT

public:
    using SystemContrastSource::SystemContrastSource;

    QCoro::Task<std::optional<bool>> read() override { co_return std::nullopt; }
};

} // namespace wendloper
