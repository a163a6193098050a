#pragma once

// The full page on which two people compare the code of their session: title, hint, the code as
// large as the page allows, and "Codes match" / "Codes differ" laid out for the page's size.

#include "transport/ports/peer_connection_request.h"
#include "view/pages/pairing/pairing_decisions.h"

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

class AppLocalizations;
class PairingCardModel;

class VerificationPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(QString code READ code NOTIFY changed)
    Q_PROPERTY(QString spokenCode READ spokenCode NOTIFY changed)
    Q_PROPERTY(bool working READ working NOTIFY changed)
    // The fonts in force: the large label style and the code style, at the screen's text scale.
    Q_PROPERTY(QFont labelFont READ labelFont WRITE setLabelFont NOTIFY changed)
    Q_PROPERTY(QFont codeFont READ codeFont WRITE setCodeFont NOTIFY changed)
    Q_PROPERTY(bool rightToLeft READ rightToLeft WRITE setRightToLeft NOTIFY changed)
    Q_PROPERTY(double pageWidth READ pageWidth WRITE setPageWidth NOTIFY changed)
    Q_PROPERTY(double pageHeight READ pageHeight WRITE setPageHeight NOTIFY changed)
    // The width the code gets, and the lines it is drawn in.
    Q_PROPERTY(double codeWidth READ codeWidth WRITE setCodeWidth NOTIFY changed)
    Q_PROPERTY(QStringList codeLines READ codeLines NOTIFY changed)
    Q_PROPERTY(double minimumViewport READ minimumViewport NOTIFY changed)
    Q_PROPERTY(bool fixedActions READ fixedActions NOTIFY changed)
    Q_PROPERTY(bool sideBySide READ sideBySide NOTIFY changed)
    Q_PROPERTY(double actionsHeight READ actionsHeight NOTIFY changed)

public:
    explicit VerificationPageModel(QObject *parent = nullptr);

    // `card` is the page's embedded card, which runs the mismatch flow.
    void setRequest(PeerConnectionRequest request, PairingCardModel *card);
    void setTexts(std::shared_ptr<const AppLocalizations> texts);
    const PeerConnectionRequest &request() const { return request_; }

    // The hint the embedded card shows.
    static QString pageHint(const PeerConnectionRequest &request, const AppLocalizations &texts);

    QString title() const;
    QString hint() const;
    QString code() const { return request_.code(); }
    QString spokenCode() const { return spokenVerificationCode(request_.code()); }
    bool working() const { return working_; }
    QFont labelFont() const { return labelFont_; }
    void setLabelFont(const QFont &font);
    QFont codeFont() const { return codeFont_; }
    void setCodeFont(const QFont &font);
    bool rightToLeft() const { return rightToLeft_; }
    void setRightToLeft(bool rightToLeft);
    double pageWidth() const { return pageWidth_; }
    void setPageWidth(double width);
    double pageHeight() const { return pageHeight_; }
    void setPageHeight(double height);
    double codeWidth() const { return codeWidth_; }
    void setCodeWidth(double width);
    QStringList codeLines() const;
    double minimumViewport() const;
    VerificationActionsMeasure measure(double width, double height) const;
    VerificationLayout layout() const;
    bool fixedActions() const { return layout().fixedActions; }
    bool sideBySide() const { return layout().sideBySide; }
    double actionsHeight() const { return measure(pageWidth_ - 32, pageHeight_).height; }
    // The laid-out height of a label in the large label style at a maximum line width.
    double labelHeight(const QString &label, double maxLineWidth) const;

    Q_INVOKABLE void confirm();
    Q_INVOKABLE void mismatch();

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<const AppLocalizations> texts() const;
    void refresh();

    PeerConnectionRequest request_;
    QPointer<PairingCardModel> card_;
    mutable std::shared_ptr<const AppLocalizations> texts_;
    bool working_ = false;
    QFont labelFont_;
    QFont codeFont_;
    bool rightToLeft_ = false;
    double pageWidth_ = 400;
    double pageHeight_ = 800;
    double codeWidth_ = 368;
    QPropertyNotifier waitingWatch_;
    QPropertyNotifier failedWatch_;
};

} // namespace wendloper
