import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Conversation, ackJson, messageJson, readEnvelope } from '../src/messages.js';

const HOST = 'a'.repeat(64);
const SELF = 'b'.repeat(64);

function conversation() {
  const sent = [];
  const c = new Conversation({
    selfId: SELF, selfName: 'Visitor', hostId: HOST, hostName: 'Host', now: () => 1766000000123,
    send: (packet, wait) => {
      sent.push({ envelope: readEnvelope(packet), wait });
      return Promise.resolve();
    },
  });
  return { c, sent };
}

const hostText = (fields = {}) => ({
  type: 'chat',
  payload: { ...messageJson({ from: HOST, to: SELF, fromName: 'Host', toName: 'Visitor', text: 'hi', ms: 1766000000000, uniqueId: 'u1' }), ...fields },
});

test('a text goes out as a chat envelope awaiting its receipt; 12,001 bytes are refused and nothing is sent', () => {
  const { c, sent } = conversation();
  assert.equal(c.sendText('x'.repeat(12001)), false);
  assert.equal(sent.length, 0);
  assert.equal(c.sendText('é'.repeat(6000)), true);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].wait, true);
  assert.equal(sent[0].envelope.type, 'chat');
  const p = sent[0].envelope.payload;
  assert.deepEqual([p.fromDeviceId, p.toDeviceId, p.messageType, p.message.length], [SELF, HOST, 'chat', 6000]);
  assert.match(p.uniqueId, /^[0-9a-f]{64}$/);
  assert.match(p.dateTime, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$/);
});

test('the host\'s receipts mark a text delivered, then read; receipts that do not check out change nothing', () => {
  const { c } = conversation();
  c.sendText('hello');
  const [message] = c.messages;
  const receipt = (ackType, fields = {}) => ({
    type: 'ack',
    payload: { ...ackJson({ originalMessageId: message.uniqueId, ackType, fromDeviceId: HOST, toDeviceId: SELF, ms: 5 }), ...fields },
  });
  const refused = [
    receipt('read', { signature: '0'.repeat(64) }),
    receipt('read', { ackType: 'delivered' }),
    { type: 'ack', payload: ackJson({ originalMessageId: message.uniqueId, ackType: 'read', fromDeviceId: 'c', toDeviceId: SELF, ms: 5 }) },
    { type: 'ack', payload: ackJson({ originalMessageId: message.uniqueId, ackType: 'read', fromDeviceId: HOST, toDeviceId: 'c', ms: 5 }) },
  ];
  for (const envelope of refused) c.receive(envelope);
  assert.equal(message.status, 'sent');
  c.receive(receipt('delivered'));
  assert.equal(message.status, 'delivered');
  c.receive(receipt('read'));
  c.receive(receipt('delivered'));
  assert.equal(message.status, 'read');
});

test('the host\'s text shows once and is acknowledged; texts naming others, files and oversized texts show nothing', () => {
  const { c, sent } = conversation();
  const dropped = [
    hostText({ fromDeviceId: 'c'.repeat(64) }),
    hostText({ toDeviceId: 'c'.repeat(64) }),
    hostText({ uniqueId: 'x'.repeat(129) }),
    hostText({ uniqueId: '' }),
    hostText({ message: 'x'.repeat(12001) }),
    hostText({ messageType: 'file' }),
    { type: 'file', payload: hostText().payload },
    { type: 'groupPost', payload: {} },
  ];
  for (const envelope of dropped) c.receive(envelope);
  assert.equal(c.messages.length, 0);
  assert.equal(sent.length, 0);
  c.receive(hostText());
  c.receive(hostText());
  assert.equal(c.messages.length, 1);
  assert.deepEqual(sent.map((s) => [s.envelope.type, s.envelope.payload.ackType]), [['ack', 'delivered'], ['ack', 'delivered']]);
  c.markRead();
  assert.deepEqual(sent.at(-1).envelope.payload.ackType, 'read');
  assert.equal(sent.at(-1).envelope.payload.toDeviceId, HOST);
});

test('a ping envelope is answered with a pong carrying its timestamp', () => {
  const { c, sent } = conversation();
  c.receive({ type: 'ping', payload: { timestamp: '42' } });
  assert.deepEqual(sent.map((s) => [s.envelope.type, s.envelope.payload.timestamp]), [['pong', '42']]);
});
