// Cost of the primitives every session and mesh packet pays for, each beside the same OpenSSL
// calls made directly (fetched algorithms, no copies): our wrappers may add at most a tenth.

#include "bench_app.h"

#include "crypto/crypto.h"

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

using namespace wendl::crypto;

namespace {

void BM_Ed25519Sign(benchmark::State &state)
{
    const Ed25519KeyPair pair = Ed25519KeyPair::generate();
    const QByteArray message(256, 'm');
    for (auto _ : state) {
        benchmark::DoNotOptimize(pair.sign(message));
    }
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State &state)
{
    const Ed25519KeyPair pair = Ed25519KeyPair::generate();
    const QByteArray message(256, 'm');
    const QByteArray publicKey = pair.publicKey();
    const QByteArray signature = pair.sign(message);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ed25519Verify(publicKey, message, signature));
    }
}
BENCHMARK(BM_Ed25519Verify);

void BM_X25519SharedSecret(benchmark::State &state)
{
    const X25519KeyPair ours = X25519KeyPair::generate();
    const QByteArray peer = X25519KeyPair::generate().publicKey();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ours.sharedSecret(peer));
    }
}
BENCHMARK(BM_X25519SharedSecret);

void BM_ChaChaPolySeal(benchmark::State &state)
{
    const QByteArray key(kChaChaKeyLength, '\x11');
    const QByteArray nonce(kChaChaNonceLength, '\x22');
    const QByteArray plaintext(state.range(0), 'p');
    for (auto _ : state) {
        benchmark::DoNotOptimize(chachaPolySeal(key, nonce, plaintext));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChaChaPolySeal)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);

void BM_Sha256(benchmark::State &state)
{
    const QByteArray data(state.range(0), 'd');
    for (auto _ : state) {
        benchmark::DoNotOptimize(sha256(data));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);

// The direct OpenSSL calls below abort on a failure: a floor that fails measures nothing.
void require(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

EVP_PKEY *rawKey(int type, const QByteArray &key, bool isPrivate)
{
    EVP_PKEY *made = isPrivate
        ? EVP_PKEY_new_raw_private_key(type, nullptr, bytes(key), std::size_t(key.size()))
        : EVP_PKEY_new_raw_public_key(type, nullptr, bytes(key), std::size_t(key.size()));
    require(made != nullptr);
    return made;
}

void BM_Ed25519SignRaw(benchmark::State &state)
{
    const QByteArray seed(32, 's');
    EVP_PKEY *key = rawKey(EVP_PKEY_ED25519, seed, true);
    const QByteArray message(256, 'm');
    unsigned char signature[64];
    for (auto _ : state) {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        std::size_t length = sizeof signature;
        require(EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1);
        require(EVP_DigestSign(ctx, signature, &length, bytes(message), std::size_t(message.size())) == 1);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(signature);
    }
    EVP_PKEY_free(key);
}
BENCHMARK(BM_Ed25519SignRaw);

// From the public key's bytes, as a received signature is checked.
void BM_Ed25519VerifyRaw(benchmark::State &state)
{
    const Ed25519KeyPair pair = Ed25519KeyPair::generate();
    const QByteArray message(256, 'm');
    const QByteArray publicKey = pair.publicKey();
    const QByteArray signature = pair.sign(message);
    for (auto _ : state) {
        EVP_PKEY *key = rawKey(EVP_PKEY_ED25519, publicKey, false);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        require(EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1);
        benchmark::DoNotOptimize(EVP_DigestVerify(ctx, bytes(signature), std::size_t(signature.size()),
                                                  bytes(message), std::size_t(message.size())));
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
    }
}
BENCHMARK(BM_Ed25519VerifyRaw);

// From the peer's public key bytes, as a handshake derives.
void BM_X25519SharedSecretRaw(benchmark::State &state)
{
    EVP_PKEY *ours = rawKey(EVP_PKEY_X25519, QByteArray(32, 'x'), true);
    const QByteArray peer = X25519KeyPair::generate().publicKey();
    unsigned char secret[32];
    for (auto _ : state) {
        EVP_PKEY *theirs = rawKey(EVP_PKEY_X25519, peer, false);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr);
        std::size_t length = sizeof secret;
        require(EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
                EVP_PKEY_derive(ctx, secret, &length) == 1);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(theirs);
        benchmark::DoNotOptimize(secret);
    }
    EVP_PKEY_free(ours);
}
BENCHMARK(BM_X25519SharedSecretRaw);

// One context per message, as one sealing under a key not kept.
void BM_ChaChaPolySealRaw(benchmark::State &state)
{
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    require(cipher != nullptr);
    const QByteArray key(kChaChaKeyLength, '\x11');
    const QByteArray nonce(kChaChaNonceLength, '\x22');
    const QByteArray plaintext(state.range(0), 'p');
    std::vector<unsigned char> out(std::size_t(plaintext.size()) + 16);
    for (auto _ : state) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int written = 0;
        require(EVP_EncryptInit_ex2(ctx, cipher, bytes(key), bytes(nonce), nullptr) == 1);
        require(EVP_EncryptUpdate(ctx, out.data(), &written, bytes(plaintext), int(plaintext.size())) == 1);
        require(EVP_EncryptFinal_ex(ctx, out.data() + written, &written) == 1);
        require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()) == 1);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChaChaPolySealRaw)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);

void BM_Sha256Raw(benchmark::State &state)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    require(md != nullptr);
    const QByteArray data(state.range(0), 'd');
    unsigned char digest[32];
    for (auto _ : state) {
        unsigned int length = 0;
        require(EVP_Digest(bytes(data), std::size_t(data.size()), digest, &length, md, nullptr) == 1);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(md);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256Raw)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::vector<wendl::bench::PrimitiveBound> pairs = {
        {"BM_Ed25519Sign", "BM_Ed25519SignRaw", 1.1},
        {"BM_Ed25519Verify", "BM_Ed25519VerifyRaw", 1.1},
        {"BM_X25519SharedSecret", "BM_X25519SharedSecretRaw", 1.1},
        {"BM_ChaChaPolySeal/1024", "BM_ChaChaPolySealRaw/1024", 1.1},
        {"BM_ChaChaPolySeal/16384", "BM_ChaChaPolySealRaw/16384", 1.1},
        {"BM_ChaChaPolySeal/65536", "BM_ChaChaPolySealRaw/65536", 1.1},
        {"BM_Sha256/1024", "BM_Sha256Raw/1024", 1.1},
        {"BM_Sha256/16384", "BM_Sha256Raw/16384", 1.1},
        {"BM_Sha256/65536", "BM_Sha256Raw/65536", 1.1},
    };
    wendl::bench::Figures figures;
    wendl::bench::printCostOverPrimitives(reporter, pairs, figures);
    return figures.exitCode();
}
