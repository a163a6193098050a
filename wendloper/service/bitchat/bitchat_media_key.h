#pragma once

#include <QString>

namespace wendloper {

enum class BitchatMediaScope { publicRoom = 0, privateThread = 1 };

// The address of one stored photo or voice clip. Public items are always incoming.
class BitchatMediaKey {
public:
    // Author 16 hex digits, message id 64, persona 16.
    static BitchatMediaKey publicItem(const QString &author, const QString &messageId, const QString &persona);
    // Message id a text of 1 to 255 UTF-8 bytes, noise 64 hex digits, persona 16.
    static BitchatMediaKey privateItem(const QString &messageId, const QString &noise, bool outgoing,
                                       const QString &persona);

    const QString &persona() const { return persona_; }
    const QString &peer() const { return peer_; }
    const QString &messageId() const { return messageId_; }
    BitchatMediaScope scope() const { return scope_; }
    bool outgoing() const { return outgoing_; }

private:
    BitchatMediaKey(QString persona, QString peer, QString messageId, BitchatMediaScope scope, bool outgoing)
        : persona_(std::move(persona)), peer_(std::move(peer)), messageId_(std::move(messageId)), scope_(scope),
          outgoing_(outgoing)
    {
    }

    QString persona_;
    QString peer_;
    QString messageId_;
    BitchatMediaScope scope_;
    bool outgoing_;
};

} // namespace wendloper
