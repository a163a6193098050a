// The page: invitation, nickname, one secure session with the host, the chat.

import { CommittedChannel } from './channel.js';
import { hexEncode } from './codec.js';
import { Identity, profileJson, randomBytes } from './identity.js';
import { InvitationError, matchesKeys, parseInvitation, socketUrl } from './invitation.js';
import { Conversation, readEnvelope } from './messages.js';
import { SecureSession } from './session.js';
import { View, isRtl, pickLocale } from './view.js';

const RETRY_DELAYS_MS = [2000, 4000, 8000];

async function loadTexts() {
  const locales = await (await fetch('/l10n/locales.json')).json();
  const locale = pickLocale(navigator.languages ?? [navigator.language], locales);
  document.documentElement.lang = locale.replace('_', '-');
  document.documentElement.dir = isRtl(locale) ? 'rtl' : 'ltr';
  return (await fetch(`/l10n/${locale}.json`)).json();
}

class Visit {
  constructor(view, invitation, nickname) {
    this.view = view;
    this.invitation = invitation;
    this.nickname = nickname;
    // The visitor's id, as a device's: twelve hex digits, for this tab only.
    this.id = hexEncode(randomBytes(6));
    this.privateIdentity = Identity.generate();
    this.discoveryIdentity = Identity.generate();
    this.privateProfile = profileJson({
      id: this.id, name: nickname, identity: this.privateIdentity.publicKeys(),
    });
    this.discoveryProfile = profileJson({
      id: this.discoveryIdentity.id, name: nickname, identity: this.discoveryIdentity.publicKeys(),
    });
    this.codeShown = false;
    this.over = false;
    this.attempt = 0;
  }

  connect() {
    this.view.connecting();
    const socket = new WebSocket(socketUrl(location.host, this.invitation.token));
    socket.binaryType = 'arraybuffer';
    let foreignHost = false;
    const session = new SecureSession({
      initiator: true,
      requireCodeApproval: true,
      requestedByUser: true,
      write: (bytes) => socket.send(bytes),
      closeLink: () => socket.close(),
      privateIdentity: this.privateIdentity,
      privateProfile: this.privateProfile,
      publicIdentity: this.discoveryIdentity,
      publicProfile: this.discoveryProfile,
      discoveryProof: () => ({ generation: 0, identity: this.discoveryIdentity, profile: this.discoveryProfile }),
      admitPublicPeer: (peer) => {
        foreignHost = !matchesKeys(this.invitation, peer.identity);
        return !foreignHost;
      },
    });
    this.session = session;
    socket.onopen = () => session.start();
    socket.onmessage = (event) => session.receive(typeof event.data === 'string' ? event.data : new Uint8Array(event.data));
    socket.onclose = () => {
      session.close('Connection closed');
      if (this.codeShown || this.over) return;
      if (foreignHost || this.attempt >= RETRY_DELAYS_MS.length) {
        this.end();
        return;
      }
      setTimeout(() => this.connect(), RETRY_DELAYS_MS[this.attempt]);
      this.attempt += 1;
    };
    session.on('state', (state) => {
      if (state === 'pairing') this.showCode(session);
      else if (state === 'connected') this.openChat(session);
      else if (state === 'closed' && (this.codeShown || foreignHost)) this.end();
    });
  }

  showCode(session) {
    this.codeShown = true;
    this.view.code(session.verificationCode, () => {
      try {
        session.approve();
        if (session.state === 'pairing') this.view.waiting();
      } catch {
        this.end();
      }
    }, () => session.decline());
  }

  openChat(session) {
    const chat = this.view.chat(session.peerProfile.name, (text) => this.conversation.sendText(text));
    this.chat = chat;
    let greeted = false;
    const channel = new CommittedChannel({
      write: (bytes) => session.send(bytes),
      deliver: (bytes) => {
        if (!greeted) {
          greeted = true;
          chat.openComposer();
        }
        const envelope = readEnvelope(bytes);
        if (envelope) this.conversation.receive(envelope);
      },
      onFailure: () => session.close('Direct delivery failed'),
    });
    this.channel = channel;
    this.conversation = new Conversation({
      selfId: this.id, selfName: this.nickname, hostId: session.peerProfile.id,
      hostName: session.peerProfile.name, send: (packet, wait) => channel.send(packet, wait),
      onChange: () => {
        chat.render(this.conversation.messages);
        if (document.visibilityState === 'visible') this.conversation.markRead();
      },
    });
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible' && !this.over) this.conversation.markRead();
    });
    session.on('packet', (bytes) => {
      channel.receive(bytes).catch(() => session.close('Invalid or unavailable connection'));
    });
  }

  end() {
    if (this.over) return;
    this.over = true;
    if (this.channel) this.channel.close();
    if (this.chat) this.chat.end();
    else this.view.ended();
  }
}

async function main() {
  const root = document.getElementById('app');
  let texts = {};
  try {
    texts = await loadTexts();
  } catch {
    texts = {};
  }
  const view = new View(root, texts);
  let invitation;
  try {
    invitation = parseInvitation(location.pathname, location.hash);
  } catch (error) {
    if (!(error instanceof InvitationError)) throw error;
    view.ended();
    return;
  }
  view.nickname((nickname) => new Visit(view, invitation, nickname).connect());
}

main();
