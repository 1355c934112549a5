// Talks to the client's local server. The launcher hands us "localauth" in
// our own URL; every API request carries it as a query value, and the
// session token (from token.html) as the X-Vlweb-Token header. Neither is
// ever logged or stored.

const launchParams = new URLSearchParams(location.search);
const localauth = launchParams.get('localauth') || '';
let token = null;
let tokenRequest = null;

const REQUEST_TIMEOUT_MS = 30000;

export class AuthError extends Error {
  constructor() {
    super('not authorised');
  }
}

export function launchParam(name) {
  return launchParams.get(name);
}

// Adds the local credentials to a same-origin URL (links, media sources).
export function withAuth(path) {
  if (!localauth) return path;
  return path + (path.includes('?') ? '&' : '?') + 'localauth=' + encodeURIComponent(localauth);
}

async function fetchToken() {
  const r = await fetch(withAuth('/gui/token.html'), {
    cache: 'no-store',
    signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
  });
  if (r.status === 403) throw new AuthError();
  if (!r.ok) throw new Error(`token: ${r.status}`);
  const doc = new DOMParser().parseFromString(await r.text(), 'text/html');
  const node = doc.getElementById('token');
  token = node ? node.textContent : '';
}

async function ensureToken() {
  if (token !== null) return;
  if (!tokenRequest) tokenRequest = fetchToken().finally(() => { tokenRequest = null; });
  await tokenRequest;
}

function tokenRefused(r) {
  return r.status === 400 && /token/i.test(r.statusText || '');
}

// A request with the token; one retry with a fresh token when the server
// no longer knows ours (it restarted).
async function authorisedFetch(url, init = {}) {
  for (let attempt = 0; ; attempt++) {
    await ensureToken();
    const headers = new Headers(init.headers || {});
    headers.set('X-Vlweb-Token', token);
    const r = await fetch(withAuth(url), {
      cache: 'no-store',
      ...init,
      headers,
      signal: init.signal || AbortSignal.timeout(REQUEST_TIMEOUT_MS),
    });
    if (r.status === 403) throw new AuthError();
    if (tokenRefused(r) && attempt === 0) {
      token = null;
      continue;
    }
    return r;
  }
}

// Builds a query text. Values are percent-encoded; arrays repeat the name.
// Torrent hashes must follow another value: the server only sees "&hash=".
export function query(pairs) {
  const parts = [];
  for (const [name, value] of pairs) {
    if (value === undefined || value === null) continue;
    parts.push(`${name}=${encodeURIComponent(String(value))}`);
  }
  return parts.join('&');
}

export function hashArgs(hashes) {
  return hashes.map((h) => `&hash=${h}`).join('');
}

// GET /gui/?<q>; resolves with the parsed JSON reply.
export async function api(q, init = {}) {
  const r = await authorisedFetch('/gui/?' + q, init);
  if (!r.ok) throw new Error(`${r.status} ${r.statusText}`);
  return r.json();
}

export function action(name, extra = '') {
  return api(query([['action', name]]) + extra);
}

// A refused upload: the HTTP status, and the server's error value from a
// status text "Invalid Request (<value>)" (null when there is none).
export class UploadError extends Error {
  constructor(status, statusText) {
    super(`${status} ${statusText}`);
    this.status = status;
    const m = /\((-?\d+)\)\s*$/.exec(statusText || '');
    this.code = m ? Number(m[1]) : null;
  }
}

// Posts .torrent files one at a time as the multipart form of "add-file".
export async function uploadTorrent(file) {
  const form = new FormData();
  // The server takes a part only when it is typed exactly like this.
  form.append('torrent_file', new Blob([file], { type: 'application/x-bittorrent' }), file.name);
  const r = await authorisedFetch('/gui/?action=add-file', { method: 'POST', body: form });
  if (!r.ok) throw new UploadError(r.status, r.statusText);
  return r.json();
}

// The web UI's own preference text, kept by the server's general store.
const PREFS_KEY = '/store/webui.cookie';

export async function loadPrefs() {
  try {
    const r = await authorisedFetch(PREFS_KEY);
    if (!r.ok) return {};
    const value = JSON.parse(await r.text());
    return value && typeof value === 'object' ? value : {};
  } catch (e) {
    if (e instanceof AuthError) throw e;
    return {};
  }
}

export async function savePrefs(prefs) {
  try {
    await authorisedFetch(PREFS_KEY, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(prefs),
    });
  } catch {
    // Preferences are a convenience; the next change tries again.
  }
}

// Media endpoints (no token needed: they authenticate by localauth alone).
export function mediaUrl(endpoint, pairs) {
  return withAuth(`/${endpoint}?` + query(pairs));
}

export function downloadUrl(hash, fileIndex) {
  return withAuth('/download?' + query([['ih', hash], ['file', fileIndex]]));
}

export function playerUrl(hash, fileIndex, name) {
  const q = query([['ih', hash], ['file', fileIndex], ['name', name]]);
  return withAuth(`player.html?${q}`);
}

// Asks for the token now, for a page whose first requests all need it (the
// list). The player's stream needs none: it asks when it first calls the API.
export function warmToken() {
  ensureToken().catch(() => {
    // The first request asks again and reports the failure.
  });
}
