#!/usr/bin/env python3
"""Group media parcels, made and checked independently of the C++ code.

  group_media_parcels.py generate > group-media-parcels.json
      writes one parcel of each kind for the fixed keys below (fixed ephemeral keys and nonces,
      so the output is the same on every run).
  group_media_parcels.py check < request.json
      reads {"people": {id: {"signing": base64 seed, "recipient": base64 X25519 private key}},
      "parcels": [base64 parcel, ...]} and writes, per parcel, {"canonical": bool, "verified":
      bool, "id": hex, "context": text, "kind": text, "plaintext": base64 or null}.

A parcel is canonical CBOR [body, signature]; the body a map with keys 0..11; the signature is
Ed25519 over canonical CBOR [frame label, body]; the payload is sealed with X25519, HKDF-SHA256
(salt = context, info = seal label) and ChaCha20-Poly1305 (associated data = context), where the
context is standard base64 of canonical CBOR [version, group, epoch, sender, target, reference,
kind, acknowledged hex or null]."""
import base64
import hashlib
import json
import sys

import cbor2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.exceptions import InvalidSignature, InvalidTag

FRAME_LABEL = 'wendl/group-media-frame/v1'
SEAL_LABEL = b'wendl/group-media/v1'
KINDS = ('block', 'query', 'inventory', 'complete', 'stop', 'ack')
GROUP = 'crew'
EPOCH = 3
ROUTE = hashlib.sha256(b'route').hexdigest()


def b64(data):
    return base64.b64encode(data).decode('ascii')


def seed(text):
    return hashlib.sha256(text.encode('utf-8')).digest()


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def person(name):
    return {'signing': seed('signing ' + name), 'recipient': seed('recipient ' + name)}


def public_id(keys):
    return hashlib.sha256(raw_public(Ed25519PrivateKey.from_private_bytes(keys['signing']))).hexdigest()


def context(version, group, epoch, sender, target, reference, kind, acknowledged):
    array = [version, group, epoch, sender, target, reference, kind, acknowledged]
    return b64(cbor2.dumps(array, canonical=True))


def seal_key(shared, ctx):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=ctx.encode('utf-8'), info=SEAL_LABEL).derive(shared)


def signature_input(body):
    return cbor2.dumps([FRAME_LABEL, body], canonical=True)


def make(sender, sender_keys, target, target_keys, reference, kind, plaintext, acknowledged=None, route=None,
         revision=0):
    ctx = context(1, GROUP, EPOCH, sender, target, reference, kind, acknowledged)
    ephemeral = X25519PrivateKey.from_private_bytes(seed('ephemeral ' + kind))
    target_public = X25519PrivateKey.from_private_bytes(target_keys['recipient']).public_key()
    nonce = seed('nonce ' + kind)[:12]
    sealed = nonce + ChaCha20Poly1305(seal_key(ephemeral.exchange(target_public), ctx)).encrypt(
        nonce, plaintext, ctx.encode('utf-8'))
    body = {0: 1, 1: GROUP, 2: EPOCH, 3: sender, 4: target, 5: reference, 6: kind, 8: raw_public(ephemeral),
            9: sealed}
    if acknowledged is not None:
        body[7] = bytes.fromhex(acknowledged)
    if route is not None:
        body[10] = bytes.fromhex(route)
        body[11] = revision
    body_bytes = cbor2.dumps(body, canonical=True)
    signature = Ed25519PrivateKey.from_private_bytes(sender_keys['signing']).sign(signature_input(body_bytes))
    packet = cbor2.dumps([body_bytes, signature], canonical=True)
    return {'kind': kind, 'sender': sender, 'target': target, 'plaintext': b64(plaintext),
            'id': hashlib.sha256(body_bytes).hexdigest(), 'context': ctx, 'packet': b64(packet)}


def generate():
    author, recipient = person('author'), person('recipient')
    reference = public_id(author) + ':photo'
    data = bytes(range(256)) * 4
    block = cbor2.dumps([1, reference, len(data), hashlib.sha256(data).digest(), 0, data], canonical=True)
    parcels = [make('author', author, 'recipient', recipient, reference, 'block', block, route=ROUTE, revision=2)]
    for kind, payload in (('query', [1]), ('complete', [1]), ('stop', [1])):
        parcels.append(make('author', author, 'recipient', recipient, reference, kind,
                            cbor2.dumps(payload, canonical=True), route=ROUTE, revision=2))
    parcels.append(make('recipient', recipient, 'author', author, reference, 'inventory',
                        cbor2.dumps([1, b'\x80'], canonical=True), route=ROUTE, revision=2))
    parcels.append(make('recipient', recipient, 'author', author, reference, 'ack',
                        cbor2.dumps([1, 2], canonical=True), acknowledged=parcels[0]['id'], route=ROUTE,
                        revision=2))
    people = {name: {'signing': b64(keys['signing']), 'recipient': b64(keys['recipient'])}
              for name, keys in (('author', author), ('recipient', recipient))}
    json.dump({'group': GROUP, 'epoch': EPOCH, 'reference': reference, 'route': ROUTE, 'people': people,
               'parcels': parcels}, sys.stdout, indent=1)
    sys.stdout.write('\n')


def check_one(packet, people):
    outer = cbor2.loads(packet)
    body_bytes, signature = outer
    body = cbor2.loads(body_bytes)
    canonical = cbor2.dumps(outer, canonical=True) == packet and cbor2.dumps(body, canonical=True) == body_bytes
    sender, target, kind = body[3], body[4], body[6]
    acknowledged = body[7].hex() if 7 in body else None
    ctx = context(body[0], body[1], body[2], sender, target, body[5], kind, acknowledged)
    signer = people[sender]
    try:
        Ed25519PublicKey.from_public_bytes(raw_public(Ed25519PrivateKey.from_private_bytes(
            base64.b64decode(signer['signing'])))).verify(signature, signature_input(body_bytes))
        verified = True
    except InvalidSignature:
        verified = False
    plaintext = None
    if target in people:
        own = X25519PrivateKey.from_private_bytes(base64.b64decode(people[target]['recipient']))
        shared = own.exchange(X25519PublicKey.from_public_bytes(body[8]))
        sealed = body[9]
        try:
            plaintext = b64(ChaCha20Poly1305(seal_key(shared, ctx)).decrypt(sealed[:12], sealed[12:],
                                                                               ctx.encode('utf-8')))
        except InvalidTag:
            plaintext = None
    return {'canonical': canonical, 'verified': verified, 'id': hashlib.sha256(body_bytes).hexdigest(),
            'context': ctx, 'kind': kind, 'plaintext': plaintext}


def check():
    request = json.load(sys.stdin)
    json.dump([check_one(base64.b64decode(p), request['people']) for p in request['parcels']], sys.stdout)


if __name__ == '__main__':
    {'generate': generate, 'check': check}[sys.argv[1]]()
