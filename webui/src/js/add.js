// Adding torrents: .torrent files (picked or dropped) are uploaded; magnet
// links and URLs go to "add-url". Torrents the server holds back for the
// add dialog ("torrentpd") are offered here: choose the folder and the
// files, then commit or discard.
import { action, api, query, hashArgs, uploadTorrent, UploadError, AuthError } from './api.js';
import { el, $, modal, toast } from './dom.js';
import { D } from './rows.js';
import * as fmt from './format.js';
import { padSizes, realFiles } from './pad_files.js';
import { showFolderPicker } from './folder_picker.js';

const METADATA_WAIT_MS = 15000;
const UPLOAD_LIMIT = 10 * 1048576; // the largest upload the server reads

// Why an upload was refused, as a sentence naming the file. The server
// answers "400 Invalid Request (<value>)": 22 for an empty body, 27 for one
// over 10 MiB, 0 when the upload held no torrent part, else the engine's
// reason the file is no torrent (the size tells the first two apart from an
// engine value that happens to be the same number).
export function uploadErrorText(file, e) {
  const name = file.name;
  if (!(e instanceof UploadError)) return `Could not add ${name}: ${e.message || e}`;
  if (e.status !== 400 || e.code === null) return `Could not add ${name}: the server answered ${e.message}.`;
  if (file.size === 0 || (e.code === 22 && file.size < 1)) return `Could not add ${name}: the file is empty.`;
  if (e.code === 27 && file.size > UPLOAD_LIMIT - 4096)
    return `Could not add ${name}: it is too large for a torrent file (the limit is 10 MiB).`;
  if (e.code === 0) return `Could not add ${name}: the upload held no torrent file.`;
  return `Could not add ${name}: it is not a valid torrent file.`;
}

// Why a folder cannot take a download, as a sentence naming it.
async function folderProblem(path) {
  if (!path.trim()) return 'Choose a folder to save in.';
  try {
    const [check, listing] = await Promise.all([
      api(query([['action', 'verify-path'], ['path', path]])),
      api(query([['action', 'foldercontents'], ['path', path], ['folders', '0'], ['files', '0']])),
    ]);
    const meta = listing.meta || {};
    if (check.exists === 0) {
      const parent = typeof meta.parent === 'string' && meta.parent ? meta.parent : 'its parent folder';
      return `Cannot save in ${path}: the folder does not exist and could not be created (${parent} is missing or cannot be written to).`;
    }
    if (meta.is_file === true) return `Cannot save in ${path}: it is a file, not a folder.`;
  } catch (e) {
    if (e instanceof AuthError) throw e;
  }
  return `Cannot save in ${path}: this folder cannot be written to.`;
}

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
        if (e instanceof AuthError) this.onError(e);
        else toast(uploadErrorText(f, e), 'error');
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
    const browse = el('button', { type: 'button', id: 'pending-browse', text: 'Browse…', onclick: async () => {
      const chosen = await showFolderPicker(path.value || folder.path || '/');
      if (chosen) path.value = chosen;
    } });
    const start = el('input', { type: 'checkbox', id: 'pending-start', checked: true });
    const fileBox = el('div', { class: 'pending-files', text: 'Loading the file list…' });
    const summary = el('p', { class: 'muted pending-summary' });
    const problem = el('p', { class: 'error pending-problem', role: 'alert', hidden: true });
    const checks = [];
    action('getfiles', hashArgs([hash])).then((reply) => {
      const pairs = reply.files;
      const files = Array.isArray(pairs) ? pairs[pairs.indexOf(hash) + 1] : null;
      if (!Array.isArray(files)) {
        fileBox.textContent = 'All files will be downloaded.';
        return;
      }
      padSizes.learn(hash, files);
      // Pad files are neither shown nor counted; the others keep their indexes.
      const real = realFiles(files);
      const rows = real.map(({ file: f, index }) => {
        const box = el('input', { type: 'checkbox', checked: f[3] > 0, dataset: { index: String(index) } });
        checks.push(box);
        return el('label', { class: 'file-choice' }, box, ` ${f[4] || f[0]} (${fmt.size(f[1])})`);
      });
      const total = real.reduce((sum, { file: f }) => sum + (Number(f[1]) || 0), 0);
      summary.textContent = `${fmt.plural(real.length, 'file')}, ${fmt.size(total)}`;
      fileBox.replaceChildren(...rows);
    }).catch(() => {
      fileBox.textContent = 'All files will be downloaded.';
    });
    const content = el('div', { class: 'pending' },
      el('p', {}, el('strong', { class: 'pending-name', text: row[D.NAME] })),
      el('p', { class: 'muted', text: `Peers ${fmt.count(row[D.PEERS], row[D.PEERS_SWARM])}, seeds ${fmt.count(row[D.SEEDS], row[D.SEEDS_SWARM])}` }),
      el('label', { for: 'pending-path', text: 'Save in' }), el('div', { class: 'inline' }, path, browse),
      folder.freeMiB > 0 ? el('p', { class: 'muted', text: `${fmt.size(folder.freeMiB * 1048576)} free in the download folder` }) : null,
      problem,
      summary,
      fileBox,
      el('label', {}, start, ' Start downloading'));
    // Shown again, with the reason, until the folder takes the torrent or
    // the user gives up on it.
    for (;;) {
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
          problem.textContent = await folderProblem(path.value);
          problem.hidden = false;
          if (!this.store.pending.has(hash)) return; // gone meanwhile
          continue;
        }
      } else {
        return; // "Later": asked again after a reload
      }
      break;
    }
    this.refresh();
  }
}
