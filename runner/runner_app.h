#pragma once

#include <QString>

#include <memory>
#include <string>
#include <vector>

class QQuickView;
class QLibrary;

namespace wendloper::runner {

class LinuxPower;
class RelayChannel;
class RunnerMessenger;

// The runner's window "wendloper", the messenger and relay channel it answers, and the app library
// it hosts. Closing the window ends the event loop.
class RunnerHost {
public:
    RunnerHost();
    ~RunnerHost();

    // Loads the app library from `libraryPath` and calls its entry point with `arguments`; false
    // with `error` set when the library or its entry point is missing or the entry point refuses.
    bool start(const QString &libraryPath, QString *error, std::vector<std::string> arguments = {});
    QQuickView *window() const { return window_.get(); }
    RunnerMessenger &messenger() const { return *messenger_; }
    RelayChannel *relay() const { return relay_.get(); }

    // In this order: the notifications library's close export, the keep-awake lease ended, the
    // relay channel removed, the engine and window destroyed. Runs again from the destructor,
    // where only the close export is repeated.
    void teardown();

private:
    std::unique_ptr<RunnerMessenger> messenger_;
    std::unique_ptr<LinuxPower> power_;
    std::unique_ptr<RelayChannel> relay_;
    std::unique_ptr<QQuickView> window_;
    std::unique_ptr<QLibrary> library_;
    std::vector<std::string> arguments_;
    std::vector<const char *> argumentPointers_;
};

// The app library beside the program: <program dir>/data/app.
QString defaultLibraryPath();

// The whole program: application object, termination signals, host, event loop.
int runApplication(int argc, char **argv);

} // namespace wendloper::runner
