// A stand-in for the client's server that speaks the list protocol with
// many made-up torrents: the web UI's own files from webui/src, the token
// page, and "/gui/?list=1&cid=N" with a full list first and then only the
// rows changed since N. Used for the 10,000-row browser test and the list
// benchmark, where adding that many real torrents would measure the engine
// rather than the page.
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

import { withModulePreloads } from '../../webui/build.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const WEBUI_SRC = join(here, '../../webui/src');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
const TOKEN = 'fake-token';
export const LOCALAUTH = 'bench:';

export function torrentName(i) {
  return `Torrent ${String(i).padStart(5, '0')}`;
}

export function torrentHash(i) {
  return createHash('sha1').update(`torrent-${i}`).digest('hex');
}

function makeRow(i, paused, now) {
  const hash = torrentHash(i);
  const progress = paused ? (i * 37) % 1001 : (i * 13) % 1000;
  const size = 1048576 * (1 + (i % 700));
  const text = paused ? 'Stopped' : 'Downloading';
  const row = [
    hash, paused ? 8 + 128 : 1 + 8 + 64 + 128, torrentName(i), size, progress,
    Math.floor((size * progress) / 1000), 0, 0.0, 0, paused ? 0 : 1000 + (i % 5000),
    paused ? 0 : 100 + (i % 900), '', 0, 0, 0, 0, 0, i, size - Math.floor((size * progress) / 1000),
    '', '', '', hash, now - i, 0, '', '/downloads', 0, '',
  ];
  row.push(['', '', text, hash, now - i, 0, '', '/downloads', 0, '']);
  return row;
}

// count torrents; changeFraction of them change every changeEveryMs.
export async function startFakeServer({ count = 10000, paused = true, changeFraction = 0, changeEveryMs = 1000 } = {}) {
  const now = Math.floor(Date.now() / 1000);
  const rows = Array.from({ length: count }, (_, i) => makeRow(i, paused, now));
  const changedAt = new Int32Array(count); // frame of each row's last change
  let frame = 1;
  let tick = null;
  if (changeFraction > 0) {
    let seed = 12345;
    const random = () => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed / 0x7fffffff;
    };
    tick = setInterval(() => {
      frame++;
      const n = Math.max(1, Math.round(count * changeFraction));
      for (let k = 0; k < n; k++) {
        const i = Math.floor(random() * count);
        const row = rows[i];
        row[4] = Math.min(1000, row[4] + 1);
        row[9] = Math.floor(random() * 5e6);
        row[8] = Math.floor(random() * 1e6);
        row[10] = Math.floor(random() * 3600);
        changedAt[i] = frame;
      }
    }, changeEveryMs);
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.searchParams.get('localauth') !== LOCALAUTH && (url.pathname === '/gui/' || url.pathname === '/gui/token.html')) {
      res.writeHead(403).end();
      return;
    }
    if (url.pathname === '/gui/token.html') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<html><div id='token' style='display:none;'>${TOKEN}</div></html>`);
      return;
    }
    if (url.pathname === '/gui/') {
      if (req.headers['x-vlweb-token'] !== TOKEN) {
        res.writeHead(400, 'Invalid Request (invalid token)').end();
        return;
      }
      const reply = { build: 10202 };
      if (url.searchParams.get('list') === '1') {
        const cid = Number.parseInt(url.searchParams.get('cid') || '0', 10) || 0;
        if (cid > 0) {
          reply.torrentp = [];
          for (let i = 0; i < count; i++) if (changedAt[i] > cid) reply.torrentp.push(rows[i]);
          reply.torrentm = [];
        } else {
          reply.torrents = rows;
        }
        reply.torrentpd = [];
        reply.label = [];
        reply.torrentc = frame;
        reply.messages = null;
        reply.stats = {};
      }
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(JSON.stringify(reply));
      return;
    }
    if (url.pathname.startsWith('/gui/')) {
      const name = normalize(url.pathname.slice(5) || 'index.html');
      if (name.startsWith('..')) {
        res.writeHead(400).end();
        return;
      }
      try {
        let body = await readFile(join(WEBUI_SRC, name));
        // As the packed archive has them.
        if (name.endsWith('.html')) body = withModulePreloads(body.toString('utf8'), WEBUI_SRC);
        res.writeHead(200, { 'Content-Type': TYPES[extname(name)] || 'application/octet-stream' });
        res.end(body);
      } catch {
        res.writeHead(404).end();
      }
      return;
    }
    res.writeHead(404).end();
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    url: `${origin}/gui/index.html?v=bench&localauth=${encodeURIComponent(LOCALAUTH)}`,
    close: () => new Promise((r) => {
      clearInterval(tick);
      server.close(r);
      server.closeAllConnections();
    }),
  };
}
