// The seeding statistics the list reply carries under "stats": totals of
// this period ("cur...") beside those of the one before ("prv...").
import { el, modal } from './dom.js';
import * as fmt from './format.js';

function duration(seconds) {
  if (!(seconds > 0)) return '0 s';
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  return d > 0 ? `${d} d ${h} h` : h > 0 ? `${h} h ${m} min` : `${m} min`;
}

const ROWS = [
  ['ttu', 'Uploaded', (v) => fmt.size(Number(v) || 0)],
  ['ttd', 'Downloaded', (v) => fmt.size(Number(v) || 0)],
  ['tst', 'Seeding time', (v) => duration(Number(v))],
  ['cst', 'Torrents seeded', (v) => String(v)],
  ['ast', 'Seeding now', (v) => String(v)],
  ['scr', 'Seeding score', (v) => String(v)],
  ['ts', 'As of', (v) => String(v || '')],
];

export function showStats(stats) {
  const cell = (prefix, [key, , show]) => el('td', { text: (prefix + key) in stats ? show(stats[prefix + key]) : '' });
  const table = el('table', { class: 'grid stats' },
    el('thead', {}, el('tr', {}, el('th', { text: '' }), el('th', { text: 'This period' }), el('th', { text: 'The one before' }))),
    el('tbody', {}, ROWS.map((row) => el('tr', {}, el('th', { text: row[1] }), cell('cur', row), cell('prv', row)))));
  return modal('Statistics', table, [{ id: 'stats-close', label: 'Close', value: true, primary: true }]);
}
