// The details pane of one torrent: general facts from the list row, and the
// files (with priorities, download and play links), peers and trackers from
// the detail actions, refreshed while the pane is open.
import { action, hashArgs, downloadUrl, playerUrl } from './api.js';
import { el, $ } from './dom.js';
import { F } from './rows.js';
import * as fmt from './format.js';
import { copyMagnet } from './torrent_actions.js';
import { padSizes, realFiles } from './pad_files.js';

const REFRESH_MS = 2000;
const PRIORITIES = [['0', 'Skip'], ['1', 'Low'], ['2', 'Normal'], ['3', 'High']];
const MEDIA = /\.(mkv|mp4|m4v|mov|webm|avi|ts|m2ts|mpg|mpeg|ogv|ogg|oga|mp3|m4a|aac|flac|wav|aif|aiff|opus)$/i;

export function isMedia(name) {
  return MEDIA.test(name);
}

// "files": [hash, [row, ...], ...] and "peers" alike: the list of one hash.
function listFor(pairs, hash) {
  if (!Array.isArray(pairs)) return undefined;
  for (let i = 0; i + 1 < pairs.length; i += 2) if (pairs[i] === hash) return pairs[i + 1];
  return undefined;
}

function table(headers, rows) {
  return el('table', { class: 'grid' },
    el('thead', {}, el('tr', {}, headers.map((h) => el('th', { text: h })))),
    el('tbody', {}, rows));
}

function facts(pairs) {
  return el('dl', { class: 'facts' }, pairs.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })]));
}

export class Details {
  constructor(root, store, onError) {
    this.root = root;
    this.body = $('#details-body', root);
    this.store = store;
    this.onError = onError;
    this.hash = null;
    this.tab = 'general';
    this.timer = null;
    this.loading = false;
    this.seq = 0;
    this.onTabChange = null;
    for (const b of root.querySelectorAll('[data-tab]')) {
      b.addEventListener('click', () => {
        this.tab = b.dataset.tab;
        if (this.onTabChange) this.onTabChange(this.tab);
        this.refresh(true);
      });
    }
    $('#details-close', root).addEventListener('click', () => this.hide());
  }

  show(hash) {
    const wasHidden = this.root.hidden;
    this.root.hidden = false;
    if (hash !== this.hash) this.select(hash);
    else if (wasHidden) this.refresh(true);
  }

  hide() {
    this.root.hidden = true;
    clearTimeout(this.timer);
  }

  select(hash) {
    if (hash === this.hash) return;
    this.hash = hash;
    if (!this.root.hidden) this.refresh(true);
  }

  onListChange(changed, full) {
    if (this.root.hidden || !this.hash) return;
    if (!this.store.get(this.hash)) {
      this.hash = null;
      this.body.replaceChildren(el('p', { class: 'muted', text: 'Select a torrent.' }));
    } else if (this.tab === 'general' && (full || changed.has(this.hash))) {
      this.refresh(false);
    }
  }

  async refresh(fromUser) {
    clearTimeout(this.timer);
    for (const b of this.root.querySelectorAll('[data-tab]')) b.classList.toggle('active', b.dataset.tab === this.tab);
    if (this.root.hidden) return;
    const hash = this.hash;
    const item = hash && this.store.get(hash);
    if (!item) {
      this.body.replaceChildren(el('p', { class: 'muted', text: 'Select a torrent.' }));
      return;
    }
    if (this.loading && !fromUser) return;
    this.loading = true;
    const seq = ++this.seq; // only the newest answer is shown
    try {
      const content = await this.render(item);
      if (seq === this.seq && hash === this.hash && content) {
        // Keep the user's place in a long file list across refreshes.
        const scroll = this.body.scrollTop;
        if (!this.body.contains(document.activeElement) || fromUser) {
          this.body.replaceChildren(content);
          this.body.scrollTop = scroll;
        }
      }
    } catch (e) {
      this.onError(e);
    } finally {
      if (seq === this.seq) this.loading = false;
    }
    if (seq === this.seq && this.tab !== 'general') {
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.refresh(false), REFRESH_MS);
    }
  }

  async render(item) {
    switch (this.tab) {
      case 'files': return this.renderFiles(item);
      case 'peers': return this.renderPeers(item);
      case 'props': return this.renderProps(item);
      default: return this.renderGeneral(item);
    }
  }

  renderGeneral(item) {
    const r = item.row;
    return el('div', { class: 'general' },
      facts([
        ['Name', item.name],
        ['Status', item.status],
        ['Saved in', r[F.SAVE_PATH]],
        ['Size', fmt.size(padSizes.realSize(item.hash, r[F.SIZE]))],
        ['Done', fmt.permille(r[F.PROGRESS])],
        ['Left', fmt.size(r[F.REMAINING])],
        ['Downloaded', fmt.size(r[F.DOWNLOADED])],
        ['Uploaded', fmt.size(r[F.UPLOADED])],
        ['Ratio', fmt.ratio(r[F.RATIO])],
        ['Availability', (r[F.AVAILABILITY] / 65536).toFixed(3)],
        ['Added', fmt.date(r[F.ADDED])],
        ['Completed', fmt.date(r[F.COMPLETED])],
        ['Info-hash', item.hash],
      ]),
      el('div', { class: 'row-buttons' },
        el('button', { type: 'button', id: 'details-magnet', text: 'Copy magnet link',
          onclick: () => copyMagnet(item.hash).catch(this.onError) })));
  }

  async renderFiles(item) {
    const reply = await action('getfiles', hashArgs([item.hash]));
    if (!('files' in reply)) {
      // A server without the file list: the first file can still be fetched.
      return el('div', {},
        el('p', { class: 'muted', text: 'This server does not list files yet.' }),
        this.fileLinks(item.hash, 0, item.name));
    }
    const files = listFor(reply.files, item.hash);
    if (!Array.isArray(files)) return el('p', { class: 'muted', text: 'No file list yet (waiting for metadata).' });
    padSizes.learn(item.hash, files);
    // Pad files are not shown; the others keep the torrent's own indexes.
    const rows = realFiles(files).map(({ file: f, index }) => {
      const [name, size, done, prio, path] = f;
      const select = el('select', { class: 'prio', 'aria-label': `Priority of ${name}`, dataset: { index: String(index) } },
        PRIORITIES.map(([v, label]) => el('option', { value: v, text: label, selected: Number(v) === prio })));
      select.addEventListener('change', () => this.setPriority(item.hash, [index], select.value));
      return el('tr', { dataset: { index: String(index) } },
        el('td', { class: 'path', text: path || name, title: path || name }),
        el('td', { text: fmt.size(size) }),
        el('td', { text: size > 0 ? fmt.permille(Math.floor((done * 1000) / size)) : '100.0%' }),
        el('td', {}, select),
        el('td', {}, this.fileLinks(item.hash, index, name)));
    });
    return table(['File', 'Size', 'Done', 'Priority', ''], rows);
  }

  fileLinks(hash, index, name) {
    const links = el('span', { class: 'file-links' },
      el('a', { href: downloadUrl(hash, index), download: name, class: 'download', text: 'Download' }));
    if (isMedia(name)) {
      // In this tab (the player links back); a new one when the user asks for it.
      links.append(' ', el('a', { href: playerUrl(hash, index, name), class: 'play', text: 'Play' }));
    }
    return links;
  }

  async setPriority(hash, indexes, priority) {
    try {
      await action('setprio', `&hash=${hash}&p=${priority}${indexes.map((i) => `&f=${i}`).join('')}`);
    } catch (e) {
      this.onError(e);
    }
    this.refresh(true);
  }

  async renderPeers(item) {
    const reply = await action('getpeers', hashArgs([item.hash]));
    if (!('peers' in reply)) return el('p', { class: 'muted', text: 'This server does not list peers yet.' });
    const peers = listFor(reply.peers, item.hash);
    if (!Array.isArray(peers) || peers.length === 0) return el('p', { class: 'muted', text: 'No peers connected.' });
    return table(['Address', 'Client', 'Flags', 'Has', 'Down', 'Up', 'Downloaded', 'Uploaded'],
      peers.map((p) => el('tr', {},
        el('td', { text: p[1] }), el('td', { text: p[5] }), el('td', { class: 'mono', text: p[6] }),
        el('td', { text: fmt.permille(p[7]) }), el('td', { text: fmt.rate(p[8]) }), el('td', { text: fmt.rate(p[9]) }),
        el('td', { text: fmt.size(p[14]) }), el('td', { text: fmt.size(p[13]) }))));
  }

  async renderProps(item) {
    const reply = await action('getprops', hashArgs([item.hash]));
    if (!Array.isArray(reply.props)) return el('p', { class: 'muted', text: 'This server does not report properties yet.' });
    const p = reply.props[0];
    if (!p) return el('p', { class: 'muted', text: 'No properties.' });
    // Trackers are separated by the four characters \r\n; an empty line
    // starts a new tier.
    const trackers = String(p.trackers || '').split('\\r\\n');
    while (trackers.length && trackers[trackers.length - 1] === '') trackers.pop();
    const limit = (v) => (v > 0 ? fmt.rate(v) : 'none');
    return el('div', {},
      el('h3', { text: 'Trackers' }),
      trackers.length
        ? el('ol', { class: 'trackers' }, trackers.map((t) => el('li', { class: t ? '' : 'tier-break', text: t || '(next tier)' })))
        : el('p', { class: 'muted', text: 'No trackers.' }),
      facts([
        ['Download limit', limit(p.dlrate)],
        ['Upload limit', limit(p.ulrate)],
        ['DHT', p.dht ? 'on' : 'off'],
        ['Peer exchange', p.pex ? 'on' : 'off'],
        ['Super-seeding', p.superseed ? 'on' : 'off'],
      ]));
  }
}
