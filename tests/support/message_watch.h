#pragma once

// The logged lines that hold one of the given texts, seen while the watch lives. Every line still
// goes on to the handler installed before the watch. One watch at a time.

#include <QMessageLogContext>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace wendl::test {

class MessageWatch {
public:
    explicit MessageWatch(QStringList texts) : texts_(std::move(texts))
    {
        instance_ = this;
        previous_ = qInstallMessageHandler(&MessageWatch::handle);
    }
    ~MessageWatch()
    {
        qInstallMessageHandler(previous_);
        instance_ = nullptr;
    }
    MessageWatch(const MessageWatch &) = delete;
    MessageWatch &operator=(const MessageWatch &) = delete;

    const QStringList &lines() const { return lines_; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        MessageWatch *watch = instance_;
        // A hook installed after the watch may hand the line back to it: the second pass prints.
        if (!watch || inside_) {
            std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
            return;
        }
        for (const QString &text : watch->texts_) {
            if (message.contains(text)) {
                watch->lines_ << message;
                break;
            }
        }
        if (watch->previous_) {
            inside_ = true;
            watch->previous_(type, context, message);
            inside_ = false;
        }
    }

    static inline MessageWatch *instance_ = nullptr;
    static inline thread_local bool inside_ = false;
    QStringList texts_;
    QStringList lines_;
    QtMessageHandler previous_ = nullptr;
};

} // namespace wendl::test
