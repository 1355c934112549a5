// Plays one file of a torrent through the streamer while it downloads.
// The stream cannot seek by itself: a seek starts a new "/stream" of the
// same session at "ts", and "/ts_offset" tells where it really starts (a
// key frame), which is added to the element's own clock. A paused stream is
// held by repeating "/pause_stream". Subtitle cues come one per "/subtitle"
// request until the stream ends.
import { launchParam, withAuth, downloadUrl, action, hashArgs } from './api.js';
import { buildAccept, isVideo } from './accept.js';

const $ = (id) => document.getElementById(id);
const media = $('media');
const hash = (launchParam('ih') || '').toLowerCase();
const fileIndex = Number.parseInt(launchParam('file') || '0', 10) || 0;
const session = 1 + Math.floor(Math.random() * 0x3fffffff);

const PAUSE_REPEAT_MS = 8000; // the server holds a stream 10 s per request
const META_RETRIES = 30;
const SUB_MISSES = 40; // 404s in a row before the stream counts as ended

let meta = null;
let accept = '';
let base = 0; // where the current stream starts, in seconds of the file
let audioTrack = -1;
let subtitle = { kind: 'off' }; // or { kind: 'embedded', idx } / { kind: 'file', index }
let generation = 0; // bumped by every new stream; old loops stop
let pauseTimer = null;
let subAbort = null;
let textTrack = null;
let dragging = false;

function status(text) {
  $('status').textContent = text;
}

function mediaUrl(endpoint, extra) {
  // "accept" is read raw by the server: built by hand, never percent-encoded.
  return withAuth(`/${endpoint}?ih=${hash}${extra}`);
}

function clock(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) seconds = 0;
  const s = Math.floor(seconds % 60);
  const m = Math.floor(seconds / 60) % 60;
  const h = Math.floor(seconds / 3600);
  return `${h > 0 ? `${h}:${String(m).padStart(2, '0')}` : m}:${String(s).padStart(2, '0')}`;
}

function position() {
  return base + (media.currentTime || 0);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function loadMetadata() {
  for (let attempt = 0; attempt < META_RETRIES; attempt++) {
    const r = await fetch(mediaUrl('metadata', `&file=${fileIndex}`), { cache: 'no-store' });
    if (r.ok) return r.json();
    if (r.status === 416) {
      status('Waiting for the start of the file to download…');
      await sleep(2000);
      continue;
    }
    if (r.status === 404) throw new Error('The torrent or its metadata is not there yet.');
    // 501 carries the reason the file could not be read as media.
    const reason = r.status === 501 ? (await r.text().catch(() => '')).trim() : '';
    throw new Error(`This file cannot be played: ${reason || `the server answered ${r.status}`}.`);
  }
  throw new Error('The file did not become readable in time.');
}

function resetCues() {
  if (textTrack) {
    for (const cue of [...(textTrack.cues || [])]) textTrack.removeCue(cue);
  }
  $('cue').textContent = '';
}

async function subtitleLoop(gen) {
  if (subtitle.kind === 'off') return;
  subAbort = new AbortController();
  const signal = subAbort.signal;
  const extra = subtitle.kind === 'embedded'
    ? `&session=${session}&subs=${subtitle.idx}`
    : `&session=${session}&file=${subtitle.index}`;
  let misses = 0;
  while (gen === generation && misses < SUB_MISSES) {
    let r;
    try {
      r = await fetch(mediaUrl('subtitle', extra), { cache: 'no-store', signal });
    } catch {
      return; // aborted by a new stream, or the server went away
    }
    if (gen !== generation) return;
    if (r.status === 404) {
      // Before the stream registers and after it ends, there is no session.
      if (media.ended) return;
      misses++;
      await sleep(500);
      continue;
    }
    if (!r.ok) {
      status(`Subtitles are not available (${r.status}).`);
      return;
    }
    misses = 0;
    const cue = await r.json().catch(() => null);
    if (!cue || typeof cue.text !== 'string') continue;
    const start = Number(cue.start);
    const end = Math.max(Number(cue.end), start + 0.1);
    if (Number.isFinite(start) && textTrack) textTrack.addCue(new VTTCue(start, end, cue.text));
  }
}

function startStream(at) {
  generation++;
  const gen = generation;
  if (subAbort) subAbort.abort();
  resetCues();
  const ts = Math.max(0, Math.floor(at));
  base = ts;
  let extra = `&file=${fileIndex}&session=${session}&accept=${accept}`;
  if (ts > 0) extra += `&ts=${ts}`;
  if (audioTrack >= 0) extra += `&audio=${audioTrack}`;
  if (subtitle.kind === 'embedded') extra += `&subs=${subtitle.idx}`;
  media.src = mediaUrl('stream', extra);
  media.play().catch(() => {
    // Autoplay refused: the Play button starts it.
  });
  if (ts > 0) {
    fetch(mediaUrl('ts_offset', `&file=${fileIndex}&ts=${ts}`), { cache: 'no-store' })
      .then((r) => (r.ok ? r.text() : null))
      .then((text) => {
        const offset = Number.parseFloat(text);
        if (gen === generation && Number.isFinite(offset)) base = offset;
      })
      .catch(() => {});
  }
  subtitleLoop(gen);
}

function holdWhilePaused() {
  clearInterval(pauseTimer);
  const send = () => fetch(mediaUrl('pause_stream', `&session=${session}`), { cache: 'no-store' }).catch(() => {});
  send();
  pauseTimer = setInterval(send, PAUSE_REPEAT_MS);
}

function setupTracks() {
  const atracks = Array.isArray(meta.atracks) ? meta.atracks : [];
  const stracks = Array.isArray(meta.stracks) ? meta.stracks : [];
  const audioSel = $('audio');
  if (atracks.length > 1) {
    audioSel.hidden = false;
    audioSel.replaceChildren(...atracks.map((t, i) => {
      const o = document.createElement('option');
      o.value = String(t.idx);
      o.textContent = `Audio ${i + 1}${t.lang ? ` (${t.lang})` : ''}`;
      return o;
    }));
    audioTrack = atracks[0].idx;
    audioSel.addEventListener('change', () => {
      audioTrack = Number(audioSel.value);
      startStream(position());
    });
  }
  const subsSel = $('subs');
  const options = [['off', 'Subtitles off']];
  stracks.forEach((t, i) => options.push([`e${t.idx}`, `Subtitles ${i + 1}${t.lang ? ` (${t.lang})` : ''}`]));
  if (stracks.length) subtitle = { kind: 'embedded', idx: stracks[0].idx };
  const fill = () => {
    subsSel.replaceChildren(...options.map(([v, label]) => {
      const o = document.createElement('option');
      o.value = v;
      o.textContent = label;
      return o;
    }));
    subsSel.value = subtitle.kind === 'embedded' ? `e${subtitle.idx}` : subtitle.kind === 'file' ? `f${subtitle.index}` : 'off';
    subsSel.hidden = options.length < 2;
  };
  fill();
  // Subtitle files that come with the video in the same torrent, asked for
  // once the stream has started: the file list is the page's only API call,
  // and its token would otherwise be fetched ahead of the stream.
  media.addEventListener('loadedmetadata', () => {
    action('getfiles', hashArgs([hash])).then((reply) => {
      const pairs = reply.files;
      const files = Array.isArray(pairs) ? pairs[pairs.indexOf(hash) + 1] : null;
      if (!Array.isArray(files)) return;
      files.forEach((f, i) => {
        if (i !== fileIndex && /\.(srt|ass|ssa|vtt)$/i.test(f[0])) options.push([`f${i}`, `Subtitle file: ${f[0]}`]);
      });
      fill();
    }).catch(() => {});
  }, { once: true });
  subsSel.addEventListener('change', () => {
    const v = subsSel.value;
    subtitle = v === 'off' ? { kind: 'off' } : v[0] === 'e' ? { kind: 'embedded', idx: Number(v.slice(1)) } : { kind: 'file', index: Number(v.slice(1)) };
    startStream(position());
  });
  textTrack = media.addTextTrack('subtitles', 'Subtitles');
  textTrack.mode = 'hidden'; // shown by our own overlay, which the seek bar does not cover
  textTrack.addEventListener('cuechange', () => {
    const active = [...(textTrack.activeCues || [])].map((c) => c.text);
    $('cue').textContent = active.join('\n');
  });
}

function bindControls() {
  const play = $('play');
  const seek = $('seek');
  play.disabled = false;
  seek.disabled = false;
  seek.max = String(Math.max(0, meta.duration || 0));
  play.addEventListener('click', togglePlay);
  media.addEventListener('play', () => {
    play.textContent = 'Pause';
    clearInterval(pauseTimer);
  });
  media.addEventListener('pause', () => {
    play.textContent = 'Play';
    if (!media.ended) holdWhilePaused();
  });
  media.addEventListener('waiting', () => status('Buffering…'));
  media.addEventListener('playing', () => status(''));
  media.addEventListener('error', () => status('The browser cannot play this stream.'));
  media.addEventListener('timeupdate', () => {
    const now = position();
    $('time').textContent = `${clock(now)} / ${clock(meta.duration)}`;
    if (!dragging) seek.value = String(now);
  });
  seek.addEventListener('input', () => {
    dragging = true;
    $('time').textContent = `${clock(Number(seek.value))} / ${clock(meta.duration)}`;
  });
  seek.addEventListener('change', () => {
    dragging = false;
    startStream(Number(seek.value));
  });
  bindViewing();
}

const SEEK_STEP_S = 10;

function seekBy(seconds) {
  const end = Math.max(0, (meta.duration || 0) - 1);
  startStream(Math.max(0, Math.min(end, position() + seconds)));
}

function togglePlay() {
  if (media.paused) media.play().catch((e) => status(String(e.message || e)));
  else media.pause();
}

// Fullscreen of the stage (the picture with the subtitle overlay).
function toggleFullscreen() {
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  else $('stage').requestFullscreen().catch((e) => status(`Fullscreen is not available: ${e.message || e}`));
}

function toggleMute() {
  media.muted = !media.muted;
}

// Volume, mute, fullscreen and the keyboard; on a touch screen a tap on the
// picture plays or pauses and a double tap goes fullscreen, as native
// players do.
function bindViewing() {
  const volume = $('volume');
  const mute = $('mute');
  const showVolume = () => {
    mute.textContent = media.muted ? 'Unmute' : 'Mute';
    mute.setAttribute('aria-pressed', String(media.muted));
    volume.value = String(media.muted ? 0 : media.volume);
  };
  volume.addEventListener('input', () => {
    media.volume = Number(volume.value);
    media.muted = media.volume === 0;
  });
  mute.addEventListener('click', toggleMute);
  media.addEventListener('volumechange', showVolume);
  showVolume();
  $('fullscreen').addEventListener('click', toggleFullscreen);
  document.addEventListener('fullscreenchange', () => {
    $('fullscreen').textContent = document.fullscreenElement ? 'Exit fullscreen' : 'Fullscreen';
  });
  media.addEventListener('click', togglePlay);
  media.addEventListener('dblclick', toggleFullscreen);
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    // Form controls keep their own keys (a focused slider moves with arrows).
    if (e.target.closest('select, input[type=text]')) return;
    const onSlider = e.target.matches('input[type=range]');
    if (e.key === ' ') {
      if (e.target.closest('button')) return; // the button's own click
      togglePlay();
    } else if ((e.key === 'f' || e.key === 'F') && !e.repeat) toggleFullscreen();
    else if (e.key === 'm' || e.key === 'M') toggleMute();
    else if (e.key === 'ArrowLeft' && !onSlider) seekBy(-SEEK_STEP_S);
    else if (e.key === 'ArrowRight' && !onSlider) seekBy(SEEK_STEP_S);
    else return;
    e.preventDefault();
  });
}

async function main() {
  // Back to the list, at this torrent.
  $('back').href = withAuth(`index.html?media=${encodeURIComponent(hash)}`);
  $('title').textContent = launchParam('name') || `File ${fileIndex + 1}`;
  if (!/^[0-9a-f]{40}$/.test(hash)) {
    status('No torrent given.');
    return;
  }
  $('download').href = downloadUrl(hash, fileIndex); // also for a file that does not play
  try {
    meta = await loadMetadata();
  } catch (e) {
    status(String(e.message || e));
    return;
  }
  status('');
  document.title = `${$('title').textContent} – Velmora`;
  const kbits = Math.round((Number(meta.bitrate) || 0) / 1000);
  $('facts').textContent = [clock(meta.duration), kbits > 0 ? `${kbits} kbit/s` : ''].filter(Boolean).join(' · ');
  accept = buildAccept(meta, media);
  if (!isVideo(meta)) media.classList.add('audio-only');
  setupTracks();
  bindControls();
  const at = Number.parseFloat(launchParam('t') || '0');
  startStream(Number.isFinite(at) ? at : 0);
}

// Test hooks: the player's own clock and state.
window.velmoraPlayer = {
  position,
  get meta() { return meta; },
  get accept() { return accept; },
  seek: (seconds) => startStream(seconds),
  get muted() { return media.muted; },
  cues: () => (textTrack ? [...(textTrack.cues || [])].map((c) => ({ start: c.startTime, end: c.endTime, text: c.text })) : []),
};

main();
