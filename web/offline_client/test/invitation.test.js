import { test } from 'node:test';
import assert from 'node:assert/strict';
import { InvitationError, matchesKeys, parseInvitation, socketUrl } from '../src/invitation.js';
import { base64Encode } from '../src/codec.js';

const key = (fill, length = 32) => Buffer.alloc(length, fill).toString('base64url');
const token = 'AAECAwQFBgcICQoLDA0ODxAR';
const path = `/wendl/client/${token}`;
const good = `#v=1&signing=${key(1)}&recipient=${key(2)}`;

test('an invitation gives its token, the host\'s keys and the socket address', () => {
  const invitation = parseInvitation(path, good);
  assert.equal(invitation.token, token);
  assert.equal(socketUrl('127.0.0.2:45000', token), `ws://127.0.0.2:45000/wendl/v1/${token}`);
  const identity = { signing: base64Encode(new Uint8Array(32).fill(1)), recipient: base64Encode(new Uint8Array(32).fill(2)) };
  assert.equal(matchesKeys(invitation, identity), true);
  assert.equal(matchesKeys(invitation, { signing: identity.recipient, recipient: identity.signing }), false);
});

test('fragments and paths in any other spelling are refused', () => {
  const cases = [
    ['swapped parameters', path, `#v=1&recipient=${key(2)}&signing=${key(1)}`],
    ['a fourth parameter', path, `${good}&x=1`],
    ['padding', path, `#v=1&signing=${key(1)}=&recipient=${key(2)}`],
    ['a 31-byte key', path, `#v=1&signing=${key(1, 31)}&recipient=${key(2)}`],
    ['a non-canonical last character', path, `#v=1&signing=${key(1).slice(0, -1)}B&recipient=${key(2)}`],
    ['another version', path, good.replace('v=1', 'v=2')],
    ['no fragment', path, ''],
    ['the root page', '/', good],
    ['the landing page', `/wendl/invite/${token}`, good],
    ['a 23-character token', path.slice(0, -1), good],
    ['a percent-escaped key', path, good.replace(key(1).slice(0, 1), '%41')],
  ];
  for (const [name, p, hash] of cases) {
    assert.throws(() => parseInvitation(p, hash), InvitationError, name);
  }
});
