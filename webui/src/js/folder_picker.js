// Browsing the client machine's folders through "foldercontents", or its
// desktop's own picker ("show-fs-picker") where it has one.
import { api, query } from './api.js';
import { el, modal } from './dom.js';

// A desktop picker that answers nothing this fast was never shown.
const DESKTOP_ANSWER_MS = 3000;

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
    // The desktop's own panel on the computer running the program, where
    // there is one: it answers at once with nothing when there is not.
    const note = el('p', { class: 'muted', id: 'picker-note', hidden: true });
    const desktop = el('button', { type: 'button', id: 'picker-desktop', text: 'Desktop picker…', onclick: async () => {
      desktop.disabled = true;
      const asked = Date.now();
      try {
        const reply = await api(query([['action', 'show-fs-picker'], ['type', files ? 'file' : 'folder']]));
        if (typeof reply.path === 'string' && reply.path) {
          chosen = reply.path;
          go(reply.path);
        } else {
          const none = Date.now() - asked < DESKTOP_ANSWER_MS;
          desktop.hidden = none;
          note.textContent = none ? 'The computer running Velmora shows no desktop picker: choose here.' : 'Nothing was chosen in the desktop picker.';
          note.hidden = false;
        }
      } catch (e) {
        note.textContent = String(e.message || e);
        note.hidden = false;
      } finally {
        desktop.disabled = false;
      }
    } });
    go(current);
    modal(files ? 'Choose a file or folder' : 'Choose a folder', el('div', { class: 'picker' }, el('div', { class: 'inline' }, where, drives, desktop), note, listing), [
      { id: 'picker-cancel', label: 'Cancel', value: false },
      { id: 'picker-ok', label: 'Choose', value: true, primary: true },
    ]).then((ok) => resolve(ok ? (where.value || chosen || current) : null));
  });
}
