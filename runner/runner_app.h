#pragma once

#include <QString>

#include <memory>

class QQuickView;
class QLibrary;

namespace wendloper::runner {

// The runner's window and the app library it hosts. Closing the window ends the event loop.
class RunnerHost {
public:
    RunnerHost();
    ~RunnerHost();

    // Loads the app library from `libraryPath` and calls its entry point; false with `error` set
    // when the library or its entry point is missing or the entry point refuses.
    bool start(const QString &libraryPath, QString *error);
    QQuickView *window() const { return window_.get(); }

private:
    std::unique_ptr<QQuickView> window_;
    std::unique_ptr<QLibrary> library_;
};

// The app library beside the program: <program dir>/data/app.
QString defaultLibraryPath();

// The whole program: application object, termination signals, host, event loop.
int runApplication(int argc, char **argv);

} // namespace wendloper::runner
