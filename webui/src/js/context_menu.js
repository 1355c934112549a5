// A menu of actions at the pointer (right click on a row) or at the
// selected row (the context-menu key or Shift+F10): arrow keys move, Enter
// runs, Escape or a click elsewhere closes.
import { el } from './dom.js';

let open = null; // { node, restore }

export function closeMenu() {
  if (!open) return;
  const { node, restore } = open;
  open = null;
  node.remove();
  document.removeEventListener('pointerdown', onOutside, true);
  window.removeEventListener('blur', closeMenu);
  window.removeEventListener('resize', closeMenu);
  if (restore && document.contains(restore)) restore.focus({ preventScroll: true });
}

function onOutside(e) {
  if (open && !open.node.contains(e.target)) closeMenu();
}

// items: [{ id, label, run, disabled }] or 'separator'. x, y: viewport
// coordinates of the menu's top left corner (kept on screen).
export function showMenu(items, x, y, label = 'Torrent actions') {
  closeMenu();
  const buttons = [];
  const node = el('div', { class: 'context-menu', role: 'menu', 'aria-label': label },
    items.map((it) => {
      if (it === 'separator') return el('div', { class: 'menu-sep', role: 'separator' });
      const b = el('button', {
        type: 'button', role: 'menuitem', id: `menu-${it.id}`, text: it.label, disabled: !!it.disabled,
        onclick: () => {
          closeMenu();
          it.run();
        },
      });
      buttons.push(b);
      return b;
    }));
  node.addEventListener('keydown', (e) => {
    const live = buttons.filter((b) => !b.disabled);
    const at = live.indexOf(document.activeElement);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      const step = e.key === 'ArrowDown' ? 1 : -1;
      live[(at + step + live.length) % live.length].focus();
    } else if (e.key === 'Home') live[0].focus();
    else if (e.key === 'End') live[live.length - 1].focus();
    else if (e.key === 'Escape' || e.key === 'Tab') closeMenu();
    else return;
    e.preventDefault();
    e.stopPropagation();
  });
  document.body.append(node);
  // Kept inside the window, also on a narrow screen.
  const w = node.offsetWidth;
  const h = node.offsetHeight;
  node.style.left = `${Math.max(4, Math.min(x, window.innerWidth - w - 4))}px`;
  node.style.top = `${Math.max(4, Math.min(y, window.innerHeight - h - 4))}px`;
  open = { node, restore: document.activeElement };
  document.addEventListener('pointerdown', onOutside, true);
  window.addEventListener('blur', closeMenu);
  window.addEventListener('resize', closeMenu);
  const first = buttons.find((b) => !b.disabled);
  if (first) first.focus();
  return node;
}
