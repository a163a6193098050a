import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { PROTOCOL_NAME } from '../src/noise.js';
import { LABELS } from '../src/session.js';

const header = process.env.WENDL_LABELS
  ?? fileURLToPath(new URL('../../../wendl_transport/src/core/labels.h', import.meta.url));

// name → text of every `inline constexpr std::string_view name = "text";` of the header.
function protocolLabels(text) {
  const found = new Map();
  for (const [, name, value] of text.matchAll(/constexpr\s+std::string_view\s+(\w+)\s*=\s*"([^"]*)"\s*;/g)) {
    found.set(name, value);
  }
  return found;
}

test('the client speaks the protocol library labels', () => {
  const labels = protocolLabels(readFileSync(header, 'utf8'));
  assert.ok(labels.size > 10, `no labels read from ${header}`);
  for (const [name, value] of Object.entries(LABELS)) {
    assert.equal(value, labels.get(name), `label ${name}`);
  }
  assert.equal(PROTOCOL_NAME, labels.get('noiseProtocol'));
});
