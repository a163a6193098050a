// Builds the client into one folder for the archive: the page, its style sheet, one minified
// script and each locale's catalogue texts.
//   node build.mjs <catalogue folder> <output folder>

import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

// The catalogue texts the page shows.
export const TEXT_KEYS = [
  'nickname_prompt', 'nickname_instructions', 'nickname_cannot_be_empty', 'continueLabel', 'fileConnectingLabel',
  'inPersonCompareHint', 'verificationMatch', 'verificationMismatch', 'pairingWaiting', 'inPersonAdded',
  'messageSentLabel', 'messageDeliveredLabel', 'messageReadLabel', 'messageInputHint', 'sendMessageAction',
  'messageTooLong', 'appInviteInvalid',
];

const here = fileURLToPath(new URL('.', import.meta.url));

// A locale's texts: its own, else English; texts with placeholders are left to English.
function localeTexts(catalogue, english) {
  const flat = {};
  for (const section of Object.values(catalogue)) Object.assign(flat, section);
  const out = {};
  for (const key of TEXT_KEYS) {
    const text = typeof flat[key] === 'string' ? flat[key] : english[key];
    if (typeof text !== 'string') throw new Error(`catalogue text ${key} missing`);
    out[key] = text;
  }
  return out;
}

export async function buildClient(catalogueDir, outDir) {
  rmSync(outDir, { recursive: true, force: true });
  mkdirSync(join(outDir, 'l10n'), { recursive: true });
  await build({
    entryPoints: [join(here, 'src/app.js')], bundle: true, minify: true, format: 'esm', target: 'es2022',
    outfile: join(outDir, 'client.js'), legalComments: 'eof', logLevel: 'warning',
  });
  copyFileSync(join(here, 'index.html'), join(outDir, 'index.html'));
  copyFileSync(join(here, 'client.css'), join(outDir, 'client.css'));
  copyFileSync(join(here, 'icon.svg'), join(outDir, 'icon.svg'));
  const read = (name) => JSON.parse(readFileSync(join(catalogueDir, name), 'utf8'));
  const english = localeTexts(read('en.json'), {});
  const locales = readdirSync(catalogueDir).filter((n) => n.endsWith('.json') && n !== 'manifest.json')
    .map((n) => n.slice(0, -5)).sort();
  for (const locale of locales) {
    writeFileSync(join(outDir, 'l10n', `${locale}.json`), JSON.stringify(localeTexts(read(`${locale}.json`), english)));
  }
  writeFileSync(join(outDir, 'l10n', 'locales.json'), JSON.stringify(locales));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [catalogueDir, outDir] = process.argv.slice(2);
  if (!catalogueDir || !outDir) {
    console.error('usage: node build.mjs <catalogue folder> <output folder>');
    process.exit(2);
  }
  await buildClient(catalogueDir, outDir);
}
