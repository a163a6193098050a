import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { Identity, profileJson } from '../src/identity.js';
import { SecureSession } from '../src/session.js';
import { x25519KeyPair } from '../src/noise.js';

// Sessions made here; closed at the end so that their timers do not hold the process.
const made = [];
after(() => made.forEach((session) => session.close()));

// Two sessions wired back to back; frames are delivered one at a time in order.
export function pair({ tamper = null, initiatorOptions = {}, responderOptions = {} } = {}) {
  const queue = [];
  const side = (initiator, options) => {
    const privateIdentity = Identity.generate();
    const publicIdentity = Identity.generate();
    const profile = (identity, name) => profileJson({ id: identity.id, name, identity: identity.publicKeys() });
    return {
      privateIdentity, publicIdentity,
      session: new SecureSession({
        initiator, privateIdentity, publicIdentity, keepAlive: false,
        privateProfile: profile(privateIdentity, initiator ? 'Visitor' : 'Host'),
        publicProfile: profile(publicIdentity, initiator ? 'Visitor' : 'Host'),
        discoveryProof: () => ({ generation: 3, identity: publicIdentity, profile: profile(publicIdentity, 'x') }),
        write: (bytes) => queue.push([initiator, bytes]),
        ...options,
      }),
    };
  };
  const a = side(true, { requireCodeApproval: true, requestedByUser: true, ...initiatorOptions });
  const b = side(false, responderOptions);
  made.push(a.session, b.session);
  const pump = () => {
    let index = 0;
    while (queue.length > 0) {
      const [fromInitiator, bytes] = queue.shift();
      const delivered = tamper ? tamper(fromInitiator, bytes, index) : bytes;
      index += 1;
      (fromInitiator ? b : a).session.receive(delivered);
    }
  };
  return { a, b, pump };
}

test('two sessions show one code, connect after both approve, carry data and keep-alive', () => {
  const { a, b, pump } = pair();
  const received = [];
  b.session.on('packet', (bytes) => received.push(new TextDecoder().decode(bytes)));
  a.session.start();
  b.session.start();
  pump();
  assert.match(a.session.verificationCode, /^\d{6}$/);
  assert.equal(a.session.verificationCode, b.session.verificationCode);
  assert.equal(b.session.codeApprovalRequired, true);
  assert.throws(() => b.session.consent(), /This session requires verification/);
  a.session.approve();
  b.session.approve();
  pump();
  assert.equal(a.session.state, 'connected');
  assert.equal(b.session.state, 'connected');
  assert.equal(a.session.peerProfile.id, b.privateIdentity.id);
  assert.equal(b.session.peerProfile.id, a.privateIdentity.id);
  a.session.send(new TextEncoder().encode('hello'));
  a.session.keepAliveTick();
  pump();
  assert.deepEqual(received, ['hello']);
  assert.equal(a.session.state, 'connected');
  assert.throws(() => a.session.send(new Uint8Array(32769)), /Packet too large/);
});

test('declining closes both sides with "Pairing declined"', () => {
  const { a, b, pump } = pair();
  a.session.start();
  b.session.start();
  pump();
  a.session.decline();
  pump();
  assert.equal(a.session.closeReason, 'Pairing declined');
  assert.equal(b.session.closeReason, 'Pairing declined');
});

test('a flipped byte of a sealed frame closes the session', () => {
  const { a, b, pump } = pair({
    tamper: (fromInitiator, bytes) => {
      if (fromInitiator || bytes[3] !== 3) return bytes;
      const copy = Uint8Array.from(bytes);
      copy[copy.length - 1] ^= 1;
      return copy;
    },
  });
  a.session.start();
  b.session.start();
  pump();
  assert.equal(a.session.closeReason, 'Invalid or unavailable connection');
  assert.equal(a.session.verificationCode, null);
});

// The host (responder) changed once its Noise state exists; the visitor must refuse it.
function refusedBy(change) {
  let changed = false;
  const holder = {};
  const { a, b, pump } = pair({
    tamper: (fromInitiator, bytes) => {
      if (!changed && holder.b.session.noise) {
        change(holder.b);
        changed = true;
      }
      return bytes;
    },
  });
  holder.b = b;
  a.session.start();
  b.session.start();
  pump();
  for (const side of [a, b]) {
    if (side.session.verificationCode !== null && !side.session.closed) side.session.approve();
  }
  pump();
  return a.session;
}

test('a host whose Noise keys or identity proof do not match its hello is refused', () => {
  const cases = [
    ['Uncommitted Noise ephemeral', (b) => { b.session.noise.ephemeralKeyPair = x25519KeyPair(); }],
    ['Noise identity mismatch', (b) => { b.session.noise.staticKeyPair = Identity.generate().recipientKeyPair(); }],
    ['Invalid private identity proof', (b) => {
      const statement = b.session.statement.bind(b.session);
      b.session.statement = (profile, discovery, generation) => statement(profile, discovery, generation + 1);
    }],
  ];
  for (const [failure, change] of cases) {
    const session = refusedBy(change);
    assert.equal(session.failure, failure);
    assert.equal(session.closeReason, 'Invalid or unavailable connection');
    assert.notEqual(session.state, 'connected');
  }
});
