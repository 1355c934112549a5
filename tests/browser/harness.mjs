// Shared pieces of the browser tests: a tiny BitTorrent tracker on
// 127.0.0.1, the loopback seeder program, the real client started with a
// fresh data folder and port (its launcher URL caught by a stand-in for
// xdg-open), and headless Chromium driven by playwright-core. Every wait is
// bounded.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const CHROMIUM = '/usr/bin/chromium';
export const VELMORA_BIN = process.env.VELMORA_BIN || join(here, '../../build/asan/app/velmora');
export const SEEDER_BIN = process.env.VELMORA_SEEDER || join(here, '../../build/asan/tests/browser_seeder');
export const OUTPUT_DIR = process.env.VELMORA_TEST_OUTPUT || join(os.tmpdir(), 'velmora-browser-output');

export function haveChromium() {
  return existsSync(CHROMIUM);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value; throws after timeoutMs.
export async function waitFor(fn, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(200);
  }
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
}

export function tempDir(prefix) {
  return mkdtempSync(join(os.tmpdir(), `velmora-${prefix}-`));
}

export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  await once(srv, 'close');
  return port;
}

// ---- tracker -------------------------------------------------------------

function bencode(v) {
  if (Buffer.isBuffer(v)) return Buffer.concat([Buffer.from(`${v.length}:`), v]);
  if (typeof v === 'number') return Buffer.from(`i${Math.trunc(v)}e`);
  if (typeof v === 'string') return bencode(Buffer.from(v));
  const keys = Object.keys(v).sort();
  return Buffer.concat([Buffer.from('d'), ...keys.flatMap((k) => [bencode(k), bencode(v[k])]), Buffer.from('e')]);
}

// The raw bytes of a query value ("info_hash" is binary, percent-encoded).
function rawParam(query, name) {
  for (const part of query.split('&')) {
    const eq = part.indexOf('=');
    if (eq > 0 && part.slice(0, eq) === name) {
      const bytes = [];
      const s = part.slice(eq + 1);
      for (let i = 0; i < s.length; i++) {
        if (s[i] === "%" && i + 2 < s.length) {
          bytes.push(parseInt(s.slice(i + 1, i + 3), 16));
          i += 2;
        } else bytes.push(s.charCodeAt(i));
      }
      return Buffer.from(bytes);
    }
  }
  return null;
}

// Answers announces with the other peers of the same torrent (compact form).
export async function startTracker() {
  const swarms = new Map();
  const server = http.createServer((req, res) => {
    const [path, query = ''] = req.url.split('?');
    if (path !== '/announce') {
      res.writeHead(404).end();
      return;
    }
    const ih = rawParam(query, 'info_hash');
    const port = Number((rawParam(query, 'port') || Buffer.from('0')).toString());
    const event = (rawParam(query, 'event') || Buffer.from('')).toString();
    if (!ih || !port) {
      res.writeHead(200).end(bencode({ 'failure reason': 'bad announce' }));
      return;
    }
    const key = ih.toString('hex');
    const swarm = swarms.get(key) || new Map();
    swarms.set(key, swarm);
    const self = `127.0.0.1:${port}`;
    if (event === 'stopped') swarm.delete(self);
    else swarm.set(self, port);
    const peers = [];
    for (const [id, p] of swarm) {
      if (id === self) continue;
      const b = Buffer.alloc(6);
      b.set([127, 0, 0, 1], 0);
      b.writeUInt16BE(p, 4);
      peers.push(b);
    }
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(bencode({ interval: 5, 'min interval': 2, complete: 0, incomplete: 0, peers: Buffer.concat(peers) }));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `http://127.0.0.1:${server.address().port}/announce`,
    close: () => new Promise((r) => {
      server.close(r);
      server.closeAllConnections(); // the engines keep their announce connections open
    }),
  };
}

// ---- processes -------------------------------------------------------------

function stopProcess(child, graceMs = 15000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  return exited.finally(() => clearTimeout(timer));
}

// The seeder prints one JSON line per torrent, then "ready <port>".
export async function startSeeder(dir, trackerUrl, { media = false, rate } = {}) {
  const args = ['--dir', dir, '--tracker', trackerUrl];
  if (media) args.push('--media');
  if (rate) args.push('--rate', String(rate));
  const child = spawn(SEEDER_BIN, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' } });
  const torrents = {};
  const lines = createInterface({ input: child.stdout });
  const ready = new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      if (line.startsWith('ready')) resolve();
      else if (line.startsWith('{')) {
        const t = JSON.parse(line);
        torrents[t.name] = t;
      }
    });
    child.on('exit', (code) => reject(new Error(`seeder exited with ${code}`)));
  });
  let timer;
  const timeout = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('seeder not ready in time')), 120000);
  });
  try {
    await Promise.race([ready, timeout]);
  } finally {
    clearTimeout(timer);
  }
  return {
    torrents,
    stop: async () => {
      child.stdin.end();
      await stopProcess(child, 5000);
    },
  };
}

// Keeps the local login out of test logs.
export function redact(text) {
  return String(text).replace(/localauth=[^&\s]*/g, 'localauth=(hidden)');
}

// Starts the client in a fresh folder. The launcher's URL (with
// "localauth") is handed to xdg-open, here a stand-in that writes it down.
// With freshHome the client gets an empty home folder of its own and no
// downloads folder: it falls back to ~/Downloads, which is not there yet;
// with freshHome 'blocked' a file stands where the home folder should be,
// so that folder cannot be made. Without desktop it runs as on a server
// (no DISPLAY).
export async function startClient(name, { freshHome = false, desktop = true } = {}) {
  const root = tempDir(name);
  const dirs = Object.fromEntries(['data', 'downloads', 'temp', 'bin', 'autoload', 'home'].map((d) => {
    const p = join(root, d);
    if (d === 'home' && freshHome === 'blocked') writeFileSync(p, 'not a folder');
    else if (!(freshHome && d === 'downloads')) mkdirSync(p, { recursive: true });
    return [d, p];
  }));
  if (freshHome) dirs.downloads = join(dirs.home, 'Downloads');
  const urlFile = join(root, 'launch-url.txt');
  const shim = join(dirs.bin, 'xdg-open');
  writeFileSync(shim, '#!/bin/sh\nprintf \'%s\\n\' "$1" > "$VELMORA_TEST_URL_FILE.tmp" && mv "$VELMORA_TEST_URL_FILE.tmp" "$VELMORA_TEST_URL_FILE"\n');
  chmodSync(shim, 0o755);
  const port = await freePort();
  const env = {
    ...process.env,
    VELMORA_LOOPBACK: '1',
    VELMORA_DATA_DIR: dirs.data,
    ...(freshHome ? { HOME: dirs.home, XDG_CONFIG_HOME: join(dirs.home, '.config') } : { VELMORA_DOWNLOADS_DIR: dirs.downloads, XDG_CONFIG_HOME: join(root, 'config') }),
    // One running instance per runtime folder: each client gets its own, and
    // its desktop entries stay in the test's folders.
    XDG_RUNTIME_DIR: root,
    XDG_DATA_HOME: join(root, 'xdg-data'),
    VELMORA_TEMP_DIR: dirs.temp,
    VELMORA_LOG_FILE: join(root, 'vlweb.log'),
    VELMORA_PORT: String(port),
    VELMORA_HOSTED_WEBUI_URL: '',
    VELMORA_TEST_URL_FILE: urlFile,
    DISPLAY: ':velmora-test',
    PATH: `${dirs.bin}:${process.env.PATH}`,
    ASAN_OPTIONS: 'detect_leaks=0',
  };
  if (freshHome) delete env.VELMORA_DOWNLOADS_DIR;
  if (!desktop) {
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
  }
  const child = spawn(VELMORA_BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  let stdout = '';
  child.stdout.on('data', (d) => {
    output += d;
    stdout += d;
  });
  child.stderr.on('data', (d) => { output += d; });
  // The launcher URL carries the local login, so the program never prints
  // it: it writes a private page that redirects to it and hands the page to
  // xdg-open (the stand-in above, which also keeps a real browser away), or
  // without a desktop prints the page's path.
  const url = await waitFor(() => {
    if (child.exitCode !== null) throw new Error(`client exited: ${redact(output)}`);
    const printed = /Web UI page: (\S+)\r?\n/.exec(stdout);
    const opened = existsSync(urlFile) ? readFileSync(urlFile, 'utf8').trim() : '';
    let page = printed ? printed[1] : null;
    if (!page && opened.startsWith('file://')) page = decodeURIComponent(new URL(opened).pathname);
    if (page && existsSync(page)) {
      const target = /url=([^"]+)"/.exec(readFileSync(page, 'utf8'));
      if (target) return target[1].replace(/&amp;/g, '&');
    }
    return opened && !opened.startsWith('file://') ? opened : null;
  }, 90000, 'the launcher URL');
  return {
    url,
    origin: new URL(url).origin,
    root,
    dirs,
    output: () => output,
    stdout: () => stdout,
    // What the program last handed to xdg-open (after the launcher URL).
    lastOpened: () => (existsSync(urlFile) ? readFileSync(urlFile, 'utf8').trim() : ''),
    stop: async () => {
      await stopProcess(child);
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// ---- browser ---------------------------------------------------------------

// A phone's screen: 390 CSS pixels wide, touch, the page's own viewport.
export const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

export async function launchBrowser(device = { viewport: { width: 1400, height: 900 } }) {
  const profile = tempDir('chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required'],
    ...device,
    acceptDownloads: true,
    timeout: 60000,
  });
  context.setDefaultTimeout(20000);
  const errors = [];
  const dialogs = [];
  const consoleLines = [];
  const watch = (page) => watchPage(page, errors, dialogs, consoleLines);
  context.on('page', watch);
  for (const page of context.pages()) watch(page);
  return {
    context,
    errors,
    dialogs,
    consoleLines,
    page: context.pages()[0] || (await context.newPage()),
    close: async () => {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

function watchPage(page, errors, dialogs, consoleLines) {
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => consoleLines.push(m.text()));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
}

export async function screenshot(page, name) {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  await page.screenshot({ path: join(OUTPUT_DIR, `${name}.png`) }).catch(() => {});
}

// One request to the client's API from the test itself (not the browser).
async function rawApi(client, q) {
  const auth = encodeURIComponent(new URL(client.url).searchParams.get('localauth'));
  const tokenPage = await fetch(`${client.origin}/gui/token.html?localauth=${auth}`);
  const token = /<div id='token'[^>]*>([^<]*)</.exec(await tokenPage.text())[1];
  return fetch(`${client.origin}/gui/?${q}&localauth=${auth}`, { headers: { 'X-Vlweb-Token': token } });
}

export async function apiGet(client, q) {
  return (await rawApi(client, q)).json();
}

// Whether the client serves an action: an unknown one is answered with a
// notice header (when no list is asked for).
export async function serverKnows(client, name) {
  const r = await rawApi(client, `action=${name}`);
  await r.arrayBuffer();
  return !r.headers.get('noxel-notice');
}

// The page keeps the local login and the token to itself: nothing in its
// storage, nothing on its console.
export async function assertSecretsKept(page, browser, client) {
  const login = new URL(client.url).searchParams.get('localauth');
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  const token = await page.evaluate(async () => {
    const r = await fetch('token.html' + location.search);
    return new DOMParser().parseFromString(await r.text(), 'text/html').getElementById('token').textContent;
  });
  for (const secret of [login, encodeURIComponent(login), token]) {
    if (!secret) continue;
    if (stored.includes(secret)) throw new Error('a secret is in the page storage');
    if (browser.consoleLines.some((l) => l.includes(secret))) throw new Error('a secret was written to the console');
  }
}

// ---- the page -------------------------------------------------------------

// Opens the main page at the client's printed link; resolves when the first
// list is in.
export async function openApp(browser, client, page = browser.page) {
  await page.goto(client.url);
  await page.waitForSelector('body[data-list-ready="1"]', { timeout: 30000 });
  return page;
}

// The row of the torrent with this name in the page's list, or undefined.
export function rowOf(page, name) {
  return page.evaluate((n) => {
    for (const it of window.velmora.store.items.values()) if (it.name === n) return { hash: it.hash, row: it.row };
    return undefined;
  }, name);
}

// Waits for the torrent to be downloaded completely.
export function waitComplete(page, name, timeoutMs = 60000) {
  return waitFor(async () => {
    const r = await rowOf(page, name);
    return r && r.row[4] === 1000;
  }, timeoutMs, `${name} to reach 100 %`);
}

// Uploads the .torrent and adds it through the add dialog into the
// downloads folder; waits for its row.
export async function addTorrent(page, client, torrent) {
  await page.setInputFiles('#file-input', [torrent.torrent]);
  await page.waitForSelector('#pending-commit', { timeout: 30000 });
  await page.fill('#pending-path', client.dirs.downloads);
  await page.click('#pending-commit');
  await page.waitForSelector(`#tbody .tr[data-hash="${torrent.hash}"]`, { timeout: 30000 });
}

// A tracker and a loopback seeder for the tests of one describe block:
// started before them, stopped after; swarm.seeder.torrents by name.
export function swarmForSuite(name, options) {
  const swarm = { tracker: null, seeder: null };
  before(async () => {
    swarm.tracker = await startTracker();
    swarm.seeder = await startSeeder(tempDir(name), swarm.tracker.url, options);
  });
  after(async () => {
    if (swarm.seeder) await swarm.seeder.stop();
    if (swarm.tracker) await swarm.tracker.close();
  });
  return swarm;
}
