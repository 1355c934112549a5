// The torrent row of the list protocol: 30 elements, by position.
export const F = Object.freeze({
  HASH: 0,
  STATUS: 1,
  NAME: 2,
  SIZE: 3,
  PROGRESS: 4, // thousandths
  DOWNLOADED: 5,
  UPLOADED: 6,
  RATIO: 7, // thousandths
  UP_RATE: 8,
  DOWN_RATE: 9,
  ETA: 10,
  PEERS: 12,
  PEERS_SWARM: 13,
  SEEDS: 14,
  SEEDS_SWARM: 15,
  AVAILABILITY: 16, // 1/65536
  QUEUE: 17,
  REMAINING: 18,
  ADDED: 23,
  COMPLETED: 24,
  SAVE_PATH: 26,
  EXTRA: 29, // [.., .., status text, hash, added, completed, .., save path, 0, ""]
});

// Status bits. 8 is set for a paused torrent and also for a running one
// that is not checking (1 + 8): "paused" is 8 without 1 and 2.
export const S = Object.freeze({
  STARTED: 1,
  CHECKING: 2,
  LOADED: 8,
  ERROR: 16,
  AUTO: 64,
  METADATA: 128,
});

// The dialog row ("torrentpd"): hash, name, peers, swarm peers, seeds, swarm seeds.
export const D = Object.freeze({ HASH: 0, NAME: 1, PEERS: 2, PEERS_SWARM: 3, SEEDS: 4, SEEDS_SWARM: 5 });

export function statusText(row) {
  const extra = row[F.EXTRA];
  if (Array.isArray(extra) && typeof extra[2] === 'string' && extra[2]) return extra[2];
  const bits = row[F.STATUS];
  if (bits & S.ERROR) return 'Error';
  if (bits & S.CHECKING) return 'Checking';
  if (isPaused(row)) return (bits & S.AUTO) ? 'Queued' : 'Stopped';
  if (row[F.PROGRESS] >= 1000) return 'Seeding';
  return 'Downloading';
}

// A coarse state for the category filter and the row colour.
export function category(row) {
  const bits = row[F.STATUS];
  if (bits & S.ERROR) return 'error';
  if (bits & S.CHECKING) return 'checking';
  if (isPaused(row)) return 'paused';
  if (row[F.PROGRESS] >= 1000) return 'seeding';
  return 'downloading';
}

export function isPaused(row) {
  return (row[F.STATUS] & (S.STARTED | S.CHECKING)) === 0;
}
