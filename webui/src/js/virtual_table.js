// The torrent table: only the rows in view (plus a few) exist in the DOM; a
// fixed pool of row elements is moved and refilled as the list scrolls, and
// a cell is written only when its text changed.
import { el } from './dom.js';
import { F } from './rows.js';
import * as fmt from './format.js';
import { padSizes } from './pad_files.js';

export const ROW_HEIGHT = 28;
const OVERSCAN = 6;

export const COLUMNS = [
  { key: 'queue', label: '#', width: '60px', text: (it) => (it.row[F.QUEUE] >= 0 ? String(it.row[F.QUEUE] + 1) : '') },
  { key: 'name', label: 'Name', width: 'minmax(200px, 4fr)', text: (it) => it.name },
  // Pad files left out once the torrent's file list is known.
  { key: 'size', label: 'Size', width: '90px', text: (it) => fmt.size(padSizes.realSize(it.hash, it.row[F.SIZE])) },
  { key: 'progress', label: 'Progress', width: '120px', progress: true, text: (it) => fmt.permille(it.row[F.PROGRESS]) },
  { key: 'status', label: 'Status', width: 'minmax(110px, 1.3fr)', text: (it) => it.status },
  { key: 'down', label: 'Down', width: '90px', text: (it) => fmt.rate(it.row[F.DOWN_RATE]) },
  { key: 'up', label: 'Up', width: '90px', text: (it) => fmt.rate(it.row[F.UP_RATE]) },
  { key: 'eta', label: 'ETA', width: '80px', text: (it) => fmt.eta(it.row[F.ETA]) },
  { key: 'ratio', label: 'Ratio', width: '60px', text: (it) => fmt.ratio(it.row[F.RATIO]) },
  { key: 'peers', label: 'Peers', width: '70px', text: (it) => fmt.count(it.row[F.PEERS], it.row[F.PEERS_SWARM]) },
  { key: 'seeds', label: 'Seeds', width: '70px', text: (it) => fmt.count(it.row[F.SEEDS], it.row[F.SEEDS_SWARM]) },
  // The added time never changes: formatted once per torrent.
  { key: 'added', label: 'Added', width: '140px', text: (it) => (it.addedText ??= fmt.date(it.row[F.ADDED])) },
];

export class VirtualTable {
  // host: the scrolling element; header: the element for the column heads.
  constructor(host, header, store, selection, handlers) {
    this.host = host;
    this.store = store;
    this.selection = selection;
    this.handlers = handlers;
    this.pool = [];
    this.frameRequested = false;
    this.template = COLUMNS.map((c) => c.width).join(' ');

    header.style.gridTemplateColumns = this.template;
    this.headCells = COLUMNS.map((c) => el('div', {
      class: 'th', role: 'columnheader', dataset: { key: c.key }, text: c.label,
      onclick: () => handlers.onSort(c.key),
    }));
    header.replaceChildren(...this.headCells);

    this.sizer = el('div', { class: 'sizer' });
    this.rowsLayer = el('div', { class: 'rows', role: 'rowgroup' });
    this.empty = el('div', { class: 'empty', text: 'No torrents. Drop .torrent files here or use Add.' });
    host.replaceChildren(this.sizer, this.rowsLayer, this.empty);

    host.addEventListener('scroll', () => this.schedule(), { passive: true });
    new ResizeObserver(() => this.schedule()).observe(host);
    this.rowsLayer.addEventListener('click', (e) => this.onRowEvent(e, handlers.onClick));
    this.rowsLayer.addEventListener('dblclick', (e) => this.onRowEvent(e, handlers.onOpen));
    this.rowsLayer.addEventListener('contextmenu', (e) => this.onRowEvent(e, handlers.onMenu));
  }

  onRowEvent(e, fn) {
    const rowEl = e.target.closest('.tr');
    if (!rowEl || !rowEl.dataset.hash || !fn) return;
    fn(rowEl.dataset.hash, e);
  }

  // Coalesces redraws into one per animation frame.
  schedule() {
    if (this.frameRequested) return;
    this.frameRequested = true;
    requestAnimationFrame(() => {
      this.frameRequested = false;
      this.render();
    });
  }

  makeRow() {
    const cells = COLUMNS.map((c) => {
      if (!c.progress) return el('div', { class: `td col-${c.key}`, role: 'cell' });
      const bar = el('div', { class: 'bar' });
      const label = el('span');
      const cell = el('div', { class: `td col-${c.key}`, role: 'cell' }, el('div', { class: 'progress' }, bar, label));
      cell.bar = bar;
      cell.label = label;
      return cell;
    });
    const node = el('div', { class: 'tr', role: 'row' }, cells);
    node.style.gridTemplateColumns = this.template;
    node.cells = cells;
    node.texts = new Array(COLUMNS.length).fill(null);
    node.item = null;
    node.version = -1;
    node.top = -1;
    node.stateClass = '';
    node.selected = false;
    this.rowsLayer.append(node);
    return node;
  }

  fill(node, item) {
    if (node.item === item && node.version === item.version) return;
    node.item = item;
    node.version = item.version;
    node.dataset.hash = item.hash;
    for (let i = 0; i < COLUMNS.length; i++) {
      const c = COLUMNS[i];
      const text = c.text(item);
      if (node.texts[i] === text) continue;
      node.texts[i] = text;
      const cell = node.cells[i];
      if (c.progress) {
        cell.label.textContent = text;
        cell.bar.style.transform = `scaleX(${Math.min(1, item.row[F.PROGRESS] / 1000)})`;
      } else {
        cell.textContent = text;
        if (c.key === 'name') cell.title = text;
      }
    }
    const state = `state-${item.category}`;
    if (node.stateClass !== state) {
      if (node.stateClass) node.classList.remove(node.stateClass);
      node.classList.add(state);
      node.stateClass = state;
    }
  }

  render() {
    const view = this.store.getView();
    const total = view.length;
    this.sizer.style.height = `${total * ROW_HEIGHT}px`;
    this.empty.hidden = this.store.items.size > 0;
    const viewport = this.host.clientHeight;
    const scrollTop = this.host.scrollTop;
    const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
    const wanted = Math.ceil(viewport / ROW_HEIGHT) + 2 * OVERSCAN;
    while (this.pool.length < wanted) this.pool.push(this.makeRow());
    // Row index i always lives in pool slot i % n: scrolling by k rows
    // refills only the k slots whose rows came into view.
    const n = this.pool.length;
    const shown = [];
    for (let slot = 0; slot < n; slot++) {
      const node = this.pool[slot];
      const index = first + ((slot - (first % n)) + n) % n;
      if (index >= total) {
        if (!node.hidden) {
          node.hidden = true;
          node.item = null;
          node.top = -1;
          delete node.dataset.hash;
        }
        continue;
      }
      if (node.hidden) node.hidden = false;
      const item = view[index];
      shown.push(item);
      this.fill(node, item);
      const top = index * ROW_HEIGHT;
      if (node.top !== top) {
        node.top = top;
        node.style.transform = `translateY(${top}px)`;
        node.setAttribute('aria-rowindex', String(index + 1));
      }
      const selected = this.selection.has(item.hash);
      if (node.selected !== selected) {
        node.selected = selected;
        node.classList.toggle('selected', selected);
      }
    }
    for (const cell of this.headCells) {
      const active = cell.dataset.key === this.store.sortKey;
      cell.classList.toggle('sorted', active);
      cell.classList.toggle('desc', active && this.store.sortDesc);
    }
    if (this.handlers.onRendered) this.handlers.onRendered(total, shown);
  }

  // The scroll range must cover the list before a scroll position is set
  // (the first render may not have run yet).
  fitHeight() {
    this.sizer.style.height = `${this.store.getView().length * ROW_HEIGHT}px`;
  }

  // Scrolls just enough to show the row.
  scrollIntoView(index) {
    this.fitHeight();
    const top = index * ROW_HEIGHT;
    if (top < this.host.scrollTop) this.host.scrollTop = top;
    else if (top + ROW_HEIGHT > this.host.scrollTop + this.host.clientHeight)
      this.host.scrollTop = top + ROW_HEIGHT - this.host.clientHeight;
    this.schedule();
  }

  scrollToIndex(index) {
    this.fitHeight();
    this.host.scrollTop = index * ROW_HEIGHT;
    this.schedule();
  }
}
