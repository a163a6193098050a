// Cost of the primitives every session and mesh packet pays for, each beside the same OpenSSL
// calls made directly (fetched algorithms, no copies): our wrappers may add at most a tenth.

#include "bench_app.h"

#include "crypto/crypto.h"

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <utility>
#include <vector>

using namespace wendl::crypto;

namespace {

// The BM_ functions report the absolute cost of a wrapper for reading only; main judges just the
// ratio functions further down. Key generation stays outside the loop.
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
    // Signed once before the loop with the matching key, so the loop measures accepting a valid
    // signature.
    const QByteArray signature = pair.sign(message);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ed25519Verify(publicKey, message, signature));
    }
}
BENCHMARK(BM_Ed25519Verify);

void BM_X25519SharedSecret(benchmark::State &state)
{
    const X25519KeyPair ours = X25519KeyPair::generate();
    // Only the public half of the second pair is kept, since a shared secret needs our private key
    // and the peer's public one.
    const QByteArray peer = X25519KeyPair::generate().publicKey();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ours.sharedSecret(peer));
    }
}
BENCHMARK(BM_X25519SharedSecret);

void BM_ChaChaPolySeal(benchmark::State &state)
{
    const QByteArray key(kChaChaKeyLength, '\x11');
    // One nonce serves every iteration because only time matters here. Real messages under one key
    // must never share a nonce.
    const QByteArray nonce(kChaChaNonceLength, '\x22');
    const QByteArray plaintext(state.range(0), 'p');
    for (auto _ : state) {
        benchmark::DoNotOptimize(chachaPolySeal(key, nonce, plaintext));
    }
    // Lets the report show bytes per second, which makes the three sizes comparable.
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
    // A plain test instead of assert, because the OpenSSL calls are made inside the argument and
    // must still run when NDEBUG is defined.
    if (!ok) {
        std::abort();
    }
}

const unsigned char *bytes(const QByteArray &data)
{
    // Points into the array's own storage, so the result is valid only while the array lives
    // unchanged.
    return reinterpret_cast<const unsigned char *>(data.constData());
}

EVP_PKEY *rawKey(int type, const QByteArray &key, bool isPrivate)
{
    // The caller owns the returned key and must release it with EVP_PKEY_free. The length has to
    // fit the type; the Ed25519 and X25519 keys used here are 32 bytes.
    EVP_PKEY *made = isPrivate
        ? EVP_PKEY_new_raw_private_key(type, nullptr, bytes(key), std::size_t(key.size()))
        : EVP_PKEY_new_raw_public_key(type, nullptr, bytes(key), std::size_t(key.size()));
    require(made != nullptr);
    return made;
}

// Each wrapper and its direct calls in turn within every iteration (wendl::bench::inTurn).
constexpr int kRounds = 20;

void ratioEd25519Sign(benchmark::State &state)
{
    const QByteArray seed(32, 's');
    const Ed25519KeyPair pair = Ed25519KeyPair::fromSeed(seed);
    // Built from the same seed as pair, so both sides sign with the same private key. Both keys
    // are made before the timing starts, which leaves only the signing to compare.
    EVP_PKEY *key = rawKey(EVP_PKEY_ED25519, seed, true);
    const QByteArray message(256, 'm');
    unsigned char signature[64];
    wendl::bench::inTurn(
        state, [&] { benchmark::DoNotOptimize(pair.sign(message)); },
        [&] {
            EVP_MD_CTX *ctx = EVP_MD_CTX_new();
            // Holds the buffer size on entry and the signature length on return, so it is set anew
            // for each call.
            std::size_t length = sizeof signature;
            // No digest is named because Ed25519 does its own hashing. For the same reason the
            // message goes through the one-shot EVP_DigestSign, not through updates.
            require(EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1);
            require(EVP_DigestSign(ctx, signature, &length, bytes(message), std::size_t(message.size())) == 1);
            EVP_MD_CTX_free(ctx);
            benchmark::DoNotOptimize(signature);
        },
        kRounds);
    EVP_PKEY_free(key);
}
// The fixed count becomes part of the run's name, /iterations:200, which main spells out in its
// table.
BENCHMARK(ratioEd25519Sign)->Iterations(200)->Unit(benchmark::kMillisecond);

// From the public key's bytes, as a received signature is checked.
void ratioEd25519Verify(benchmark::State &state)
{
    const Ed25519KeyPair pair = Ed25519KeyPair::generate();
    const QByteArray message(256, 'm');
    const QByteArray publicKey = pair.publicKey();
    const QByteArray signature = pair.sign(message);
    wendl::bench::inTurn(
        state, [&] { benchmark::DoNotOptimize(ed25519Verify(publicKey, message, signature)); },
        [&] {
            // The key object is made inside the timed part, because ed25519Verify also starts from
            // the bytes of the public key.
            EVP_PKEY *key = rawKey(EVP_PKEY_ED25519, publicKey, false);
            EVP_MD_CTX *ctx = EVP_MD_CTX_new();
            require(EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1);
            benchmark::DoNotOptimize(EVP_DigestVerify(ctx, bytes(signature), std::size_t(signature.size()),
                                                      bytes(message), std::size_t(message.size())));
            EVP_MD_CTX_free(ctx);
            EVP_PKEY_free(key);
        },
        kRounds);
}
BENCHMARK(ratioEd25519Verify)->Iterations(200)->Unit(benchmark::kMillisecond);

// From the peer's public key bytes, as a handshake derives.
void ratioX25519SharedSecret(benchmark::State &state)
{
    const X25519KeyPair ours = X25519KeyPair::generate();
    // Any 32 bytes can serve as an X25519 private key, so a constant will do. It differs from the
    // key in ours, but the work does not depend on the key's value.
    EVP_PKEY *raw = rawKey(EVP_PKEY_X25519, QByteArray(32, 'x'), true);
    const QByteArray peer = X25519KeyPair::generate().publicKey();
    unsigned char secret[32];
    wendl::bench::inTurn(
        state, [&] { benchmark::DoNotOptimize(ours.sharedSecret(peer)); },
        [&] {
            // The peer's key is rebuilt on each call to match sharedSecret, which is handed the
            // bytes. Our own private key is ready beforehand on both sides.
            EVP_PKEY *theirs = rawKey(EVP_PKEY_X25519, peer, false);
            EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr);
            std::size_t length = sizeof secret;
            // The order is fixed: initialise, set the peer, then derive. The && stops at the first
            // step that fails, and require then aborts.
            require(EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
                    EVP_PKEY_derive(ctx, secret, &length) == 1);
            EVP_PKEY_CTX_free(ctx);
            EVP_PKEY_free(theirs);
            benchmark::DoNotOptimize(secret);
        },
        kRounds);
    EVP_PKEY_free(raw);
}
BENCHMARK(ratioX25519SharedSecret)->Iterations(200)->Unit(benchmark::kMillisecond);

// One context per message, as one sealing under a key not kept.
void ratioChaChaPolySeal(benchmark::State &state)
{
    // Fetched once, so the direct calls do not pay for an algorithm lookup per message.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    require(cipher != nullptr);
    const QByteArray key(kChaChaKeyLength, '\x11');
    const QByteArray nonce(kChaChaNonceLength, '\x22');
    // The size also sets the rounds passed to inTurn, so small messages are repeated more often: 1
    // KiB gives 1280 / 2 = 640, 16 KiB gives 1280 / 17 = 75 and 64 KiB gives 1280 / 65 = 19,
    // rounded down.
    const QByteArray plaintext(state.range(0), 'p');
    // The 16 extra bytes hold the Poly1305 tag behind the ciphertext, which is as long as the
    // plaintext.
    std::vector<unsigned char> out(std::size_t(plaintext.size()) + 16);
    wendl::bench::inTurn(
        state, [&] { benchmark::DoNotOptimize(chachaPolySeal(key, nonce, plaintext)); },
        [&] {
            EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
            int written = 0;
            require(EVP_EncryptInit_ex2(ctx, cipher, bytes(key), bytes(nonce), nullptr) == 1);
            require(EVP_EncryptUpdate(ctx, out.data(), &written, bytes(plaintext), int(plaintext.size())) == 1);
            // The output pointer is computed before the call overwrites written. Nothing is left
            // to write for this cipher, so written ends at 0 and the tag below is placed by the
            // plaintext size instead.
            require(EVP_EncryptFinal_ex(ctx, out.data() + written, &written) == 1);
            // The tag exists only after the final step. For 1 KiB it fills bytes 1024 to 1039 of
            // the buffer.
            require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()) == 1);
            EVP_CIPHER_CTX_free(ctx);
            benchmark::DoNotOptimize(out.data());
        },
        int(kRounds * 64 / (1 + state.range(0) / 1024)));
    EVP_CIPHER_free(cipher);
}
BENCHMARK(ratioChaChaPolySeal)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10)->Iterations(200)->Unit(benchmark::kMillisecond);

void ratioSha256(benchmark::State &state)
{
    // Fetched before the timing, as with the cipher above, and passed to each digest call. The
    // rounds follow the same size formula as sealing.
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    require(md != nullptr);
    const QByteArray data(state.range(0), 'd');
    unsigned char digest[32];
    wendl::bench::inTurn(
        state, [&] { benchmark::DoNotOptimize(sha256(data)); },
        [&] {
            unsigned int length = 0;
            // The one-shot call manages its own context, so there is none to create or free here.
            require(EVP_Digest(bytes(data), std::size_t(data.size()), digest, &length, md, nullptr) == 1);
            benchmark::DoNotOptimize(digest);
        },
        int(kRounds * 64 / (1 + state.range(0) / 1024)));
    EVP_MD_free(md);
}
BENCHMARK(ratioSha256)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10)->Iterations(200)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    // The names must match what the library builds from function, Arg and Iterations. After
    // changing one of those, change it here too, because a name that did not run is passed over
    // below.
    const std::pair<const char *, const char *> pairs[] = {
        {"ratioEd25519Sign/iterations:200", "Ed25519 sign"},
        {"ratioEd25519Verify/iterations:200", "Ed25519 verify"},
        {"ratioX25519SharedSecret/iterations:200", "X25519 shared secret"},
        {"ratioChaChaPolySeal/1024/iterations:200", "ChaCha20-Poly1305 seal 1 KiB"},
        {"ratioChaChaPolySeal/16384/iterations:200", "ChaCha20-Poly1305 seal 16 KiB"},
        {"ratioChaChaPolySeal/65536/iterations:200", "ChaCha20-Poly1305 seal 64 KiB"},
        {"ratioSha256/1024/iterations:200", "SHA-256 1 KiB"},
        {"ratioSha256/16384/iterations:200", "SHA-256 16 KiB"},
        {"ratioSha256/65536/iterations:200", "SHA-256 64 KiB"},
    };
    wendl::bench::Figures figures;
    for (const auto &[run, what] : pairs) {
        // A command-line filter may leave runs out; only those that ran are judged.
        if (reporter.ran(run)) {
            // The ratio is wrapper time over direct time, taken from the counter of the inTurn
            // run. At 1.05 a wrapper passes, at 1.2 it fails.
            figures.atMost(std::string(what) + " vs direct OpenSSL calls", reporter.counter(run, "ratio"), 1.1);
        }
    }
    return figures.exitCode();
}
