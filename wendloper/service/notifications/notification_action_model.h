#pragma once

// The records an actionable notification carries (its action context) and a gesture on it sends
// back (a command), with their JSON forms and every check a value from outside must pass.

#include "service/messaging/message_repository_participants.h"

#include "core/json.h"
#include "core/timestamp.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace wendloper {

enum class NotificationActionKind { reply, read, coming, where, confirm, extend };

enum class NotificationActionOutcome { saved, refused };

QString notificationScopeName(NotificationScope scope);
std::optional<NotificationScope> notificationScopeNamed(const QString &name);
QString notificationActionKindName(NotificationActionKind kind);
std::optional<NotificationActionKind> notificationActionKindNamed(const QString &name);

// Label to value, in the order given.
using NotificationOptions = std::vector<std::pair<QString, std::int64_t>>;

class NotificationActionContext {
public:
    static constexpr std::int64_t kLatestMillis = 8'640'000'000'000'000;
    static constexpr int kMaxOptions = 12;

    struct Fields {
        NotificationScope scope = NotificationScope::contact;
        QString owner;
        QString target;
        QString reference;
        std::int64_t revision = 0;
        wendl::Timestamp issuedAt;
        std::optional<QString> targetFingerprint;
        bool sos = false;
        NotificationOptions choices;
        NotificationOptions extensions;
    };

    explicit NotificationActionContext(Fields fields) : f_(std::move(fields)) {}

    NotificationScope scope() const { return f_.scope; }
    const QString &owner() const { return f_.owner; }
    const QString &target() const { return f_.target; }
    const QString &reference() const { return f_.reference; }
    std::int64_t revision() const { return f_.revision; }
    wendl::Timestamp issuedAt() const { return f_.issuedAt; }
    const std::optional<QString> &targetFingerprint() const { return f_.targetFingerprint; }
    bool sos() const { return f_.sos; }
    const NotificationOptions &choices() const { return f_.choices; }
    const NotificationOptions &extensions() const { return f_.extensions; }

    wendl::Json toJson() const;
    static std::optional<NotificationActionContext> parse(const wendl::Json &value);
    bool permits(NotificationActionKind kind) const;
    // Issued by `owner` and less than a day old at `now` (not before its issue).
    bool isCurrent(const QString &owner, wendl::Timestamp now) const;

private:
    Fields f_;
};

class NotificationCommand {
public:
    static constexpr qsizetype kMaxInputBytes = 12000;

    static std::optional<NotificationCommand> parse(const wendl::Json &value);

    const QString &token() const { return token_; }
    const QString &input() const { return input_; }
    const NotificationActionContext &context() const { return context_; }
    NotificationActionKind kind() const { return kind_; }
    wendl::Timestamp gestureAt() const { return gestureAt_; }

    // The express code the gesture stands for, or none.
    std::optional<std::int64_t> express() const;
    // The seconds an extend gesture adds, or none.
    std::optional<std::int64_t> extensionSeconds() const;

private:
    NotificationCommand(QString token, QString input, NotificationActionContext context, NotificationActionKind kind,
                        wendl::Timestamp gestureAt)
        : token_(std::move(token)), input_(std::move(input)), context_(std::move(context)), kind_(kind),
          gestureAt_(gestureAt)
    {
    }

    QString token_;
    QString input_;
    NotificationActionContext context_;
    NotificationActionKind kind_;
    wendl::Timestamp gestureAt_;
};

// Taken as a notification is about to be raised; the action service tells from it whether the
// notification may still be published.
struct NotificationStamp {
    NotificationScope scope = NotificationScope::contact;
    QString target;
    QString reference;
    std::int64_t generation = 0;
    std::int64_t targetGeneration = 0;
};

} // namespace wendloper
