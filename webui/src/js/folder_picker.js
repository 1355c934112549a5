// Browsing the client machine's folders through "foldercontents".
import { api, query } from './api.js';
import { el, modal } from './dom.js';

async function listFolder(path, files) {
  const reply = await api(query([['action', 'foldercontents'], ['path', path], ['folders', '1'], ['files', files ? '1' : '0']]));
  const arr = (v) => (Array.isArray(v) ? v : []);
  return { folders: arr(reply.subfolders), files: arr(reply.subfiles), meta: reply.meta || {} };
}

// Resolves with the chosen path, or null.
export function showFolderPicker(start, { files = false } = {}) {
  return new Promise((resolve) => {
    let current = start || '/';
    const where = el('input', { type: 'text', id: 'picker-path', class: 'wide', value: current });
    const listing = el('ul', { class: 'picker-list' });
    let chosen = null;

    async function go(path) {
      listing.replaceChildren(el('li', { class: 'muted', text: 'Loading…' }));
      try {
        const { folders, files: fileList, meta } = await listFolder(path, files);
        current = path;
        where.value = path;
        const items = [];
        const parent = typeof meta.parent === 'string' ? meta.parent : '';
        if (parent && parent !== path && !meta.top) items.push(el('li', {}, el('button', { type: 'button', class: 'link', text: '..', onclick: () => go(parent) })));
        for (const f of folders) {
          items.push(el('li', { class: 'folder' }, el('button', { type: 'button', class: 'link', text: `${f.name}/`, onclick: () => go(f.path) })));
        }
        for (const f of fileList) {
          items.push(el('li', { class: 'file' }, el('button', { type: 'button', class: 'link', text: f.name, onclick: () => {
            chosen = f.path;
            where.value = f.path;
          } })));
        }
        listing.replaceChildren(...(items.length ? items : [el('li', { class: 'muted', text: 'Empty folder' })]));
      } catch (e) {
        listing.replaceChildren(el('li', { class: 'error', text: String(e.message || e) }));
      }
    }
    // The machine's volumes, as starting points.
    const drives = el('select', { id: 'picker-drives', 'aria-label': 'Volume', hidden: true });
    api(query([['action', 'available_drives']])).then((reply) => {
      const list = Array.isArray(reply.drives) ? reply.drives.filter((d) => d && typeof d.path === 'string') : [];
      if (list.length < 2) return;
      drives.replaceChildren(el('option', { value: '', text: 'Volumes…' }),
        ...list.map((d) => el('option', { value: d.path, text: d.name ? `${d.name} (${d.path})` : d.path })));
      drives.hidden = false;
    }).catch(() => {});
    drives.addEventListener('change', () => {
      if (drives.value) go(drives.value);
    });
    where.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        go(where.value);
      }
    });
    go(current);
    modal(files ? 'Choose a file or folder' : 'Choose a folder', el('div', { class: 'picker' }, el('div', { class: 'inline' }, where, drives), listing), [
      { id: 'picker-cancel', label: 'Cancel', value: false },
      { id: 'picker-ok', label: 'Choose', value: true, primary: true },
    ]).then((ok) => resolve(ok ? (where.value || chosen || current) : null));
  });
}
