// 10,000 paused torrents: the list renders, keeps only the rows in view in
// the page, and shows the right rows at the top, in the middle and at the
// end, also after sorting and filtering. Served by the protocol stand-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { haveChromium, launchBrowser, screenshot } from './harness.mjs';
import { startFakeServer, torrentHash, torrentName } from './fake_server.mjs';

const skip = haveChromium() ? false : 'chromium is not installed';
const COUNT = 10000;

// Names of the rows inside the visible area, top to bottom.
function namesInView(page) {
  return page.evaluate(() => {
    const host = document.getElementById('tbody');
    const box = host.getBoundingClientRect();
    return [...host.querySelectorAll('.tr:not([hidden])')]
      .filter((r) => {
        const b = r.getBoundingClientRect();
        return b.top >= box.top - 1 && b.bottom <= box.bottom + 1;
      })
      .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
      .map((r) => r.querySelector('.col-name').textContent);
  });
}

async function scrollTo(page, where) {
  await page.evaluate((w) => {
    const host = document.getElementById('tbody');
    host.scrollTop = w === 'end' ? host.scrollHeight : w * 28;
  }, where);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

test('10,000 torrents: renders and scrolls with the right rows', { skip }, async () => {
  const server = await startFakeServer({ count: COUNT, paused: true });
  const browser = await launchBrowser();
  try {
    const page = browser.page;
    await page.goto(server.url);
    await page.waitForSelector('body[data-list-ready="1"]', { timeout: 30000 });
    await page.waitForFunction(() => document.querySelectorAll('#tbody .tr:not([hidden])').length > 0);
    assert.equal(await page.textContent('#status-count'), `${COUNT} torrents`);
    // Only about a screenful of rows exists in the page.
    assert.ok(await page.locator('#tbody .tr').count() < 100);

    let names = await namesInView(page);
    assert.equal(names[0], torrentName(0));
    assert.equal(names[1], torrentName(1));

    // Keyboard: the arrows move the selection.
    await page.click('#tbody .tr[aria-rowindex="1"]');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction((n) => {
      const selected = document.querySelector('#tbody .tr.selected .col-name');
      return selected && selected.textContent === n;
    }, torrentName(2), { timeout: 5000 });

    await scrollTo(page, 5000);
    names = await namesInView(page);
    assert.equal(names[0], torrentName(5000));
    await screenshot(page, 'big-list-middle');

    await scrollTo(page, 'end');
    names = await namesInView(page);
    assert.equal(names[names.length - 1], torrentName(COUNT - 1));
    assert.equal(names[names.length - 2], torrentName(COUNT - 2));

    // Sorted by name, descending: the last name comes first.
    await scrollTo(page, 0);
    await page.click('#thead .th[data-key="name"]');
    await page.click('#thead .th[data-key="name"]');
    await page.waitForFunction((n) => document.querySelector('#tbody .tr:not([hidden]) .col-name').textContent === n, torrentName(COUNT - 1));
    names = await namesInView(page);
    assert.equal(names[0], torrentName(COUNT - 1));

    // Filtered: ten names contain "0123" ("Torrent 00123", "Torrent 01230" ... "01239").
    await page.fill('#filter', '0123');
    await page.waitForFunction(() => document.getElementById('status-count').textContent.startsWith('11 of'));
    names = await namesInView(page);
    assert.equal(names.length, 11);
    assert.ok(names.every((n) => n.includes('0123')));
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
    await server.close();
  }
});

test('opened at a torrent ("media" in the launcher URL): it is selected and shown', { skip }, async () => {
  const server = await startFakeServer({ count: COUNT });
  const browser = await launchBrowser();
  try {
    const page = browser.page;
    await page.goto(`${server.url}&media=${torrentHash(5000)}`);
    await page.waitForSelector('#details .facts', { timeout: 30000 });
    assert.equal(await page.textContent('#tbody .tr.selected .col-name'), torrentName(5000));
    assert.match(await page.textContent('#details .facts'), /Torrent 05000/);
  } finally {
    await browser.close();
    await server.close();
  }
});

test('without the local login the page shows the sign-in notice', { skip }, async () => {
  const server = await startFakeServer({ count: 1 });
  const browser = await launchBrowser();
  try {
    const page = browser.page;
    await page.goto(server.url.replace(/&localauth=[^&]*/, ''));
    await page.waitForURL(/noauth\.html$/, { timeout: 20000 });
    assert.match(await page.textContent('h1'), /Not signed in/);
  } finally {
    await browser.close();
    await server.close();
  }
});
