// The player page on an H.264/AAC Matroska clip with a subtitle track,
// while the torrent downloads from a slow loopback seeder: playback
// advances, a seek to the middle plays from there, a pause holds the
// stream, subtitle cues arrive; then an MP3, and a clip whose AC-3 audio
// the server turns into AAC. An MPEG-TS clip seeks to its middle, between two
// key frames, and plays on.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addTorrent, haveChromium, launchBrowser, openApp, screenshot, startClient, startSeeder, startTracker, tempDir, waitFor,
} from './harness.mjs';

const skip = haveChromium() ? false : 'chromium is not installed';
const SEED_RATE = 60 * 1024; // about twice the clip's bit rate

// Opens the player page of the torrent's first file and waits for its metadata.
async function openPlayer(player, client, torrent) {
  await player.goto(client.url.replace('/gui/index.html?', `/gui/player.html?ih=${torrent.hash}&file=0&name=${encodeURIComponent(torrent.name)}&`));
  await player.waitForFunction(() => window.velmoraPlayer && window.velmoraPlayer.meta, null, { timeout: 60000 });
}

describe('player', { skip }, () => {
  let tracker;
  let seeder;

  before(async () => {
    tracker = await startTracker();
    seeder = await startSeeder(tempDir('media'), tracker.url, { media: true, rate: SEED_RATE });
  });

  after(async () => {
    if (seeder) await seeder.stop();
    if (tracker) await tracker.close();
  });

  test('plays while downloading, seeks, pauses, shows subtitles; MP3; AC-3 transcoded', async (t) => {
    const client = await startClient('player');
    const browser = await launchBrowser();
    const clip = seeder.torrents['clip.mkv'];
    try {
      const page = browser.page;
      await page.goto(client.url);
      await page.waitForSelector('body[data-list-ready="1"]', { timeout: 30000 });
      await addTorrent(page, client, clip);

      // Through the details pane's Play link, as a person would.
      await page.dblclick(`#tbody .tr[data-hash="${clip.hash}"]`);
      await page.click('#details [data-tab="files"]');
      const [player] = await Promise.all([
        browser.context.waitForEvent('page'),
        page.click('#details a.play', { modifiers: ['Control'] }), // a new tab, as asked for
      ]);
      await player.bringToFront(); // opened behind the list, where playback is throttled
      const subtitleAnswers = [];
      const pauseAnswers = [];
      player.on('response', (r) => {
        const path = new URL(r.url()).pathname;
        if (path === '/subtitle') subtitleAnswers.push(r.status());
        if (path === '/pause_stream') pauseAnswers.push(r.status());
      });
      await player.waitForFunction(() => window.velmoraPlayer && window.velmoraPlayer.meta, null, { timeout: 60000 });
      const accept = await player.evaluate(() => window.velmoraPlayer.accept);
      assert.match(accept, /^video\/mp4,/);
      assert.ok(!accept.includes('audio/mpeg'), `accept ${accept}`);
      const progressAtStart = await page.evaluate((h) => window.velmora.store.get(h).row[4], clip.hash);
      t.diagnostic(`download progress when playback started: ${progressAtStart / 10} %`);

      await player.waitForFunction(() => window.velmoraPlayer.position() > 2, null, { timeout: 60000 });
      await screenshot(player, 'player');

      const duration = await player.evaluate(() => window.velmoraPlayer.meta.duration);
      assert.ok(duration >= 20, `duration ${duration}`);
      await player.evaluate((d) => window.velmoraPlayer.seek(d / 2), duration);
      await player.waitForFunction((d) => {
        const v = document.getElementById('media');
        return window.velmoraPlayer.position() >= d / 2 + 1 && v.currentTime > 0.5 && !v.paused;
      }, duration, { timeout: 60000 });
      await screenshot(player, 'player-seeked');

      // Paused: the stream is held by "/pause_stream"; playing again goes on.
      await player.click('#play');
      await waitFor(() => pauseAnswers.length > 0, 15000, 'a pause request');
      // 404 only when the server had already sent the whole clip.
      assert.ok(pauseAnswers.every((a) => a === 200 || a === 404), `pause_stream answered ${pauseAnswers}`);
      const heldAt = await player.evaluate(() => window.velmoraPlayer.position());
      await player.click('#play');
      await player.waitForFunction((p) => window.velmoraPlayer.position() > p + 1, heldAt, { timeout: 30000 });

      const cues = await waitFor(() => player.evaluate(() => window.velmoraPlayer.cues()).then((c) => (c.length ? c : null)),
        20000, `subtitle cues (/subtitle answered ${subtitleAnswers.join(',')})`);
      assert.match(cues[0].text, /^Line \d+$/);
      await player.waitForFunction(() => /Line \d+/.test(document.getElementById('cue').textContent), null, { timeout: 15000 });
      await screenshot(player, 'player-subtitles');
      // Sound too: the element decoded audio.
      assert.ok(await player.evaluate(() => document.getElementById('media').webkitAudioDecodedByteCount > 0));

      // MP3: offered as "audio/mpeg", which the server streams as MP3.
      const tone = seeder.torrents['tone.mp3'];
      await addTorrent(page, client, tone);
      await openPlayer(player, client, tone);
      assert.match(await player.evaluate(() => window.velmoraPlayer.accept), /^audio\/mpeg/);
      await player.waitForFunction(() => window.velmoraPlayer.position() > 2, null, { timeout: 60000 });

      // AC-3 audio is not offered (the browser cannot play it): the server
      // sends AAC, and the clip plays with sound.
      const ac3 = seeder.torrents['clip_ac3.mkv'];
      await addTorrent(page, client, ac3);
      await openPlayer(player, client, ac3);
      assert.ok(!(await player.evaluate(() => window.velmoraPlayer.accept)).includes('ac-3'));
      await player.waitForFunction(() => window.velmoraPlayer.position() > 2
        && document.getElementById('media').webkitAudioDecodedByteCount > 0, null, { timeout: 60000 });
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await client.stop();
    }
  });

  test('keyboard, volume and fullscreen; opened in the list\'s tab with a way back', async () => {
    const client = await startClient('player-keys');
    const browser = await launchBrowser();
    const clip = seeder.torrents['clip.mkv'];
    try {
      const page = await openApp(browser, client);
      await addTorrent(page, client, clip);
      await page.dblclick(`#tbody .tr[data-hash="${clip.hash}"]`);
      await page.click('#details [data-tab="files"]');
      // A plain click plays in this tab. Before its stream the player asks
      // for the file's tracks once (the stream then takes the demuxer that
      // answer opened) and for no token: the stream needs none.
      const asked = [];
      page.on('request', (r) => asked.push(new URL(r.url()).pathname));
      await Promise.all([page.waitForURL(/\/gui\/player\.html\?/), page.click('#details a.play')]);
      assert.equal(browser.context.pages().length, 1);
      await page.waitForFunction(() => window.velmoraPlayer && window.velmoraPlayer.meta, null, { timeout: 60000 });
      await page.waitForFunction(() => window.velmoraPlayer.position() > 1, null, { timeout: 60000 });
      const beforeStream = asked.slice(asked.indexOf('/gui/player.html'), asked.indexOf('/stream'));
      assert.ok(asked.includes('/gui/player.html') && asked.includes('/stream'), `requests ${asked}`);
      assert.deepEqual(beforeStream.filter((p) => p === '/metadata' || p === '/gui/token.html'), ['/metadata'],
        `requests before the stream: ${beforeStream}`);
      // The bit rate the server measured, beside the duration.
      const kbits = await page.evaluate(() => Math.round(window.velmoraPlayer.meta.bitrate / 1000));
      assert.ok(kbits > 0);
      assert.equal(await page.textContent('#facts'), `0:30 · ${kbits} kbit/s`);
      await page.locator('body').click({ position: { x: 5, y: 5 } }); // away from the controls
      const media = () => page.evaluate(() => {
        const v = document.getElementById('media');
        return { paused: v.paused, muted: v.muted, volume: v.volume, position: window.velmoraPlayer.position(), full: !!document.fullscreenElement };
      });

      // M mutes and unmutes; the slider sets the volume.
      await page.keyboard.press('m');
      assert.equal((await media()).muted, true);
      // The button's label follows the element's volume event.
      await page.waitForFunction(() => document.getElementById('mute').textContent === 'Unmute');
      await page.keyboard.press('m');
      assert.equal((await media()).muted, false);
      await page.locator('#volume').fill('0.5');
      assert.equal((await media()).volume, 0.5);

      // → jumps 10 s ahead (a new stream from there), ← back.
      const before = (await media()).position;
      await page.locator('body').click({ position: { x: 5, y: 5 } });
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction((p) => window.velmoraPlayer.position() >= p + 8, before, { timeout: 30000 });
      const ahead = (await media()).position;
      await page.keyboard.press('ArrowLeft');
      await page.waitForFunction((p) => window.velmoraPlayer.position() <= p - 5, ahead, { timeout: 30000 });

      // Space pauses and plays.
      await page.waitForFunction(() => !document.getElementById('media').paused, null, { timeout: 30000 });
      await page.keyboard.press(' ');
      await page.waitForFunction(() => document.getElementById('media').paused);
      await page.keyboard.press(' ');
      await page.waitForFunction(() => !document.getElementById('media').paused, null, { timeout: 30000 });

      // F: fullscreen of the picture, and back.
      await page.keyboard.press('f');
      await page.waitForFunction(() => document.fullscreenElement && document.fullscreenElement.id === 'stage');
      await screenshot(page, 'player-fullscreen');
      await page.keyboard.press('f');
      await page.waitForFunction(() => !document.fullscreenElement);
      await screenshot(page, 'player-controls');

      // Back to the list, at this torrent.
      await page.click('#back');
      await page.waitForSelector('body[data-list-ready="1"]', { timeout: 30000 });
      await page.waitForSelector('#details .facts');
      assert.deepEqual(await page.evaluate(() => [...window.velmora.selection]), [clip.hash]);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await client.stop();
    }
  });

  test('an MPEG-TS clip seeks to 50 % and plays on', async () => {
    const client = await startClient('player-ts');
    const browser = await launchBrowser();
    const clip = seeder.torrents['clip.ts'];
    try {
      const page = browser.page;
      await page.goto(client.url);
      await page.waitForSelector('body[data-list-ready="1"]', { timeout: 30000 });
      await addTorrent(page, client, clip);
      const player = await browser.context.newPage();
      const failures = [];
      player.on('console', (m) => {
        if (/PIPELINE_ERROR|is_key_frame/.test(m.text())) failures.push(m.text());
      });
      await openPlayer(player, client, clip);
      await player.waitForFunction(() => window.velmoraPlayer.position() > 1, null, { timeout: 60000 });

      const duration = await player.evaluate(() => window.velmoraPlayer.meta.duration);
      assert.ok(duration >= 20, `duration ${duration}`);
      await player.evaluate((d) => window.velmoraPlayer.seek(d / 2), duration);
      // The new stream plays: the element's clock runs past its first second.
      await player.waitForFunction((d) => {
        const v = document.getElementById('media');
        return window.velmoraPlayer.position() >= d / 2 + 1 && v.currentTime > 1 && !v.paused;
      }, duration, { timeout: 60000 }).catch(async (e) => {
        const why = await player.evaluate(() => {
          const v = document.getElementById('media');
          return `error ${v.error && v.error.message} time ${v.currentTime}`;
        });
        throw new Error(`${e.message}: ${why} ${failures.join(' | ')}`);
      });
      const before = await player.evaluate(() => document.getElementById('media').currentTime);
      await player.waitForFunction((t) => document.getElementById('media').currentTime > t + 1, before, { timeout: 30000 });
      assert.equal(await player.evaluate(() => document.getElementById('media').error), null);
      assert.deepEqual(failures, []);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await client.stop();
    }
  });
});
