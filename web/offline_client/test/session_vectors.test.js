import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import * as codec from '../src/codec.js';
import { CommittedChannel } from '../src/channel.js';
import { Identity, profileJson } from '../src/identity.js';
import { ackCheckValue, ackJson } from '../src/messages.js';
import { SecureSession } from '../src/session.js';

const folder = process.env.WENDL_VECTORS ?? fileURLToPath(new URL('../../../tests/vectors/', import.meta.url));
const vectors = JSON.parse(readFileSync(`${folder}/offline-client-session.json`, 'utf8'));
const { hexDecode, hexEncode } = codec;

const made = [];
after(() => made.forEach((session) => session.close()));

const identityOf = (keys) => new Identity(hexDecode(keys.signingSeed), hexDecode(keys.recipientSecret));

// The visitor's session of the vectors, with its fixed keys; `hostFrames` may be edited copies.
function visitorSession(edit = (frames) => frames) {
  const v = vectors.session.visitor;
  const privateIdentity = identityOf(v.private);
  const publicIdentity = identityOf(v.public);
  const written = [];
  const packets = [];
  const publicProfile = profileJson({ id: publicIdentity.id, name: `${v.name} nearby`, identity: publicIdentity.publicKeys() });
  const session = new SecureSession({
    initiator: true, requireCodeApproval: true, requestedByUser: true, keepAlive: false,
    privateIdentity, publicIdentity, publicProfile,
    privateProfile: profileJson({ id: privateIdentity.id, name: v.name, identity: privateIdentity.publicKeys() }),
    discoveryProof: () => ({ generation: v.generation, identity: publicIdentity, profile: publicProfile }),
    helloKeyPair: { secretKey: hexDecode(v.helloSecret) }, helloNonce: hexDecode(v.helloNonce),
    write: (bytes) => written.push(hexEncode(bytes)),
  });
  made.push(session);
  session.on('state', (state) => {
    if (state === 'pairing') session.approve();
  });
  session.on('packet', (bytes) => packets.push(new TextDecoder().decode(bytes)));
  session.start();
  for (const frame of edit(vectors.session.hostFrames.map(hexDecode))) session.receive(frame);
  return { session, written, packets };
}

test('the visitor reproduces every frame of the recorded session and connects', () => {
  const { session, written, packets } = visitorSession();
  assert.equal(session.failure, null);
  assert.equal(session.transcriptHash, vectors.session.transcriptHash);
  assert.equal(session.verificationCode, vectors.session.code);
  assert.deepEqual(written, vectors.session.visitorFrames);
  assert.equal(session.state, 'connected');
  assert.deepEqual(packets, [vectors.session.hostData]);
  const v = vectors.session.visitor;
  const profile = (identity, name) => JSON.stringify(profileJson({ id: identity.id, name, identity: identity.publicKeys() }));
  assert.equal(hexEncode(session.statement(profile(identityOf(v.private), v.name),
    profile(identityOf(v.public), `${v.name} nearby`), v.generation)), vectors.session.statement);
});

// A frame of the host's sequence, decoded, changed and encoded again.
function editControl(frames, index, change) {
  const copy = [...frames];
  const map = codec.decodeMap(codec.parse(copy[index]).payload);
  change(map);
  copy[index] = codec.frame(1, codec.encodeMap(map));
  return copy;
}

test('refusals of a changed host sequence close with the reason and show no code', () => {
  const cases = [
    ['a reveal off its commitment', (f) => editControl(f, 1, (m) => { m.hello[m.hello.length - 1] ^= 1; }),
      'Invalid protocol reveal'],
    ['a second commitment', (f) => [f[0], f[0], ...f.slice(1)], 'Invalid protocol commitment'],
    ['a flipped byte of a sealed frame', (f) => {
      const copy = f.map((b) => Uint8Array.from(b));
      copy[3][copy[3].length - 1] ^= 1;
      return copy;
    }, 'invalid tag'],
    ['a text frame', (f) => [f[0], 'hello'], null],
  ];
  for (const [name, edit, failure] of cases) {
    const { session } = visitorSession(edit);
    assert.equal(session.state, 'closed', name);
    assert.equal(session.verificationCode, null, name);
    if (failure) assert.match(session.failure, new RegExp(failure), name);
    else assert.equal(session.closeReason, 'Update required: incompatible protocol', name);
  }
});

test('codec maps encode to the library\'s bytes and decode back', () => {
  for (const { map, bytes } of vectors.codec.maps) {
    assert.equal(hexEncode(codec.encodeMap(map)), bytes);
    assert.deepEqual(JSON.parse(JSON.stringify(codec.decodeMap(hexDecode(bytes)))), map);
  }
  for (const { type, bytes } of vectors.codec.frames) {
    assert.equal(hexEncode(codec.frame(type, new Uint8Array(0))), bytes);
  }
});

test('a committed packet is delivered and answered with the library\'s receipt; a 23-character token is refused', async () => {
  const { packet, receipt, data, token } = vectors.channel;
  const written = [];
  const delivered = [];
  const channel = new CommittedChannel({ write: (b) => written.push(hexEncode(b)), deliver: (b) => delivered.push(b) });
  await channel.receive(hexDecode(packet));
  assert.deepEqual(delivered.map((b) => new TextDecoder().decode(b)), [data]);
  assert.deepEqual(written, [receipt]);
  const short = codec.frame(5, codec.encodeMap({ wendlCommitted: 1, token: token.slice(1), data: new Uint8Array(1) }));
  await assert.rejects(channel.receive(short), /Invalid committed packet/);
  const numeric = codec.frame(5, codec.encodeMap({ wendlReceipt: 5 }));
  await assert.rejects(channel.receive(numeric), /Invalid receipt/);
  assert.equal(channel.closed, false);
});

test('a receipt\'s record and check value equal the library\'s and sha256sum of its text', () => {
  const { ms, json } = vectors.ack;
  assert.deepEqual(ackJson({ originalMessageId: 'm1', ackType: 'read', fromDeviceId: 'a', toDeviceId: 'b', ms }), json);
  const sum = createHash('sha256').update(`m1:read:a:b:${ms}`).digest('hex');
  assert.equal(ackCheckValue({ originalMessageId: 'm1', ackType: 'read', fromDeviceId: 'a', toDeviceId: 'b', ms }), sum);
});
