// Creating a torrent from a file or folder on the client's machine: the
// server hashes it, writes the .torrent and seeds it where it lies; the
// magnet link of the new torrent is shown once it is in the list.
import { api, query } from './api.js';
import { el, modal, toast } from './dom.js';
import { showFolderPicker } from './folder_picker.js';
import { magnetLink } from './torrent_actions.js';
import * as fmt from './format.js';

function basename(path) {
  const parts = path.replace(/[/\\]+$/, '').split(/[/\\]/);
  return parts[parts.length - 1] || path;
}

export async function openCreate(onError, refresh) {
  const source = el('input', { type: 'text', id: 'create-source', class: 'wide', placeholder: '/path/to/file or folder' });
  const target = el('input', { type: 'text', id: 'create-target', class: 'wide', placeholder: 'Where to write the .torrent (default: beside the source)' });
  const trackers = el('textarea', { id: 'create-trackers', rows: 3, class: 'wide', placeholder: 'One tracker URL per line' });
  const webSeeds = el('textarea', { id: 'create-webseeds', rows: 2, class: 'wide', placeholder: 'Web seed URLs, one per line' });
  const comment = el('input', { type: 'text', id: 'create-comment', class: 'wide' });
  const priv = el('input', { type: 'checkbox', id: 'create-private' });
  const start = el('input', { type: 'checkbox', id: 'create-start', checked: true });
  const browse = el('button', { type: 'button', text: 'Browse…', onclick: async () => {
    const chosen = await showFolderPicker(source.value || '/', { files: true });
    if (chosen) source.value = chosen;
  } });
  const form = el('div', { class: 'create-form' },
    el('label', { for: 'create-source', text: 'File or folder to share' }), el('div', { class: 'inline' }, source, browse),
    el('label', { for: 'create-target', text: '.torrent file' }), target,
    el('label', { for: 'create-trackers', text: 'Trackers' }), trackers,
    el('label', { for: 'create-webseeds', text: 'Web seeds' }), webSeeds,
    el('label', { for: 'create-comment', text: 'Comment' }), comment,
    el('label', {}, priv, ' Private torrent'),
    el('label', {}, start, ' Start seeding'));
  const ok = await modal('Create a torrent', form, [
    { id: 'create-cancel', label: 'Cancel', value: false },
    { id: 'create-ok', label: 'Create', value: true, primary: true },
  ]);
  if (!ok || !source.value.trim()) return;
  const src = source.value.trim().replace(/\/+$/, '') || '/';
  // Checked first: hashing a path that is not there would only fail later.
  try {
    const check = await api(query([['action', 'verify-path'], ['path', src]]));
    if (check.exists === 0) return onError(new Error(`${src} does not exist`));
    const size = await api(query([['action', 'folder-size'], ['path', src]]));
    if (typeof size.size === 'number') toast(`Creating the torrent: ${fmt.plural(size.file_count ?? 1, 'file')}, ${fmt.size(size.size)}…`);
  } catch (e) {
    return onError(e);
  }
  const dest = target.value.trim() || `${src}.torrent`;
  const lines = (t) => t.value.split(/\s+/).map((s) => s.trim()).filter(Boolean);
  // Trackers and web seeds are read from the raw text as repeated "&t=" and
  // "&url_seed=" values, so they follow the other values.
  const q = query([['action', 'create-torrent'], ['files', src], ['torrent', dest],
    ['comment', comment.value || undefined], ['priv', priv.checked ? '1' : '0'], ['start', start.checked ? '1' : '0']]) +
    lines(trackers).map((t) => `&t=${encodeURIComponent(t)}`).join('') +
    lines(webSeeds).map((u) => `&url_seed=${encodeURIComponent(u)}`).join('');
  const before = new Set(window.velmora ? window.velmora.store.items.keys() : []);
  let reply;
  try {
    reply = await api(q, { signal: AbortSignal.timeout(10 * 60 * 1000) });
  } catch (e) {
    return onError(e);
  }
  if (reply.completed !== true) {
    return onError(new Error(typeof reply.message === 'string' ? reply.message : 'The torrent could not be created'));
  }
  await refresh();
  const hash = await waitForTorrent(basename(src), before, refresh);
  const link = hash ? await magnetLink(hash).catch(() => '') : '';
  const out = el('input', { type: 'text', id: 'create-magnet', class: 'wide', readOnly: true, value: link });
  await modal('Torrent created', el('div', {},
    el('p', { text: `Written to ${dest.endsWith('.torrent') ? dest : `${dest}.torrent`}` }),
    link ? el('div', {}, el('label', { for: 'create-magnet', text: 'Magnet link' }), out) : el('p', { class: 'muted', text: 'It will appear in the list shortly.' })),
  [{ id: 'create-done', label: 'Close', value: true, primary: true }]);
}

// The new torrent shows up in the list after the engine added it.
async function waitForTorrent(name, before, refresh) {
  const store = window.velmora && window.velmora.store;
  if (!store) return null;
  for (let i = 0; i < 20; i++) {
    for (const it of store.items.values()) if (it.name === name && !before.has(it.hash)) return it.hash;
    await new Promise((r) => setTimeout(r, 500));
    await refresh();
  }
  return null;
}
