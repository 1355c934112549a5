// Adding torrents: .torrent files (picked or dropped) are uploaded; magnet
// links and URLs go to "add-url". Torrents the server holds back for the
// add dialog ("torrentpd") are offered here: choose the folder and the
// files, then commit or discard.
import { action, api, query, hashArgs, uploadTorrent } from './api.js';
import { el, $, modal, toast } from './dom.js';
import { D } from './rows.js';
import * as fmt from './format.js';

const METADATA_WAIT_MS = 15000;

export class AddFlow {
  constructor(store, onError, refresh) {
    this.store = store;
    this.onError = onError;
    this.refresh = refresh;
    this.asked = new Set(); // pending torrents already shown (or being shown)
    this.queue = [];
    this.showing = false;
    this.current = null; // the pending torrent on screen
    this.firstSeen = new Map(); // hash -> when it was first listed without metadata

    const input = $('#file-input');
    input.addEventListener('change', () => {
      const files = [...input.files];
      input.value = '';
      this.uploadFiles(files);
    });
    this.bindDrop();
  }

  bindDrop() {
    const hint = $('#drop-hint');
    let depth = 0;
    const hasFiles = (e) => e.dataTransfer && [...e.dataTransfer.types].includes('Files');
    window.addEventListener('dragenter', (e) => {
      if (!hasFiles(e)) return;
      depth++;
      hint.hidden = false;
    });
    window.addEventListener('dragleave', () => {
      depth = Math.max(0, depth - 1);
      if (depth === 0) hint.hidden = true;
    });
    window.addEventListener('dragover', (e) => {
      if (hasFiles(e)) e.preventDefault();
    });
    window.addEventListener('drop', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      hint.hidden = true;
      this.uploadFiles([...e.dataTransfer.files]);
    });
  }

  async uploadFiles(files) {
    const torrents = files.filter((f) => /\.torrent$/i.test(f.name) || f.type === 'application/x-bittorrent');
    if (torrents.length < files.length) toast('Only .torrent files can be added this way', 'error');
    for (const f of torrents) {
      try {
        await uploadTorrent(f);
        toast(`Adding ${f.name}`);
      } catch (e) {
        this.onError(new Error(`${f.name}: ${e.message}`));
      }
    }
    if (torrents.length) this.refresh();
  }

  async addUrls(text, quiet) {
    const urls = text.split(/\s+/).map((s) => s.trim()).filter(Boolean);
    for (const url of urls) {
      if (!/^(magnet:|https?:)/i.test(url)) {
        toast(`Not a magnet link or URL: ${url}`, 'error');
        continue;
      }
      try {
        const reply = await api(query([['action', 'add-url'], ['url', url], ['quiet', quiet ? 'true' : undefined]]));
        if (Array.isArray(reply.messages)) for (const m of reply.messages) toast(`Could not add ${m.url || url}`, 'error');
      } catch (e) {
        this.onError(e);
      }
    }
    if (urls.length) this.refresh();
  }

  // The Add dialog: files, or links pasted into the box.
  async open() {
    const links = el('textarea', { id: 'add-links', rows: 4, class: 'wide',
      placeholder: 'magnet:?xt=urn:btih:…  or  https://…/file.torrent (one per line)' });
    const pick = el('button', { type: 'button', id: 'add-pick', text: 'Choose .torrent files…',
      onclick: () => $('#file-input').click() });
    const content = el('div', { class: 'add-form' },
      el('p', {}, pick, ' or drop them anywhere on the page.'),
      el('label', { for: 'add-links', text: 'Magnet links or URLs' }),
      links);
    const choice = await modal('Add torrents', content, [
      { id: 'add-cancel', label: 'Cancel', value: false },
      { id: 'add-ok', label: 'Add links', value: true, primary: true },
    ]);
    if (choice && links.value.trim()) await this.addUrls(links.value, false);
  }

  // Called after every list update with the torrents waiting for the dialog.
  // A magnet link's torrent is offered once its metadata (name and files)
  // is in, or after a while without it.
  onPending(pending) {
    const now = Date.now();
    for (const [hash, row] of pending) {
      if (this.asked.has(hash)) continue;
      if (row[D.NAME] === hash) {
        if (!this.firstSeen.has(hash)) this.firstSeen.set(hash, now);
        if (now - this.firstSeen.get(hash) < METADATA_WAIT_MS) continue;
      }
      this.firstSeen.delete(hash);
      this.asked.add(hash);
      this.queue.push(row);
    }
    for (const hash of [...this.firstSeen.keys()]) if (!pending.has(hash)) this.firstSeen.delete(hash);
    for (const hash of [...this.asked]) if (!pending.has(hash) && !this.queue.some((r) => r[D.HASH] === hash)) this.asked.delete(hash);
    this.next();
  }

  askAgain() {
    this.asked.clear();
    if (this.current) this.asked.add(this.current); // the one on screen now
    this.onPending(this.store.pending);
  }

  async next() {
    if (this.showing || this.queue.length === 0) return;
    this.showing = true;
    const row = this.queue.shift();
    this.current = row[D.HASH];
    try {
      if (this.store.pending.has(row[D.HASH])) await this.askPending(row);
    } catch (e) {
      this.onError(e);
    } finally {
      this.showing = false;
      this.current = null;
      this.next();
    }
  }

  // The download folder and its free space (MiB), asked each time: both change.
  async downloadFolder() {
    try {
      const reply = await action('list-dirs');
      const dirs = reply['download-dirs'];
      if (Array.isArray(dirs) && dirs[0] && typeof dirs[0].path === 'string')
        return { path: dirs[0].path, freeMiB: Number(dirs[0].available) || 0 };
    } catch {
      // Left to the user.
    }
    return { path: '', freeMiB: 0 };
  }

  async askPending(queued) {
    const hash = queued[D.HASH];
    const row = this.store.pending.get(hash) || queued; // the latest, with the name once known
    const folder = await this.downloadFolder();
    const path = el('input', { type: 'text', id: 'pending-path', class: 'wide', value: folder.path });
    const start = el('input', { type: 'checkbox', id: 'pending-start', checked: true });
    const fileBox = el('div', { class: 'pending-files', text: 'Loading the file list…' });
    const checks = [];
    action('getfiles', hashArgs([hash])).then((reply) => {
      const pairs = reply.files;
      const files = Array.isArray(pairs) ? pairs[pairs.indexOf(hash) + 1] : null;
      if (!Array.isArray(files)) {
        fileBox.textContent = 'All files will be downloaded.';
        return;
      }
      const rows = files.map((f, i) => {
        const box = el('input', { type: 'checkbox', checked: f[3] > 0, dataset: { index: String(i) } });
        checks.push(box);
        return el('label', { class: 'file-choice' }, box, ` ${f[4] || f[0]} (${fmt.size(f[1])})`);
      });
      fileBox.replaceChildren(...rows);
    }).catch(() => {
      fileBox.textContent = 'All files will be downloaded.';
    });
    const content = el('div', { class: 'pending' },
      el('p', {}, el('strong', { class: 'pending-name', text: row[D.NAME] })),
      el('p', { class: 'muted', text: `Peers ${fmt.count(row[D.PEERS], row[D.PEERS_SWARM])}, seeds ${fmt.count(row[D.SEEDS], row[D.SEEDS_SWARM])}` }),
      el('label', { for: 'pending-path', text: 'Save in' }), path,
      folder.freeMiB > 0 ? el('p', { class: 'muted', text: `${fmt.size(folder.freeMiB * 1048576)} free in the download folder` }) : null,
      fileBox,
      el('label', {}, start, ' Start downloading'));
    const choice = await modal('Add torrent', content, [
      { id: 'pending-discard', label: 'Discard', value: 'discard' },
      { id: 'pending-later', label: 'Later', value: 'later' },
      { id: 'pending-commit', label: 'Add', value: 'commit', primary: true },
    ]);
    if (choice === 'discard') {
      await action('discard-torrent', hashArgs([hash]));
      this.store.forget([hash]);
    } else if (choice === 'commit') {
      const skipped = checks.filter((c) => !c.checked).map((c) => c.dataset.index);
      if (skipped.length) await action('setprio', `&hash=${hash}&p=0${skipped.map((i) => `&f=${i}`).join('')}`);
      const reply = await api(query([['action', 'commit-torrent'], ['save_path', path.value], ['start', start.checked ? '1' : '0']]) + hashArgs([hash]));
      if (Array.isArray(reply.messages) && reply.messages.some((m) => m.code === 2)) {
        toast('That folder cannot be written to', 'error');
        this.asked.delete(hash); // ask again
      }
    } else {
      return; // "Later": asked again after a reload
    }
    this.refresh();
  }
}
