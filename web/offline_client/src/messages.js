// The private messages a visitor exchanges with the host: message JSON, envelopes and receipts.

import { sha256 } from '@noble/hashes/sha2';
import * as codec from './codec.js';
import { FRAME, hexEncode } from './codec.js';
import { randomBytes } from './identity.js';

export const MAX_TEXT_BYTES = 12000;
const utf8 = (text) => new TextEncoder().encode(text);
export const utf8Length = (text) => utf8(text).length;

// 2026-01-31T08:05:09.250000Z: UTC, six fractional digits.
export function encodeMessageTimestamp(ms) {
  return new Date(ms).toISOString().replace('Z', '000Z');
}

// UTC with three fractional digits, as receipts write their time.
export const receiptTimestamp = (ms) => new Date(ms).toISOString();

export function newUniqueId(text, ms) {
  const draws = [...randomBytes(8)].join(',');
  return hexEncode(sha256(utf8(`${draws}:${text}:${ms * 1000}`)));
}

export function messageJson({ from, to, fromName, toName, text, ms, uniqueId }) {
  return {
    sent: true, toDeviceId: to, fromDeviceId: from, fromDisplayName: fromName || 'Unknown Sender',
    toDisplayName: toName || 'Unknown Recipient', message: text, dateTime: encodeMessageTimestamp(ms), id: null,
    isDelivered: false, isRead: false, retryCount: 0, messageHash: hexEncode(sha256(utf8(text))), status: 'sent',
    uniqueId, deliveredAt: null, readAt: null, messageType: 'chat', fileName: null, filePath: null, fileSize: null,
    filePayloadId: null, toId: to, toUsername: toName || 'Unknown Recipient', fromId: from,
    fromUsername: fromName || 'Unknown Sender',
  };
}

export function ackCheckValue({ originalMessageId, ackType, fromDeviceId, toDeviceId, ms }) {
  return hexEncode(sha256(utf8(`${originalMessageId}:${ackType}:${fromDeviceId}:${toDeviceId}:${Math.floor(ms)}`)));
}

export function ackJson({ originalMessageId, ackType, fromDeviceId, toDeviceId, ms }) {
  return {
    originalMessageId, ackType, fromDeviceId, toDeviceId, timestamp: receiptTimestamp(ms),
    signature: ackCheckValue({ originalMessageId, ackType, fromDeviceId, toDeviceId, ms }),
  };
}

// The milliseconds of an ISO-8601 text with a zone, or null.
function parseTime(text) {
  if (typeof text !== 'string' || !/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$/.test(text)) {
    return null;
  }
  const fraction = /\.(\d+)/.exec(text);
  const ms = Date.parse(text.replace(/\.\d+/, ''));
  if (Number.isNaN(ms)) return null;
  return ms + (fraction ? Math.floor(Number(`0.${fraction[1]}`) * 1000) : 0);
}

// An envelope's packet: a binary application frame of the map.
export function envelopePacket(type, payload) {
  return codec.frame(FRAME.application, codec.encodeMap({ type, payload }));
}

// The envelope map of one delivered packet (a binary application frame or a JSON text), or null.
export function readEnvelope(bytes) {
  let map;
  try {
    if (codec.isBinary(bytes)) {
      const { type, payload } = codec.parse(bytes);
      if (type !== FRAME.application) return null;
      map = codec.decodeMap(payload);
    } else {
      map = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    }
  } catch {
    return null;
  }
  if (typeof map !== 'object' || map === null || typeof map.type !== 'string'
      || typeof map.payload !== 'object' || map.payload === null || Array.isArray(map.payload)) {
    return null;
  }
  return map;
}

const isUniqueId = (id) => typeof id === 'string' && id.length >= 1 && id.length <= 128;

// The visitor's side of one conversation with the host. Calls out through send(packet, wait)
// and onChange(); keeps every message in memory only.
export class Conversation {
  constructor({ selfId, selfName, hostId, hostName, send, onChange = () => {}, now = () => Date.now() }) {
    Object.assign(this, { selfId, selfName, hostId, hostName, sendPacket: send, onChange, now });
    this.messages = [];
    this.byId = new Map();
  }

  // Sends a text; false when it is longer than allowed (nothing sent).
  sendText(text) {
    if (utf8Length(text) > MAX_TEXT_BYTES || text.length === 0) return false;
    const ms = this.now();
    const uniqueId = newUniqueId(text, ms);
    const message = { uniqueId, sent: true, text, ms, status: 'sent' };
    this.messages.push(message);
    this.byId.set(uniqueId, message);
    this.sendPacket(envelopePacket('chat', messageJson({
      from: this.selfId, to: this.hostId, fromName: this.selfName, toName: this.hostName, text, ms, uniqueId,
    })), true).catch(() => {});
    this.onChange();
    return true;
  }

  sendAck(message, ackType) {
    const payload = ackJson({
      originalMessageId: message.uniqueId, ackType, fromDeviceId: this.selfId, toDeviceId: this.hostId,
      ms: this.now(),
    });
    this.sendPacket(envelopePacket('ack', payload), true).catch(() => {});
  }

  // Marks the host's messages read (the view calls this while it shows them).
  markRead() {
    for (const message of this.messages) {
      if (!message.sent && message.status !== 'read') {
        message.status = 'read';
        this.sendAck(message, 'read');
      }
    }
  }

  // One envelope from the host; what this client does not take is dropped silently.
  receive(envelope) {
    const { type, payload } = envelope;
    if (type === 'chat' || type === 'text') return this.receiveText(payload);
    if (type === 'ack') return this.receiveAck(payload);
    if (type === 'ping') {
      if (typeof payload.timestamp === 'string') {
        this.sendPacket(envelopePacket('pong', { timestamp: payload.timestamp }), false).catch(() => {});
      }
    }
    return undefined;
  }

  receiveText(p) {
    if (!isUniqueId(p.uniqueId) || (p.messageType !== 'chat' && p.messageType !== 'text')
        || p.fromDeviceId !== this.hostId || p.toDeviceId !== this.selfId || typeof p.message !== 'string'
        || utf8Length(p.message) > MAX_TEXT_BYTES || typeof p.dateTime !== 'string' || parseTime(p.dateTime) === null) {
      return;
    }
    const known = this.byId.get(p.uniqueId);
    if (known) {
      if (!known.sent) {
        this.sendAck(known, 'delivered');
        if (known.status === 'read') this.sendAck(known, 'read');
      }
      return;
    }
    const message = { uniqueId: p.uniqueId, sent: false, text: p.message, ms: parseTime(p.dateTime), status: 'delivered' };
    this.messages.push(message);
    this.byId.set(message.uniqueId, message);
    this.sendAck(message, 'delivered');
    this.onChange();
  }

  receiveAck(p) {
    const fields = ['originalMessageId', 'fromDeviceId', 'toDeviceId', 'timestamp', 'signature'];
    if (fields.some((f) => typeof p[f] !== 'string')) return;
    const ms = parseTime(p.timestamp);
    const ackType = p.ackType === 'read' ? 'read' : 'delivered';
    if (ms === null || p.fromDeviceId !== this.hostId || p.toDeviceId !== this.selfId
        || ackCheckValue({ ...p, ackType, ms }) !== p.signature) {
      return;
    }
    const message = this.byId.get(p.originalMessageId);
    if (!message || !message.sent || (message.status === 'read' && ackType !== 'read')) return;
    message.status = ackType;
    this.onChange();
  }
}
