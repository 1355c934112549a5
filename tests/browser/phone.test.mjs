// The web UI on a phone (390 CSS pixels, touch): nothing wider than the
// screen, the list down to name, progress and status with the details on a
// tap, dialogs inside the screen; a torrent added, opened and removed there.
// Screenshots of the main screens at this width go to the output folder.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  PHONE, haveChromium, launchBrowser, openApp, rowOf, screenshot, startClient, swarmForSuite,
  waitComplete, waitFor,
} from './harness.mjs';

const skip = haveChromium() ? false : 'chromium is not installed';
const WIDTH = PHONE.viewport.width;

// The widest thing on the page, and whether the page scrolls sideways.
function overflow(page) {
  return page.evaluate(() => {
    const doc = document.documentElement;
    let widest = '';
    let right = 0;
    for (const node of document.querySelectorAll('body *')) {
      const box = node.getBoundingClientRect();
      if (box.width === 0 || getComputedStyle(node).position === 'fixed') continue;
      if (node.closest('.tbody, .details-body, .pending-files, .picker-list, .name-list, .advanced')) continue; // scroll inside
      if (box.right > right) {
        right = box.right;
        widest = `${node.tagName.toLowerCase()}#${node.id}.${node.className}`;
      }
    }
    return { scrollWidth: doc.scrollWidth, bodyWidth: document.body.scrollWidth, right, widest };
  });
}

async function assertFits(page, what) {
  const o = await overflow(page);
  assert.ok(o.scrollWidth <= WIDTH && o.bodyWidth <= WIDTH, `${what}: the page is ${o.scrollWidth} px wide`);
  assert.ok(o.right <= WIDTH + 0.5, `${what}: ${o.widest} reaches ${o.right} px`);
}

// A dialog's box, inside the screen.
async function assertDialogFits(page, what) {
  const box = await page.locator('dialog.modal').last().boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= WIDTH, `${what}: the dialog spans ${box.x}..${box.x + box.width}`);
}

describe('phone width', { skip }, () => {
  const swarm = swarmForSuite('phone');

  test('fits 390 px; add, open and remove a torrent by touch', async () => {
    const client = await startClient('phone');
    const browser = await launchBrowser(PHONE);
    try {
      const page = await openApp(browser, client);
      await assertFits(page, 'the empty list');
      await screenshot(page, 'phone-list-empty');

      await page.tap('#btn-add');
      await page.waitForSelector('#add-links');
      await assertDialogFits(page, 'the add dialog');
      await screenshot(page, 'phone-add');
      await page.tap('#add-cancel');

      const payload = swarm.seeder.torrents.payload;
      await page.setInputFiles('#file-input', [payload.torrent]);
      await page.waitForSelector('.pending-files input[type=checkbox]', { timeout: 30000 });
      await assertDialogFits(page, 'the pending dialog');
      await screenshot(page, 'phone-add-dialog');
      await page.fill('#pending-path', client.dirs.downloads);
      await page.tap('#pending-commit');
      await waitComplete(page, 'payload');
      const row = `#tbody .tr[data-hash="${payload.hash}"]`;
      await page.waitForSelector(row);
      await assertFits(page, 'the list with a torrent');
      // Name, progress and status only.
      const shown = await page.$$eval(`${row} .td`, (cells) => cells.filter((c) => c.getBoundingClientRect().width > 0).map((c) => c.className));
      assert.deepEqual(shown.map((c) => c.split(' ')[1]), ['col-name', 'col-progress', 'col-status']);
      await screenshot(page, 'phone-list');

      // A tap opens the details.
      await page.tap(row);
      await page.waitForSelector('#details .facts');
      assert.equal(await page.textContent('#details .facts dd'), 'payload');
      await assertFits(page, 'the details');
      await screenshot(page, 'phone-details');
      await page.tap('#details [data-tab="files"]');
      await page.waitForSelector('#details select.prio');
      await screenshot(page, 'phone-details-files');
      await page.tap('#details-close');

      await page.tap('#btn-settings');
      await page.waitForSelector('#set-max_dl_rate');
      await assertDialogFits(page, 'the settings');
      await screenshot(page, 'phone-settings');
      await page.tap('#settings-cancel');

      // The player page fits too (a file that is no media: its controls and
      // the answer), and leads back to the list.
      await page.goto(client.url.replace('/gui/index.html?', `/gui/player.html?ih=${payload.hash}&file=0&name=a.bin&`));
      await page.waitForFunction(() => document.getElementById('status').textContent !== '', null, { timeout: 30000 });
      assert.match(await page.textContent('#status'), /^This file cannot be played: .+\.$/);
      assert.equal(await page.textContent('#title'), 'a.bin');
      await assertFits(page, 'the player');
      await screenshot(page, 'phone-player');
      await page.tap('#back');
      await page.waitForSelector('body[data-list-ready="1"]', { timeout: 30000 });
      await page.waitForSelector(row);

      // Removed with its data, by touch.
      await page.tap(row);
      await page.tap('#details-close');
      await page.tap('#btn-removedata');
      await assertDialogFits(page, 'the remove dialog');
      await page.tap('#confirm-ok');
      await waitFor(async () => !(await rowOf(page, 'payload')), 15000, 'the row to go');
      await waitFor(() => !existsSync(join(client.dirs.downloads, 'payload')), 15000, 'the files to go');
      await assertFits(page, 'the list again');
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await client.stop();
    }
  });
});
