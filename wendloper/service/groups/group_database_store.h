#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "groups/group_store.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace wendloper {

class DatabaseService;
class DatabaseTransaction;

// The file columns of a group message row that holds a local file.
struct GroupMessageFile {
    QString path;
    QString name;
    std::int64_t size = 0;
    QString hash;
    bool ptt = false;
};

// The columns the store writes for one group message row of the messages table.
struct GroupMessageRow {
    bool sent = false;
    QString toDeviceId;
    QString toDisplayName;
    QString fromDeviceId;
    QString fromDisplayName;
    std::optional<QString> message;
    QString dateTime;
    bool isDelivered = false;
    bool isRead = false;
    QString status;
    QString uniqueId;
    QString updatedAt;
    QString messageType = QStringLiteral("text");
    QString conversationId;
    QString groupData;
    // Written (with pttPlayed 0) only when set; otherwise the row's file columns stay as they are.
    std::optional<GroupMessageFile> file;
};

// The attachment source's completion of one posted file's row, applied inside the commit that
// writes that message.
class GroupSourceAdmission : public wendl::GroupCommitAdmission {
public:
    virtual QString groupId() const = 0;
    virtual QString messageId() const = 0;
    virtual bool spent() const = 0;
    // The source is open, its storage and work current, and no history erasure touched it.
    virtual bool current() const = 0;
    virtual void apply(DatabaseTransaction &transaction, const wendl::Json &record, GroupMessageRow &row) = 0;
    // Asked just before the transaction ends.
    virtual bool canCommit() const = 0;
    virtual void markSpent() = 0;
};

// The group engine's records in the main database: messages ("message|" keys) as rows of the
// messages table, everything else as feature records of namespace "private_groups".
class GroupDatabaseStore : public wendl::GroupStore {
public:
    using LocalMemberId = std::function<QString()>;
    static constexpr const char *nameSpace = "private_groups";

    GroupDatabaseStore(DatabaseService &database, LocalMemberId localMemberId);

    DatabaseService &database() const { return database_; }
    QString localMemberId() const { return localMemberId_(); }

    // Every record; imports the older single "state" record first (FormatError "Invalid
    // legacy group" when one of its groups is not signed by its owner, writing nothing).
    QCoro::Task<StoredRecords> load() override;
    // `admission`, when a GroupSourceAdmission, completes its message's row in this commit; so does
    // every admission bound through withSourceAdmission while its body runs.
    QCoro::Task<> commit(Records records, QStringList deletions, Admission canAdmit = {},
                         wendl::GroupCommitAdmission *admission = nullptr) override;

    // Runs `body` with `admission` bound to every commit made meanwhile: the one that writes the
    // admission's message row applies it in its transaction.
    QCoro::Task<> withSourceAdmission(GroupSourceAdmission &admission, std::function<QCoro::Task<>()> body);

    // isRead, isDelivered and status of `row` from the record's "attachmentStatus".
    static void projectGroupAttachmentStatus(const wendl::Json &record, GroupMessageRow &row);

    // "message|" + group id + "|" + message id for a group row, else "quarantine|database:" + row id.
    static QString _messageKey(std::int64_t rowId, const std::optional<QString> &conversationId,
                               const std::optional<QString> &uniqueId);

private:
    using Admissions = std::vector<GroupSourceAdmission *>;
    QCoro::Task<> _commit(Records records, QStringList deletions, Admission canAdmit, Admissions admissions,
                          bool importingLegacy);
    QCoro::Task<> importLegacy(QString state);
    void writeMessage(DatabaseTransaction &transaction, const QString &groupId, const QString &messageId,
                      const QString &text, const Admissions &admissions, bool importingLegacy,
                      Admissions &applied, bool &arrivalRecorded) const;
    void _preserveLocalAttachment(DatabaseTransaction &transaction, const wendl::Json &record,
                                  GroupMessageRow &row) const;

    DatabaseService &database_;
    LocalMemberId localMemberId_;
    Admissions bound_;
};

} // namespace wendloper
