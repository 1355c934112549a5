// What the player can take, as the streamer's "accept" value: MIME types
// and codec strings that this browser plays, comma separated. The server
// searches the raw text, and its first matching container row wins, so
// "audio/mpeg" is offered only for MP3 audio and never with video.

const SAFE = /^[A-Za-z0-9./+-]+$/;

function playable(media, type) {
  if (window.MediaSource && MediaSource.isTypeSupported(type)) return true;
  return media.canPlayType(type) !== '';
}

export function buildAccept(meta, media) {
  const vtracks = Array.isArray(meta.vtracks) ? meta.vtracks : [];
  const atracks = Array.isArray(meta.atracks) ? meta.atracks : [];
  const video = vtracks.length > 0;
  const parts = [];
  if (video) parts.push('video/mp4');
  else if (meta.mime === 'audio/mpeg' && playable(media, 'audio/mpeg')) parts.push('audio/mpeg');
  else parts.push('audio/mp4');
  const container = video ? 'video/mp4' : 'audio/mp4';
  for (const t of [...vtracks, ...atracks]) {
    const codec = typeof t.codec === 'string' ? t.codec : '';
    if (!codec || !SAFE.test(codec) || parts.includes(codec)) continue;
    if (playable(media, `${container}; codecs="${codec}"`)) parts.push(codec);
  }
  // Audio the browser cannot play is turned into AAC by the server.
  if (!parts.includes('mp4a.40.2')) parts.push('mp4a.40.2');
  return parts.filter((p) => SAFE.test(p)).join(',');
}

export function isVideo(meta) {
  return Array.isArray(meta.vtracks) && meta.vtracks.length > 0;
}
