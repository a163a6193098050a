// The secure session over one ordered link: commit and reveal, Noise XX, code, consent, identity
// exchange, then data and keep-alive.

import { x25519 } from '@noble/curves/ed25519';
import { sha256 } from '@noble/hashes/sha2';
import { hkdf } from '@noble/hashes/hkdf';
import * as codec from './codec.js';
import { ArgumentError, FormatError, FRAME, base64Decode, base64Encode } from './codec.js';
import { NoiseXX, StateError, concat, constantEqual, x25519KeyPair } from './noise.js';
import { publicId, publicKeyOf, randomBytes, readProfile, verify } from './identity.js';

export const LABELS = Object.freeze({
  noiseProtocol: 'Noise_XX_25519_ChaChaPoly_SHA256',
  noiseSession: 'wendl/noise-session/v4',
  noiseRecognitionPurpose: 'recognition',
  noiseVerificationPurpose: 'verification',
  sessionIdentity: 'wendl/session-identity/v4',
});

export const MAX_PACKET = 32768;
const utf8 = (text) => new TextEncoder().encode(text);
const fail = (message) => {
  throw new FormatError(message);
};

export class SecureSession {
  // options: initiator, write(bytes), closeLink(), privateIdentity, privateProfile (wire map),
  // publicIdentity, publicProfile (wire map), discoveryProof() -> { generation, identity, profile },
  // admitPublicPeer(peer) -> bool, admitIdentity(peer, profile) -> bool, requireCodeApproval,
  // requestedByUser, timers, now; and for reproducible runs helloKeyPair and helloNonce.
  constructor(options) {
    this.o = {
      handshakeTimeout: 8000, pairingTimeout: 120000, keepAlive: true, keepAliveInterval: 15000,
      keepAliveTimeout: 60000, requireCodeApproval: false, requestedByUser: false, now: () => Date.now(),
      admitPublicPeer: () => true, admitIdentity: () => true, closeLink: () => {}, ...options,
    };
    this.state = 'pairing';
    this.listeners = { state: [], packet: [], closed: [] };
    this.started = false;
    this.closeReason = null;
    this.failure = null;
    this.commitment = null;
    this.revealReceived = false;
    this.noise = null;
    this.code = null;
    this.verificationCode = null;
    this.localPolicy = this.o.requireCodeApproval === true;
    this.peerPolicy = false;
    this.localPolicySent = false;
    this.peerPolicySettled = false;
    this.consentPrepared = false;
    this.accepted = false;
    this.peerApproved = false;
    this.declined = false;
    this.verified = false;
    this.peerVerified = false;
    this.identitySent = false;
    this.identityReceived = false;
    this.timer = null;
    this.keepAliveTimer = null;
    this.lastReceived = 0;
  }

  on(event, listener) {
    this.listeners[event].push(listener);
  }

  emit(event, value) {
    for (const listener of this.listeners[event]) listener(value);
  }

  get codeApprovalRequired() {
    return this.localPolicy || this.peerPolicy;
  }

  get closed() {
    return this.state === 'closed';
  }

  start() {
    if (this.started || this.closed) throw new StateError('Session already started or closed');
    this.started = true;
    this.helloKeyPair = x25519KeyPair(this.o.helloKeyPair?.secretKey);
    const nonce = this.o.helloNonce ?? randomBytes(32);
    const body = {
      version: 4, initiator: this.o.initiator, verificationOnly: false, supportsSessionPolicy: true,
      supportsConsent: true, supportsGroups: true, supportsGroupMedia: true, supportsBinary: true,
      supportsNoiseXX: true, wireVersion: 4, requestedConversation: this.o.requestedByUser === true,
      profile: this.o.publicProfile, key: base64Encode(this.helloKeyPair.publicKey), nonce: base64Encode(nonce),
    };
    const bodyBytes = codec.encodeMap(body);
    this.revealBytes = codec.encodeMap({ body: bodyBytes, proof: this.o.publicIdentity.sign(bodyBytes) });
    this.setTimer(this.o.handshakeTimeout, 'Handshake timed out');
    this.writeControl({ type: 'commit', version: 4, hash: sha256(this.revealBytes) });
  }

  setTimer(ms, reason) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.close(reason), ms);
  }

  writeFrame(type, payload) {
    this.o.write(codec.frame(type, payload));
  }

  writeControl(map) {
    this.writeFrame(FRAME.control, codec.encodeMap(map));
  }

  // One message from the link; a protocol failure closes the session.
  receive(message) {
    if (this.closed) return;
    try {
      this.handle(message);
    } catch (error) {
      if (this.closed) return;
      this.failure = error.message;
      const update = error instanceof FormatError && error.message.startsWith('Update required');
      this.close(update ? error.message : 'Invalid or unavailable connection');
    }
  }

  handle(message) {
    if (typeof message === 'string') return this.close('Update required: incompatible protocol');
    if (!(message instanceof Uint8Array)) fail('Invalid session frame');
    if (!codec.isBinary(message)) return this.close('Update required: incompatible protocol');
    const { type, payload } = codec.parse(message);
    if (type === FRAME.control) return this.control(codec.decodeMap(payload));
    return this.noisePath(type, payload);
  }

  control(map) {
    if (map.type === 'commit') {
      if (map.version !== 4) return this.close('Update required: incompatible protocol');
      if (!(map.hash instanceof Uint8Array) || map.hash.length !== 32 || this.commitment !== null) {
        fail('Invalid protocol commitment');
      }
      this.commitment = map.hash;
      return this.writeControl({ type: 'reveal', hello: this.revealBytes });
    }
    if (map.type === 'reveal') return this.reveal(map.hello);
    return fail('Unexpected session control');
  }

  reveal(hello) {
    if (!(hello instanceof Uint8Array) || this.commitment === null || this.revealReceived
        || !constantEqual(sha256(hello), this.commitment)) {
      fail('Invalid protocol reveal');
    }
    this.revealReceived = true;
    const signed = codec.decodeMap(hello);
    if (!(signed.body instanceof Uint8Array)) fail('Invalid signed reveal');
    const body = codec.decodeMap(signed.body);
    if (body.version !== 4 || body.supportsNoiseXX !== true || body.supportsBinary !== true) {
      return this.close('Update required: incompatible protocol');
    }
    if (body.initiator === this.o.initiator || (body.verificationOnly === true) !== false) {
      fail('Incompatible session roles');
    }
    const peer = readProfile(body.profile);
    this.publicPeer = peer;
    this.peerProfile = peer;
    let idOk = false;
    try {
      idOk = peer.identity !== null && publicId(peer.identity) === peer.id;
    } catch {
      idOk = false;
    }
    if (!idOk || typeof signed.proof !== 'string' || !verify(signed.body, signed.proof, peer.identity)) {
      fail('Invalid session identity proof');
    }
    if (peer.id === this.o.publicProfile.id) fail('Cannot connect to self');
    if (this.o.admitPublicPeer(peer, body) !== true) return this.close('Pairing capacity reached');
    this.helloAccepted = true;
    this.peerSupportsSessionPolicy = body.supportsSessionPolicy === true;
    const key = base64Decode(body.key);
    const nonce = base64Decode(body.nonce);
    if (key === null || key.length !== 32 || nonce === null || nonce.length !== 32) fail('Invalid key material');
    this.peerHelloKey = key;
    this.helloSecret = x25519.getSharedSecret(this.helloKeyPair.secretKey, key);
    if (this.helloSecret.every((b) => b === 0)) fail('Invalid shared secret');
    const transcript = this.o.initiator ? concat(this.revealBytes, hello) : concat(hello, this.revealBytes);
    this.transcriptHash = base64Encode(sha256(transcript));
    this.noise = new NoiseXX({
      initiator: this.o.initiator,
      prologue: utf8(LABELS.noiseSession + this.transcriptHash),
      staticKeyPair: this.o.publicIdentity.recipientKeyPair(),
      ephemeralKeyPair: this.helloKeyPair,
    });
    if (this.o.initiator) this.writeFrame(FRAME.noise, this.noise.writeMessage());
  }

  noisePath(type, payload) {
    if (this.noise === null) fail('Unnegotiated binary session');
    if (type === FRAME.noise && !this.noise.complete) {
      if (this.noise.readMessage(payload).length !== 0) fail('Unexpected Noise handshake payload');
      if (!constantEqual(this.noise.remoteEphemeral, this.peerHelloKey)) fail('Uncommitted Noise ephemeral');
      const recipient = publicKeyOf(this.publicPeer.identity, 'recipient');
      if (this.noise.remoteStatic !== null && (recipient === null
          || !constantEqual(this.noise.remoteStatic, recipient))) {
        fail('Noise identity mismatch');
      }
      if (this.noise.messageIndex === 1 || this.noise.messageIndex === 2) {
        this.writeFrame(FRAME.noise, this.noise.writeMessage());
      }
      if (this.noise.complete) this.noiseComplete();
      return undefined;
    }
    if (type === FRAME.sealed && this.noise.complete && this.code !== null) {
      return this.content(codec.decodeMap(this.noise.receiveCipher.decrypt(payload)));
    }
    return fail('Unexpected binary session frame');
  }

  derive(purpose) {
    const info = utf8(`${LABELS.noiseSession}${purpose}:${this.transcriptHash}`);
    return hkdf(sha256, this.helloSecret, this.noise.handshakeHash(), info, 32);
  }

  noiseComplete() {
    this.recognitionKey = this.derive(LABELS.noiseRecognitionPurpose);
    const derived = this.derive(LABELS.noiseVerificationPurpose);
    const number = new DataView(derived.buffer, derived.byteOffset).getUint32(0);
    derived.fill(0);
    this.code = String(number % 1000000).padStart(6, '0');
    if (this.peerSupportsSessionPolicy) {
      this.seal({ kind: 'sessionPolicy', requireCodeApproval: this.localPolicy });
      this.localPolicySent = true;
    } else if (this.localPolicy) {
      return this.close('Code comparison policy unavailable');
    } else {
      this.peerPolicySettled = true;
      this.localPolicySent = true;
    }
    return this.prepareConsent();
  }

  prepareConsent() {
    if (this.code === null || this.consentPrepared || !this.localPolicySent || !this.peerPolicySettled
        || this.declined || this.closed) {
      return;
    }
    this.consentPrepared = true;
    this.setTimer(this.o.pairingTimeout, 'Pairing timed out');
    this.verificationCode = this.code;
    this.helloSecret.fill(0);
    this.emit('state', 'pairing');
  }

  seal(map) {
    if (this.closed || !this.noise || !this.noise.complete) throw new StateError('Session closed');
    this.writeFrame(FRAME.sealed, this.noise.sendCipher.encrypt(codec.encodeMap(map)));
  }

  content(map) {
    this.lastReceived = this.o.now();
    switch (map.kind) {
      case 'sessionPolicy':
        if (!this.peerSupportsSessionPolicy || this.peerPolicySettled || typeof map.requireCodeApproval !== 'boolean') {
          fail('Invalid session policy');
        }
        this.peerPolicy = map.requireCodeApproval;
        this.peerPolicySettled = true;
        return this.prepareConsent();
      case 'approved':
        if (this.verificationCode === null || !this.peerPolicySettled) fail('Consent before session policy');
        this.peerApproved = true;
        this.peerAutomatic = map.automatic === true;
        this.peerVerified = map.verified === true;
        if (this.codeApprovalRequired && !this.peerVerified) fail('Verification requires code approval');
        return this.sendIdentity();
      case 'declined':
        if (this.verificationCode === null) fail('Consent before session policy');
        return this.close('Pairing declined');
      case 'identity':
        if (this.verificationCode === null) fail('Consent before session policy');
        return this.receiveIdentity(map);
      case 'data':
        if (this.verificationCode === null) fail('Consent before session policy');
        if (this.state !== 'connected' || this.declined) fail('Unapproved session');
        if (!(map.data instanceof Uint8Array)) fail('Invalid binary application packet');
        if (map.data.length > MAX_PACKET) fail('Oversized packet');
        return this.emit('packet', map.data);
      case 'ping':
        if (this.verificationCode === null) fail('Consent before session policy');
        if (this.state === 'connected' && !this.declined) this.seal({ kind: 'pong' });
        return undefined;
      case 'pong':
        if (this.verificationCode === null) fail('Consent before session policy');
        return undefined;
      default:
        if (this.verificationCode === null) fail('Consent before session policy');
        return fail('Unknown packet');
    }
  }

  // The user compared the code (verified) or consents without comparing.
  approve() {
    this.accept(true);
  }

  consent() {
    if (this.codeApprovalRequired || !this.helloAccepted) throw new StateError('This session requires verification');
    this.accept(false);
  }

  accept(verified) {
    if (this.verificationCode === null || this.closed) throw new StateError('Session is not ready for verification');
    if (!this.accepted) {
      this.verified = verified;
      this.accepted = true;
      try {
        this.seal({ kind: 'approved', automatic: false, verified });
      } catch (error) {
        this.close('Consent could not be sent');
        throw error;
      }
    }
    this.sendIdentity();
  }

  decline() {
    if (this.closed) return;
    this.declined = true;
    this.accepted = false;
    try {
      if (this.noise && this.noise.complete) this.seal({ kind: 'declined' });
    } finally {
      this.close('Pairing declined');
    }
  }

  statement(profileText, discoveryText, generation) {
    return utf8(`${LABELS.sessionIdentity}${this.transcriptHash}:${profileText}:${discoveryText}:${generation}`);
  }

  sendIdentity() {
    if (!this.accepted || !this.peerApproved || !this.localPolicySent || !this.peerPolicySettled
        || (this.codeApprovalRequired && !(this.verified && this.peerVerified)) || this.identitySending
        || this.closed) {
      return;
    }
    this.identitySending = true;
    const proof = this.o.discoveryProof();
    const profile = JSON.stringify(this.o.privateProfile);
    const discovery = JSON.stringify(proof.profile);
    const statement = this.statement(profile, discovery, proof.generation);
    this.seal({
      kind: 'identity', profile, discovery, generation: proof.generation,
      proof: this.o.privateIdentity.sign(statement), wireProof: proof.identity.sign(statement),
    });
    this.identitySent = true;
    this.tryConnect();
  }

  receiveIdentity(map) {
    if (!this.accepted || !this.peerApproved || this.identityReceived) fail('Identity before mutual consent');
    if (typeof map.profile !== 'string' || typeof map.discovery !== 'string') fail('Invalid peer profile');
    let profileMap;
    let discoveryMap;
    try {
      profileMap = JSON.parse(map.profile);
      discoveryMap = JSON.parse(map.discovery);
    } catch {
      fail('Invalid peer profile');
    }
    const profile = readProfile(profileMap);
    const discovery = readProfile(discoveryMap);
    const generation = map.generation;
    let discoveryOk = false;
    try {
      discoveryOk = discovery.identity !== null && publicId(discovery.identity) === discovery.id;
    } catch {
      discoveryOk = false;
    }
    if (!Number.isInteger(generation) || generation < 0 || generation > 2147483647 || !discoveryOk) {
      fail('Invalid current discovery identity');
    }
    const statement = this.statement(map.profile, map.discovery, generation);
    if (profile.identity === null || !verify(statement, map.proof, profile.identity)
        || !verify(statement, map.wireProof, discovery.identity)) {
      fail('Invalid private identity proof');
    }
    this.peerDiscovery = discovery;
    this.peerGeneration = generation;
    if (profile.id === this.o.privateProfile.id || this.o.admitIdentity(this.publicPeer, profile) !== true) {
      fail('Identity changed or blocked');
    }
    this.peerProfile = profile;
    this.identityReceived = true;
    this.tryConnect();
  }

  tryConnect() {
    if (!this.identitySent || !this.identityReceived || this.state !== 'pairing') return;
    this.state = 'connected';
    clearTimeout(this.timer);
    this.lastReceived = this.o.now();
    if (this.o.keepAlive) {
      this.keepAliveTimer = setInterval(() => this.keepAliveTick(), this.o.keepAliveInterval);
    }
    this.emit('state', 'connected');
  }

  keepAliveTick() {
    if (this.o.now() - this.lastReceived < this.o.keepAliveTimeout) {
      try {
        this.seal({ kind: 'ping' });
      } catch {
        this.close('Send failed');
      }
    } else {
      this.close('Peer stopped responding');
    }
  }

  send(bytes) {
    if (this.state !== 'connected' || this.declined) throw new StateError('Session is not connected');
    if (bytes.length > MAX_PACKET) throw new ArgumentError('Packet too large');
    this.seal({ kind: 'data', data: bytes });
  }

  close(reason = 'Disconnected') {
    if (this.closed) return;
    this.state = 'closed';
    this.closeReason = reason;
    clearTimeout(this.timer);
    clearInterval(this.keepAliveTimer);
    if (this.helloSecret) this.helloSecret.fill(0);
    if (this.noise) this.noise.destroy();
    if (this.helloKeyPair) this.helloKeyPair.secretKey.fill(0);
    this.emit('state', 'closed');
    try {
      this.o.closeLink();
    } catch {
      // the link is gone either way
    }
    this.emit('closed', reason);
  }
}
