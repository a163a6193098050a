// Feeds mutated frames of the recorded session vectors to the codec, the visitor's session, the
// committed channel and the conversation behind it. Only the client's own errors may come out;
// any other error, a non-canonical map decoded, or a step that stops answering is a finding,
// written to <findings>/ with its input.
//   node fuzz/fuzz.mjs [--seconds N | --iterations N] [--seed N] [--findings folder]
// Exit code 1 on the first finding.

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

const HANG_MS = 30000;

function options() {
  const args = process.argv.slice(2);
  const value = (name, fallback) => {
    const at = args.indexOf(name);
    return at >= 0 ? args[at + 1] : fallback;
  };
  return {
    seconds: value('--seconds') === undefined ? null : Number(value('--seconds')),
    iterations: value('--iterations') === undefined ? null : Number(value('--iterations')),
    seed: Number(value('--seed', Date.now() % 2147483647)),
    findings: value('--findings', 'fuzz-findings'),
    vectors: process.env.WENDL_VECTORS
      ?? fileURLToPath(new URL('../../../tests/vectors/', import.meta.url)),
  };
}

if (isMainThread) {
  const o = options();
  if ((o.seconds === null) === (o.iterations === null)) o.iterations = 2000;
  console.log(`fuzz: seed ${o.seed}`);
  const worker = new Worker(fileURLToPath(import.meta.url), { workerData: o });
  let last = Date.now();
  let current = null;
  const report = (kind, detail, input) => {
    mkdirSync(o.findings, { recursive: true });
    const file = join(o.findings, `${kind}-${o.seed}-${Date.now()}.json`);
    writeFileSync(file, JSON.stringify({ kind, detail, input }, null, 1));
    console.error(`fuzz: ${kind}: ${detail} (input in ${file})`);
  };
  const watchdog = setInterval(() => {
    if (Date.now() - last > HANG_MS) {
      report('hang', `no answer for ${HANG_MS} ms`, current);
      process.exit(1);
    }
  }, 1000);
  worker.on('message', (message) => {
    last = Date.now();
    if (message.kind === 'input') current = message.input;
    else if (message.kind === 'finding') {
      report('finding', message.detail, message.input);
      process.exit(1);
    } else if (message.kind === 'done') {
      console.log(`fuzz: ${message.runs} runs clean; own errors seen: ${JSON.stringify(message.errors)}`);
      clearInterval(watchdog);
      process.exit(0);
    }
  });
  worker.on('error', (error) => {
    report('crash', error.stack ?? String(error), current);
    process.exit(1);
  });
} else {
  const codec = await import('../src/codec.js');
  const { StateError } = await import('../src/noise.js');
  const { SecureSession } = await import('../src/session.js');
  const { CommittedChannel } = await import('../src/channel.js');
  const { Identity, profileJson } = await import('../src/identity.js');
  const { Conversation, ackJson, envelopePacket, messageJson, readEnvelope } = await import('../src/messages.js');
  const { FormatError, ArgumentError, hexDecode, hexEncode } = codec;
  const o = workerData;
  const vectors = JSON.parse(readFileSync(join(o.vectors, 'offline-client-session.json'), 'utf8'));

  // A small seeded generator (mulberry32), so that a seed replays its run.
  let state = o.seed >>> 0;
  const random = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const below = (n) => Math.floor(random() * n);
  const pick = (list) => list[below(list.length)];

  const hostFrames = vectors.session.hostFrames.map(hexDecode);
  const corpus = [...hostFrames, ...vectors.codec.maps.map((m) => hexDecode(m.bytes)),
    hexDecode(vectors.channel.packet), hexDecode(vectors.channel.receipt)];
  const INTERESTING = [0x00, 0x01, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1f, 0x3f, 0x40, 0x5f, 0x7f, 0x80, 0x9f, 0xa0,
    0xbf, 0xc0, 0xd6, 0xd7, 0xf4, 0xf5, 0xf6, 0xf7, 0xf9, 0xfa, 0xfb, 0xff];

  function mutate(input) {
    let bytes = [...input];
    for (let n = 1 + below(4); n > 0; n -= 1) {
      const at = bytes.length ? below(bytes.length) : 0;
      switch (below(7)) {
        case 0: if (bytes.length) bytes[at] ^= 1 << below(8); break;
        case 1: if (bytes.length) bytes[at] = pick(INTERESTING); break;
        case 2: bytes.splice(at, 1 + below(8)); break;
        case 3: bytes.splice(at, 0, ...Array.from({ length: 1 + below(8) }, () => below(256))); break;
        case 4: bytes = bytes.slice(0, below(bytes.length + 1)); break;
        case 5: { const other = pick(corpus); const from = below(other.length + 1);
          bytes.splice(at, 0, ...other.slice(from, from + 1 + below(32))); break; }
        default: { const length = 1 + below(16);
          bytes.splice(at, 0, ...bytes.slice(at, at + length)); }
      }
    }
    return Uint8Array.from(bytes);
  }

  // A frame whose header length follows a mutated payload, so that the payload reaches the decoder.
  function reframe(bytes) {
    try {
      const { type, payload } = codec.parse(bytes);
      return codec.frame(type, mutate(payload));
    } catch {
      return mutate(bytes);
    }
  }

  // A committed packet whose data (an envelope) is mutated, in a frame that still parses.
  function reframeInner(bytes) {
    const map = codec.decodeMap(codec.parse(bytes).payload);
    const data = codec.isBinary(map.data) && random() < 0.5 ? reframe(map.data) : mutate(map.data);
    return committed(data);
  }

  const errors = {};
  const own = (error) => error instanceof FormatError || error instanceof ArgumentError || error instanceof StateError
    // the cipher's and curves' own refusals (a failed tag, a key off the curve)
    || (error?.constructor === Error && /@noble/.test(error.stack ?? ''));
  class Finding extends Error {}
  const check = (error) => {
    if (error instanceof Finding) throw error;
    if (!own(error)) throw new Finding(error?.stack ?? String(error));
    errors[error.message] = (errors[error.message] ?? 0) + 1;
  };

  function fuzzCodec(input) {
    let decoded;
    try {
      decoded = codec.decodeCbor(input);
    } catch (error) {
      check(error);
      return;
    }
    // Strict decoding: what decodes encodes back to the same bytes.
    let again;
    try {
      again = codec.encodeCbor(decoded);
    } catch (error) {
      throw new Finding(`decoded but not encodable: ${error.message}`);
    }
    if (hexEncode(again) !== hexEncode(input)) throw new Finding('a non-canonical encoding was decoded');
  }

  function fuzzMap(input) {
    try {
      codec.decodeMap(input, random() < 0.5);
    } catch (error) {
      check(error);
    }
  }

  const identityOf = (keys) => new Identity(hexDecode(keys.signingSeed), hexDecode(keys.recipientSecret));
  function fuzzSession(frames) {
    const v = vectors.session.visitor;
    const privateIdentity = identityOf(v.private);
    const publicIdentity = identityOf(v.public);
    const publicProfile = profileJson({ id: publicIdentity.id, name: `${v.name} nearby`, identity: publicIdentity.publicKeys() });
    const session = new SecureSession({
      initiator: true, requireCodeApproval: true, requestedByUser: true, keepAlive: false,
      privateIdentity, publicIdentity, publicProfile,
      privateProfile: profileJson({ id: privateIdentity.id, name: v.name, identity: privateIdentity.publicKeys() }),
      discoveryProof: () => ({ generation: v.generation, identity: publicIdentity, profile: publicProfile }),
      helloKeyPair: { secretKey: hexDecode(v.helloSecret) }, helloNonce: hexDecode(v.helloNonce),
      write: () => {},
    });
    const handle = session.handle.bind(session);
    session.handle = (message) => {
      try {
        return handle(message);
      } catch (error) {
        check(error);
        throw error;
      }
    };
    session.on('state', (changed) => {
      if (changed === 'pairing') session.approve();
    });
    try {
      session.start();
      for (const frame of frames) session.receive(frame);
    } finally {
      session.close('Fuzz run over');
    }
  }

  // The host's envelopes as the visitor's conversation takes them: texts, receipts, a ping, as
  // JSON texts and binary frames, each inside a committed packet.
  const HOST = 'a1b2c3d4e5f6';
  const VISITOR = '0f1e2d3c4b5a';
  const conversation = () => new Conversation({
    selfId: VISITOR, selfName: 'Visitor', hostId: HOST, hostName: 'Ada', send: () => Promise.resolve(),
    now: () => 1766000000000,
  });
  const utf8 = (text) => new TextEncoder().encode(text);
  const envelopes = [
    { type: 'chat', payload: messageJson({ from: HOST, to: VISITOR, fromName: 'Ada', toName: 'Visitor', text: 'Hi',
      ms: 1766000000000, uniqueId: 'u1' }) },
    { type: 'ack', payload: ackJson({ originalMessageId: 'v1', ackType: 'read', fromDeviceId: HOST,
      toDeviceId: VISITOR, ms: 1766000000000 }) },
    { type: 'ping', payload: { timestamp: '1766000000000' } },
  ];
  const committed = (data) => codec.frame(5, codec.encodeMap({ wendlCommitted: 1, token: 'A'.repeat(24), data }));
  const conversationCorpus = envelopes.flatMap((e) => [
    committed(utf8(JSON.stringify(e))), committed(envelopePacket(e.type, e.payload))]);

  async function fuzzChannel(input) {
    const talk = conversation();
    // The visitor's own text, so that receipts have a message to name.
    talk.sendText('Mine');
    const deliver = (bytes) => {
      const envelope = readEnvelope(bytes);
      if (envelope) talk.receive(envelope);
    };
    const channel = new CommittedChannel({ write: () => {}, deliver });
    try {
      await channel.receive(input);
    } catch (error) {
      check(error);
    } finally {
      channel.close();
    }
  }

  const deadline = o.seconds === null ? Infinity : Date.now() + o.seconds * 1000;
  let runs = 0;
  for (; o.iterations === null ? Date.now() < deadline : runs < o.iterations; runs += 1) {
    const target = below(4);
    let input;
    try {
      if (target === 0) {
        const source = pick(corpus);
        input = [hexEncode(random() < 0.5 ? mutate(source) : reframe(source).subarray(8))];
        parentPort.postMessage({ kind: 'input', input });
        fuzzCodec(hexDecode(input[0]));
        fuzzMap(hexDecode(input[0]));
      } else if (target === 1) {
        // The recorded host frames with one or two of them changed, or cut short.
        const frames = [...hostFrames];
        for (let n = 1 + below(2); n > 0; n -= 1) {
          const at = below(frames.length);
          frames[at] = random() < 0.7 ? reframe(frames[at]) : mutate(frames[at]);
        }
        if (random() < 0.2) frames.splice(below(frames.length), 1);
        input = frames.map(hexEncode);
        parentPort.postMessage({ kind: 'input', input });
        fuzzSession(frames);
      } else {
        const source = target === 2
          ? pick([hexDecode(vectors.channel.packet), hexDecode(vectors.channel.receipt)])
          : pick(conversationCorpus);
        input = [hexEncode(target === 3 ? reframeInner(source) : reframe(source))];
        parentPort.postMessage({ kind: 'input', input });
        await fuzzChannel(hexDecode(input[0]));
      }
    } catch (error) {
      parentPort.postMessage({ kind: 'finding', detail: error.message, input });
      await new Promise(() => {});
    }
  }
  parentPort.postMessage({ kind: 'done', runs, errors });
}
