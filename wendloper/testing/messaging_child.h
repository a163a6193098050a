#pragma once

// One device's messaging stack in a child process, for tests that kill a device mid-transfer and
// start it again on its database and directory. The parent holds a local device whose loop
// transport reaches the child through a pipe (the child's standard input and output); the child
// runs `serveMessagingChild` and answers, beside the file calls, the commands "accept"
// {uniqueId}, "stat" {uniqueId} -> {status, sha256}, "send" {size, seed, name} -> {uniqueId},
// "advance" {seconds} and "dieWhenFinished" {uniqueId}: the child SIGKILLs itself the moment its
// disk-file inbox lets go of that file as whole (its accepted state turns from true to false).

#include "testing/messaging_pipe.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace wendloper {

class MessagingChild {
public:
    static inline const char *kIdVariable = "WENDL_MESSAGING_CHILD_ID";
    static inline const char *kDirectoryVariable = "WENDL_MESSAGING_CHILD_DIR";

    // The child `childId` on `directory`, started as `program` with `arguments`; `local` is the
    // parent's device it talks to, and must outlive this.
    MessagingChild(MessagingDevice &local, QString childId, QString directory, QString program,
                   QStringList arguments);
    ~MessagingChild();

    // Starts the child (again); false when it did not start.
    bool start();
    // SIGKILL, then waits for the process to end; the pipe's waiting calls fail.
    void kill();
    // The child process runs (it has not ended by itself).
    bool running() const;
    QCoro::Task<std::optional<wendl::Json>> call(QString method, wendl::Json body);

    MessagingPipe &pipe() { return pipe_; }
    const QString id;
    const QString directory;

    // The content "send" makes for `size` and `seed`.
    static QByteArray content(qint64 size, int seed);

private:
    QString program_;
    QStringList arguments_;
    std::unique_ptr<QProcess> process_;
    MessagingPipe pipe_;
};

// The child's side: runs device `id` on `directory` until its standard input closes; the exit code.
int serveMessagingChild(QString id, QString directory);

} // namespace wendloper
