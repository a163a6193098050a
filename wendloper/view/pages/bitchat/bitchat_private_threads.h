#pragma once

// The private Bitchat conversations as rows of the home conversation list, under the room tile:
// one page of at most 256 threads, newest first, each with the peer's nickname and the preview
// of its newest message. The list shows while its read guard over the runtime's private data
// holds; when that guard lapses the next refresh starts over from the first page.

#include "service/bitchat/bitchat_history_store.h"
#include "view/pages/bitchat/bitchat_private_opener.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class AppServices;
class ApplicationState;
class BitchatDiscoveryRuntime;
class CommunityPolicyService;
class ForegroundGate;

// Whether a thread's preview reads right to left: after the leading characters that are neither
// Latin, Greek, Cyrillic and the like nor right to left, the first one left is right to left.
bool bitchatPreviewIsRightToLeft(QStringView text);

class BitchatPrivateThreads : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(BitchatPrivateThreadsModel)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(bool routeCurrent READ routeCurrent WRITE setRouteCurrent NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY changed)
    Q_PROPERTY(bool hasNext READ hasNext NOTIFY changed)
    Q_PROPERTY(bool hasFirst READ hasFirst NOTIFY changed)

public:
    static constexpr int pageRows = 256;

    explicit BitchatPrivateThreads(QObject *parent = nullptr);
    ~BitchatPrivateThreads() override;

    Q_INVOKABLE void begin();
    void attach(AppServices &services, std::shared_ptr<BitchatDiscoveryRuntime> runtime,
                std::shared_ptr<const AppLocalizations> texts);
    // Another runtime: the list starts over with it.
    void setRuntime(std::shared_ptr<BitchatDiscoveryRuntime> runtime);
    Q_INVOKABLE void dispose();
    void setPageMaker(BitchatPrivatePageMaker maker) { pageMaker_ = std::move(maker); }

    bool shown() const;
    bool active() const { return active_; }
    void setActive(bool active);
    bool routeCurrent() const { return routeCurrent_; }
    void setRouteCurrent(bool current);
    QString query() const { return query_; }
    void setQuery(const QString &query);
    // The shown threads whose nickname contains the query, each a map with "key", "title",
    // "subtitle", "preview" (empty when the message is hidden), "previewRightToLeft", "persona",
    // "noise" and the "generation" they were built in.
    QVariantList rows() const;
    bool loadFailed() const { return loadFailed_; }
    bool hasNext() const { return nextCursor_.has_value(); }
    bool hasFirst() const { return shownCursor_.has_value(); }
    bool refreshing() const { return looping_; }
    int generation() const { return generation_; }

    // "Retry" and the runtime's notifications.
    Q_INVOKABLE void _changed();
    Q_INVOKABLE bool nextPage();
    Q_INVOKABLE bool firstPage();
    // Opens the private chat page of the thread `key`, built in `generation`, over `context` when
    // the tap rule holds; true when it did.
    Q_INVOKABLE bool tap(const QString &key, int generation, QObject *context);
    // The tap rule, with the read guard in place of the runtime's state.
    bool _surface() const;

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> refreshLoop();
    void listen();
    bool guardHolds() const;
    QString ownerId() const;
    bool hidden(const BitchatHistoryRow &row) const;
    const AppLocalizations &texts() const;

    std::shared_ptr<BitchatDiscoveryRuntime> runtime_;
    std::shared_ptr<ApplicationState> lifecycle_;
    std::shared_ptr<CommunityPolicyService> policy_;
    std::shared_ptr<const AppLocalizations> texts_;
    AppServices *services_ = nullptr;
    BitchatPrivatePageMaker pageMaker_ = openBitchatPrivatePage;
    QMetaObject::Connection runtimeSubscription_;
    QMetaObject::Connection modeSubscription_;
    QMetaObject::Connection hiddenSubscription_;
    BitchatHistoryPage rows_;
    std::function<bool()> readGuard_;
    std::optional<std::int64_t> shownCursor_;
    std::optional<std::int64_t> nextCursor_;
    QString query_;
    int generation_ = 0;
    bool looping_ = false;
    bool refreshWanted_ = false;
    bool loadFailed_ = false;
    bool active_ = false;
    bool routeCurrent_ = true;
    bool disposed_ = false;
};

} // namespace wendloper
