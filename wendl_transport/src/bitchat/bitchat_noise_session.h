#pragma once

// The Noise XX handshake of one Bitchat peer and the ChaCha20-Poly1305 cipher states it yields.
// Every operation answers to an owner: the session asks its owner before and after each step,
// each cipher asks its session, and an object whose owner is gone closes itself.

#include "bitchat/bitchat_file_packet.h"
#include "bitchat/bitchat_guard_kit.h"
#include "core/async.h"
#include "crypto/crypto.h"
#include "crypto/secret_bytes.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

class NoiseXX;

// A check of the path or receiver a ciphertext came through: it raises when that is no longer
// current.
using BitchatIngressCheck = std::function<void()>;

// One ChaCha20-Poly1305 cipher state. The framed (transport) form writes a 4-byte big-endian nonce
// before every message and keeps a 1,024-nonce replay window on the receiving side; the handshake
// form has an implicit nonce. An operation runs within its call; the owner and ingress checks it
// asks may start another (refused, never queued) or close the cipher (which waits for it).
class BitchatNoiseCipher {
public:
    static constexpr std::uint64_t maximumSendNonce = 4'294'967'294;
    static constexpr qsizetype maxPlaintext = 65'519;
    static constexpr qsizetype prefixLength = 4;
    static constexpr qsizetype tagLength = 16;
    static constexpr qsizetype maxFramedCiphertext = 65'539;
    static constexpr qsizetype maxHandshakeCiphertext = 65'535;
    static constexpr qsizetype maxPrivateFileCiphertext = 1'179'728;
    static constexpr qsizetype maxPrivateFilePlaintext = 1'179'708;
    static constexpr qsizetype maxEncodedFilePacket = 1'179'707;
    static constexpr char privateFileType = 0x20;
    static constexpr int windowBits = 1024;

    // FormatError "Invalid Bitchat cipher key" unless the key is 32 bytes.
    BitchatNoiseCipher(crypto::SecretBytes key, BitchatGuard ownerCurrent, bool framed = true);
    ~BitchatNoiseCipher();
    BitchatNoiseCipher(const BitchatNoiseCipher &) = delete;
    BitchatNoiseCipher &operator=(const BitchatNoiseCipher &) = delete;

    QCoro::Task<QByteArray> encrypt(QByteArray plaintext, QByteArray aad = {});
    QCoro::Task<QByteArray> decrypt(QByteArray ciphertext, QByteArray aad = {},
                                    BitchatIngressCheck originalIngress = {});
    QCoro::Task<QByteArray> decryptWithPrivateFile(QByteArray ciphertext,
                                                   BitchatIngressCheck originalIngress,
                                                   BitchatIngressCheck originalPrivateFile);
    QCoro::Task<QByteArray> encryptPrivateFile(BitchatFilePacket packet);

    // Every call gives the same result; waits for the operation in flight, then destroys the key.
    Future<void> close();

    bool framed() const { return framed_; }
    bool isClosed() const { return closed_; }
    bool isDestroyed() const { return destroyed_; }
    // The next nonce this cipher encrypts with (or, in the handshake form, decrypts with); on a
    // framed receiving cipher, the number of messages accepted.
    std::uint64_t nonce() const { return nonce_; }
    // Starts the counter elsewhere (tests at the end of the nonce space).
    void setNonceForTesting(std::uint64_t nonce) { nonce_ = nonce; }

private:
    struct Checks {
        BitchatIngressCheck originalIngress;
        BitchatIngressCheck originalPrivateFile;
        bool oversized = false;
    };

    QCoro::Task<QByteArray> runEncrypt(QByteArray plaintext, QByteArray aad);
    QCoro::Task<QByteArray> runDecrypt(QByteArray ciphertext, QByteArray aad, Checks checks);
    QCoro::Task<> closeBody();
    void check();
    void checkIngress(const Checks &checks, const QByteArray *plaintext);
    QByteArray encryptBody(const QByteArray &plaintext, const QByteArray &aad);
    QByteArray decryptBody(const QByteArray &ciphertext, const QByteArray &aad, bool oversized,
                           std::uint64_t &used);
    bool fresh(std::uint64_t n) const;
    void mark(std::uint64_t n);
    void destroyKey();

    bool framed_;
    BitchatGuard ownerCurrent_;
    crypto::SecretBytes key_;
    std::unique_ptr<crypto::ChaChaPolyContext> aead_;
    std::uint64_t nonce_ = 0;
    std::optional<std::uint32_t> highest_;
    std::array<std::uint64_t, windowBits / 64> window_{};
    std::optional<Completer<void>> inFlight_;
    std::optional<Future<void>> closing_;
    bool closed_ = false;
    bool destroyed_ = false;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

// One side's Noise_XX_25519_ChaChaPoly_SHA256 handshake under Bitchat's rules: an empty prologue,
// empty payloads, fixed message sizes, and two framed transport ciphers after the third message.
// The key pairs are lent: the session never destroys them.
class BitchatNoiseSession {
public:
    static constexpr qsizetype maxHandshakeMessage = 65'535;

    BitchatNoiseSession(bool initiator, std::shared_ptr<const crypto::X25519KeyPair> staticKeys,
                        std::shared_ptr<const crypto::X25519KeyPair> ephemeralKeys,
                        BitchatGuard ownerCurrent);
    ~BitchatNoiseSession();
    BitchatNoiseSession(const BitchatNoiseSession &) = delete;
    BitchatNoiseSession &operator=(const BitchatNoiseSession &) = delete;

    // A session over another prologue whose messages carry the payloads given to
    // setNextPayloadForTesting (published handshake transcripts).
    static std::unique_ptr<BitchatNoiseSession>
    withPrologueForTesting(bool initiator, std::shared_ptr<const crypto::X25519KeyPair> staticKeys,
                           std::shared_ptr<const crypto::X25519KeyPair> ephemeralKeys,
                           BitchatGuard ownerCurrent, QByteArray prologue);
    void setNextPayloadForTesting(QByteArray payload) { testPayload_ = std::move(payload); }
    QByteArray handshakeHashForTesting() const;

    QCoro::Task<QByteArray> writeMessage();
    QCoro::Task<QByteArray> readMessage(QByteArray message);

    bool complete();
    bool expectsWrite();
    BitchatNoiseCipher *sendCipher();
    BitchatNoiseCipher *receiveCipher();
    std::optional<QByteArray> localStatic();
    std::optional<QByteArray> remoteStatic();

    // Every call gives the same result.
    Future<void> close();
    bool isClosed() const { return closed_; }
    int step() const { return step_; }

    // The peer channel's hold on this session ("Bitchat original channel owner"): a bind under
    // way, or a channel bound for the rest of the session's life, also after it closed.
    enum class ChannelClaim { free, binding, bound };
    ChannelClaim channelClaim() const { return channelClaim_; }
    void setChannelClaim(ChannelClaim claim) { channelClaim_ = claim; }

private:
    BitchatNoiseSession(bool initiator, std::shared_ptr<const crypto::X25519KeyPair> staticKeys,
                        std::shared_ptr<const crypto::X25519KeyPair> ephemeralKeys,
                        BitchatGuard ownerCurrent, QByteArray prologue);

    bool live();
    void check();
    bool writersTurn() const;
    QCoro::Task<QByteArray> operation(bool write, QByteArray message);
    QByteArray writeBody();
    QByteArray readBody(const QByteArray &message);
    void advance();
    QCoro::Task<> closeBody();

    bool initiator_;
    std::shared_ptr<const crypto::X25519KeyPair> staticKeys_;
    std::shared_ptr<const crypto::X25519KeyPair> ephemeralKeys_;
    BitchatGuard ownerCurrent_;
    std::unique_ptr<NoiseXX> engine_;
    std::optional<QByteArray> remoteStatic_;
    std::optional<QByteArray> localStatic_;
    std::unique_ptr<BitchatNoiseCipher> sendCipher_;
    std::unique_ptr<BitchatNoiseCipher> receiveCipher_;
    std::optional<Completer<void>> inFlight_;
    std::optional<Future<void>> closing_;
    std::optional<QByteArray> testPayload_;
    bool testSeam_ = false;
    int step_ = 0;
    bool closed_ = false;
    bool complete_ = false;
    ChannelClaim channelClaim_ = ChannelClaim::free;
};

} // namespace wendl
