// Settings: the rows of "getsettings", the ones a user changes shown as a
// form, changes sent with "setsetting" (name and value pairs), and the
// server's messages about rejected values shown.
import { action } from './api.js';
import { el, modal, toast } from './dom.js';
import { showFolderPicker } from './folder_picker.js';

// name, label, kind ('int' | 'bool' | 'text' | 'path' | 'choice'), choices
const FIELDS = [
  ['Downloads', [
    ['dir_active_download', 'Download folder', 'path'],
    ['torrents_start_stopped', 'Add torrents stopped', 'bool'],
    ['gui.show_add_torrent_dialog', 'Ask where to save each new torrent', 'bool'],
    ['dir_autoload', 'Load .torrent files from folder', 'path'],
    ['dir_autoload_flag', 'Watch that folder', 'bool'],
    ['gui.default_del_action', 'Remove button and Delete key', 'choice', [['0', 'Remove, keep the data'], ['1', 'Remove and delete the data']]],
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
    ['bt.transp_disposition', 'Connections over', 'flags', [[1, 'outgoing TCP'], [2, 'outgoing uTP'], [4, 'incoming TCP'], [8, 'incoming uTP']]],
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

// The kinds of the server's setting types: 0 integer, 1 truth value, 2 text.
const KIND_OF_TYPE = { 0: 'int', 1: 'bool', 2: 'text' };

function input(kind, name, value, writable, choices) {
  const id = `set-${name.replace(/[^a-z0-9_-]/gi, '_')}`;
  let node;
  if (kind === 'bool') node = el('input', { type: 'checkbox', id, checked: value === 'true' });
  else if (kind === 'int') node = el('input', { type: 'number', id, value, step: 1 });
  else if (kind === 'flags') {
    // One number whose bits are switches: a box per bit.
    const bits = Number(value) || 0;
    node = el('span', { id, class: 'flags', role: 'group' }, choices.map(([bit, label]) => el('label', {},
      el('input', { type: 'checkbox', dataset: { bit: String(bit) }, checked: (bits & bit) !== 0, disabled: !writable }), ` ${label}`)));
    node.dataset.kind = 'flags';
    node.dataset.rest = String(bits & ~choices.reduce((all, [bit]) => all | bit, 0));
  } else if (kind === 'choice') {
    const known = choices.some(([v]) => v === value);
    node = el('select', { id }, [...choices, ...(known ? [] : [[value, value]])]
      .map(([v, label]) => el('option', { value: v, text: label, selected: v === value })));
  } else node = el('input', { type: 'text', id, value, class: 'wide' });
  node.disabled = !writable;
  node.dataset.name = name;
  return node;
}

function currentValue(node) {
  if (node.dataset.kind === 'flags') {
    let bits = Number(node.dataset.rest) || 0;
    for (const box of node.querySelectorAll('input[data-bit]')) if (box.checked) bits |= Number(box.dataset.bit);
    return String(bits);
  }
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

// "restart": the program restarts to install an update it has downloaded;
// with none waiting it goes on as it is.
function restart(onError) {
  const button = el('button', { type: 'button', id: 'settings-restart', text: 'Restart to install an update', onclick: async () => {
    try {
      await action('restart');
      toast('Velmora restarts when an update has been downloaded; otherwise it keeps running.');
    } catch (e) {
      onError(e);
    }
  } });
  return el('fieldset', {}, el('legend', { text: 'Updates' }), el('div', { class: 'setting' }, button));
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
  const labels = new Map();
  const sections = FIELDS.map(([title, fields]) => {
    const present = fields.filter(([name]) => rows.has(name));
    if (!present.length) return null;
    return el('fieldset', {}, el('legend', { text: title }), present.map(([name, label, kind, choices]) => {
      const [, , value, access] = rows.get(name);
      const writable = isWritable(access);
      const node = input(kind === 'path' ? 'text' : kind, name, String(value), writable, choices);
      labels.set(name, label);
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

  // Everything else the server reports, editable where the server allows.
  const known = new Set(FIELDS.flatMap(([, f]) => f.map(([n]) => n)));
  const advanced = el('details', { class: 'advanced' }, el('summary', { text: 'All settings' }),
    el('table', { class: 'grid' }, el('tbody', {},
      [...rows.values()].filter((r) => !known.has(r[0]) && r[0] !== 'webui.cookie').map((r) => {
        const writable = isWritable(r[3]);
        if (!writable) return el('tr', {}, el('td', { class: 'mono', text: r[0] }), el('td', { text: String(r[2]) }));
        const node = input(KIND_OF_TYPE[r[1]] || 'text', r[0], String(r[2]), true);
        original.set(r[0], currentValue(node));
        inputs.push(node);
        labels.set(r[0], r[0]);
        return el('tr', {}, el('td', {}, el('label', { class: 'mono', for: node.id, text: r[0] })), el('td', {}, node));
      }))));

  const ok = await modal('Settings', el('form', { class: 'settings', onsubmit: (e) => e.preventDefault() }, sections, registration(onError), restart(onError), advanced), [
    { id: 'settings-cancel', label: 'Cancel', value: false },
    { id: 'settings-save', label: 'Save', value: true, primary: true },
  ]);
  if (!ok) return;
  let args = '';
  const sent = new Map();
  for (const node of inputs) {
    const v = currentValue(node);
    if (v === original.get(node.dataset.name)) continue;
    args += `&s=${encodeURIComponent(node.dataset.name)}&v=${encodeURIComponent(v)}`;
    sent.set(node.dataset.name, v);
  }
  if (!args) return;
  try {
    const result = await action('setsetting', args);
    const messages = Array.isArray(result.messages) ? result.messages : [];
    for (const m of messages) toast(MESSAGES[m.code] ? MESSAGES[m.code](m) : `Setting rejected (${m.code})`, 'error');
    // What the server kept is what it answers now: a value it refused
    // without a message (a port out of range, a value it cannot hold) is
    // named too.
    const named = new Set(messages.map((m) => m.name).filter(Boolean));
    const refused = (await refusedValues(sent)).filter(([name]) => !named.has(name));
    for (const [name, kept] of refused) toast(`${labels.get(name) || name}: ${JSON.stringify(sent.get(name))} was not accepted (it stays ${JSON.stringify(kept)})`, 'error');
    if (!messages.length && !refused.length) toast('Settings saved');
  } catch (e) {
    onError(e);
  }
}

function isWritable(access) {
  return Array.isArray(access) && (access[1] === 89 || access[1] === 'Y');
}

// The settings whose stored value is not what was sent: [name, kept value].
async function refusedValues(sent) {
  const reply = await action('getsettings');
  if (!Array.isArray(reply.settings)) return [];
  const now = new Map(reply.settings.filter(Array.isArray).map((r) => [r[0], String(r[2])]));
  const same = (a, b) => a === b || (a !== '' && b !== '' && Number(a) === Number(b));
  return [...sent].filter(([name, v]) => now.has(name) && !same(now.get(name), v) && name !== 'language' && name !== 'dir_active_download')
    .map(([name]) => [name, now.get(name)]);
}
