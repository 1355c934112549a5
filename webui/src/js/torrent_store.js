// The client's copy of the torrent list, kept current by the incremental
// list protocol ("torrents" once, then "torrentp" / "torrentm" by cache id),
// with the sorted and filtered view the table shows.
import { F, D, category, statusText } from './rows.js';

// One collator for all name comparisons: localeCompare would set one up per call.
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

const COMPARE = {
  name: (a, b) => collator.compare(a.name, b.name),
  size: (a, b) => a.row[F.SIZE] - b.row[F.SIZE],
  progress: (a, b) => a.row[F.PROGRESS] - b.row[F.PROGRESS],
  status: (a, b) => collator.compare(a.status, b.status),
  down: (a, b) => a.row[F.DOWN_RATE] - b.row[F.DOWN_RATE],
  up: (a, b) => a.row[F.UP_RATE] - b.row[F.UP_RATE],
  eta: (a, b) => a.row[F.ETA] - b.row[F.ETA],
  ratio: (a, b) => a.row[F.RATIO] - b.row[F.RATIO],
  peers: (a, b) => a.row[F.PEERS] - b.row[F.PEERS],
  seeds: (a, b) => a.row[F.SEEDS] - b.row[F.SEEDS],
  added: (a, b) => a.row[F.ADDED] - b.row[F.ADDED],
  queue: (a, b) => a.row[F.QUEUE] - b.row[F.QUEUE],
};

function makeItem(row, version) {
  const hash = row[F.HASH];
  const name = typeof row[F.NAME] === 'string' && row[F.NAME] ? row[F.NAME] : hash;
  return { hash, row, name, nameKey: name.toLowerCase(), status: statusText(row), category: category(row), version };
}

export class TorrentStore {
  constructor() {
    this.items = new Map(); // hash -> { hash, row, nameKey, status, version }
    this.pending = new Map(); // hash -> dialog row, torrents waiting for the add dialog
    this.cid = 0;
    this.sortKey = 'queue';
    this.sortDesc = false;
    this.filterText = '';
    this.filterCategory = 'all';
    this.view = []; // items in display order
    this.viewDirty = true;
    this.listeners = new Set();
    this.stats = {};
  }

  onChange(fn) {
    this.listeners.add(fn);
  }

  emit(detail) {
    for (const fn of this.listeners) fn(detail);
  }

  // Applies one list reply; returns the failed-add and other messages.
  apply(reply) {
    let structural = false; // membership or sort order may have changed
    const changed = new Set();
    const full = Array.isArray(reply.torrents);
    if (full) {
      // The whole list: built afresh in one tight pass (10,000 rows at start).
      const items = new Map();
      for (const row of reply.torrents) {
        if (!Array.isArray(row) || typeof row[F.HASH] !== 'string') continue;
        const old = this.items.get(row[F.HASH]);
        items.set(row[F.HASH], makeItem(row, old ? old.version + 1 : 0));
        this.pending.delete(row[F.HASH]);
      }
      this.items = items;
      structural = true;
    }
    for (const row of full ? [] : reply.torrentp || []) {
      if (!Array.isArray(row) || typeof row[F.HASH] !== 'string') continue;
      const hash = row[F.HASH];
      const old = this.items.get(hash);
      const item = makeItem(row, old ? old.version + 1 : 0);
      // An update that leaves the sort value, the name and the category
      // alone keeps the order: no new sort when only the rates moved.
      if (!old || old.category !== item.category || old.nameKey !== item.nameKey ||
          COMPARE[this.sortKey](old, item) !== 0)
        structural = true;
      // Updated in place: the current view holds these objects.
      if (old) Object.assign(old, item);
      else this.items.set(hash, item);
      this.pending.delete(hash);
      changed.add(hash);
    }
    for (const hash of reply.torrentm || []) {
      if (this.items.delete(hash)) structural = true;
      this.pending.delete(hash);
    }
    for (const row of reply.torrentpd || []) {
      if (Array.isArray(row) && typeof row[D.HASH] === 'string' && !this.items.has(row[D.HASH]))
        this.pending.set(row[D.HASH], row);
    }
    if (Number.isInteger(reply.torrentc)) this.cid = reply.torrentc;
    // The seeding statistics ("stats"): empty until the stored torrents are loaded.
    if (reply.stats && typeof reply.stats === 'object' && !Array.isArray(reply.stats)) this.stats = reply.stats;
    if (structural) this.viewDirty = true;
    this.emit({ changed, full, structural, pending: this.pending });
    return Array.isArray(reply.messages) ? reply.messages : [];
  }

  forget(hashes) {
    for (const h of hashes) {
      this.items.delete(h);
      this.pending.delete(h);
    }
    this.viewDirty = true;
    this.emit({ changed: new Set(), structural: true, pending: this.pending });
  }

  setSort(key) {
    if (!COMPARE[key]) return;
    if (this.sortKey === key) this.sortDesc = !this.sortDesc;
    else {
      this.sortKey = key;
      this.sortDesc = false;
    }
    this.viewDirty = true;
    this.emit({ changed: new Set(), structural: true, pending: this.pending });
  }

  setFilter(text, cat) {
    this.filterText = text.trim().toLowerCase();
    this.filterCategory = cat;
    this.viewDirty = true;
    this.emit({ changed: new Set(), structural: true, pending: this.pending });
  }

  // The visible items in order; rebuilt only when something structural changed.
  getView() {
    if (!this.viewDirty) return this.view;
    const text = this.filterText;
    const cat = this.filterCategory;
    const out = [];
    for (const item of this.items.values()) {
      if (cat !== 'all' && item.category !== cat) continue;
      if (text && !item.nameKey.includes(text)) continue;
      out.push(item);
    }
    const cmp = COMPARE[this.sortKey];
    const dir = this.sortDesc ? -1 : 1;
    // Ties (many torrents share a rate of 0) in a fixed order, by hash.
    out.sort((a, b) => dir * cmp(a, b) || (a.hash < b.hash ? -1 : a.hash > b.hash ? 1 : 0));
    this.view = out;
    this.viewDirty = false;
    return out;
  }

  get(hash) {
    return this.items.get(hash);
  }
}
