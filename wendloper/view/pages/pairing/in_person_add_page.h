#pragma once

// The page on which two people side by side add each other: it opens the transport's in-person
// addition window, lists the devices that can be added directly, asks the transport for the chosen
// one and shows the code comparison and the contacts added. It owns no pairing logic.

#include "model/device.h"
#include "service/shell/app_ui.h"
#include "transport/ports/peer_connection_request.h"

#include "core/liveness.h"
#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPropertyNotifier>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace wendloper {

class DevicesController;
class PairingTransport;

// What the page decides from.
struct InPersonAddState {
    bool starting = false;
    bool failed = false;
    bool requesting = false;
    bool requestedPeer = false;
    bool pairingInProgress = false;
    bool windowActive = false;
    int requests = 0;
    int added = 0;
    int candidates = 0;
};

struct InPersonAddView {
    bool waiting = false;
    bool unavailable = false;
    // Exactly one of the three bodies below the cards.
    bool progress = false;
    bool searching = false;
    bool stopped = false;
    // While searching: the candidate cards, else the no-device text; the panel button either way.
    bool candidatesShown = false;
    bool noDevices = false;
};

InPersonAddView decideInPersonAdd(const InPersonAddState &state);

class InPersonAddPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool waiting READ waiting NOTIFY changed)
    Q_PROPERTY(bool unavailable READ unavailable NOTIFY changed)
    Q_PROPERTY(bool progress READ progress NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(bool stopped READ stopped NOTIFY changed)
    Q_PROPERTY(bool candidatesShown READ candidatesShown NOTIFY changed)
    Q_PROPERTY(bool noDevices READ noDevices NOTIFY changed)
    // {index, code, name, waiting, failed}
    Q_PROPERTY(QVariantList requests READ requestRows NOTIFY changed)
    // {id, nickname, chatEnabled}
    Q_PROPERTY(QVariantList added READ addedRows NOTIFY changed)
    // {id, name, known}: `known` is false for a profile that is not visible.
    Q_PROPERTY(QVariantList candidates READ candidateRows NOTIFY changed)
    Q_PROPERTY(bool topPage READ topPage WRITE setTopPage NOTIFY changed)

public:
    explicit InPersonAddPageModel(QObject *parent = nullptr);
    ~InPersonAddPageModel() override;

    // Reads the transport and the devices controller from the page's scope, once.
    Q_INVOKABLE void begin();
    void attach(PairingTransport &transport, DevicesController *devices, AppUi *ui);
    // After the first frame: `_start`.
    Q_INVOKABLE void open();
    // Ends the window this page opened; later changes are dropped.
    Q_INVOKABLE void close();

    bool waiting() const { return view_.waiting; }
    bool unavailable() const { return view_.unavailable; }
    bool progress() const { return view_.progress; }
    bool searching() const { return view_.searching; }
    bool stopped() const { return view_.stopped; }
    bool candidatesShown() const { return view_.candidatesShown; }
    bool noDevices() const { return view_.noDevices; }
    QVariantList requestRows() const;
    QVariantList addedRows() const;
    QVariantList candidateRows() const;
    bool topPage() const { return topPage_; }
    void setTopPage(bool top);
    std::optional<std::int64_t> generation() const { return generation_; }

    // `_start`; also the retry button.
    QCoro::Task<> start();
    Q_INVOKABLE void retry();
    // `_request` for a candidate's id.
    QCoro::Task<> request(QString peerId);
    Q_INVOKABLE void choose(const QString &peerId);
    // The added card's button: the chat page in place of this page.
    Q_INVOKABLE void openChat(const QString &contactId);
    // The outlined button: the connection panel over `page`.
    Q_INVOKABLE void openConnectionOptions(QObject *page);

Q_SIGNALS:
    void changed();
    // The page leaves its navigator.
    void closeRequested();

private:
    void refresh();
    QList<PeerConnectionRequest> codeRequests() const;
    QList<wendl::PeerProfile> addedContacts() const;
    QList<wendl::PeerProfile> candidateProfiles() const;
    std::optional<Device> chatDevice(const QString &contactId) const;

    PairingTransport *transport_ = nullptr;
    DevicesController *devices_ = nullptr;
    AppUi *ui_ = nullptr;
    std::optional<std::int64_t> generation_;
    bool starting_ = false;
    bool failed_ = false;
    bool requesting_ = false;
    std::optional<QString> requestedPeer_;
    QSet<QString> baseline_;
    bool topPage_ = true;
    bool closed_ = false;
    InPersonAddView view_;
    QList<PeerConnectionRequest> requests_;
    std::vector<QPropertyNotifier> observers_;
    wendl::Liveness alive_;
};

} // namespace wendloper
