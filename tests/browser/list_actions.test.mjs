// The main page against the real client and a loopback seeder: the list,
// uploads through the add dialog (commit and discard), a magnet link, file
// priorities, pause and resume, removal with data, and a torrent whose name
// is markup.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  apiGet, assertSecretsKept, haveChromium, launchBrowser, openApp, rowOf, screenshot, startClient, startSeeder,
  startTracker, tempDir, waitFor,
} from './harness.mjs';

const skip = haveChromium() ? false : 'chromium is not installed';


// Uploads .torrent files through the page's file field; with the add
// dialog on (the default) each comes back as a pending torrent to decide.
async function upload(page, paths) {
  await page.setInputFiles('#file-input', paths);
}

async function commitPending(page, savePath, name, skipFiles = []) {
  await page.waitForSelector('#pending-commit', { timeout: 30000 });
  assert.equal(await page.textContent('dialog.modal .pending-name'), name);
  await page.fill('#pending-path', savePath);
  for (const index of skipFiles) await page.uncheck(`.pending-files input[data-index="${index}"]`);
  await page.click('#pending-commit');
  await page.waitForSelector('#pending-commit', { state: 'detached' });
}

async function selectRow(page, hash) {
  await page.evaluate((h) => {
    const view = window.velmora.store.getView();
    window.velmora.scrollToIndex(Math.max(0, view.findIndex((it) => it.hash === h)));
  }, hash);
  await page.click(`#tbody .tr[data-hash="${hash}"]`);
}

describe('web UI against the real client', { skip }, () => {
  let tracker;
  let seeder;

  before(async () => {
    tracker = await startTracker();
    seeder = await startSeeder(tempDir('seed'), tracker.url);
  });

  after(async () => {
    if (seeder) await seeder.stop();
    if (tracker) await tracker.close();
  });

  test('upload, priorities, pause and resume, remove with data; markup names stay text', async () => {
    const client = await startClient('main');
    const browser = await launchBrowser();
    try {
      const page = await openApp(browser, client);
      await screenshot(page, 'list-empty');
      const payload = seeder.torrents.payload;
      const markup = seeder.torrents['<img src=x onerror=alert(1)>'];

      await upload(page, [payload.torrent]);
      await page.waitForSelector('#pending-commit', { timeout: 30000 });
      await page.waitForSelector('.pending-files input[type=checkbox]');
      await screenshot(page, 'add-dialog');
      // The last file is left out.
      const skipped = payload.files.length - 1;
      await commitPending(page, client.dirs.downloads, 'payload', [skipped]);

      await waitFor(async () => {
        const r = await rowOf(page, 'payload');
        return r && r.row[4] === 1000;
      }, 60000, 'payload to reach 100 %');
      const payloadRow = await rowOf(page, 'payload');
      assert.equal(payloadRow.hash, payload.hash);
      const files = (await apiGet(client, `action=getfiles&hash=${payload.hash}`)).files[1];
      assert.deepEqual(files.map((f) => f[3] > 0), payload.files.map((_, i) => i !== skipped));
      assert.ok(existsSync(join(client.dirs.downloads, 'payload')), 'the download folder holds the files');

      // The markup name: shown as text, no element made from it, no script run.
      await upload(page, [markup.torrent]);
      await commitPending(page, client.dirs.downloads, markup.name);
      await waitFor(() => rowOf(page, markup.name), 30000, 'the markup torrent in the list');
      await selectRow(page, markup.hash);
      const cell = page.locator(`#tbody .tr[data-hash="${markup.hash}"] .col-name`);
      assert.equal(await cell.textContent(), markup.name);
      assert.equal(await page.locator('#tbody img, #details img, .toast img').count(), 0);
      await page.dblclick(`#tbody .tr[data-hash="${markup.hash}"]`);
      await page.waitForSelector('#details .facts');
      assert.equal(await page.locator('#details img').count(), 0);
      assert.deepEqual(browser.dialogs, [], 'no alert() ran');
      await screenshot(page, 'list-and-details');

      // File priorities (when the server lists files).
      await selectRow(page, payload.hash);
      await page.click('#details [data-tab="files"]');
      // The download link serves byte ranges, so a browser can resume.
      const href = await page.locator('#details a.download').first().getAttribute('href');
      const part = await page.request.get(new URL(href, client.url).href, { headers: { Range: 'bytes=10-109' } });
      assert.equal(part.status(), 206);
      assert.equal((await part.body()).length, 100);
      const prio = page.locator('#details select.prio').first();
      await prio.waitFor();
      await prio.selectOption('3');
      await waitFor(async () => {
        const r = await apiGet(client, `action=getfiles&hash=${payload.hash}`);
        return r.files && r.files[1][0][3] === 3;
      }, 15000, 'the priority to reach the engine');
      await page.waitForFunction(() => document.querySelector('#details select.prio').value === '3');
      await screenshot(page, 'details-files');

      // Trackers (the tier list) and peers.
      await page.click('#details [data-tab="props"]');
      await page.waitForSelector('#details ol.trackers li');
      assert.equal(await page.textContent('#details ol.trackers li'), tracker.url);
      await page.click('#details [data-tab="peers"]');
      await page.waitForSelector('#details table.grid, #details p.muted');

      // The folder opens in the desktop's file manager (here the stand-in
      // for xdg-open, which writes down what it was given).
      await page.click('#btn-folder');
      await waitFor(() => {
        const opened = client.lastOpened();
        return opened.startsWith('file:') && decodeURIComponent(new URL(opened).pathname) === join(client.dirs.downloads, 'payload');
      }, 15000, 'the folder to be opened');

      // Pause and resume.
      await selectRow(page, payload.hash);
      await page.click('#btn-pause');
      // Paused: neither started (1) nor checking (2); 8 alone stays.
      await waitFor(async () => ((await rowOf(page, 'payload')).row[1] & 3) === 0, 15000, 'paused');
      assert.equal(await page.evaluate((h) => window.velmora.store.get(h).category, payload.hash), 'paused');
      await waitFor(async () => /Finished|Stopped/.test((await rowOf(page, 'payload')).row[29][2]), 15000,
        'the status text of a paused torrent');
      await page.click('#btn-start');
      // Started again: running, or handed back to the queue (auto-managed),
      // which starts it at its next turn.
      await waitFor(async () => {
        const bits = (await rowOf(page, 'payload')).row[1];
        return (bits & 1) !== 0 || (bits & 64) !== 0;
      }, 15000, 'resumed');

      // Remove with data: the row and the files go.
      await page.click('#btn-removedata');
      await page.click('#confirm-ok');
      await waitFor(async () => !(await rowOf(page, 'payload')), 15000, 'the row to go');
      await waitFor(() => !existsSync(join(client.dirs.downloads, 'payload')), 15000, 'the files to go');
      // It stays gone after the next incremental lists.
      await page.waitForTimeout(1500);
      assert.equal(await rowOf(page, 'payload'), undefined);
      assert.deepEqual(browser.errors, []);
      await assertSecretsKept(page, browser, client);
    } finally {
      await browser.close();
      await client.stop();
    }
  });

  test('add dialog: discard; add by magnet link', async () => {
    const client = await startClient('magnet');
    const browser = await launchBrowser();
    try {
      const page = await openApp(browser, client);
      const payload = seeder.torrents.payload;

      // Dropped on the page this time.
      const dropped = await page.evaluateHandle((b64) => {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const dt = new DataTransfer();
        dt.items.add(new File([bytes], 'payload.torrent', { type: 'application/x-bittorrent' }));
        return dt;
      }, readFileSync(payload.torrent).toString('base64'));
      await page.dispatchEvent('#tbody', 'dragenter', { dataTransfer: dropped });
      assert.ok(await page.isVisible('#drop-hint'));
      await page.dispatchEvent('#tbody', 'drop', { dataTransfer: dropped });
      await page.waitForSelector('#pending-discard', { timeout: 30000 });
      assert.ok(!(await page.isVisible('#drop-hint')));
      await page.click('#pending-discard');
      await waitFor(async () => {
        const reply = await apiGet(client, 'list=1');
        return reply.torrents.length === 0 && reply.torrentpd.length === 0;
      }, 15000, 'the discarded torrent to go');
      assert.equal(await rowOf(page, 'payload'), undefined);

      await page.click('#btn-add');
      await page.fill('#add-links', payload.magnet);
      await page.click('#add-ok');
      // A magnet link goes through the add dialog too once its metadata is in.
      await commitPending(page, client.dirs.downloads, 'payload');
      await waitFor(async () => {
        const r = await rowOf(page, 'payload');
        return r && r.row[4] === 1000;
      }, 60000, 'the magnet download to finish');
      await screenshot(page, 'magnet-done');

      // An add that fails comes back as a message of the list.
      const bad = 'http://127.0.0.1:9/missing.torrent';
      await page.click('#btn-add');
      await page.fill('#add-links', bad);
      await page.click('#add-ok');
      await page.waitForSelector(`.toast.error >> text=Could not add ${bad}`, { timeout: 30000 });
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await client.stop();
    }
  });

  test('create a torrent from a folder and show its magnet link; settings', async () => {
    const client = await startClient('create');
    const browser = await launchBrowser();
    try {
      const page = await openApp(browser, client);
      const content = join(client.root, 'shared', 'holiday');
      mkdirSync(content, { recursive: true });
      writeFileSync(join(content, 'notes.txt'), 'x'.repeat(100000));
      writeFileSync(join(content, 'more.txt'), 'y'.repeat(5000));

      // A path that is not there is refused before any hashing.
      await page.click('#btn-create');
      await page.fill('#create-source', join(client.root, 'nowhere'));
      await page.click('#create-ok');
      await page.waitForSelector('.toast.error >> text=does not exist');

      await page.click('#btn-create');
      await page.fill('#create-source', content);
      await page.fill('#create-trackers', `${tracker.url}\nhttp://127.0.0.1:9/announce`);
      await screenshot(page, 'create-dialog');
      await page.click('#create-ok');
      await page.waitForSelector('.toast >> text=2 files'); // the size of the source, reported first
      const link = page.locator('#create-magnet');
      await link.waitFor({ timeout: 60000 });
      const magnet = await link.inputValue();
      assert.match(magnet, /^magnet:\?xt=urn:btih:[0-9a-f]{40}/);
      assert.match(magnet, /dn=holiday/);
      assert.match(magnet, /&tr=/);
      assert.ok(existsSync(`${content}.torrent`), 'the .torrent file is written beside the folder');
      await screenshot(page, 'create-done');
      await page.click('#create-done');
      const created = await rowOf(page, 'holiday');
      assert.ok(created, 'the new torrent is listed');
      assert.equal(created.row[26].replace(/\/$/, ''), join(client.root, 'shared'), 'it seeds where the content lies');

      // Settings, when the server offers them.
      await page.click('#btn-settings');
      await page.waitForSelector('#set-max_dl_rate');
      await screenshot(page, 'settings');
      await page.fill('#set-max_dl_rate', '321');
      await page.fill('#set-language', 'x/y');
      await page.fill('#set-conns_globally', '-7');
      await page.click('#settings-save');
      await page.waitForSelector('.toast.error >> text=language name is not allowed');
      // An engine value outside its safe range is refused, naming the range.
      await page.waitForSelector('.toast.error >> text=conns_globally: the value must be between -1 and 2147483647.');
      const rows = (await apiGet(client, 'action=getsettings')).settings;
      const value = (name) => (rows.find((r) => r[0] === name) || [])[2];
      await waitFor(async () => {
        const again = (await apiGet(client, 'action=getsettings')).settings;
        return (again.find((r) => r[0] === 'max_dl_rate') || [])[2] === '321';
      }, 10000, 'the download limit to be applied');
      assert.notEqual(value('language'), 'x/y');
      assert.notEqual(value('conns_globally'), '-7');
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await client.stop();
    }
  });
});
