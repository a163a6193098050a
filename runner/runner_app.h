#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QQuickView;
class QLibrary;

namespace wendloper::runner {

class LinuxPower;
class LocalMediaIndicator;
class LocalMediaIndicatorPlatform;
class RelayChannel;
class RunnerMessenger;

// The tray platform of the local-media indicator for the window; none: no indicator.
using TrayPlatformFactory = std::function<std::unique_ptr<LocalMediaIndicatorPlatform>(QQuickView &window)>;
// The Qt tray over the session's buses.
TrayPlatformFactory qtTrayPlatform();

// The runner's window "wendloper", the messenger and relay channel it answers, and the app library
// it hosts. Closing the window ends the event loop.
class RunnerHost : public QObject {
public:
    explicit RunnerHost(const TrayPlatformFactory &tray = qtTrayPlatform());
    ~RunnerHost() override;

    // Loads the app library from `libraryPath` and calls its entry point with `arguments`; false
    // with `error` set when the library or its entry point is missing or the entry point refuses.
    bool start(const QString &libraryPath, QString *error, std::vector<std::string> arguments = {});
    QQuickView *window() const { return window_.get(); }
    RunnerMessenger &messenger() const { return *messenger_; }
    RelayChannel *relay() const { return relay_.get(); }
    LocalMediaIndicator *mediaIndicator() const { return indicator_.get(); }
    // The key of the recording permission: the messenger as the app library receives it.
    const void *recordingRegistrar() const;

    // In this order: the media indicator closed, the notifications library's close export, the
    // keep-awake lease ended, the relay channel removed, the engine and window destroyed, the
    // indicator released. Runs again from the destructor, where only the close export is repeated.
    void teardown();

protected:
    // A window close is offered to the media indicator first, which may hold it back.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::unique_ptr<RunnerMessenger> messenger_;
    std::unique_ptr<LinuxPower> power_;
    std::unique_ptr<RelayChannel> relay_;
    std::unique_ptr<QQuickView> window_;
    std::unique_ptr<LocalMediaIndicator> indicator_;
    std::unique_ptr<QLibrary> library_;
    std::vector<std::string> arguments_;
    std::vector<const char *> argumentPointers_;
};

// The app library beside the program: <program dir>/data/app.
QString defaultLibraryPath();

// The whole program: application object, termination signals, host, event loop. `configure` runs
// on the host before the app library starts (a test program's own native channels).
int runApplication(int argc, char **argv, const std::function<void(RunnerHost &host)> &configure = {});

} // namespace wendloper::runner
