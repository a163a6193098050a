// Noise_XX_25519_ChaChaPoly_SHA256 with empty payloads: the handshake state and cipher states.

import { x25519 } from '@noble/curves/ed25519';
import { sha256 } from '@noble/hashes/sha2';
import { hkdf } from '@noble/hashes/hkdf';
import { chacha20poly1305 } from '@noble/ciphers/chacha';
import { ArgumentError, FormatError } from './codec.js';

export class StateError extends Error {
  constructor(message) {
    super(message);
    this.name = 'StateError';
  }
}

export const PROTOCOL_NAME = 'Noise_XX_25519_ChaChaPoly_SHA256';
const MAX_MESSAGE = 65535;
const MAX_PLAINTEXT = 65519;
const RESERVED_NONCE = 0xffffffffffffffffn;

const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

export { concat };

export function constantEqual(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

export class NoiseCipher {
  constructor(key) {
    this.key = Uint8Array.from(key);
    this.n = 0n;
    this.destroyed = false;
  }

  nonce() {
    if (this.n >= RESERVED_NONCE) throw new StateError('Noise nonce exhausted');
    const nonce = new Uint8Array(12);
    new DataView(nonce.buffer).setBigUint64(4, this.n, true);
    return nonce;
  }

  guard(step) {
    if (this.destroyed) throw new StateError('Noise cipher unavailable');
    try {
      return step();
    } catch (error) {
      this.destroy();
      throw error;
    }
  }

  encrypt(plaintext, aad = new Uint8Array(0)) {
    return this.guard(() => {
      if (plaintext.length > MAX_PLAINTEXT) throw new ArgumentError('Noise packet too large');
      const out = chacha20poly1305(this.key, this.nonce(), aad).encrypt(plaintext);
      this.n += 1n;
      return out;
    });
  }

  decrypt(ciphertext, aad = new Uint8Array(0), nonce = null) {
    return this.guard(() => {
      if (nonce !== null) {
        if (nonce < 0n) throw new FormatError('Invalid Noise nonce');
        this.n = BigInt(nonce);
      }
      if (ciphertext.length < 16 || ciphertext.length > MAX_MESSAGE) {
        throw new FormatError('Invalid Noise ciphertext length');
      }
      const out = chacha20poly1305(this.key, this.nonce(), aad).decrypt(ciphertext);
      this.n += 1n;
      return out;
    });
  }

  destroy() {
    this.destroyed = true;
    this.key.fill(0);
  }
}

class Symmetric {
  constructor(prologue) {
    const name = new TextEncoder().encode(PROTOCOL_NAME);
    this.h = name.length > 32 ? sha256(name) : concat(name, new Uint8Array(32 - name.length));
    this.ck = Uint8Array.from(this.h);
    this.cipher = null;
    this.mixHash(prologue);
  }

  mixHash(data) {
    this.h = sha256(concat(this.h, data));
  }

  derive(input) {
    const out = hkdf(sha256, input, this.ck, new Uint8Array(0), 64);
    const pair = [out.slice(0, 32), out.slice(32)];
    out.fill(0);
    input.fill(0);
    return pair;
  }

  mixKey(input) {
    const [ck, key] = this.derive(input);
    this.ck.fill(0);
    this.ck = ck;
    if (this.cipher) this.cipher.destroy();
    this.cipher = new NoiseCipher(key);
    key.fill(0);
  }

  encryptAndHash(plaintext) {
    const out = this.cipher ? this.cipher.encrypt(plaintext, this.h) : Uint8Array.from(plaintext);
    this.mixHash(out);
    return out;
  }

  decryptAndHash(ciphertext) {
    const out = this.cipher ? this.cipher.decrypt(ciphertext, this.h) : Uint8Array.from(ciphertext);
    this.mixHash(ciphertext);
    return out;
  }

  split() {
    return this.derive(new Uint8Array(0));
  }

  destroy() {
    if (this.cipher) this.cipher.destroy();
    this.cipher = null;
    this.ck.fill(0);
  }
}

// A key pair { secretKey, publicKey } of X25519.
export function x25519KeyPair(secretKey = x25519.utils.randomPrivateKey()) {
  return { secretKey: Uint8Array.from(secretKey), publicKey: x25519.getPublicKey(secretKey) };
}

const MIN_READ = [32, 96, 64];

export class NoiseXX {
  constructor({ initiator, prologue, staticKeyPair, ephemeralKeyPair = x25519KeyPair() }) {
    this.initiator = initiator;
    this.staticKeyPair = staticKeyPair;
    this.ephemeralKeyPair = ephemeralKeyPair;
    this.symmetric = new Symmetric(prologue);
    this.h = this.symmetric.h;
    this.remoteStatic = null;
    this.remoteEphemeral = null;
    this.messageIndex = 0;
    this.destroyed = false;
    this.sendCipher = null;
    this.receiveCipher = null;
  }

  get complete() {
    return this.messageIndex === 3 && !this.destroyed;
  }

  handshakeHash() {
    return Uint8Array.from(this.symmetric ? this.symmetric.h : this.h);
  }

  mixDh(local, remote) {
    const shared = x25519.getSharedSecret(local.secretKey, remote);
    try {
      if (shared.every((b) => b === 0)) throw new FormatError('Invalid Noise DH');
      this.symmetric.mixKey(shared);
    } finally {
      shared.fill(0);
    }
  }

  guard(step) {
    if (this.destroyed || this.messageIndex > 2) throw new StateError('Noise state unavailable');
    try {
      return step();
    } catch (error) {
      this.destroy();
      throw error;
    }
  }

  writeMessage(payload = new Uint8Array(0)) {
    return this.guard(() => {
      const i = this.messageIndex;
      if (this.initiator ? i === 1 : i !== 1) throw new StateError('Unexpected Noise write');
      const parts = [];
      const s = this.symmetric;
      if (i <= 1) {
        parts.push(this.ephemeralKeyPair.publicKey);
        s.mixHash(this.ephemeralKeyPair.publicKey);
      }
      if (i === 1) this.mixDh(this.ephemeralKeyPair, this.remoteEphemeral);
      if (i >= 1) {
        parts.push(s.encryptAndHash(this.staticKeyPair.publicKey));
        this.mixDh(this.staticKeyPair, this.remoteEphemeral);
      }
      parts.push(s.encryptAndHash(payload));
      const message = concat(...parts);
      if (message.length > MAX_MESSAGE) throw new ArgumentError('Noise message too large');
      this.advance();
      return message;
    });
  }

  readMessage(message) {
    return this.guard(() => {
      const i = this.messageIndex;
      if (this.initiator ? i !== 1 : i === 1) throw new StateError('Unexpected Noise read');
      if (message.length < MIN_READ[i] || message.length > MAX_MESSAGE) {
        throw new FormatError('Invalid Noise message length');
      }
      const s = this.symmetric;
      let at = 0;
      if (i <= 1) {
        this.remoteEphemeral = message.slice(0, 32);
        s.mixHash(this.remoteEphemeral);
        at = 32;
      }
      if (i === 1) this.mixDh(this.ephemeralKeyPair, this.remoteEphemeral);
      if (i >= 1) {
        const key = s.decryptAndHash(message.subarray(at, at + 48));
        at += 48;
        if (key.length !== 32) throw new FormatError('Invalid Noise static key');
        this.remoteStatic = key;
        this.mixDh(this.ephemeralKeyPair, this.remoteStatic);
      }
      const payload = s.decryptAndHash(message.subarray(at));
      this.advance();
      return payload;
    });
  }

  advance() {
    this.messageIndex += 1;
    if (this.messageIndex !== 3) return;
    const [k1, k2] = this.symmetric.split();
    this.sendCipher = new NoiseCipher(this.initiator ? k1 : k2);
    this.receiveCipher = new NoiseCipher(this.initiator ? k2 : k1);
    k1.fill(0);
    k2.fill(0);
    this.h = this.symmetric.h;
    this.symmetric.destroy();
    this.symmetric = null;
  }

  destroy() {
    if (this.symmetric) {
      this.h = this.symmetric.h;
      this.symmetric.destroy();
      this.symmetric = null;
    }
    this.destroyed = true;
    if (this.sendCipher) this.sendCipher.destroy();
    if (this.receiveCipher) this.receiveCipher.destroy();
    this.remoteEphemeral = null;
  }
}
