#!/usr/bin/env python3
"""Writes FiRa offers and answers with python3-cbor2 for the byte-for-byte check of the C++ encoder.

Reads a JSON list from stdin; each item is {"offer": [addressHex, channel, preamble, keyHex]} or
{"answer": addressHex}. Prints the JSON list of the canonical CBOR encodings, in hex.
"""
import json
import sys

import cbor2


def encode(item):
    if "offer" in item:
        address, channel, preamble, key = item["offer"]
        value = [1, bytes.fromhex(address), channel, preamble, bytes.fromhex(key)]
    else:
        value = [1, bytes.fromhex(item["answer"])]
    return cbor2.dumps(value, canonical=True).hex()


def main():
    print(json.dumps([encode(item) for item in json.load(sys.stdin)]))


if __name__ == "__main__":
    main()
