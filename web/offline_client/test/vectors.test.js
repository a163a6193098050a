import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import * as codec from '../src/codec.js';
import { NoiseXX, x25519KeyPair } from '../src/noise.js';

const vectors = process.env.WENDL_VECTORS ? `${process.env.WENDL_VECTORS}/` : fileURLToPath(new URL('../../../tests/vectors/', import.meta.url));
const json = (name) => JSON.parse(readFileSync(vectors + name, 'utf8'));
const hex = (text) => codec.hexDecode(text);

test('Noise XX vectors byte for byte', () => {
  const { vectors: list } = json('noise-xx-25519-chachapoly-sha256.json');
  assert.ok(list.length > 0);
  for (const v of list) {
    const side = (initiator) => new NoiseXX({
      initiator,
      prologue: hex(initiator ? v.init_prologue : v.resp_prologue),
      staticKeyPair: x25519KeyPair(hex(initiator ? v.init_static : v.resp_static)),
      ephemeralKeyPair: x25519KeyPair(hex(initiator ? v.init_ephemeral : v.resp_ephemeral)),
    });
    const init = side(true);
    const resp = side(false);
    v.messages.forEach((m, i) => {
      const [writer, reader] = i % 2 === 0 ? [init, resp] : [resp, init];
      let sent;
      if (i < 3) {
        sent = writer.writeMessage(hex(m.payload));
        assert.deepEqual(reader.readMessage(sent), hex(m.payload));
      } else {
        sent = writer.sendCipher.encrypt(hex(m.payload));
        assert.deepEqual(reader.receiveCipher.decrypt(sent), hex(m.payload));
      }
      assert.equal(codec.hexEncode(sent), m.ciphertext, `message ${i}`);
    });
    assert.equal(codec.hexEncode(init.handshakeHash()), v.handshake_hash);
    assert.equal(codec.hexEncode(resp.handshakeHash()), v.handshake_hash);
  }
});

test('CBOR appendix rows: canonical ones round-trip, the others are refused', () => {
  let accepted = 0;
  for (const row of json('cbor-appendix-a.json')) {
    const bytes = hex(row.hex);
    let value;
    try {
      value = codec.decodeCbor(bytes);
    } catch (error) {
      assert.ok(error instanceof codec.FormatError, `${row.hex}: ${error}`);
      continue;
    }
    accepted += 1;
    if ('decoded' in row && typeof row.decoded !== 'object') assert.equal(value, row.decoded, row.hex);
    assert.deepEqual(codec.encodeCbor(value), bytes, `re-encoding ${row.hex}`);
  }
  assert.ok(accepted > 20);
});
