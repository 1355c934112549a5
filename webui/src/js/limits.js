// The global speed limits ("max_dl_rate", "max_ul_rate", in KiB/s, 0 for
// none): shown in the status bar, set from there in one small dialog.
import { action } from './api.js';
import { el, modal, toast } from './dom.js';
import * as fmt from './format.js';

function limitText(kib) {
  return kib > 0 ? fmt.rate(kib * 1024) : 'no limit';
}

export function limitsText(downKiB, upKiB) {
  return `Limits ↓ ${limitText(downKiB)} ↑ ${limitText(upKiB)}`;
}

// Resolves once the dialog is closed (and the change sent).
export async function openLimits(onError) {
  let reply;
  try {
    reply = await action('getsettings');
  } catch (e) {
    return onError(e);
  }
  const rows = Array.isArray(reply.settings) ? reply.settings : [];
  const current = (name) => {
    const row = rows.find((r) => Array.isArray(r) && r[0] === name);
    return row ? Math.max(0, Number(row[2]) || 0) : 0;
  };
  const field = (id, name) => el('input', { type: 'number', id, min: 0, step: 1, value: String(current(name)), inputmode: 'numeric' });
  const down = field('limit-down', 'max_dl_rate');
  const up = field('limit-up', 'max_ul_rate');
  const ok = await modal('Speed limits', el('div', { class: 'limits-form' },
    el('label', { for: 'limit-down', text: 'Download (KiB/s, 0 = no limit)' }), down,
    el('label', { for: 'limit-up', text: 'Upload (KiB/s, 0 = no limit)' }), up), [
    { id: 'limits-cancel', label: 'Cancel', value: false },
    { id: 'limits-save', label: 'Set', value: true, primary: true },
  ]);
  if (!ok) return;
  const value = (node) => String(Math.max(0, Math.floor(Number(node.value) || 0)));
  try {
    const result = await action('setsetting', `&s=max_dl_rate&v=${value(down)}&s=max_ul_rate&v=${value(up)}`);
    if (Array.isArray(result.messages) && result.messages.length) toast('The limits were not accepted', 'error');
  } catch (e) {
    onError(e);
  }
}
