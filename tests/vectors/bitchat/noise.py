#!/usr/bin/env python3
"""A Noise_XX_25519_ChaChaPoly_SHA256 transcript with Bitchat's parameters (empty prologue, empty
handshake payloads, a 4-byte big-endian nonce before every transport message), written from the
Noise framework's rules with python3-cryptography. Prints noise.json."""
import hashlib, hmac, json
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
KEYS = {
    "init_static": bytes(range(1, 33)),
    "init_ephemeral": bytes(range(33, 65)),
    "resp_static": bytes(range(65, 97)),
    "resp_ephemeral": bytes(range(97, 129)),
}

def pub(k): return X25519PrivateKey.from_private_bytes(k).public_key().public_bytes(*RAW)
def dh(k, p): return X25519PrivateKey.from_private_bytes(k).exchange(X25519PublicKey.from_public_bytes(p))
def hkdf2(ck, ikm):
    t = hmac.new(ck, ikm, hashlib.sha256).digest()
    o1 = hmac.new(t, b"\x01", hashlib.sha256).digest()
    return o1, hmac.new(t, o1 + b"\x02", hashlib.sha256).digest()
def nonce(n): return b"\x00" * 4 + n.to_bytes(8, "little")

class Sym:
    def __init__(self):
        self.h = b"Noise_XX_25519_ChaChaPoly_SHA256"
        self.ck, self.k, self.n = self.h, None, 0
        self.mix_hash(b"")
    def mix_hash(self, d): self.h = hashlib.sha256(self.h + d).digest()
    def mix_key(self, d): self.ck, self.k = hkdf2(self.ck, d); self.n = 0
    def enc(self, p):
        c = p if self.k is None else ChaCha20Poly1305(self.k).encrypt(nonce(self.n), p, self.h)
        if self.k is not None: self.n += 1
        self.mix_hash(c); return c

s = Sym(); hashes = []
ie, re_, ist, rs = (KEYS[k] for k in ("init_ephemeral", "resp_ephemeral", "init_static", "resp_static"))
# -> e
m1 = pub(ie); s.mix_hash(m1); m1 += s.enc(b""); hashes.append(s.h)
# <- e, ee, s, es
m2 = pub(re_); s.mix_hash(m2); s.mix_key(dh(re_, pub(ie)))
m2 += s.enc(pub(rs)); s.mix_key(dh(rs, pub(ie))); m2 += s.enc(b""); hashes.append(s.h)
# -> s, se
m3 = s.enc(pub(ist)); s.mix_key(dh(ist, pub(re_))); m3 += s.enc(b""); hashes.append(s.h)
k1, k2 = hkdf2(s.ck, b"")

def framed(k, n, p): return n.to_bytes(4, "big") + ChaCha20Poly1305(k).encrypt(nonce(n), p, b"")

out = {k: v.hex() for k, v in KEYS.items()}
out.update({
    "messages": [m1.hex(), m2.hex(), m3.hex()],
    "hashes": [h.hex() for h in hashes],
    "k1": k1.hex(), "k2": k2.hex(),
    "transport_plaintext": b"bitchat".hex(),
    "framed_k1": {str(n): framed(k1, n, b"bitchat").hex() for n in (0, 1, 4294967294)},
    # A persona's peer id: the first 8 bytes of SHA-256 of its Noise static public key.
    "init_peer_id": hashlib.sha256(pub(ist)).digest()[:8].hex(),
})
print(json.dumps(out, indent=2))
