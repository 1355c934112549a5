#!/usr/bin/env node
// Packs the web UI (src/) into webui.zip, the archive the server serves
// "/gui/..." from, with "webui_version.txt" naming this build. Plain Node,
// no packages: the archive is written here (deflate from zlib), with fixed
// times and sorted entries so the same sources give the same bytes.
//
//   node webui/build.mjs --out build/app/resources/webui.zip
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateRawSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const SRC = join(here, 'src');
const VERSION = '1.0';

function argValue(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

function listFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    if (name.startsWith('.')) continue;
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...listFiles(path));
    else out.push(path);
  }
  return out;
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// DOS time of 1980-01-01 00:00: fixed, so builds are reproducible.
const DOS_TIME = 0;
const DOS_DATE = (0 << 9) | (1 << 5) | 1;

// The run of fields that the local and the central header share, from the
// compression method to the name length.
function writeSharedFields(buf, at, { stored, crc, packedSize, size, nameLength }) {
  buf.writeUInt16LE(stored ? 0 : 8, at);
  buf.writeUInt16LE(DOS_TIME, at + 2);
  buf.writeUInt16LE(DOS_DATE, at + 4);
  buf.writeUInt32LE(crc, at + 6);
  buf.writeUInt32LE(packedSize, at + 10);
  buf.writeUInt32LE(size, at + 14);
  buf.writeUInt16LE(nameLength, at + 18);
}

function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const { name, data } of entries) {
    const nameBuf = Buffer.from(name, 'utf8');
    const packed = deflateRawSync(data, { level: 9 });
    const stored = packed.length >= data.length;
    const body = stored ? data : packed;
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // UTF-8 names
    writeSharedFields(local, 8, { stored, crc, packedSize: body.length, size: data.length, nameLength: nameBuf.length });
    local.writeUInt16LE(0, 28);
    locals.push(local, nameBuf, body);

    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(0x0314, 4); // made by: Unix, 2.0
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    writeSharedFields(central, 10, { stored, crc, packedSize: body.length, size: data.length, nameLength: nameBuf.length });
    central.writeUInt32LE((0o100644 << 16) >>> 0, 38); // regular file, rw-r--r--
    central.writeUInt32LE(offset, 42);
    centrals.push(central, nameBuf);
    offset += 30 + nameBuf.length + body.length;
  }
  const centralSize = centrals.reduce((n, b) => n + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(centralSize, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, ...centrals, end]);
}

// Pages load their modules through imports, one level after another; the
// marker "<!-- modulepreload -->" becomes preload links for every module the
// page's entry module needs, so the browser fetches them all at once.
export function withModulePreloads(html, srcDir = SRC) {
  const entry = /<script type="module" src="([^"]+)"><\/script>/.exec(html);
  if (!entry) return html;
  const needed = new Set();
  const visit = (path) => {
    if (needed.has(path)) return;
    needed.add(path);
    const code = readFileSync(join(srcDir, path), 'utf8');
    for (const m of code.matchAll(/^import[^'"]*['"]\.\/([\w.-]+\.js)['"]/gm)) visit(join(dirname(path), m[1]).split(sep).join('/'));
  };
  visit(entry[1]);
  needed.delete(entry[1]);
  const links = [...needed].sort().map((m) => `<link rel="modulepreload" href="${m}">`).join('\n');
  return html.replace('<!-- modulepreload -->', links);
}

function main() {
  const out = argValue('--out');
  if (!out) {
    console.error('usage: build.mjs --out <path>/webui.zip');
    process.exit(2);
  }
  const entries = listFiles(SRC).map((path) => {
    const name = relative(SRC, path).split(sep).join('/');
    const raw = readFileSync(path);
    return { name, data: name.endsWith('.html') ? Buffer.from(withModulePreloads(raw.toString('utf8'))) : raw };
  });
  const digest = createHash('sha256');
  for (const e of entries) digest.update(e.name).update('\0').update(e.data);
  // "<version>.<digest>=<package number>": the updater compares the number
  // after "=" with the package the configuration service names.
  const pkg = argValue('--package') ?? '1';
  if (!/^[0-9]+$/.test(pkg)) throw new Error(`--package wants a number, not "${pkg}"`);
  const version = `${VERSION}.${digest.digest('hex').slice(0, 12)}=${pkg}`;
  entries.push({ name: 'webui_version.txt', data: Buffer.from(`${version}\n`) });
  const bytes = zip(entries);
  mkdirSync(dirname(out), { recursive: true });
  // Written beside and renamed: the server may be reading the old archive.
  const tmp = `${out}.tmp-${process.pid}`;
  writeFileSync(tmp, bytes);
  renameSync(tmp, out);
  console.log(`webui.zip ${version}: ${entries.length} files, ${bytes.length} bytes -> ${out}`);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main();
