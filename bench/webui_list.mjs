#!/usr/bin/env node
// Speed of the web UI's torrent list with 10,000 torrents, in headless
// Chromium (Debian's, driven by playwright-core from tests/browser), served
// by the list-protocol stand-in of the browser tests:
//   - time to first render: from navigation start to the first painted rows;
//   - frame times while scrolling through the list;
//   - frame times while 1 % of the rows change every second (sorted by
//     queue position, and by download rate, which re-sorts on every update).
// Goals: under 1 s to the first render, under 16 ms per frame.
//
//   (cd tests/browser && npm ci)   # once
//   node bench/webui_list.mjs [--count 10000] [--seconds 8]
import { chromium } from '../tests/browser/node_modules/playwright-core/index.mjs';
import { startFakeServer } from '../tests/browser/fake_server.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}
const COUNT = arg('--count', 10000);
const SECONDS = arg('--seconds', 8);
const LOADS = 5;

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  const mean = v.reduce((n, x) => n + x, 0) / (v.length || 1);
  return { n: v.length, mean: +mean.toFixed(2), p50: +at(0.5).toFixed(2), p95: +at(0.95).toFixed(2), max: +(v[v.length - 1] || 0).toFixed(2) };
}

// In the page: times every render() of the table and every list update, and
// the interval between animation frames, for ms milliseconds; scrollPx per
// frame when given.
function measure(page, ms, scrollPx) {
  return page.evaluate(({ ms, scrollPx }) => new Promise((resolve) => {
    const { table, store } = window.velmora;
    const host = document.getElementById('tbody');
    const work = [];
    const render = table.render.bind(table);
    // Style and layout forced inside the timed part: the main thread's
    // whole share of a frame but painting.
    table.render = () => {
      const t0 = performance.now();
      render();
      void host.offsetHeight;
      work.push(performance.now() - t0);
    };
    const apply = store.apply.bind(store);
    const updates = [];
    store.apply = (reply) => {
      const t0 = performance.now();
      const out = apply(reply);
      updates.push(performance.now() - t0);
      return out;
    };
    const frames = [];
    const start = performance.now();
    let last = start;
    let direction = 1;
    function frame(now) {
      frames.push(now - last);
      last = now;
      if (scrollPx) {
        if (host.scrollTop + host.clientHeight >= host.scrollHeight - 1) direction = -1;
        else if (host.scrollTop <= 0) direction = 1;
        host.scrollTop += direction * scrollPx;
      }
      if (now - start < ms) requestAnimationFrame(frame);
      else {
        table.render = render;
        store.apply = apply;
        resolve({ frames: frames.slice(1), work, updates });
      }
    }
    requestAnimationFrame(frame);
  }), { ms, scrollPx });
}

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  const results = {};
  try {
    // Time to first render, over several fresh loads.
    const still = await startFakeServer({ count: COUNT, paused: true });
    const firsts = [];
    for (let i = 0; i < LOADS; i++) {
      const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
      await page.goto(still.url);
      await page.waitForFunction(() => window.velmoraFirstRender, null, { timeout: 30000 });
      firsts.push(await page.evaluate(() => window.velmoraFirstRender));
      await page.close();
    }
    results.firstRenderMs = stats(firsts);

    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await page.goto(still.url);
    await page.waitForFunction(() => window.velmoraFirstRender, null, { timeout: 30000 });
    const scroll = await measure(page, SECONDS * 1000, 120);
    results.scrolling = { frameIntervalMs: stats(scroll.frames), renderAndLayoutMs: stats(scroll.work) };
    await page.close();
    await still.close();

    const moving = await startFakeServer({ count: COUNT, paused: false, changeFraction: 0.01 });
    for (const sortKey of ['queue', 'down']) {
      const p = await browser.newPage({ viewport: { width: 1400, height: 900 } });
      await p.goto(moving.url);
      await p.waitForFunction(() => window.velmoraFirstRender, null, { timeout: 30000 });
      if (sortKey !== 'queue') await p.click(`#thead .th[data-key="${sortKey}"]`);
      const m = await measure(p, SECONDS * 1000, 0);
      results[`changing1pct_sortedBy_${sortKey}`] = {
        frameIntervalMs: stats(m.frames), renderAndLayoutMs: stats(m.work), listUpdateMs: stats(m.updates),
      };
      await p.close();
    }
    await moving.close();
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify({ torrents: COUNT, seconds: SECONDS, ...results }, null, 2));
  const worst = Math.max(results.scrolling.renderAndLayoutMs.p95,
    results.changing1pct_sortedBy_down.renderAndLayoutMs.p95 + results.changing1pct_sortedBy_down.listUpdateMs.p95);
  console.log(`first render p50 ${results.firstRenderMs.p50} ms (goal < 1000); ` +
    `scroll frame p95 ${results.scrolling.frameIntervalMs.p95} ms, render+layout p95 ${results.scrolling.renderAndLayoutMs.p95} ms; ` +
    `1 % changing: frame p95 ${results.changing1pct_sortedBy_queue.frameIntervalMs.p95} ms (goal < 16.7); worst work p95 ${worst.toFixed(2)} ms`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
