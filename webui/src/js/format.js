// Display formats for sizes, rates, times, ratios and counted nouns. Sizes
// are counted in 1024s and named so (IEC units: KiB, MiB, ...), as the
// settings name their limits.

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

export function size(bytes) {
  if (!Number.isFinite(bytes) || bytes <= 0) return bytes === 0 ? '0 B' : '';
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v >= 100 || u === 0 ? Math.round(v) : v.toFixed(1)} ${UNITS[u]}`;
}

export function rate(bytesPerSecond) {
  return bytesPerSecond > 0 ? `${size(bytesPerSecond)}/s` : '';
}

export function eta(seconds) {
  if (!(seconds > 0)) return '';
  if (seconds >= 365 * 86400) return '∞';
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

export function permille(p) {
  return `${(p / 10).toFixed(1)}%`;
}

export function ratio(thousandths) {
  return (thousandths / 1000).toFixed(2);
}

const dateFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
});

export function date(epochSeconds) {
  return epochSeconds > 0 ? dateFormat.format(new Date(epochSeconds * 1000)) : '';
}

export function count(connected, known) {
  return known > 0 ? `${connected} (${known})` : String(connected);
}

// "1 torrent", "2 torrents"; the plural form given when it is not noun + "s".
export function plural(n, noun, many = `${noun}s`) {
  return `${n} ${n === 1 ? noun : many}`;
}
