#pragma once

#include <QObject>
#include <QProperty>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendloper {

// What NicknameText shows for a nickname: the sanitized text (80 UTF-16 code units at most) and
// whether it reads right to left, which its first character with a strong direction decides.
class NicknameTextHelper : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString nickname READ nickname WRITE setNickname NOTIFY nicknameChanged BINDABLE bindableNickname)
    Q_PROPERTY(QString text READ text NOTIFY textChanged BINDABLE bindableText)
    Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY rightToLeftChanged BINDABLE bindableRightToLeft)

public:
    struct Display {
        QString text;
        bool rightToLeft = false;
    };

    explicit NicknameTextHelper(QObject *parent = nullptr);

    static Display display(QStringView nickname);

    QString nickname() const { return nickname_.value(); }
    void setNickname(const QString &nickname) { nickname_ = nickname; }
    QBindable<QString> bindableNickname() { return &nickname_; }
    QString text() const { return text_.value(); }
    QBindable<QString> bindableText() { return &text_; }
    bool rightToLeft() const { return rightToLeft_.value(); }
    QBindable<bool> bindableRightToLeft() { return &rightToLeft_; }

Q_SIGNALS:
    void nicknameChanged();
    void textChanged();
    void rightToLeftChanged();

private:
    Q_OBJECT_BINDABLE_PROPERTY(NicknameTextHelper, QString, nickname_, &NicknameTextHelper::nicknameChanged)
    Q_OBJECT_BINDABLE_PROPERTY(NicknameTextHelper, QString, text_, &NicknameTextHelper::textChanged)
    Q_OBJECT_BINDABLE_PROPERTY(NicknameTextHelper, bool, rightToLeft_, &NicknameTextHelper::rightToLeftChanged)
};

// Whether `text` reads right to left: its first character with a strong direction (Unicode bidi
// class L, R or AL, read per code point) is R or AL (UAX #9, rules P2 and P3); none means left to
// right.
bool firstStrongIsRightToLeft(QStringView text);

// A peer's nickname for use inside a sentence: sanitized as NicknameText shows it, between a
// first-strong isolate and its pop, so its direction does not spill into the text around it.
QString isolatedNickname(QStringView nickname);

} // namespace wendloper
