// Binary frames and strict canonical CBOR, as the device's own links speak them.

export class FormatError extends Error {
  constructor(message) {
    super(message);
    this.name = 'FormatError';
  }
}

export class ArgumentError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ArgumentError';
  }
}

const fail = (message) => {
  throw new FormatError(message);
};

// A byte string with its CBOR tag: 22 for base64 fields, 23 for 32-byte identifiers.
export class CborBytesTag {
  constructor(tag, bytes) {
    this.tag = tag;
    this.bytes = bytes;
  }
}

export const FRAME = Object.freeze({
  control: 1, noise: 2, sealed: 3, envelope: 4, committed: 5, application: 6,
  meshSession: 7, datagram: 8, privateSealed: 9,
});

const MAGIC0 = 0x57;
const MAGIC1 = 0x4c;
const VERSION = 4;
const HEADER = 8;
const MAX_PAYLOAD = 65535;
const MAX_SAFE = Number.MAX_SAFE_INTEGER;
const MAX_DEPTH = 16;
const MAX_ITEMS = 4096;
const MAX_ENTRIES = 256;

export function frame(type, payload) {
  if (!Number.isInteger(type) || type < 1 || type > 255 || payload.length > MAX_PAYLOAD) {
    throw new ArgumentError('Invalid binary frame');
  }
  const out = new Uint8Array(HEADER + payload.length);
  out[0] = MAGIC0;
  out[1] = MAGIC1;
  out[2] = VERSION;
  out[3] = type;
  new DataView(out.buffer).setUint32(4, payload.length);
  out.set(payload, HEADER);
  return out;
}

export function parse(bytes) {
  if (bytes.length < HEADER || bytes[0] !== MAGIC0 || bytes[1] !== MAGIC1) fail('Invalid binary header');
  if (bytes[2] !== VERSION) fail('Update required: unsupported binary version');
  const length = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(4);
  if (bytes[3] === 0 || length > MAX_PAYLOAD || length !== bytes.length - HEADER) {
    fail('Invalid binary frame length or type');
  }
  return { type: bytes[3], payload: bytes.subarray(HEADER) };
}

export function isBinary(bytes) {
  return bytes.length >= 2 && bytes[0] === MAGIC0 && bytes[1] === MAGIC1;
}

// ---- canonical CBOR ----

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

class Writer {
  constructor() {
    this.buffer = new Uint8Array(256);
    this.length = 0;
    this.items = 0;
  }

  reserve(extra) {
    if (this.length + extra <= this.buffer.length) return;
    let size = this.buffer.length * 2;
    while (size < this.length + extra) size *= 2;
    const grown = new Uint8Array(size);
    grown.set(this.buffer.subarray(0, this.length));
    this.buffer = grown;
  }

  byte(b) {
    this.reserve(1);
    this.buffer[this.length++] = b;
  }

  bytes(b) {
    this.reserve(b.length);
    this.buffer.set(b, this.length);
    this.length += b.length;
  }

  head(major, argument) {
    if (!Number.isInteger(argument) || argument < 0 || argument > MAX_SAFE) {
      fail('CBOR integer exceeds exact range');
    }
    const m = major << 5;
    if (argument < 24) {
      this.byte(m | argument);
    } else if (argument <= 0xff) {
      this.byte(m | 24);
      this.byte(argument);
    } else if (argument <= 0xffff) {
      this.byte(m | 25);
      this.byte(argument >> 8);
      this.byte(argument & 0xff);
    } else if (argument <= 0xffffffff) {
      this.byte(m | 26);
      this.reserve(4);
      new DataView(this.buffer.buffer).setUint32(this.length, argument);
      this.length += 4;
    } else {
      this.byte(m | 27);
      this.reserve(8);
      new DataView(this.buffer.buffer).setBigUint64(this.length, BigInt(argument));
      this.length += 8;
    }
  }

  result() {
    return this.buffer.slice(0, this.length);
  }
}

function compareEncoded(a, b) {
  if (a.length !== b.length) return a.length - b.length;
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i]) return a[i] - b[i];
  }
  return 0;
}

function isPlainMap(value) {
  return value instanceof Map || (typeof value === 'object' && value !== null && !(value instanceof Uint8Array)
    && !(value instanceof CborBytesTag) && !Array.isArray(value));
}

function entriesOf(value) {
  return value instanceof Map ? [...value.entries()] : Object.keys(value).map((k) => [k, value[k]]);
}

function encodeItem(w, value, depth) {
  if (depth > MAX_DEPTH || ++w.items > MAX_ITEMS) fail('CBOR complexity exceeded');
  if (value === null) {
    w.byte(0xf6);
  } else if (value === false) {
    w.byte(0xf4);
  } else if (value === true) {
    w.byte(0xf5);
  } else if (typeof value === 'number') {
    if (!Number.isFinite(value) || Math.abs(value) > MAX_SAFE) fail('CBOR number exceeds exact range');
    if (Number.isInteger(value)) {
      if (value >= 0) w.head(0, value);
      else w.head(1, -1 - value);
    } else {
      w.byte(0xfb);
      w.reserve(8);
      new DataView(w.buffer.buffer).setFloat64(w.length, value);
      w.length += 8;
    }
  } else if (typeof value === 'string') {
    if (!value.isWellFormed()) fail('Invalid Unicode text');
    const bytes = utf8Encoder.encode(value);
    w.head(3, bytes.length);
    w.bytes(bytes);
  } else if (value instanceof Uint8Array) {
    w.head(2, value.length);
    w.bytes(value);
  } else if (value instanceof CborBytesTag) {
    if (value.tag !== 22 && value.tag !== 23) fail('Unsupported CBOR tag');
    w.head(6, value.tag);
    encodeItem(w, value.bytes, depth + 1);
  } else if (Array.isArray(value)) {
    if (value.length > MAX_ENTRIES) fail('CBOR list too large');
    w.head(4, value.length);
    for (const item of value) encodeItem(w, item, depth + 1);
  } else if (isPlainMap(value)) {
    const entries = entriesOf(value);
    if (entries.length > MAX_ENTRIES) fail('CBOR map too large');
    const keyed = entries.map(([key, item]) => {
      if (typeof key !== 'string' && !Number.isInteger(key)) fail('Unsupported CBOR key');
      const kw = new Writer();
      kw.items = w.items;
      encodeItem(kw, key, depth + 1);
      w.items = kw.items;
      return [kw.result(), item];
    });
    keyed.sort((a, b) => compareEncoded(a[0], b[0]));
    w.head(5, keyed.length);
    for (const [key, item] of keyed) {
      w.bytes(key);
      encodeItem(w, item, depth + 1);
    }
  } else {
    fail('Unsupported CBOR value');
  }
  if (w.length > MAX_PAYLOAD) fail('CBOR packet too large');
}

export function encodeCbor(value) {
  const w = new Writer();
  encodeItem(w, value, 0);
  return w.result();
}

class Reader {
  constructor(bytes) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.position = 0;
    this.items = 0;
  }

  take(count, message) {
    if (this.position + count > this.bytes.length) fail(message);
    const start = this.position;
    this.position += count;
    return start;
  }

  argument(info) {
    if (info < 24) return info;
    if (info > 27) fail('Indefinite or invalid CBOR');
    const width = 1 << (info - 24);
    const at = this.take(width, 'Truncated CBOR');
    let value;
    if (width === 1) value = this.bytes[at];
    else if (width === 2) value = this.view.getUint16(at);
    else if (width === 4) value = this.view.getUint32(at);
    else {
      const big = this.view.getBigUint64(at);
      if (big < 0x100000000n) fail('Noncanonical CBOR integer');
      if (big > BigInt(MAX_SAFE)) fail('CBOR integer exceeds exact range');
      return Number(big);
    }
    const minimum = [24, 256, 65536][info - 24];
    if (value < minimum) fail('Noncanonical CBOR integer');
    return value;
  }

  item(depth) {
    if (depth > MAX_DEPTH || ++this.items > MAX_ITEMS) fail('CBOR complexity exceeded');
    const initial = this.bytes[this.take(1, 'Truncated CBOR')];
    const major = initial >> 5;
    const info = initial & 0x1f;
    if (major === 7) {
      if (info === 20) return false;
      if (info === 21) return true;
      if (info === 22) return null;
      if (info !== 27) fail('Unsupported CBOR simple value');
      const value = this.view.getFloat64(this.take(8, 'Truncated CBOR'));
      if (!Number.isFinite(value) || Math.abs(value) > MAX_SAFE || Number.isInteger(value)) {
        fail('Noncanonical CBOR float');
      }
      return value;
    }
    const n = this.argument(info);
    switch (major) {
      case 0:
        return n;
      case 1:
        if (n === MAX_SAFE) fail('CBOR integer exceeds exact range');
        return -1 - n;
      case 2: {
        const at = this.take(n, 'Truncated CBOR value');
        return this.bytes.slice(at, at + n);
      }
      case 3: {
        const at = this.take(n, 'Truncated CBOR value');
        try {
          return utf8Decoder.decode(this.bytes.subarray(at, at + n));
        } catch {
          return fail('Invalid UTF-8 text');
        }
      }
      case 4: {
        if (n > MAX_ENTRIES) fail('CBOR list too large');
        const list = [];
        for (let i = 0; i < n; i++) list.push(this.item(depth + 1));
        return list;
      }
      case 5: {
        if (n > MAX_ENTRIES) fail('CBOR map too large');
        const map = new Map();
        let previous = null;
        for (let i = 0; i < n; i++) {
          const start = this.position;
          const key = this.item(depth + 1);
          if (typeof key !== 'string' && typeof key !== 'number') fail('Unsupported CBOR key');
          if (typeof key === 'number' && !Number.isInteger(key)) fail('Unsupported CBOR key');
          const encoded = this.bytes.subarray(start, this.position);
          if (previous !== null && compareEncoded(encoded, previous) <= 0) {
            fail('Duplicate or noncanonical CBOR key');
          }
          if (map.has(key)) fail('Duplicate CBOR key');
          previous = encoded;
          map.set(key, this.item(depth + 1));
        }
        return map;
      }
      case 6: {
        if (n !== 22 && n !== 23) fail('Unsupported CBOR tag');
        const content = this.item(depth + 1);
        if (!(content instanceof Uint8Array)) fail('Invalid CBOR byte tag');
        return new CborBytesTag(n, content);
      }
      default:
        return fail('Indefinite or invalid CBOR');
    }
  }
}

export function decodeCbor(bytes) {
  if (bytes.length > MAX_PAYLOAD) fail('CBOR packet too large');
  const reader = new Reader(bytes);
  const value = reader.item(0);
  if (reader.position !== bytes.length) fail('Trailing CBOR bytes');
  return value;
}

// ---- keyed maps ----

export const KEYS = Object.freeze([
  'version', 'kind', 'id', 'profile', 'identity', 'signing', 'recipient', 'name', 'age', 'gender',
  'recognition', 'visible', 'to', 'from', 'nonce', 'data', 'lifetimeMs', 'alert', 'reach', 'text',
  'location', 'latitude', 'longitude', 'ids', 'ack', 'large', 'type', 'sequence', 'automatic', 'verified',
  'proof', 'discovery', 'generation', 'wireProof', 'hello', 'body', 'signature', 'hops', 'highPath', 'remainingMs',
  'key', 'initiator', 'verificationOnly', 'supportsConsent', 'supportsGroups', 'requestedConversation',
  'supportsBinary', 'supportsNoiseXX', 'wireVersion', 'uniqueId',
  'fromDeviceId', 'toDeviceId', 'fromDisplayName', 'toDisplayName', 'message', 'dateTime', 'messageType',
  'fileName', 'fileSize', 'filePath',
  'mimeType', 'status', 'isDelivered', 'isRead', 'deliveredAt', 'readAt', 'retryCount', 'originalMessageId',
  'ackType', 'timestamp',
  'payload', 'token', 'wendlCommitted', 'wendlReceipt', 'packedIds', 'supportsPackedInventory', 'latitudeE7',
  'longitudeE7', 'accuracyMeters', 'fixAgeSeconds',
  'sos', 'wantCustody', 'arrival', 'revision', 'state', 'remainingSeconds', 'note', 'requireCodeApproval',
  'directOnly', 'supportsSessionPolicy',
  'inPerson', 'lanAdmission', 'fastLane', 'method', 'fileResume', 'fileHash', 'receivedChunks', 'chunks',
  'fileChunkBatch', 'fileStopped',
  'fileDiskResume', 'fileBlockBytes', 'filePending', 'fileSegment', 'fileFailed', 'express', 'update', 'ref',
  'sosUpdate', 'updatePosts',
  'aid', 'category', 'ptt', 'supportsGroupMedia', 'areaVoice', 'voiceBlocks', 'supportsAreaVoice',
  'supportsAreaVoiceFast', 'voiceFastReach', 'mediaLine',
  'mediaVideo', 'socialProfile', 'supportsSocialProfile', 'supportsSociable', 'wave',
]);

const KEY_NUMBERS = new Map(KEYS.map((key, index) => [key, index]));
const BYTE_FIELDS = new Set(['signing', 'recipient', 'nonce', 'data', 'proof', 'wireProof', 'signature', 'key',
  'packedIds', 'receivedChunks', 'fileSegment', 'voiceBlocks']);
const ID_FIELDS = new Set(['id', 'to', 'from', 'fromDeviceId', 'toDeviceId', 'originalMessageId']);
const HEX_ID = /^[0-9a-f]{64}$/;
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

export function base64Encode(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

// The bytes of a standard padded base64 text in its one canonical spelling; null otherwise.
export function base64Decode(text) {
  if (typeof text !== 'string' || !BASE64.test(text)) return null;
  let binary;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return base64Encode(bytes) === text ? bytes : null;
}

export function hexEncode(bytes) {
  let text = '';
  for (const b of bytes) text += b.toString(16).padStart(2, '0');
  return text;
}

export function hexDecode(text) {
  const bytes = new Uint8Array(text.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(text.substr(i * 2, 2), 16);
  return bytes;
}

function pack(value, field) {
  if (value instanceof Uint8Array) return value;
  if (Array.isArray(value)) return value.map((item) => pack(item, null));
  if (value instanceof Map || (typeof value === 'object' && value !== null && !(value instanceof CborBytesTag))) {
    const out = new Map();
    for (const [key, item] of entriesOf(value)) {
      if (typeof key !== 'string') fail('Non-text application key');
      out.set(KEY_NUMBERS.has(key) ? KEY_NUMBERS.get(key) : key, pack(item, key));
    }
    return out;
  }
  if (typeof value === 'string' && field !== null) {
    if (BYTE_FIELDS.has(field)) {
      const bytes = base64Decode(value);
      if (bytes !== null) return new CborBytesTag(22, bytes);
    } else if (ID_FIELDS.has(field) && HEX_ID.test(value)) {
      return new CborBytesTag(23, hexDecode(value));
    }
  }
  return value;
}

function unpack(value, field, segmentsAsBytes) {
  if (value instanceof Map) {
    const out = Object.create(null);
    for (const [rawKey, item] of value) {
      let key;
      if (typeof rawKey === 'number') {
        if (rawKey < 0) fail('Invalid binary field');
        key = rawKey < KEYS.length ? KEYS[rawKey] : `#${rawKey}`;
      } else {
        key = rawKey;
      }
      if (Object.prototype.hasOwnProperty.call(out, key)) fail('Ambiguous binary field');
      out[key] = unpack(item, key, segmentsAsBytes);
    }
    return out;
  }
  if (value instanceof CborBytesTag) {
    if (value.tag === 23 && value.bytes.length !== 32) fail('Invalid hexadecimal identity');
    if (field !== null && KEY_NUMBERS.has(field)) {
      const allowed = value.tag === 23 ? ID_FIELDS.has(field) : BYTE_FIELDS.has(field);
      if (!allowed) fail('Noncanonical byte field');
    }
    if (value.tag === 22) {
      return field === 'fileSegment' && segmentsAsBytes ? value.bytes : base64Encode(value.bytes);
    }
    return hexEncode(value.bytes);
  }
  if (value instanceof Uint8Array) {
    if (field === 'fileSegment' && segmentsAsBytes) fail('Noncanonical disk segment bytes');
    return value;
  }
  if (Array.isArray(value)) return value.map((item) => unpack(item, field, segmentsAsBytes));
  return value;
}

export function encodeMap(map) {
  return encodeCbor(pack(map, null));
}

export function decodeMap(bytes, fileSegmentsAsBytes = false) {
  const value = decodeCbor(bytes);
  if (!(value instanceof Map)) fail('Expected binary map');
  return unpack(value, null, fileSegmentsAsBytes);
}
