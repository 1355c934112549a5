// Confirmations and the magnet link, shared by the toolbar and the details pane.
import { action, hashArgs } from './api.js';
import { el, modal, toast } from './dom.js';
import { plural } from './format.js';

export async function confirmRemove(store, hashes, withData) {
  const names = hashes.map((h) => (store.get(h) ? store.get(h).name : h));
  const list = el('ul', { class: 'name-list' }, names.slice(0, 10).map((n) => el('li', { text: n })));
  if (names.length > 10) list.append(el('li', { text: `… and ${names.length - 10} more` }));
  const content = el('div', {},
    el('p', { text: withData
      ? `Remove ${names.length === 1 ? 'this torrent' : plural(names.length, 'torrent')} and delete the downloaded files?`
      : `Remove ${names.length === 1 ? 'this torrent' : plural(names.length, 'torrent')}? The downloaded files stay.` }),
    list);
  return modal(withData ? 'Remove with data' : 'Remove', content, [
    { id: 'confirm-cancel', label: 'Cancel', value: false },
    { id: 'confirm-ok', label: withData ? 'Remove and delete files' : 'Remove', value: true, primary: true },
  ]);
}

export async function magnetLink(hash) {
  const reply = await action('magnet-link', hashArgs([hash]));
  if (typeof reply.link === 'string') return reply.link;
  throw new Error(typeof reply.message === 'string' ? reply.message : 'No magnet link');
}

export async function copyMagnet(hash) {
  if (!hash) return;
  const link = await magnetLink(hash);
  let copied = false;
  try {
    await navigator.clipboard.writeText(link);
    copied = true;
  } catch {
    // No clipboard access: the dialog below lets the user copy it.
  }
  const field = el('input', { type: 'text', id: 'magnet-text', class: 'wide', readOnly: true, value: link });
  field.addEventListener('focus', () => field.select());
  await modal('Magnet link', el('div', {},
    el('p', { text: copied ? 'Copied to the clipboard.' : 'Copy the link below.' }), field),
  [{ id: 'magnet-close', label: 'Close', value: true, primary: true }]);
  if (copied) toast('Magnet link copied');
}
