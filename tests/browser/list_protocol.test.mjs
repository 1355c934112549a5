// The page's copy of the torrent list, fed replies of the list protocol:
// full list, incremental changes, removals, torrents waiting in the add
// dialog, sort order kept without re-sorting when only rates move.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TorrentStore } from '../../webui/src/js/torrent_store.js';

// 137: running, with metadata (1 + 8 + 128); 136: paused (8 + 128).
function row(hash, { name = hash, bits = 137, progress = 0, down = 0, queue = 0, text = 'Downloading' } = {}) {
  const r = [hash, bits, name, 1000, progress, 0, 0, 0.0, 0, down, 0, '', 0, 0, 0, 0, 0, queue, 0,
    '', '', '', hash, 1700000000, 0, '', '/d', 0, ''];
  r.push(['', '', text, hash, 1700000000, 0, '', '/d', 0, '']);
  return r;
}
const H = (c) => c.repeat(40);
const names = (store) => store.getView().map((it) => it.name);

test('full list, then changes, removals and dialog rows by cache id', () => {
  const store = new TorrentStore();
  const events = [];
  store.onChange((e) => events.push(e));

  store.apply({ torrents: [row(H('a'), { name: 'A', queue: 1 }), row(H('b'), { name: 'B', queue: 0 })],
    torrentpd: [], label: [], torrentc: 5, messages: null, stats: {} });
  assert.equal(store.cid, 5);
  assert.deepEqual(names(store), ['B', 'A']); // by queue position

  // A changed row replaces the old one; the view object stays the same one.
  const before = store.get(H('a'));
  store.apply({ torrentp: [row(H('a'), { name: 'A', queue: 1, progress: 500, down: 10 })], torrentpd: [],
    torrentm: [], torrentc: 6, messages: null });
  assert.equal(store.get(H('a')), before);
  assert.equal(store.get(H('a')).row[4], 500);
  assert.equal(events.at(-1).structural, false, 'only rates moved: no new sort');
  assert.ok(events.at(-1).changed.has(H('a')));

  // A torrent waiting for the add dialog, then committed (it shows up as a row).
  store.apply({ torrentp: [], torrentpd: [[H('c'), 'C', 0, 0, 0, 0]], torrentm: [], torrentc: 7, messages: null });
  assert.ok(store.pending.has(H('c')));
  assert.deepEqual(names(store), ['B', 'A']);
  store.apply({ torrentp: [row(H('c'), { name: 'C', queue: 2 })], torrentpd: [], torrentm: [], torrentc: 8, messages: null });
  assert.equal(store.pending.size, 0);
  assert.deepEqual(names(store), ['B', 'A', 'C']);

  // Removal.
  store.apply({ torrentp: [], torrentpd: [], torrentm: [H('b')], torrentc: 9, messages: null });
  assert.deepEqual(names(store), ['A', 'C']);
  assert.equal(store.get(H('b')), undefined);

  // Failed adds come back as messages.
  const msgs = store.apply({ torrentp: [], torrentpd: [], torrentm: [], torrentc: 9,
    messages: [{ code: 1, url: 'http://x/y.torrent' }] });
  assert.deepEqual(msgs, [{ code: 1, url: 'http://x/y.torrent' }]);
});

test('sorting, filtering and categories', () => {
  const store = new TorrentStore();
  store.apply({ torrents: [
    row(H('1'), { name: 'Zeta', down: 5 }),
    row(H('2'), { name: 'alpha', down: 50, bits: 8 + 128, text: 'Stopped' }),
    row(H('3'), { name: 'Beta', down: 1, bits: 16 + 128, text: 'Error: disk full' }),
  ], torrentc: 1 });
  store.setSort('name');
  assert.deepEqual(names(store), ['alpha', 'Beta', 'Zeta']);
  store.setSort('name');
  assert.deepEqual(names(store), ['Zeta', 'Beta', 'alpha']);
  store.setSort('down');
  assert.deepEqual(names(store), ['Beta', 'Zeta', 'alpha']);
  // A rate change under a rate sort re-sorts.
  store.apply({ torrentp: [row(H('3'), { name: 'Beta', down: 100, bits: 16 + 128, text: 'Error: disk full' })], torrentc: 2 });
  assert.deepEqual(names(store), ['Zeta', 'alpha', 'Beta']);
  store.setFilter('ETA', 'all');
  assert.deepEqual(names(store), ['Zeta', 'Beta']);
  store.setFilter('', 'paused');
  assert.deepEqual(names(store), ['alpha']);
  store.setFilter('', 'error');
  assert.deepEqual(names(store), ['Beta']);
  assert.equal(store.get(H('3')).status, 'Error: disk full');
});

test('a row without a name shows its hash; malformed rows are skipped', () => {
  const store = new TorrentStore();
  const nameless = row(H('d'));
  nameless[2] = null;
  store.apply({ torrents: [nameless, null, 'x', [42]], torrentc: 1 });
  assert.deepEqual(names(store), [H('d')]);
});
