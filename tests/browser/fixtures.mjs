// What the browser tests answer in place of the internet, whichever engine runs them:
// a local clip for the demo clip's host, served as a file server would serve it.
import { execFileSync } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';

// The first of the names that is an executable file on PATH, or null.
export function onPath(names) {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of names) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch { /* keep looking */ }
    }
  }
  return null;
}

// A ten-second 1280x720 H.264 clip made once with ffmpeg and kept between runs. Its
// low frame rate keeps the decoding cheap while many pages play at once.
// Test files run in parallel, so each writes to a file of its own and renames it
// into place; the rename is atomic and the last writer simply wins.
export const FIXTURE_DIR = process.env.TAPEOWL_FIXTURE_DIR || join(tmpdir(), 'tapeowl-bluefern22-fixtures');
export function localClip() {
  const dir = FIXTURE_DIR;
  const clip = join(dir, 'testsrc2-1280x720-10s-5fps-h264-v2.mp4');
  if (existsSync(clip)) return clip;
  const ffmpeg = onPath(['ffmpeg']);
  if (!ffmpeg) throw new Error('no ffmpeg on PATH: install Debian\'s ffmpeg package (apt-get install -y ffmpeg)');
  mkdirSync(dir, { recursive: true });
  const partial = join(dir, `clip-${process.pid}-${Date.now()}.mp4`);
  try {
    execFileSync(ffmpeg, [
      '-hide_banner', '-loglevel', 'error', '-y',
      '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=5:duration=10',
      '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '32', '-pix_fmt', 'yuv420p', '-g', '5',
      '-movflags', '+faststart', partial,
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    renameSync(partial, clip);
  } finally {
    rmSync(partial, { force: true });
  }
  return clip;
}

// The answer of a file server to a media request with the given Range header (or none),
// as { status, headers, body }, so that seeking works as against the real host.
export function mediaAnswer(bytes, rangeHeader) {
  const len = bytes.length;
  const range = /^bytes=(\d*)-(\d*)$/.exec(rangeHeader || '');
  if (!range || (range[1] === '' && range[2] === '')) {
    return { status: 200, headers: { 'content-type': 'video/mp4', 'accept-ranges': 'bytes' }, body: bytes };
  }
  let start, end;
  if (range[1] === '') { start = Math.max(0, len - Number(range[2])); end = len - 1; }
  else { start = Number(range[1]); end = range[2] === '' ? len - 1 : Math.min(Number(range[2]), len - 1); }
  if (start >= len) {
    return { status: 416, headers: { 'content-range': `bytes */${len}` }, body: Buffer.alloc(0) };
  }
  return {
    status: 206,
    headers: { 'content-type': 'video/mp4', 'accept-ranges': 'bytes', 'content-range': `bytes ${start}-${end}/${len}` },
    body: bytes.subarray(start, end + 1),
  };
}
