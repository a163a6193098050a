// Per-packet delivery receipts over one secure session.

import * as codec from './codec.js';
import { FormatError, FRAME } from './codec.js';
import { StateError } from './noise.js';
import { randomBytes } from './identity.js';

const TOKEN = /^[A-Za-z0-9_-]{24}$/;
export const TRANSFER_BOUND_MS = 90000;
export const RECEIPT_WINDOW = 24;

const urlBase64 = (bytes) => codec.base64Encode(bytes).replace(/\+/g, '-').replace(/\//g, '_');

export class CommittedChannel {
  // write(bytes) sends on the session; deliver(bytes) takes one incoming packet; onFailure(error).
  constructor({ write, deliver, onFailure = () => {}, boundMs = TRANSFER_BOUND_MS }) {
    this.write = write;
    this.deliver = deliver;
    this.onFailure = onFailure;
    this.boundMs = boundMs;
    this.open = new Map();
    this.closed = false;
  }

  fail(error) {
    if (this.closed) return;
    this.close();
    try {
      this.onFailure(error);
    } catch {
      // the owner's failure handling cannot fail the channel further
    }
  }

  // Resolves once written, or with waiting once the peer's receipt names the packet.
  send(bytes, waitForReceipt = false) {
    if (this.closed) return Promise.reject(new StateError('Channel closed'));
    if (!waitForReceipt) {
      try {
        this.write(bytes);
        return Promise.resolve();
      } catch (error) {
        this.fail(error);
        return Promise.reject(error);
      }
    }
    if (this.open.size >= RECEIPT_WINDOW) return Promise.reject(new StateError('Direct receipt window full'));
    const token = urlBase64(randomBytes(18));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.open.delete(token);
        const error = new StateError('Direct delivery timed out');
        this.fail(error);
        reject(error);
      }, this.boundMs);
      this.open.set(token, {
        resolve: () => {
          clearTimeout(timer);
          this.open.delete(token);
          resolve();
        },
        reject: (error) => {
          clearTimeout(timer);
          this.open.delete(token);
          reject(error);
        },
      });
      try {
        this.write(codec.frame(FRAME.committed, codec.encodeMap({ wendlCommitted: 1, token, data: bytes })));
      } catch (error) {
        this.open.get(token)?.reject(error);
        this.fail(error);
      }
    });
  }

  // One incoming session packet; FormatError for a malformed committed packet or receipt.
  async receive(bytes) {
    if (this.closed) return;
    let frame = null;
    if (codec.isBinary(bytes)) {
      try {
        frame = codec.parse(bytes);
      } catch {
        frame = null;
      }
    }
    if (frame === null || frame.type !== FRAME.committed) {
      await this.deliver(bytes);
      return;
    }
    const map = codec.decodeMap(frame.payload);
    if ('wendlReceipt' in map) {
      if (typeof map.wendlReceipt !== 'string') throw new FormatError('Invalid receipt');
      this.open.get(map.wendlReceipt)?.resolve();
      return;
    }
    if (map.wendlCommitted !== 1 || typeof map.token !== 'string' || !TOKEN.test(map.token)
        || !(map.data instanceof Uint8Array)) {
      throw new FormatError('Invalid committed packet');
    }
    await this.deliver(map.data);
    if (this.closed) return;
    try {
      this.write(codec.frame(FRAME.committed, codec.encodeMap({ wendlReceipt: map.token })));
    } catch (error) {
      this.fail(error);
    }
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    const error = new StateError('Link closed before commit');
    for (const entry of [...this.open.values()]) entry.reject(error);
    this.open.clear();
  }
}
