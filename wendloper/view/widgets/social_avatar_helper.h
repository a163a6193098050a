#pragma once

#include "features/social/composed_profile_avatar.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendloper {

struct SocialAvatarColors {
    QColor background;
    QColor foreground;
};

SocialAvatarColors socialAvatarColors(wendl::ProfileAvatarColor color);

// What SocialAvatar draws for a name and a composed avatar (colour code and symbol; "" for none):
// the avatar's colours and its display symbol, the name's first character without one.
class SocialAvatarHelper : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(int avatarColor READ avatarColor WRITE setAvatarColor NOTIFY changed)
    Q_PROPERTY(QString avatarSymbol READ avatarSymbol WRITE setAvatarSymbol NOTIFY changed)
    Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
    Q_PROPERTY(QColor background READ background NOTIFY changed)
    Q_PROPERTY(QColor foreground READ foreground NOTIFY changed)

public:
    explicit SocialAvatarHelper(QObject *parent = nullptr) : QObject(parent) {}

    // The composed avatar of a colour code (blue for an unknown one) and symbol.
    static wendl::ComposedProfileAvatar avatarOf(int color, const QString &symbol);

    QString name() const { return name_; }
    void setName(const QString &name);
    int avatarColor() const { return color_; }
    void setAvatarColor(int color);
    QString avatarSymbol() const { return symbol_; }
    void setAvatarSymbol(const QString &symbol);
    QString symbol() const;
    QColor background() const;
    QColor foreground() const;

Q_SIGNALS:
    void changed();

private:
    QString name_;
    int color_ = int(wendl::ProfileAvatarColor::blue);
    QString symbol_;
};

} // namespace wendloper
