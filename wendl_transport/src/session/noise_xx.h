#pragma once

#include "core/errors.h"
#include "crypto/crypto.h"
#include "session/noise_cipher.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace wendl {

class NoiseSymmetric;

// A Diffie-Hellman step that gave the all-zero output, and a handshake item that failed
// authentication. Both are format errors (and log as such); their types let a facade with its own
// texts tell them apart.
class NoiseDhError : public FormatError {
public:
    using FormatError::FormatError;
};
class NoiseAuthenticationError : public FormatError {
public:
    using FormatError::FormatError;
};

// The handshake state of one side of Noise_XX_25519_ChaChaPoly_SHA256 (-> e; <- e, ee, s, es;
// -> s, se). Strict: steps in turn only, one at a time; any failure destroys the whole state.
// After the third message the symmetric state is destroyed and the two transport ciphers exist.
//
// The protocol name is a parameter so that another facade speaking the same pattern under its
// own name and prologue reuses this engine; the ephemeral key may be injected (the session's
// committed key, or the fixed keys of a test vector).
class NoiseXX {
public:
    static constexpr qsizetype maxMessage = 65535;
    static constexpr qsizetype keyLength = 32;

    ~NoiseXX();
    NoiseXX(const NoiseXX &) = delete;
    NoiseXX &operator=(const NoiseXX &) = delete;

    // A state at message index 0 whose hash has mixed the protocol name and the prologue. A new
    // ephemeral key pair is generated when none is given.
    static QCoro::Task<std::unique_ptr<NoiseXX>>
    create(std::optional<crypto::X25519KeyPair> ephemeral, bool initiator, QByteArray prologue,
           std::shared_ptr<const crypto::X25519KeyPair> staticKey,
           QByteArray protocolName = defaultProtocolName().toByteArray());
    static std::unique_ptr<NoiseXX>
    createNow(std::optional<crypto::X25519KeyPair> ephemeral, bool initiator,
              QByteArrayView prologue, std::shared_ptr<const crypto::X25519KeyPair> staticKey,
              QByteArrayView protocolName = defaultProtocolName());

    static QByteArrayView defaultProtocolName();

    // The same state over an ephemeral key pair that the caller keeps and destroys. With
    // `handOverSplit`, the third message leaves the two split keys for takeSplitKeys() in place
    // of this engine's own ciphers.
    static std::unique_ptr<NoiseXX>
    createBorrowing(std::shared_ptr<const crypto::X25519KeyPair> ephemeral, bool initiator,
                    QByteArrayView prologue, std::shared_ptr<const crypto::X25519KeyPair> staticKey,
                    QByteArrayView protocolName, bool handOverSplit);
    // This side's (send, receive) split keys, once; empty keys when there are none.
    std::pair<crypto::SecretBytes, crypto::SecretBytes> takeSplitKeys();

    // The next handshake message of this side, with an empty payload.
    QCoro::Task<QByteArray> writeMessage();
    // The payload of a received handshake message.
    QCoro::Task<QByteArray> readMessage(QByteArray message);

    // The same steps without a coroutine frame; writeMessageNow carries a payload (the session
    // sends none, other users of the pattern do).
    QByteArray writeMessageNow(QByteArrayView payload = {});
    QByteArray readMessageNow(QByteArrayView message);

    // A copy of the handshake hash; readable after completion and after destroy().
    QByteArray handshakeHash() const;

    // Destroys the symmetric state and both transport ciphers; idempotent.
    void destroy();

    bool isInitiator() const { return initiator_; }
    int messageIndex() const { return messageIndex_; }
    bool isDestroyed() const { return destroyed_; }
    bool isComplete() const { return messageIndex_ == 3 && !destroyed_; }
    const std::optional<QByteArray> &remoteStatic() const { return remoteStatic_; }
    const std::optional<QByteArray> &remoteEphemeral() const { return remoteEphemeral_; }
    NoiseCipher *sendCipher() const { return sendCipher_.get(); }
    NoiseCipher *receiveCipher() const { return receiveCipher_.get(); }

private:
    NoiseXX(bool initiator, std::shared_ptr<const crypto::X25519KeyPair> staticKey,
            std::shared_ptr<const crypto::X25519KeyPair> ephemeral,
            std::unique_ptr<NoiseSymmetric> symmetric);

    template<typename Step>
    QByteArray guarded(Step &&step);
    QByteArray write(QByteArrayView payload);
    QByteArray read(QByteArrayView message);
    void mixDh(const crypto::X25519KeyPair &local, QByteArrayView remote);
    void advance();

    bool initiator_;
    std::shared_ptr<const crypto::X25519KeyPair> static_;
    // Dropped once the handshake no longer needs it.
    std::shared_ptr<const crypto::X25519KeyPair> ephemeral_;
    bool handOverSplit_ = false;
    std::optional<std::pair<crypto::SecretBytes, crypto::SecretBytes>> splitKeys_;
    std::unique_ptr<NoiseSymmetric> symmetric_;
    std::optional<QByteArray> remoteStatic_;
    std::optional<QByteArray> remoteEphemeral_;
    int messageIndex_ = 0;
    bool busy_ = false;
    bool destroyed_ = false;
    std::unique_ptr<NoiseCipher> sendCipher_;
    std::unique_ptr<NoiseCipher> receiveCipher_;
};

} // namespace wendl
