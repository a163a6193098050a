#!/usr/bin/env python3
"""Computes group roster commitments and checks Ed25519 signatures independently.

Reads {"commitments": [[label, group, id, signing, recipient], ...],
       "signatures": [[text, base64 signature, base64 public key], ...]} on stdin and writes
{"commitments": [text, ...], "signatures": [bool, ...]}."""
import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def commitment(entry):
    text = json.dumps(entry, separators=(',', ':'), ensure_ascii=False)
    return base64.urlsafe_b64encode(hashlib.sha256(text.encode('utf-8')).digest()).decode('ascii')


def verifies(text, signature, key):
    try:
        Ed25519PublicKey.from_public_bytes(base64.b64decode(key)).verify(
            base64.b64decode(signature), text.encode('utf-8'))
        return True
    except (InvalidSignature, ValueError):
        return False


def main():
    request = json.load(sys.stdin)
    json.dump({'commitments': [commitment(e) for e in request['commitments']],
               'signatures': [verifies(*s) for s in request['signatures']]}, sys.stdout)


if __name__ == '__main__':
    main()
