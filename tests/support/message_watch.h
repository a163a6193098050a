#pragma once

// The logged lines that hold one of the given texts, seen while the watch lives. Every line still
// goes on to the handler installed before the watch. One watch at a time.

#include <QMessageLogContext>
#include <QString>
#include <QStringList>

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
        if (!watch) {
            return;
        }
        for (const QString &text : watch->texts_) {
            if (message.contains(text)) {
                watch->lines_ << message;
                break;
            }
        }
        if (watch->previous_) {
            watch->previous_(type, context, message);
        }
    }

    static inline MessageWatch *instance_ = nullptr;
    QStringList texts_;
    QStringList lines_;
    QtMessageHandler previous_ = nullptr;
};

} // namespace wendl::test
