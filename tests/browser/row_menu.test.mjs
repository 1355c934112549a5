// What the server already does, one click away: the rows' context menu (by
// right click and by the keyboard), the default remove action followed by
// the Delete key, and the speed limits in the status bar.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  addTorrent, apiGet, haveChromium, launchBrowser, openApp, rowOf, screenshot, startClient, swarmForSuite,
  waitComplete, waitFor,
} from './harness.mjs';

const skip = haveChromium() ? false : 'chromium is not installed';

const paused = async (page, name) => ((await rowOf(page, name)).row[1] & 3) === 0;

describe('row menu, remove default, speed limits', { skip }, () => {
  const swarm = swarmForSuite('menu');

  test('context menu by mouse and keyboard; Delete follows the default remove action; limits', async () => {
    const client = await startClient('menu');
    const browser = await launchBrowser();
    try {
      const page = await openApp(browser, client);
      const payload = swarm.seeder.torrents.payload;
      await addTorrent(page, client, payload);
      await waitComplete(page, 'payload');
      const row = `#tbody .tr[data-hash="${payload.hash}"]`;

      // Right click: the menu at the pointer; Pause acts on the row.
      await page.click(row, { button: 'right' });
      await page.waitForSelector('.context-menu[role=menu]');
      await screenshot(page, 'row-menu');
      const labels = await page.$$eval('.context-menu [role=menuitem]', (items) => items.map((i) => i.textContent));
      for (const l of ['Start', 'Pause', 'Open folder', 'Copy magnet link', 'Remove (keep the data)', 'Remove and delete the data'])
        assert.ok(labels.includes(l), `menu has ${l}: ${labels}`);
      await page.click('#menu-pause');
      assert.equal(await page.locator('.context-menu').count(), 0, 'the menu closes');
      await waitFor(() => paused(page, 'payload'), 15000, 'paused from the menu');

      // The keyboard: the menu key opens it at the selected row, arrows
      // move, Enter runs; Escape closes without running anything.
      await page.keyboard.press('ContextMenu');
      await page.waitForSelector('.context-menu');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'menu-start');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.context-menu').count(), 0);
      assert.ok(await paused(page, 'payload'));
      await page.keyboard.press('Shift+F10');
      await page.waitForSelector('.context-menu');
      await page.keyboard.press('Enter'); // Start
      await waitFor(async () => !(await paused(page, 'payload')), 15000, 'started from the keyboard');

      // Copy magnet link and Open folder from the menu.
      await page.click(row, { button: 'right' });
      await page.click('#menu-magnet');
      assert.match(await page.inputValue('#magnet-text'), new RegExp(`^magnet:\\?xt=urn:btih:${payload.hash}`));
      await page.click('#magnet-close');
      await page.click(row, { button: 'right' });
      await page.click('#menu-folder');
      // (The web UI itself was opened through a file: page too: match the folder.)
      await waitFor(() => {
        const opened = client.lastOpened();
        return opened.startsWith('file:') && decodeURIComponent(new URL(opened).pathname) === join(client.dirs.downloads, 'payload');
      }, 15000, 'the folder opened');
      await page.waitForSelector('.toast >> text=Opening the folder');

      // Speed limits from the status bar.
      assert.equal(await page.textContent('#status-limits'), 'Limits ↓ no limit ↑ no limit');
      await page.click('#status-limits');
      await page.fill('#limit-down', '100');
      await page.fill('#limit-up', '2048');
      await page.click('#limits-save');
      await page.waitForFunction(() => document.getElementById('status-limits').textContent === 'Limits ↓ 100 KiB/s ↑ 2.0 MiB/s');
      const settings = (await apiGet(client, 'action=getsettings')).settings;
      const value = (n) => settings.find((r) => r[0] === n)[2];
      assert.deepEqual([String(value('max_dl_rate')), String(value('max_ul_rate'))], ['100', '2048']);

      // The seeding statistics of the list reply.
      await page.click('#status-stats');
      await page.waitForSelector('table.stats >> text=Uploaded');
      await page.click('#stats-close');

      // Default remove action "delete the data": the Delete key asks for
      // exactly that, and the files go. "restart" is one button away there.
      await page.click('#btn-settings');
      await page.click('#settings-restart');
      await page.waitForSelector('.toast >> text=Velmora restarts when an update has been downloaded');
      await page.selectOption('#set-gui_default_del_action', '1');
      // The transport switches, one box per bit of their number.
      const transport = Number(value('bt.transp_disposition'));
      assert.equal(transport & 8, 8, 'incoming uTP is on at first');
      await page.uncheck('#set-bt_transp_disposition input[data-bit="8"]');
      await page.click('#settings-save');
      await waitFor(async () => {
        const rows = (await apiGet(client, 'action=getsettings')).settings;
        const now = (n) => String(rows.find((r) => r[0] === n)[2]);
        return now('gui.default_del_action') === '1' && now('bt.transp_disposition') === String(transport & ~8);
      }, 10000, 'the default remove action and the transports to be saved');
      await page.waitForFunction(() => /delete/.test(document.getElementById('btn-remove').title));
      await page.click(row);
      await page.keyboard.press('Delete');
      await page.waitForSelector('#confirm-ok >> text=Remove and delete files');
      await page.click('#confirm-ok');
      await waitFor(() => !existsSync(join(client.dirs.downloads, 'payload')), 15000, 'the files to go');
      await waitFor(async () => !(await rowOf(page, 'payload')), 15000, 'the row to go');
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await client.stop();
    }
  });
});
