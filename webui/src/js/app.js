// The main page: the torrent list, its actions, the details pane and the
// dialogs. The list is polled once a second with the cache id.
import { api, action, hashArgs, AuthError, launchParam, loadPrefs, savePrefs, warmToken } from './api.js';
import { $, toast } from './dom.js';
import { TorrentStore } from './torrent_store.js';
import { VirtualTable } from './virtual_table.js';
import { F } from './rows.js';
import * as fmt from './format.js';
import { Details } from './details.js';
import { AddFlow } from './add.js';
import { openSettings } from './settings.js';
import { openCreate } from './create.js';
import { confirmRemove, copyMagnet } from './torrent_actions.js';
import { padSizes } from './pad_files.js';
import { showMenu } from './context_menu.js';
import { openLimits, limitsText } from './limits.js';
import { showStats } from './stats.js';

warmToken();

const POLL_MS = 1000;
const narrow = window.matchMedia('(max-width: 640px)');
const POLL_BACKOFF_MAX_MS = 10000;

const store = new TorrentStore();
const selection = new Set();
let anchor = null; // last clicked hash, for shift ranges
let prefs = {};
let sortChosen = false; // the user sorted before the stored preference arrived
let prefsTimer = null;

function showNoAuth() {
  location.replace('noauth.html');
}

function reportError(e) {
  if (e instanceof AuthError) showNoAuth();
  else toast(String(e.message || e), 'error');
}

const MESSAGE_TEXT = {
  1: (m) => (m.url ? `Could not add ${m.url}` : 'A torrent could not be added'),
  2: () => 'That folder cannot be written to',
  3: () => 'That language name is not allowed',
};

export function showMessages(messages) {
  for (const m of messages || []) {
    const text = MESSAGE_TEXT[m && m.code];
    toast(text ? text(m) : `Server message ${JSON.stringify(m)}`, 'error');
  }
}

const table = new VirtualTable($('#tbody'), $('#thead'), store, selection, {
  onSort: (key) => {
    sortChosen = true;
    store.setSort(key);
    setPref('sort', { key: store.sortKey, desc: store.sortDesc });
  },
  onClick: (hash, e) => {
    selectRow(hash, e);
    // On a phone the list shows a few columns: a tap shows the rest.
    if (narrow.matches && selection.size === 1) details.show(hash);
  },
  onOpen: (hash) => {
    selectOnly(hash);
    details.show(hash);
  },
  // Right-click selects the row (unless it is part of the selection) and
  // offers the actions on the selection.
  onMenu: (hash, e) => {
    if (!selection.has(hash)) selectOnly(hash);
    e.preventDefault();
    openRowMenu(e.clientX, e.clientY);
  },
  onRendered: (total, shown) => {
    updateCount();
    padSizes.want(shown);
    if (total > 0 && !window.velmoraFirstRender) window.velmoraFirstRender = performance.now();
  },
});

const details = new Details($('#details'), store, reportError);
// Sizes drawn before a torrent's pad files were known are drawn again.
padSizes.onLearned = (hashes) => {
  for (const h of hashes) {
    const item = store.get(h);
    if (item) item.version++;
  }
  table.schedule();
  details.onListChange(hashes, false);
};
const addFlow = new AddFlow(store, reportError, () => poll());

store.onChange((d) => {
  if (d.structural) {
    for (const h of [...selection]) if (!store.items.has(h)) selection.delete(h);
    updateButtons();
  }
  table.schedule();
  updateRates();
  details.onListChange(d.changed, d.full);
  addFlow.onPending(d.pending);
  const waiting = $('#status-pending');
  waiting.hidden = d.pending.size === 0;
  waiting.textContent = `${fmt.plural(d.pending.size, 'torrent')} waiting to be added`;
  $('#status-stats').hidden = Object.keys(store.stats).length === 0;
});
// Torrents put off with "Later" are offered again.
$('#status-pending').addEventListener('click', () => addFlow.askAgain());

function selectOnly(hash) {
  selection.clear();
  selection.add(hash);
  anchor = hash;
  selectionChanged();
}

function selectRow(hash, e) {
  if (e.shiftKey && anchor) {
    const view = store.getView();
    const a = view.findIndex((it) => it.hash === anchor);
    const b = view.findIndex((it) => it.hash === hash);
    if (a >= 0 && b >= 0) {
      if (!e.ctrlKey && !e.metaKey) selection.clear();
      for (let i = Math.min(a, b); i <= Math.max(a, b); i++) selection.add(view[i].hash);
    }
  } else if (e.ctrlKey || e.metaKey) {
    if (selection.has(hash)) selection.delete(hash);
    else selection.add(hash);
    anchor = hash;
  } else {
    selection.clear();
    selection.add(hash);
    anchor = hash;
  }
  selectionChanged();
}

function selectionChanged() {
  updateButtons();
  table.schedule();
  if (selection.size === 1) details.select([...selection][0]);
  else details.select(null);
}

function updateButtons() {
  const none = selection.size === 0;
  for (const b of document.querySelectorAll('[data-needs]')) b.disabled = none;
}

function updateRates() {
  let down = 0;
  let up = 0;
  for (const it of store.items.values()) {
    down += it.row[F.DOWN_RATE];
    up += it.row[F.UP_RATE];
  }
  $('#status-rates').textContent = `↓ ${fmt.rate(down) || '0 B/s'}  ↑ ${fmt.rate(up) || '0 B/s'}`;
}

function updateCount() {
  const shown = store.view.length;
  const total = store.items.size;
  const text = shown === total ? fmt.plural(total, 'torrent') : `${shown} of ${fmt.plural(total, 'torrent')}`;
  const node = $('#status-count');
  if (node.textContent !== text) node.textContent = text;
}

// ---- polling -----------------------------------------------------------

let pollTimer = null;
let polling = null;
let failures = 0;

async function pollOnce() {
  const cid = store.cid;
  const reply = await api(`list=1${cid > 0 ? `&cid=${cid}` : ''}`);
  showMessages(store.apply(reply));
  if (!window.velmoraFirstList) {
    window.velmoraFirstList = performance.now();
    document.body.dataset.listReady = '1';
    performance.mark('velmora-first-list');
    showLaunchTorrent();
  }
}

// The program opens the web UI at a torrent (just added) with "media" set to
// its info-hash: select it and show its details.
function showLaunchTorrent() {
  const hash = (launchParam('media') || '').toLowerCase();
  if (!/^[0-9a-f]{40}$/.test(hash) || !store.get(hash)) return;
  selectOnly(hash);
  details.show(hash);
  const index = store.getView().findIndex((it) => it.hash === hash);
  if (index >= 0) table.scrollToIndex(Math.max(0, index - 2)); // near the top: the details pane takes the bottom
}

export function poll() {
  if (polling) return polling;
  clearTimeout(pollTimer);
  polling = pollOnce()
    .then(() => {
      failures = 0;
      $('#status-conn').textContent = '';
    })
    .catch((e) => {
      if (e instanceof AuthError) return showNoAuth();
      failures++;
      $('#status-conn').textContent = 'Connection lost, retrying…';
    })
    .finally(() => {
      polling = null;
      const delay = Math.min(POLL_BACKOFF_MAX_MS, POLL_MS * 2 ** Math.min(failures, 4));
      pollTimer = setTimeout(poll, document.hidden ? Math.max(delay, 5000) : delay);
    });
  return polling;
}

// ---- actions -----------------------------------------------------------

async function run(name, hashes = [...selection]) {
  if (hashes.length === 0) return;
  try {
    const reply = await action(name, hashArgs(hashes));
    showMessages(reply.messages);
    await poll();
  } catch (e) {
    reportError(e);
  }
}

function bind(id, fn) {
  $(id).addEventListener('click', fn);
}

bind('#btn-start', () => run('start'));
bind('#btn-forcestart', () => run('forcestart'));
bind('#btn-pause', () => run('stop'));
bind('#btn-recheck', () => run('recheck'));
bind('#btn-queuetop', () => run('queuetop', orderedSelection(false)));
bind('#btn-queueup', () => run('queueup', orderedSelection(false)));
bind('#btn-queuedown', () => run('queuedown', orderedSelection(true)));
bind('#btn-queuebottom', () => run('queuebottom', orderedSelection(true)));
// The folder opens on the computer that runs the program: its answer (the
// folders it could not show) is shown here, not only in its terminal.
async function openFolders(hashes = [...selection]) {
  if (hashes.length === 0) return;
  try {
    const reply = await action('opentorrent-folder', hashArgs(hashes));
    if (typeof reply.message === 'string' && reply.message) toast(reply.message, 'error');
    else toast(hashes.length === 1 ? 'Opening the folder on the computer running Velmora' : `Opening ${fmt.plural(hashes.length, 'folder')} on the computer running Velmora`);
  } catch (e) {
    reportError(e);
  }
}
bind('#btn-folder', () => openFolders());
async function removeSelected(withData) {
  const hashes = [...selection];
  if (hashes.length && await confirmRemove(store, hashes, withData)) {
    await run(withData ? 'removedata' : 'remove', hashes);
    store.forget(hashes);
  }
}

// The default remove action ("gui.default_del_action": 1 deletes the data)
// decides what the Remove button and the Delete key do.
let removeDeletesData = false;

function showRemoveDefault() {
  $('#btn-remove').title = removeDeletesData ? 'Remove and delete the data (the default remove action)' : 'Remove (keep the data)';
}

bind('#btn-remove', () => removeSelected(removeDeletesData));
bind('#btn-removedata', () => removeSelected(true));
bind('#btn-magnet', () => copyMagnet([...selection][0]).catch(reportError));
bind('#btn-add', () => addFlow.open());
bind('#btn-create', () => openCreate(reportError, () => poll()));
bind('#btn-settings', () => openSettings(reportError).then(loadSettings));
bind('#status-stats', () => showStats(store.stats));
bind('#status-limits', () => openLimits(reportError).then(loadSettings));

// The settings the main page follows: the default remove action and the
// speed limits in the status bar.
async function loadSettings() {
  try {
    const reply = await action('getsettings');
    if (!Array.isArray(reply.settings)) return;
    const value = (name) => {
      const row = reply.settings.find((r) => Array.isArray(r) && r[0] === name);
      return row ? String(row[2]) : null;
    };
    removeDeletesData = value('gui.default_del_action') === '1';
    showRemoveDefault();
    const limits = $('#status-limits');
    limits.textContent = limitsText(Number(value('max_dl_rate')), Number(value('max_ul_rate')));
    limits.hidden = value('max_dl_rate') === null;
  } catch (e) {
    if (e instanceof AuthError) showNoAuth();
  }
}

// The menu of the selected torrents: the toolbar's actions and a few more.
function openRowMenu(x, y) {
  const hashes = [...selection];
  if (!hashes.length) return;
  const one = hashes.length === 1 ? store.get(hashes[0]) : null;
  showMenu([
    { id: 'start', label: 'Start', run: () => run('start') },
    { id: 'forcestart', label: 'Force start', run: () => run('forcestart') },
    { id: 'pause', label: 'Pause', run: () => run('stop') },
    { id: 'recheck', label: 'Check the data again', run: () => run('recheck') },
    'separator',
    { id: 'queuetop', label: 'Queue: top', run: () => run('queuetop', orderedSelection(false)) },
    { id: 'queuebottom', label: 'Queue: bottom', run: () => run('queuebottom', orderedSelection(true)) },
    'separator',
    { id: 'details', label: 'Details', disabled: !one, run: () => details.show(one.hash) },
    { id: 'folder', label: 'Open folder', run: () => openFolders(hashes) },
    { id: 'magnet', label: 'Copy magnet link', disabled: !one, run: () => copyMagnet(one.hash).catch(reportError) },
    'separator',
    { id: 'remove', label: 'Remove (keep the data)', run: () => removeSelected(false) },
    { id: 'removedata', label: 'Remove and delete the data', run: () => removeSelected(true) },
  ], x, y);
}

// The keyboard's way to the menu: at the row last chosen.
function openMenuAtAnchor() {
  if (!selection.size) return;
  const hash = anchor && selection.has(anchor) ? anchor : [...selection][0];
  const index = store.getView().findIndex((it) => it.hash === hash);
  if (index >= 0) table.scrollIntoView(index);
  const row = document.querySelector(`#tbody .tr[data-hash="${hash}"]`);
  const box = (row || $('#tbody')).getBoundingClientRect();
  openRowMenu(box.left + Math.min(160, box.width / 3), box.bottom);
}

// Queue moves apply one torrent after another: move the ones nearest the
// target first so that a block keeps its order.
function orderedSelection(downwards) {
  const items = [...selection].map((h) => store.get(h)).filter(Boolean);
  items.sort((a, b) => (downwards ? -1 : 1) * (a.row[F.QUEUE] - b.row[F.QUEUE]));
  return items.map((it) => it.hash);
}

function applyFilter() {
  store.setFilter($('#filter').value, $('#filter-category').value);
}
$('#filter').addEventListener('input', applyFilter);
$('#filter-category').addEventListener('change', () => {
  applyFilter();
  setPref('category', $('#filter-category').value);
});

document.addEventListener('keydown', (e) => {
  if (e.target.closest('input, textarea, select, dialog, .context-menu')) return;
  if (e.key === 'a' && (e.ctrlKey || e.metaKey)) {
    for (const it of store.getView()) selection.add(it.hash);
    selectionChanged();
    e.preventDefault();
  } else if (e.key === 'Delete' && selection.size > 0) {
    removeSelected(removeDeletesData);
  } else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
    openMenuAtAnchor();
    e.preventDefault();
  } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    const view = store.getView();
    if (!view.length) return;
    const at = anchor ? view.findIndex((it) => it.hash === anchor) : -1;
    const next = Math.max(0, Math.min(view.length - 1, at + (e.key === 'ArrowDown' ? 1 : -1)));
    selectOnly(view[next].hash);
    table.scrollIntoView(next);
    e.preventDefault();
  } else if (e.key === 'Enter' && anchor) {
    details.show(anchor);
  }
});

document.addEventListener('visibilitychange', () => {
  if (!document.hidden) poll();
});

// ---- preferences -------------------------------------------------------

function setPref(name, value) {
  prefs[name] = value;
  clearTimeout(prefsTimer);
  prefsTimer = setTimeout(() => savePrefs(prefs), 500);
}

function applyPrefs(loaded) {
  prefs = { ...loaded, ...prefs };
  if (prefs.sort && typeof prefs.sort.key === 'string' && !sortChosen) {
    store.sortKey = prefs.sort.key;
    store.sortDesc = !!prefs.sort.desc;
    store.viewDirty = true;
  }
  if (typeof prefs.category === 'string' && $('#filter-category').value === 'all') {
    $('#filter-category').value = prefs.category;
    applyFilter();
  }
  if (typeof prefs.tab === 'string') details.tab = prefs.tab;
  table.schedule();
}

function start() {
  updateButtons();
  details.onTabChange = (tab) => setPref('tab', tab);
  // The list first: preferences and the version arrive beside it.
  poll();
  if (launchParam('firstrun') === '1') toast('Welcome to Velmora. Drop .torrent files anywhere on this page to add them.');
  loadPrefs().then(applyPrefs).catch(reportError);
  loadSettings();
  action('getversion')
    .then((r) => {
      if (r.version && typeof r.version.vlweb_version === 'string')
        $('#status-version').textContent = `Velmora ${r.version.vlweb_version}`;
    })
    .catch(() => {});
}

// Test and benchmark hooks: read-only views of the list.
window.velmora = {
  store,
  table,
  selection,
  poll,
  scrollToIndex: (i) => table.scrollToIndex(i),
  visibleNames: () => [...document.querySelectorAll('#tbody .tr:not([hidden])')]
    .sort((a, b) => Number(a.getAttribute('aria-rowindex')) - Number(b.getAttribute('aria-rowindex')))
    .map((r) => r.querySelector('.col-name').textContent),
};

start();
