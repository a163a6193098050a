// The invitation this page was opened from: the token of its path and the host's keys of its fragment.

import { base64Encode } from './codec.js';
import { constantEqual } from './noise.js';
import { publicKeyOf } from './identity.js';

export class InvitationError extends Error {
  constructor(message) {
    super(message);
    this.name = 'InvitationError';
  }
}

const TOKEN = /^[A-Za-z0-9_-]{24}$/;
const KEY_TEXT = /^[A-Za-z0-9_-]{43}$/;

// The 32 bytes of an unpadded base64url key text in its one canonical spelling.
function keyBytes(text) {
  if (!KEY_TEXT.test(text)) throw new InvitationError('Invalid invitation public key');
  const standard = `${text.replace(/-/g, '+').replace(/_/g, '/')}=`;
  const binary = atob(standard);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  if (bytes.length !== 32 || base64Encode(bytes) !== standard) {
    throw new InvitationError('Invalid invitation public key');
  }
  return bytes;
}

// From the client page's path and fragment ("/wendl/client/<token>", the page the landing page
// links to, and "#v=1&signing=<key>&recipient=<key>"), spelled exactly as the host writes them.
export function parseInvitation(pathname, hash) {
  const path = /^\/wendl\/client\/([^/]*)$/.exec(pathname);
  if (!path || !TOKEN.test(path[1])) throw new InvitationError('Unsupported app invitation');
  const fragment = /^#v=1&signing=([^&=]*)&recipient=([^&=]*)$/.exec(hash);
  if (!fragment) throw new InvitationError('Unsupported app invitation');
  return { token: path[1], signing: keyBytes(fragment[1]), recipient: keyBytes(fragment[2]) };
}

export function socketUrl(host, token) {
  return `ws://${host}/wendl/v1/${token}`;
}

// Whether a hello profile's identity keys are the invitation's.
export function matchesKeys(invitation, identity) {
  const signing = publicKeyOf(identity, 'signing');
  const recipient = publicKeyOf(identity, 'recipient');
  return signing !== null && recipient !== null && constantEqual(signing, invitation.signing)
    && constantEqual(recipient, invitation.recipient);
}
