/*
 * Stands in for the ports around a chat so that a test can set the answers first, drive the screen
 * and then read what it asked for. The doubles keep calls in public lists and counters and take
 * their answers from public fields or setters, with no links between one double and another. What
 * a screen binds to (recording, elapsed time, requests, verifying peers, revision) is held in
 * QProperty members, so a change there reaches bindings directly. The transport's plain sets need
 * changed() for that.
 */
#pragma once

// Recording doubles of the chat screen's ports: notifications, the microphone, the file picker,
// the attachment notices, the transport's view of a peer, and a mounted navigator and messenger.

#include "controller/chat_ports.h"
#include "platform/file_picker.h"
#include "service/shell/app_ui.h"
#include "transport/ports/peer_connection_request.h"

#include <QFile>
#include <QList>
#include <QLocale>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace wendloper {

// Calls are kept in one list per kind. Order holds within a list, but nothing records how calls of
// different kinds were interleaved.
class FakeMessageNotifications final : public MessageNotifications {
public:
    struct ChatNotice {
        QString fromDisplayName, text, ownDisplayName, fromDeviceId;
        std::optional<std::int64_t> express;
        QString uniqueId;
        bool sos = false;
    };
    std::vector<std::pair<QString, bool>> foreground;
    std::vector<Message> sosSyncs;
    std::vector<std::pair<QString, QString>> fileNotices;
    std::vector<ChatNotice> chatNotices;
    bool failSosSync = false;

    void foregroundMessage(const QString &uniqueId, bool sos) override { foreground.emplace_back(uniqueId, sos); }
    QCoro::Task<> syncPrivateSos(Message message) override
    {
        // Recorded before the failure check, so a sync that fails still counts as an attempt. The
        // exception is stored in the task and reaches the caller when it awaits the result.
        sosSyncs.push_back(message);
        if (failSosSync) {
            throw std::runtime_error("notification service unavailable");
        }
        co_return;
    }
    void showFileTransferNotification(const QString &from, const QString &fileName) override
    {
        fileNotices.emplace_back(from, fileName);
    }
    void showChatReceivedNotification(const QString &from, const QString &text, const QString &own,
                                      const QString &fromId, std::optional<std::int64_t> express,
                                      const QString &uniqueId, bool sos) override
    {
        chatNotices.push_back({from, text, own, fromId, express, uniqueId, sos});
    }
    // Leaves out sosSyncs: one foreground message, one file notice and two SOS syncs give 2.
    std::size_t total() const { return foreground.size() + fileNotices.size() + chatNotices.size(); }
};

// Records into `file` when started; starting answers `allowStart`.
class FakeVoiceRecorder final : public VoiceRecorder {
public:
    // A path the test sets before the first start; stopRecording() answers this same path.
    QString file;
    bool allowStart = true;
    int cancels = 0;

    QCoro::Task<bool> startRecording() override
    {
        // A second start during a recording answers false and leaves the running one and its file
        // alone.
        if (!allowStart || recording_.value()) {
            co_return false;
        }
        QFile out(file);
        if (out.open(QIODevice::WriteOnly)) {
            out.write("voice");
        }
        recording_ = true;
        co_return true;
    }
    QCoro::Task<std::optional<QString>> stopRecording() override
    {
        // Without a running recording there is no file to give, even if one from an earlier
        // recording is still on disk.
        if (!recording_.value()) {
            co_return std::nullopt;
        }
        recording_ = false;
        std::optional<QString> recorded = file;
        co_return recorded;
    }
    QCoro::Task<> cancelRecording() override
    {
        // Counted even when nothing is being recorded. The file is removed only during a
        // recording, so one already handed out by stopRecording() survives a later cancel.
        ++cancels;
        if (recording_.value()) {
            recording_ = false;
            QFile::remove(file);
        }
        co_return;
    }
    QBindable<bool> bindableRecording() override { return &recording_; }
    QBindable<int> bindableElapsedSeconds() override { return &elapsed_; }
    // Time does not run by itself here. The value stays as set, through a stop, a cancel and a new
    // start.
    void setElapsed(int seconds) { elapsed_ = seconds; }

private:
    QProperty<bool> recording_{false};
    QProperty<int> elapsed_{0};
};

// Answers each pick with `next` (nothing: cancelled); `whileOpen` runs while the picker is open.
class FakeFilePicker final : public FilePicker {
public:
    // Copied for each pick and not used up, so repeated picks answer the same file until the test
    // changes it.
    std::optional<PickedFile> next;
    std::function<QCoro::Task<>()> whileOpen;
    int picks = 0;
    int releases = 0;

    QCoro::Task<std::optional<PickedFile>> pickFile() override { return pick(); }
    QCoro::Task<std::optional<PickedFile>> pickImage() override { return pick(); }
    QCoro::Task<> releaseTemporaryFiles() override
    {
        ++releases;
        co_return;
    }

private:
    QCoro::Task<std::optional<PickedFile>> pick()
    {
        ++picks;
        // The pick is already counted while the hook runs, and `next` is read only after it ends.
        // The hook can therefore still set or clear the answer, or keep the picker open by not
        // completing.
        if (whileOpen) {
            co_await whileOpen();
        }
        std::optional<PickedFile> picked = next;
        co_return picked;
    }
};

class FakeAttachmentNotices final : public AttachmentNotices {
public:
    int imagePreparation = 0;
    std::vector<std::int64_t> limits;
    QStringList problems;

    QCoro::Task<> showImagePreparationNotice() override
    {
        ++imagePreparation;
        co_return;
    }
    QCoro::Task<> showAttachmentLimitNotice(std::int64_t bytes) override
    {
        limits.push_back(bytes);
        co_return;
    }
    QCoro::Task<> showAttachmentProblemNotice(QString text) override
    {
        problems.append(text);
        co_return;
    }
};

class FakeChatTransport final : public ChatTransport {
public:
    // Lists the exceptions: with all sets empty each peer has consent, but none is known, verified
    // or secure-ready.
    QSet<QString> withoutConsent;
    QSet<QString> known;
    QSet<QString> verified;
    QSet<QString> secureReady;

    bool hasConversationConsent(const QString &peerId) const override
    {
        // Read for its side effect: inside a property binding it registers revision_ as a
        // dependency, so changed() makes the binding ask again. A QSet alone cannot announce a
        // change.
        revision_.value();
        return !withoutConsent.contains(peerId);
    }
    bool hasKnownIdentity(const QString &peerId) const override { return known.contains(peerId); }
    bool hasVerifiedIdentity(const QString &peerId) const override { return verified.contains(peerId); }
    bool isSecureReady(const QString &peerId) const override { return secureReady.contains(peerId); }
    QBindable<QList<PeerConnectionRequest>> bindableConnectionRequests() override { return &requests_; }
    QBindable<QStringList> bindableVerifyingPeers() override { return &verifying_; }
    QBindable<int> bindableRevision() override { return &revision_; }

    void setRequests(QList<PeerConnectionRequest> requests) { requests_ = std::move(requests); }
    void setVerifying(QStringList peers) { verifying_ = std::move(peers); }
    // After changing the sets above.
    void changed() { revision_ = revision_.value() + 1; }

private:
    QProperty<QList<PeerConnectionRequest>> requests_;
    QProperty<QStringList> verifying_;
    QProperty<int> revision_{0};
};

class FakeChatNavigator final : public AppNavigator {
public:
    QObject root;
    QLocale shownLocale{QLocale::English};
    // The method is const but has to hand out a mutable object, hence the cast. The navigator
    // keeps ownership of root.
    QObject *rootContext() const override { return const_cast<QObject *>(&root); }
    AppTheme theme() const override { return {}; }
    std::optional<QLocale> locale() const override { return shownLocale; }
    // The page builder is dropped without being run. The future is already complete with an empty
    // QVariant, so the caller goes on as if the page had closed with no result.
    wendl::Future<QVariant> push(PageBuilder) override
    {
        ++pushes;
        return wendl::Future<QVariant>::ready(QVariant());
    }
    int pushes = 0;
};

class FakeChatMessenger final : public AppMessenger {
public:
    // Copies in the order shown; nothing takes a bar away again.
    std::vector<SnackBar> shown;
    void show(const SnackBar &snackBar) override { shown.push_back(snackBar); }
};

} // namespace wendloper
