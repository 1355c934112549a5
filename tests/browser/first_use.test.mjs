// A new user's first steps against the real client: the one link the
// program prints, a fresh account without a downloads folder, a folder that
// cannot take the download, a file that is no torrent, a torrent with pad
// files, and opening a folder on a machine without a desktop.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  haveChromium, launchBrowser, openApp, rowOf, screenshot, startClient, swarmForSuite,
  waitComplete, waitFor,
} from './harness.mjs';

const skip = haveChromium() ? false : 'chromium is not installed';

// A size as the page writes it (its own format module).
function pageSize(page, bytes) {
  return page.evaluate(async (b) => (await import('./js/format.js')).size(b), bytes);
}

describe('first use', { skip }, () => {
  const swarm = swarmForSuite('first');

  test('fresh account: one printed link; the downloads folder is made; bad folders and files are explained', async () => {
    const client = await startClient('fresh', { freshHome: true, desktop: false });
    const browser = await launchBrowser();
    try {
      // What the terminal shows: never the login, the private page that
      // holds the link last on its own line, and a line saying where it works.
      const lines = client.stdout().split('\n').filter(Boolean);
      const login = new URL(client.url).searchParams.get('localauth');
      assert.ok(login && lines.every((l) => !l.includes(login)), 'the login is not printed');
      assert.match(lines[lines.length - 1], /^Web UI page: \/\S+\.html$/, 'the page comes last');
      assert.match(client.url, /^http:\/\/127\.0\.0\.1:\d+\/gui\/index\.html\?\S*localauth=\S+$/);
      assert.ok(lines.some((l) => /only .*this machine/.test(l) && /SSH tunnel/.test(l) && /README/.test(l)),
        'a line says the link works only from this machine');
      assert.ok(lines.some((l) => l.startsWith('Downloads:') && l.includes(client.dirs.downloads)));

      // Made at start, and made again before an add into it.
      assert.ok(existsSync(client.dirs.downloads), 'the downloads folder is made at start');
      rmSync(client.dirs.downloads, { recursive: true });

      const page = await openApp(browser, client); // the printed link opens the list, not the sign-in notice
      const payload = swarm.seeder.torrents.payload;
      await page.setInputFiles('#file-input', [payload.torrent]);
      await page.waitForSelector('#pending-commit', { timeout: 30000 });
      assert.equal(await page.inputValue('#pending-path'), client.dirs.downloads, 'the default folder is offered');

      // A folder below a file cannot be made: the reason, naming the path,
      // in the dialog, which stays for another choice.
      const blocker = join(client.root, 'a-file');
      writeFileSync(blocker, 'x');
      const bad = join(blocker, 'sub');
      await page.fill('#pending-path', bad);
      await page.click('#pending-commit');
      const problem = page.locator('dialog.modal .pending-problem');
      await problem.waitFor({ timeout: 15000 });
      assert.equal(await problem.textContent(),
        `Cannot save in ${bad}: the folder does not exist and could not be created (${blocker} is missing or cannot be written to).`);
      await screenshot(page, 'add-dialog-folder-problem');

      // Another folder through the folder browser: the default one again.
      await page.click('#pending-browse');
      // No desktop there: its picker answers nothing, and the page's own
      // browser stays.
      await page.click('#picker-desktop');
      await page.waitForSelector('#picker-note:not([hidden])');
      await page.fill('#picker-path', client.dirs.downloads);
      await page.press('#picker-path', 'Enter');
      await page.click('#picker-ok');
      assert.equal(await page.inputValue('#pending-path'), client.dirs.downloads);
      await page.click('#pending-commit');
      await page.waitForSelector('#pending-commit', { state: 'detached' });
      await waitComplete(page, 'payload');
      assert.ok(existsSync(join(client.dirs.downloads, 'payload')), 'the files are in the new downloads folder');

      // Files the server refuses: a sentence with the file's name each.
      const refused = [
        ['bogus.torrent', Buffer.from('bogus'), 'Could not add bogus.torrent: it is not a valid torrent file.'],
        ['empty.torrent', Buffer.alloc(0), 'Could not add empty.torrent: the file is empty.'],
        ['huge.torrent', Buffer.alloc(11 * 1048576, 0x64), 'Could not add huge.torrent: it is too large for a torrent file (the limit is 10 MiB).'],
      ];
      for (const [name, buffer, sentence] of refused) {
        await page.setInputFiles('#file-input', [{ name, mimeType: 'application/x-bittorrent', buffer }]);
        await page.waitForSelector(`.toast.error >> text=${sentence}`);
      }
      assert.equal(await page.locator('.toast >> text=Invalid Request').count(), 0, 'no raw status text');

      // "Open folder" on a machine without a desktop says so.
      const { hash } = await rowOf(page, 'payload');
      await page.click(`#tbody .tr[data-hash="${hash}"]`);
      await page.click('#btn-folder');
      await page.waitForSelector(`.toast.error >> text=Cannot open ${join(client.dirs.downloads, 'payload')}`);
      assert.match(await page.textContent('.toast.error >> nth=-1'), /no desktop/);
      assert.equal(await page.textContent('#status-count'), '1 torrent');
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await client.stop();
    }
  });

  test('a downloads folder that cannot be made: named with the reason at start and in the add dialog', async () => {
    const client = await startClient('blocked', { freshHome: 'blocked', desktop: false });
    const browser = await launchBrowser();
    try {
      const lines = client.stdout().split('\n');
      const at = lines.findIndex((l) => l.startsWith('Downloads:'));
      assert.equal(lines[at], `Downloads:   ${client.dirs.downloads}`);
      assert.match(lines[at + 1], /^\s+\(missing and cannot be created: Not a directory; choose another folder when adding\)$/);

      const page = await openApp(browser, client);
      await page.setInputFiles('#file-input', [swarm.seeder.torrents.payload.torrent]);
      await page.waitForSelector('#pending-commit', { timeout: 30000 });
      assert.equal(await page.inputValue('#pending-path'), client.dirs.downloads);
      await page.click('#pending-commit');
      await page.waitForSelector('dialog.modal .pending-problem:not([hidden])', { timeout: 15000 });
      assert.equal(await page.textContent('dialog.modal .pending-problem'),
        `Cannot save in ${client.dirs.downloads}: the folder does not exist and could not be created (${client.dirs.home} is missing or cannot be written to).`);
      assert.ok(!existsSync(client.dirs.downloads));
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await client.stop();
    }
  });

  test('pad files are neither listed nor counted; indexes stay the torrent\'s own', async () => {
    const client = await startClient('padded');
    const browser = await launchBrowser();
    try {
      const page = await openApp(browser, client);
      const padded = swarm.seeder.torrents.padded;
      const real = padded.files.map((f, index) => ({ ...f, index })).filter((f) => !f.pad);
      assert.ok(real.length < padded.files.length, 'the seeder\'s torrent has pad files');
      const realBytes = real.reduce((n, f) => n + f.size, 0);
      const allBytes = padded.files.reduce((n, f) => n + f.size, 0);
      const realText = await pageSize(page, realBytes);
      assert.notEqual(realText, await pageSize(page, allBytes), 'the pad bytes show in the size');

      await page.setInputFiles('#file-input', [padded.torrent]);
      await page.waitForSelector('.pending-files input[type=checkbox]', { timeout: 30000 });
      const offered = await page.$$eval('.pending-files input[type=checkbox]', (boxes) => boxes.map((b) => Number(b.dataset.index)));
      assert.deepEqual(offered, real.map((f) => f.index));
      assert.equal(await page.textContent('.pending-summary'), `${real.length} files, ${realText}`);
      await page.fill('#pending-path', client.dirs.downloads);
      await page.click('#pending-commit');
      await waitComplete(page, 'padded');

      const { hash } = await rowOf(page, 'padded');
      const sizeCell = page.locator(`#tbody .tr[data-hash="${hash}"] .col-size`);
      await waitFor(async () => (await sizeCell.textContent()) === realText, 15000, 'the list size without pad bytes');
      await page.dblclick(`#tbody .tr[data-hash="${hash}"]`);
      await page.click('#details [data-tab="files"]');
      await page.waitForSelector('#details select.prio');
      const listed = await page.$$eval('#details tbody tr', (rows) => rows.map((r) => Number(r.dataset.index)));
      assert.deepEqual(listed, real.map((f) => f.index));
      const paths = await page.$$eval('#details td.path', (cells) => cells.map((c) => c.textContent));
      assert.ok(paths.every((p) => !p.includes('.pad/')), paths.join(', '));
      await screenshot(page, 'details-files-padded');
      // A download link names the torrent's own index.
      const href = await page.locator('#details a.download').last().getAttribute('href');
      assert.equal(new URL(href, client.url).searchParams.get('file'), String(real[real.length - 1].index));
      await page.click('#details [data-tab="general"]');
      await page.waitForSelector('#details .facts');
      const facts = await page.$$eval('#details .facts dt', (dts) => Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
      assert.equal(facts.Size, realText);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await client.stop();
    }
  });
});
