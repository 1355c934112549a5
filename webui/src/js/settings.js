// Settings: the rows of "getsettings", the ones a user changes shown as a
// form, changes sent with "setsetting" (name and value pairs), and the
// server's messages about rejected values shown.
import { action } from './api.js';
import { el, modal, toast } from './dom.js';
import { showFolderPicker } from './folder_picker.js';

// name, label, kind ('int' | 'bool' | 'text' | 'path'), unit
const FIELDS = [
  ['Downloads', [
    ['dir_active_download', 'Download folder', 'path'],
    ['torrents_start_stopped', 'Add torrents stopped', 'bool'],
    ['gui.show_add_torrent_dialog', 'Ask where to save each new torrent', 'bool'],
    ['dir_autoload', 'Load .torrent files from folder', 'path'],
    ['dir_autoload_flag', 'Watch that folder', 'bool'],
    ['gui.default_del_action', 'Default remove action (0 keep data, 1 delete data)', 'int'],
  ]],
  ['Speed', [
    ['max_dl_rate', 'Download limit (KiB/s, 0 = none)', 'int'],
    ['max_ul_rate', 'Upload limit (KiB/s, 0 = none)', 'int'],
    ['conns_globally', 'Connections in total', 'int'],
  ]],
  ['Queue', [
    ['max_active_downloads', 'Active downloads', 'int'],
    ['max_active_seeds', 'Active seeds', 'int'],
    ['max_active_torrent', 'Active torrents', 'int'],
    ['seeds_prioritized', 'Prefer seeds in the queue', 'bool'],
  ]],
  ['Network', [
    ['bind_port', 'Listening port', 'int'],
    ['upnp', 'UPnP port mapping', 'bool'],
    ['natpmp', 'NAT-PMP port mapping', 'bool'],
    ['dht', 'DHT', 'bool'],
    ['lsd', 'Local peer discovery', 'bool'],
  ]],
  ['Program', [
    ['language', 'Language', 'text'],
    ['autostart', 'Start with the system', 'bool'],
  ]],
];

const MESSAGES = {
  2: () => 'The download folder cannot be written to.',
  3: () => 'That language name is not allowed.',
  4: (m) => ('min' in m ? `${m.name}: the value must be between ${m.min} and ${m.max}.` : `${m.name} cannot be changed.`),
};

function input(kind, name, value, writable) {
  const id = `set-${name.replace(/[^a-z0-9_-]/gi, '_')}`;
  let node;
  if (kind === 'bool') node = el('input', { type: 'checkbox', id, checked: value === 'true' });
  else if (kind === 'int') node = el('input', { type: 'number', id, value, step: 1 });
  else node = el('input', { type: 'text', id, value, class: 'wide' });
  node.disabled = !writable;
  node.dataset.name = name;
  return node;
}

function currentValue(node) {
  return node.type === 'checkbox' ? (node.checked ? 'true' : 'false') : node.value;
}

// Whether this program opens .torrent files and magnet links, with a
// button to make it so.
function registration(onError) {
  const state = el('span', { id: 'registration-state', class: 'muted', text: '…' });
  const button = el('button', { type: 'button', id: 'registration-make', text: 'Make Velmora the default', hidden: true });
  const show = (reply) => {
    const registered = reply.check && reply.check.result === 'registered';
    state.textContent = registered ? 'Velmora opens .torrent files and magnet links.' : 'Another program opens .torrent files and magnet links.';
    button.hidden = registered;
  };
  action('check_registration').then(show).catch(() => { state.textContent = ''; });
  button.addEventListener('click', async () => {
    try {
      const reply = await action('reregister');
      if (!reply.reregister || reply.reregister.result !== 'success') toast('Could not make Velmora the default', 'error');
      show(await action('check_registration'));
    } catch (e) {
      onError(e);
    }
  });
  return el('fieldset', {}, el('legend', { text: 'Files and links' }), el('div', { class: 'setting' }, state, button));
}

export async function openSettings(onError) {
  let reply;
  try {
    reply = await action('getsettings');
  } catch (e) {
    return onError(e);
  }
  if (!Array.isArray(reply.settings)) {
    await modal('Settings', el('p', { text: 'This server does not offer its settings yet.' }),
      [{ id: 'settings-close', label: 'Close', value: true, primary: true }]);
    return;
  }
  const rows = new Map();
  for (const r of reply.settings) if (Array.isArray(r) && typeof r[0] === 'string') rows.set(r[0], r);
  const original = new Map();
  const inputs = [];
  const sections = FIELDS.map(([title, fields]) => {
    const present = fields.filter(([name]) => rows.has(name));
    if (!present.length) return null;
    return el('fieldset', {}, el('legend', { text: title }), present.map(([name, label, kind]) => {
      const [, , value, access] = rows.get(name);
      const writable = Array.isArray(access) && (access[1] === 89 || access[1] === 'Y');
      const node = input(kind === 'path' ? 'text' : kind, name, String(value), writable);
      original.set(name, currentValue(node));
      inputs.push(node);
      const parts = [el('label', { for: node.id, text: label }), node];
      if (kind === 'path' && writable) {
        parts.push(el('button', { type: 'button', text: 'Browse…', onclick: async () => {
          const chosen = await showFolderPicker(node.value, { folders: true, files: false });
          if (chosen) node.value = chosen;
        } }));
      }
      return el('div', { class: `setting kind-${kind}` }, parts);
    }));
  }).filter(Boolean);

  // Everything else the server reports, read only.
  const known = new Set(FIELDS.flatMap(([, f]) => f.map(([n]) => n)));
  const advanced = el('details', { class: 'advanced' }, el('summary', { text: 'All settings (read only)' }),
    el('table', { class: 'grid' }, el('tbody', {},
      [...rows.values()].filter((r) => !known.has(r[0]) && r[0] !== 'webui.cookie')
        .map((r) => el('tr', {}, el('td', { class: 'mono', text: r[0] }), el('td', { text: String(r[2]) }))))));

  const ok = await modal('Settings', el('form', { class: 'settings', onsubmit: (e) => e.preventDefault() }, sections, registration(onError), advanced), [
    { id: 'settings-cancel', label: 'Cancel', value: false },
    { id: 'settings-save', label: 'Save', value: true, primary: true },
  ]);
  if (!ok) return;
  let args = '';
  for (const node of inputs) {
    const v = currentValue(node);
    if (v !== original.get(node.dataset.name)) args += `&s=${node.dataset.name}&v=${encodeURIComponent(v)}`;
  }
  if (!args) return;
  try {
    const result = await action('setsetting', args);
    const messages = Array.isArray(result.messages) ? result.messages : [];
    for (const m of messages) toast(MESSAGES[m.code] ? MESSAGES[m.code](m) : `Setting rejected (${m.code})`, 'error');
    if (!messages.length) toast('Settings saved');
  } catch (e) {
    onError(e);
  }
}
