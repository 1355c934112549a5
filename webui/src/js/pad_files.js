// Pad files: libtorrent aligns files to pieces with filler files named
// ".pad/<size>" that are never written. The server lists them with the
// torrent's own file indexes; the page hides them and leaves them out of
// every size and count it shows. A torrent's pad bytes never change, so
// they are learned once per torrent from its file list.
import { action, hashArgs } from './api.js';

const PAD = /(^|\/)\.pad\/\d+$/;
const BATCH = 40; // torrents per "getfiles" asked for the list's sizes
const ASK_AGAIN_MS = 10000; // a torrent still without metadata

// A "getfiles" row: [name, size, downloaded, priority, path, ...].
export function isPadFile(f) {
  const path = typeof f[4] === 'string' && f[4] ? f[4] : String(f[0]);
  return PAD.test(path);
}

// The real files with their own indexes: [{ file, index }].
export function realFiles(files) {
  const out = [];
  files.forEach((file, index) => {
    if (!isPadFile(file)) out.push({ file, index });
  });
  return out;
}

export function padBytes(files) {
  let bytes = 0;
  for (const f of files) if (isPadFile(f)) bytes += Number(f[1]) || 0;
  return bytes;
}

// The pad bytes of the torrents the list shows, asked for the rows in view
// whose torrents have metadata; one request at a time.
export class PadSizes {
  constructor() {
    this.bytes = new Map(); // hash -> pad bytes
    this.askedAt = new Map(); // hash -> when it was last asked for
    this.onLearned = () => {}; // (Set of hashes whose sizes changed)
    this.asking = false;
    this.wanted = new Set();
  }

  // What the torrent's files really take: size less its pad bytes (when known).
  realSize(hash, size) {
    const pad = this.bytes.get(hash) || 0;
    return pad > 0 && size >= pad ? size - pad : size;
  }

  // Learned from a file list that was asked for anyway.
  learn(hash, files) {
    if (!Array.isArray(files)) return;
    const had = this.bytes.get(hash);
    const pad = padBytes(files);
    this.bytes.set(hash, pad);
    if (had !== pad) this.onLearned(new Set([hash]));
  }

  // items: the list items in view.
  want(items) {
    const now = Date.now();
    for (const it of items) {
      if (this.bytes.has(it.hash) || it.name === it.hash) continue;
      if (now - (this.askedAt.get(it.hash) || 0) < ASK_AGAIN_MS) continue;
      this.askedAt.set(it.hash, now);
      this.wanted.add(it.hash);
    }
    this.ask();
  }

  async ask() {
    if (this.asking || this.wanted.size === 0) return;
    this.asking = true;
    const hashes = [...this.wanted].slice(0, BATCH);
    for (const h of hashes) this.wanted.delete(h);
    const learned = new Set();
    try {
      const reply = await action('getfiles', hashArgs(hashes));
      const pairs = Array.isArray(reply.files) ? reply.files : [];
      const lists = new Map();
      for (let i = 0; i + 1 < pairs.length; i += 2) lists.set(pairs[i], pairs[i + 1]);
      for (const h of hashes) {
        // A server without file lists, or a torrent without metadata yet:
        // nothing to take away.
        const pad = Array.isArray(lists.get(h)) ? padBytes(lists.get(h)) : 0;
        if (!('files' in reply) || lists.has(h)) this.bytes.set(h, pad);
        if (pad > 0) learned.add(h);
      }
    } catch {
      // Asked again when the rows are drawn next.
    } finally {
      this.asking = false;
    }
    if (learned.size) this.onLearned(learned);
    this.ask();
  }
}

// The one instance the list, the details pane and the add dialog share.
export const padSizes = new PadSizes();
