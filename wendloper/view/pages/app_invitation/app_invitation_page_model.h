#pragma once

// The app invitation page: shows an invitation of this device as a QR code and a copyable text,
// or reads one (typed, pasted or from a picture) and joins it; then the pairing request and the
// added contact. Every action replaces the one before (a generation), retiring and closing the
// invitation it held first; leaving closes everything before the page is popped.

#include "view/pages/app_invitation/app_invitation_ports.h"
#include "view/pages/pairing/pairing_route.h"
#include "view/widgets/common/app_invitation_view.h"

#include "core/async.h"
#include "core/liveness.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class AppInvitationQr;
}

namespace wendloper {

class AppInvitationOperation;
class AppLocalizations;
class AppSharingContent;
class AppUi;
class Clipboard;
class ImagePicker;
class OfflineWebClient;
class QrImageScan;
enum class ImageSource;

// The reason the page was opened.
enum class AppInvitationIntent { share };

// What the page works with, looked up once when it is built.
struct AppInvitationPageParts {
    std::shared_ptr<AppInvitationTransport> transport;
    std::shared_ptr<ImagePicker> images;
    std::shared_ptr<Clipboard> clipboard;
    // The offline browser client; none: the invitation's pages offer no browser chat.
    std::shared_ptr<OfflineWebClient> offlineWeb;
    // Shows the short "copied" message; none: no message.
    AppUi *ui = nullptr;
    std::shared_ptr<const AppLocalizations> texts;
    QString languageTag = QStringLiteral("en");
    bool rightToLeft = false;
};

class AppInvitationPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool reading READ reading NOTIFY changed)
    Q_PROPERTY(bool addedShown READ addedShown NOTIFY changed)
    Q_PROPERTY(bool pairingShown READ pairingShown NOTIFY changed)
    Q_PROPERTY(bool readingShown READ readingShown NOTIFY changed)
    Q_PROPERTY(bool showingShown READ showingShown NOTIFY changed)
    Q_PROPERTY(bool fieldEnabled READ fieldEnabled NOTIFY changed)
    Q_PROPERTY(bool joinEnabled READ joinEnabled NOTIFY changed)
    Q_PROPERTY(bool cameraShown READ cameraShown NOTIFY changed)
    Q_PROPERTY(bool galleryShown READ galleryShown NOTIFY changed)
    Q_PROPERTY(bool controlsEnabled READ controlsEnabled NOTIFY changed)
    Q_PROPERTY(bool qrShown READ qrShown NOTIFY changed)
    Q_PROPERTY(QString qrText READ qrText NOTIFY changed)
    Q_PROPERTY(QString copyLabel READ copyLabel NOTIFY changed)
    Q_PROPERTY(QString readHint READ readHint NOTIFY changed)
    Q_PROPERTY(bool packageShown READ packageShown NOTIFY changed)
    // {title, details: [{label, value, leftToRight}], trustHint}; empty without a package.
    Q_PROPERTY(QVariantMap package READ package NOTIFY changed)
    Q_PROPERTY(bool browserHintShown READ browserHintShown NOTIFY changed)
    Q_PROPERTY(bool stoppedShown READ stoppedShown NOTIFY changed)
    Q_PROPERTY(bool closeShown READ closeShown NOTIFY changed)
    Q_PROPERTY(bool progressShown READ progressShown NOTIFY changed)
    Q_PROPERTY(QString progressLabel READ progressLabel NOTIFY changed)
    // {peerId, outgoing, code, name}, as a pairing card reads them.
    Q_PROPERTY(QVariantList requests READ requestRows NOTIFY changed)
    Q_PROPERTY(QString contactName READ contactName NOTIFY changed)
    Q_PROPERTY(bool left READ left NOTIFY changed)
    // Whether the page's route is the topmost one; set by the page.
    Q_PROPERTY(bool topPage READ topPage WRITE setTopPage NOTIFY changed)

public:
    explicit AppInvitationPageModel(QObject *parent = nullptr);
    ~AppInvitationPageModel() override;

    // Reads its parts from the page's scope, once.
    Q_INVOKABLE void begin();
    void attach(AppInvitationPageParts parts);
    // After the first frame: shares when the page is wanted.
    Q_INVOKABLE void open();
    // The page is being disposed: closes it, errors ignored.
    Q_INVOKABLE void dispose();

    QString title() const;
    QString text() const { return text_; }
    QString error() const { return view_.error; }
    bool busy() const { return busy_; }
    bool reading() const { return reading_; }
    bool addedShown() const { return view_.block == AppInvitationBlock::added; }
    bool pairingShown() const { return view_.block == AppInvitationBlock::pairing; }
    bool readingShown() const { return view_.block == AppInvitationBlock::reading; }
    bool showingShown() const { return view_.block == AppInvitationBlock::showing; }
    bool fieldEnabled() const { return view_.fieldEnabled; }
    bool joinEnabled() const { return view_.joinEnabled; }
    bool cameraShown() const { return view_.cameraShown; }
    bool galleryShown() const { return view_.galleryShown; }
    bool controlsEnabled() const { return view_.controlsEnabled; }
    bool qrShown() const { return view_.qrShown; }
    QString qrText() const;
    QString copyLabel() const;
    QString readHint() const;
    bool packageShown() const { return view_.packageShown; }
    QVariantMap package() const;
    bool browserHintShown() const { return view_.browserHintShown; }
    bool stoppedShown() const { return view_.stoppedShown; }
    bool closeShown() const { return view_.closeShown; }
    bool progressShown() const { return view_.progressShown; }
    QString progressLabel() const;
    QVariantList requestRows() const;
    QString contactName() const;
    bool left() const { return left_; }
    bool topPage() const { return topPage_; }
    void setTopPage(bool top);
    const AppInvitationViewState &view() const { return view_; }
    const std::shared_ptr<AppInvitationOperation> &operation() const { return operation_; }
    std::int64_t generation() const { return generation_; }

    // The actions; a tap while another runs is ignored. Each completes when its action ended.
    wendl::Future<void> share();
    wendl::Future<void> read();
    wendl::Future<void> join();
    wendl::Future<void> copy();
    wendl::Future<void> readImage(ImageSource source);
    // Closes everything, then lets the page be popped; a failed close keeps the page.
    wendl::Future<void> leave();
    // The page's closing; shared until it fails.
    wendl::Future<void> closePage();

    Q_INVOKABLE void editText(const QString &text);
    Q_INVOKABLE void tapShare() { share(); }
    Q_INVOKABLE void tapRead() { read(); }
    Q_INVOKABLE void tapJoin() { join(); }
    Q_INVOKABLE void tapCopy() { copy(); }
    Q_INVOKABLE void tapCamera();
    Q_INVOKABLE void tapGallery();
    Q_INVOKABLE void tapLeave() { leave(); }
    // A pairing card on this page: its actions check that the invitation is still current and
    // its dialogs keep the page wanted.
    Q_INVOKABLE void attachCard(QObject *cardModel);

    // Mounted, not closing, and the topmost route or under a dialog of its pairing cards.
    bool wanted() const;

Q_SIGNALS:
    void changed();
    void textChanged();
    // The page has left: pop it.
    void popRequested();

private:
    using Action = std::function<QCoro::Task<>()>;
    wendl::Future<void> run(Action action);
    QCoro::Task<> runSteps(Action action, wendl::Completer<void> done);
    // Replaces the running action: a new generation, the held invitation retired and closed.
    // The generation while the page is still wanted and it is unchanged; none otherwise.
    QCoro::Task<std::optional<std::int64_t>> replaceAction();
    QCoro::Task<> shareSteps();
    QCoro::Task<> openShareHost(std::int64_t generation);
    QCoro::Task<> readSteps();
    QCoro::Task<> joinSteps();
    QCoro::Task<> readImageSteps(ImageSource source);
    QCoro::Task<> copySteps();
    QCoro::Task<> retireOperation();
    QCoro::Task<> closeSteps();
    QCoro::Task<> leaveSteps();
    QCoro::Task<> cancelScan();
    std::shared_ptr<wendl::AppInvitationQr> parsed() const;
    bool live() const;
    std::function<bool()> parentCheck(std::int64_t generation);
    void refresh();
    void followWanted();

    AppInvitationPageParts parts_;
    QString text_;
    std::vector<PairingRoute> routes_;
    std::shared_ptr<AppInvitationOperation> operation_;
    std::shared_ptr<AppSharingContent> content_;
    std::shared_ptr<wendl::AppInvitationQr> qr_;
    std::shared_ptr<QrImageScan> scan_;
    std::optional<wendl::Future<void>> running_;
    std::optional<wendl::Future<void>> closing_;
    bool reading_ = false;
    bool busy_ = false;
    bool closingFlag_ = false;
    bool left_ = false;
    bool failed_ = false;
    bool invalid_ = false;
    bool leaving_ = false;
    bool mounted_ = true;
    bool topPage_ = true;
    bool opened_ = false;
    std::int64_t generation_ = 0;
    AppInvitationViewState view_;
    QList<PeerConnectionRequest> requests_;
    std::optional<wendl::PeerProfile> contact_;
    std::vector<QPropertyNotifier> observers_;
    wendl::Liveness alive_;
};

} // namespace wendloper
