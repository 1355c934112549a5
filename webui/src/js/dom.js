// Small DOM helpers. Everything that may come from a torrent goes in as
// text (textContent / attributes), never as HTML.

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function $(selector, root = document) {
  return root.querySelector(selector);
}

export function clear(node) {
  node.replaceChildren();
}

// Brief notices at the bottom right; errors stay a little longer.
export function toast(message, kind = 'info') {
  const host = $('#toasts');
  if (!host) return;
  const node = el('div', { class: `toast ${kind}`, role: 'status', text: message });
  host.append(node);
  setTimeout(() => node.remove(), kind === 'error' ? 8000 : 4000);
}

// A modal dialog built from content; resolves with the value a button gives.
export function modal(title, content, buttons) {
  return new Promise((resolve) => {
    const dialog = el('dialog', { class: 'modal' });
    const close = (value) => {
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    const bar = el('div', { class: 'modal-buttons' },
      buttons.map((b) => el('button', {
        type: 'button', id: b.id, class: b.primary ? 'primary' : '', text: b.label,
        onclick: () => close(b.value),
      })));
    dialog.append(el('h2', { text: title }), content, bar);
    dialog.addEventListener('cancel', (e) => {
      e.preventDefault();
      close(undefined);
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}
