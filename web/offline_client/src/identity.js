// Identities held in the tab's memory only, and the peer profiles both sides announce.

import { ed25519, x25519 } from '@noble/curves/ed25519';
import { sha256 } from '@noble/hashes/sha2';
import { FormatError, base64Decode, base64Encode, hexEncode } from './codec.js';

export const randomBytes = (length) => crypto.getRandomValues(new Uint8Array(length));

export class Identity {
  constructor(signingSeed, recipientSecret) {
    this.signingSeed = Uint8Array.from(signingSeed);
    this.recipientSecret = Uint8Array.from(recipientSecret);
    this.signingPublic = ed25519.getPublicKey(this.signingSeed);
    this.recipientPublic = x25519.getPublicKey(this.recipientSecret);
    this.id = hexEncode(sha256(this.signingPublic));
  }

  static generate() {
    return new Identity(randomBytes(32), randomBytes(32));
  }

  publicKeys() {
    return { signing: base64Encode(this.signingPublic), recipient: base64Encode(this.recipientPublic) };
  }

  recipientKeyPair() {
    return { secretKey: this.recipientSecret, publicKey: this.recipientPublic };
  }

  // Base64 of the Ed25519 signature of the bytes.
  sign(bytes) {
    return base64Encode(ed25519.sign(bytes, this.signingSeed));
  }
}

// The 32-byte key of a public key map's field, or null.
export function publicKeyOf(keys, field) {
  if (typeof keys !== 'object' || keys === null) return null;
  const bytes = base64Decode(keys[field]);
  return bytes !== null && bytes.length === 32 ? bytes : null;
}

export function publicId(keys) {
  const signing = publicKeyOf(keys, 'signing');
  if (signing === null) throw new FormatError('Invalid identity');
  return hexEncode(sha256(signing));
}

// True only for a valid signature of the bytes under the map's "signing" key.
export function verify(bytes, signature, keys) {
  const key = publicKeyOf(keys, 'signing');
  const sig = base64Decode(signature);
  if (key === null || sig === null || sig.length !== 64) return false;
  try {
    return ed25519.verify(sig, bytes, key, { zip215: false });
  } catch {
    return false;
  }
}

const isText = (value) => typeof value === 'string';
const isMap = (value) => typeof value === 'object' && value !== null && !Array.isArray(value)
  && !(value instanceof Uint8Array);

// A profile's wire map, keys in their fixed order.
export function profileJson({ id, name, identity, visible = true }) {
  return { id, name, gender: 'unspecified', identity: identity ?? null, recognition: [], visible };
}

// The parts of a received profile this client uses; FormatError "Invalid peer profile".
export function readProfile(map) {
  if (!isMap(map) || !isText(map.id) || [...map.id].length < 1 || [...map.id].length > 128
      || !isText(map.name) || [...map.name].length < 1 || [...map.name].length > 80) {
    throw new FormatError('Invalid peer profile');
  }
  if ('recognition' in map && !Array.isArray(map.recognition)) throw new FormatError('Invalid peer profile');
  if ('identity' in map && map.identity !== null && !isMap(map.identity)) {
    throw new FormatError('Invalid peer profile');
  }
  return { id: map.id, name: map.name, identity: isMap(map.identity) ? map.identity : null };
}
