// Stand-ins for the two outside files the capture needs when the real ones are not at
// hand: a ten-second 1280x720 H.264 clip of an outdoor scene (a grassy hill under a
// large tree, with a burrow, clouds drifting behind) and a JPEG photo of sandy, pitted
// ground with a large circular shape. Both are drawn here pixel by pixel, the same on
// every run, and handed to ffmpeg as raw RGB to encode.
import { spawnInGroup } from '../lib/process-groups.mjs';

const CLIP_W = 1280;
const CLIP_H = 720;
const CLIP_FPS = 25;
const CLIP_SECONDS = 10;
const PHOTO_SIZE = 1600;

// ---- noise ------------------------------------------------------------------------

function hash(x, y, seed) {
  let h = (Math.imul(x, 374761393) + Math.imul(y, 668265263) + Math.imul(seed, 982451653)) | 0;
  h = Math.imul(h ^ (h >>> 13), 1274126177);
  return ((h ^ (h >>> 16)) >>> 0) / 4294967296;
}

function valueNoise(x, y, seed) {
  const xi = Math.floor(x);
  const yi = Math.floor(y);
  const xf = x - xi;
  const yf = y - yi;
  const u = xf * xf * (3 - 2 * xf);
  const v = yf * yf * (3 - 2 * yf);
  const a = hash(xi, yi, seed);
  const b = hash(xi + 1, yi, seed);
  const c = hash(xi, yi + 1, seed);
  const d = hash(xi + 1, yi + 1, seed);
  return a + (b - a) * u + (c - a) * v + (a - b - c + d) * u * v;
}

// Fractal noise in about -0.5..0.5.
function fbm(x, y, octaves, seed) {
  let sum = 0;
  let amp = 0.5;
  let norm = 0;
  for (let o = 0; o < octaves; o += 1) {
    sum += (valueNoise(x, y, seed + o * 17) - 0.5) * amp;
    norm += amp;
    amp *= 0.5;
    x *= 2.03;
    y *= 2.03;
  }
  return sum / norm;
}

// A seeded generator for placing things.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);
const smooth = (e0, e1, v) => {
  const t = clamp01((v - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
};
const mix = (a, b, t) => a + (b - a) * t;

// ---- a tiny RGB + coverage canvas -------------------------------------------------

class Layer {
  constructor(w, h) {
    this.w = w;
    this.h = h;
    this.rgb = new Float32Array(w * h * 3);
    this.alpha = new Float32Array(w * h);
  }

  // Paints over the box with what fn(x, y) returns: null, or [r, g, b, coverage]. The
  // layer keeps its colours premultiplied by its coverage, so painting is "over".
  paint(x0, y0, x1, y1, fn) {
    const xa = Math.max(0, Math.floor(x0));
    const ya = Math.max(0, Math.floor(y0));
    const xb = Math.min(this.w, Math.ceil(x1));
    const yb = Math.min(this.h, Math.ceil(y1));
    for (let y = ya; y < yb; y += 1) {
      for (let x = xa; x < xb; x += 1) {
        const c = fn(x + 0.5, y + 0.5);
        if (!c || c[3] <= 0) continue;
        const i = y * this.w + x;
        const a = c[3] > 1 ? 1 : c[3];
        this.rgb[i * 3] = mix(this.rgb[i * 3], c[0], a);
        this.rgb[i * 3 + 1] = mix(this.rgb[i * 3 + 1], c[1], a);
        this.rgb[i * 3 + 2] = mix(this.rgb[i * 3 + 2], c[2], a);
        this.alpha[i] = this.alpha[i] + (1 - this.alpha[i]) * a;
      }
    }
  }
}

function toBytes(rgb) {
  const out = Buffer.alloc(rgb.length);
  for (let i = 0; i < rgb.length; i += 1) {
    const v = Math.round(rgb[i]);
    out[i] = v < 0 ? 0 : v > 255 ? 255 : v;
  }
  return out;
}

// ---- the clip's scene ---------------------------------------------------------------

// Height of the main hill's surface at x: a broad crest under the tree.
const hillTop = (x) => 300 + ((x - 880) / 520) ** 2 * 250 + 6 * Math.sin(x / 47);
const farRidge = (x) => 392 + 16 * Math.sin(x / 170 + 0.6) + 8 * Math.sin(x / 53 + 1.9);
const meadowRidge = (x) => 448 + 12 * Math.sin(x / 210 + 2.2);

const CANOPY = [
  [885, 84, 132], [772, 126, 96], [1000, 120, 102], [830, 40, 88], [958, 32, 92],
  [696, 164, 58], [1080, 160, 64], [890, 160, 78], [742, 78, 64], [1046, 70, 70],
];

function canopyCoverage(x, y) {
  let best = -Infinity;
  for (const [cx, cy, r] of CANOPY) {
    const d = Math.hypot(x - cx, y - cy);
    const rough = r * (1 + 0.12 * fbm(x / 26, y / 26, 3, 71));
    best = Math.max(best, rough - d);
  }
  return clamp01(best + 0.5);
}

function skyLayer() {
  const sky = new Layer(CLIP_W, CLIP_H);
  sky.paint(0, 0, CLIP_W, CLIP_H, (x, y) => {
    const t = clamp01(y / 430);
    const haze = fbm(x / 400, y / 120, 3, 5) * 8;
    const sun = Math.exp(-(((x - 1130) / 260) ** 2 + ((y - 60) / 200) ** 2)) * 22;
    return [mix(96, 200, t) + haze + sun, mix(154, 224, t) + haze + sun * 0.9, mix(214, 238, t) + haze * 0.5 + sun * 0.5, 1];
  });
  return sky;
}

function landscapeLayer() {
  const land = new Layer(CLIP_W, CLIP_H);
  // Distant hills in haze, then the meadow behind the main hill.
  land.paint(0, 360, CLIP_W, CLIP_H, (x, y) => {
    const a = clamp01(y - farRidge(x) + 0.5);
    if (!a) return null;
    const n = fbm(x / 90, y / 40, 3, 11) * 14;
    return [122 + n, 158 + n, 146 + n * 0.5, a];
  });
  land.paint(0, 420, CLIP_W, CLIP_H, (x, y) => {
    const a = clamp01(y - meadowRidge(x) + 0.5);
    if (!a) return null;
    const depth = clamp01((y - 450) / 270);
    const n = fbm(x / 60, y / 25, 4, 13) * 22;
    return [mix(112, 78, depth) + n, mix(164, 132, depth) + n, mix(82, 52, depth) + n * 0.4, a];
  });
  // The main hill, lit from the upper right, with grass blades in its texture.
  land.paint(0, 280, CLIP_W, CLIP_H, (x, y) => {
    const top = hillTop(x);
    const a = clamp01(y - top + 0.5);
    if (!a) return null;
    const below = clamp01((y - top) / 360);
    const light = 0.5 + 0.5 * clamp01((x - 300) / 900);
    const patch = fbm(x / 120, y / 70, 4, 21) * 26;
    const blades = (valueNoise(x / 2.2, y / 9, 23) - 0.5) * 30 + (hash(x | 0, y | 0, 29) - 0.5) * 10;
    const g = mix(168, 112, below) * (0.85 + 0.2 * light) + patch + blades;
    return [g * 0.56, g, g * 0.34, a];
  });
  // Shade of the canopy on the grass around the trunk.
  land.paint(560, 290, 1220, 420, (x, y) => {
    const d = ((x - 900) / 330) ** 2 + ((y - 332) / 46) ** 2;
    if (d >= 1 || y < hillTop(x)) return null;
    return [30, 58, 22, 0.45 * (1 - d)];
  });
  // The burrow at the roots: a dark hole with a rim of dug-out earth in front of it.
  const bx = 842;
  const by = 372;
  land.paint(bx - 120, by - 60, bx + 120, by + 60, (x, y) => {
    const d = Math.hypot((x - bx) / 62, (y - by - 26) / 18);
    const a = clamp01((1 - d) * 14);
    if (!a) return null;
    const n = fbm(x / 9, y / 6, 3, 31) * 30;
    return [128 + n, 94 + n * 0.8, 58 + n * 0.5, a];
  });
  land.paint(bx - 70, by - 50, bx + 70, by + 40, (x, y) => {
    const d = Math.hypot((x - bx) / 46, (y - by) / 30);
    const a = clamp01((1 - d) * 30);
    if (!a) return null;
    const inner = clamp01(1 - d);
    return [mix(62, 14, inner), mix(44, 9, inner), mix(28, 6, inner), a];
  });
  // Trunk with flared roots, then three boughs into the canopy.
  land.paint(780, 120, 1020, 380, (x, y) => {
    const t = clamp01((y - 150) / 190);
    const half = mix(20, 34, t) + 60 * smooth(0.8, 1.0, t) * (1 - clamp01(Math.abs(x - 902) / 95));
    const axis = 902 + 10 * Math.sin(y / 55);
    const a = clamp01(half - Math.abs(x - axis) + 0.5) * (y < hillTop(x) + 12 ? 1 : 0);
    if (!a) return null;
    const bark = (valueNoise(x / 3, y / 28, 41) - 0.5) * 34;
    const side = clamp01((x - axis + half) / (2 * half));
    const shade = mix(0.65, 1.15, side);
    return [(98 + bark) * shade, (70 + bark * 0.8) * shade, (46 + bark * 0.6) * shade, a];
  });
  for (const [x0, y0, x1, y1, w] of [[900, 200, 780, 130, 14], [904, 190, 1010, 120, 13], [902, 170, 900, 70, 11]]) {
    land.paint(Math.min(x0, x1) - w, Math.min(y0, y1) - w, Math.max(x0, x1) + w, Math.max(y0, y1) + w, (x, y) => {
      const dx = x1 - x0;
      const dy = y1 - y0;
      const t = clamp01(((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy));
      const d = Math.hypot(x - (x0 + t * dx), y - (y0 + t * dy));
      const a = clamp01(mix(w, w * 0.5, t) - d + 0.5);
      return a ? [84, 60, 40, a] : null;
    });
  }
  // The canopy: clustered foliage, lighter towards the sun.
  land.paint(600, 0, 1190, 260, (x, y) => {
    const a = canopyCoverage(x, y);
    if (!a) return null;
    const leaves = fbm(x / 7, y / 7, 3, 51) * 46 + fbm(x / 40, y / 40, 3, 53) * 30;
    const lit = clamp01(0.55 + (x - 880) / 700 - (y - 140) / 420);
    const base = mix(34, 92, lit) + leaves;
    return [base * 0.55, base * 1.05 + 8, base * 0.42, a];
  });
  // Foreground grass along the bottom edge, with a few flowers.
  land.paint(0, 600, CLIP_W, CLIP_H, (x, y) => {
    const edge = 648 + 14 * Math.sin(x / 80) + 9 * Math.sin(x / 23 + 1);
    const a = clamp01(y - edge + 0.5);
    if (!a) return null;
    const blades = (valueNoise(x / 1.8, y / 12, 61) - 0.5) * 40;
    const g = 104 + blades + fbm(x / 50, y / 30, 3, 63) * 20;
    return [g * 0.5, g, g * 0.3, a];
  });
  const next = random(7);
  for (let k = 0; k < 70; k += 1) {
    const fx = next() * CLIP_W;
    const fy = 660 + next() * 55;
    const white = next() < 0.6;
    land.paint(fx - 4, fy - 4, fx + 4, fy + 4, (x, y) => {
      const a = clamp01(3 - Math.hypot(x - fx, y - fy));
      return a ? (white ? [236, 236, 226, a] : [240, 204, 64, a]) : null;
    });
  }
  return land;
}

// Cloud coverage over a strip twice the frame's width, so that it can scroll.
function cloudStrip() {
  const w = CLIP_W * 2;
  const h = 300;
  const cover = new Float32Array(w * h);
  const next = random(3);
  const puffs = [];
  for (let c = 0; c < 7; c += 1) {
    const cx = (c + next() * 0.6) * (w / 7);
    const cy = 70 + next() * 150;
    const size = 0.6 + next() * 0.6;
    for (let p = 0; p < 7; p += 1) {
      puffs.push([cx + (next() - 0.5) * 200 * size, cy + (next() - 0.5) * 36 * size, (28 + next() * 40) * size]);
    }
  }
  for (const [px, py, r] of puffs) {
    for (let y = Math.max(0, Math.floor(py - r)); y < Math.min(h, Math.ceil(py + r)); y += 1) {
      for (let xx = Math.floor(px - r); xx < Math.ceil(px + r); xx += 1) {
        const x = ((xx % w) + w) % w;
        const d = Math.hypot(xx - px, y - py) / r;
        if (d >= 1) continue;
        const v = (1 - d * d) * 1.6;
        cover[y * w + x] = Math.max(cover[y * w + x], v);
      }
    }
  }
  for (let y = 0; y < h; y += 1) {
    for (let x = 0; x < w; x += 1) {
      const i = y * w + x;
      cover[i] = clamp01(cover[i] * (0.8 + 0.5 * fbm(x / 30, y / 30, 3, 81)));
    }
  }
  return { w, h, cover };
}

function* clipFrames() {
  const sky = skyLayer();
  const land = landscapeLayer();
  const clouds = cloudStrip();
  const frame = new Float32Array(CLIP_W * CLIP_H * 3);
  const frames = CLIP_FPS * CLIP_SECONDS;
  // Below the clouds nothing moves: those rows are composed once, on the first frame.
  for (let f = 0; f < frames; f += 1) {
    const shift = Math.floor(f * 0.6);
    for (let y = 0; y < (f === 0 ? CLIP_H : clouds.h); y += 1) {
      for (let x = 0; x < CLIP_W; x += 1) {
        const i = y * CLIP_W + x;
        let r = sky.rgb[i * 3];
        let g = sky.rgb[i * 3 + 1];
        let b = sky.rgb[i * 3 + 2];
        if (y < clouds.h) {
          const c = clouds.cover[y * clouds.w + ((x - shift + clouds.w) % clouds.w)];
          if (c > 0) {
            const shade = mix(250, 214, clamp01((y % 300) / 260));
            r = mix(r, shade, c);
            g = mix(g, shade, c);
            b = mix(b, shade + 4, c);
          }
        }
        // The landscape's colours are premultiplied by its coverage.
        const rest = 1 - land.alpha[i];
        frame[i * 3] = land.rgb[i * 3] + r * rest;
        frame[i * 3 + 1] = land.rgb[i * 3 + 1] + g * rest;
        frame[i * 3 + 2] = land.rgb[i * 3 + 2] + b * rest;
      }
    }
    yield toBytes(frame);
  }
}

// ---- the photo ----------------------------------------------------------------------

function photoPixels() {
  const n = PHOTO_SIZE;
  const img = new Float32Array(n * n * 3);
  const c = n / 2;
  const radius = n * 0.36;
  for (let y = 0; y < n; y += 1) {
    for (let x = 0; x < n; x += 1) {
      const broad = fbm(x / 320, y / 320, 3, 101) * 26;
      const mid = fbm(x / 38, y / 38, 3, 103) * 14;
      const grain = (hash(x, y, 105) - 0.5) * 22 + (valueNoise(x / 2, y / 2, 107) - 0.5) * 12;
      const d = Math.hypot(x - c, y - c);
      const wobble = radius + 8 * fbm(x / 60, y / 60, 2, 109);
      const ring = smooth(26, 14, Math.abs(d - wobble));
      const inside = smooth(wobble + 10, wobble - 10, d);
      const v = broad + mid + grain;
      const i = (y * n + x) * 3;
      img[i] = 180 + v + inside * 6 - ring * 34;
      img[i + 1] = 148 + v * 0.95 + inside * 5 - ring * 38;
      img[i + 2] = 106 + v * 0.8 + inside * 2 - ring * 34;
    }
  }
  // Pits: small hollows, dark on the side towards the light and bright on the far wall.
  const next = random(11);
  for (let k = 0; k < 2400; k += 1) {
    const px = next() * n;
    const py = next() * n;
    const r = 1.6 + 9 * next() ** 3;
    for (let y = Math.max(0, Math.floor(py - r)); y < Math.min(n, Math.ceil(py + r)); y += 1) {
      for (let x = Math.max(0, Math.floor(px - r)); x < Math.min(n, Math.ceil(px + r)); x += 1) {
        const dx = (x - px) / r;
        const dy = (y - py) / r;
        const d2 = dx * dx + dy * dy;
        if (d2 >= 1) continue;
        const depth = 1 - d2;
        const shade = -44 * depth * (0.7 - 0.5 * (dx + dy));
        const i = (y * n + x) * 3;
        img[i] += shade;
        img[i + 1] += shade;
        img[i + 2] += shade * 0.85;
      }
    }
  }
  return toBytes(img);
}

// ---- encoding -----------------------------------------------------------------------

function runFfmpeg(ffmpeg, args, feed) {
  return new Promise((resolve, reject) => {
    const child = spawnInGroup(ffmpeg, ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: ['pipe', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`ffmpeg failed (${code}): ${stderr.trim()}`))));
    child.stdin.on('error', () => {});
    feed(child.stdin).then(() => child.stdin.end(), reject);
  });
}

async function writeAll(stream, chunks) {
  for (const chunk of chunks) {
    if (!stream.write(chunk)) await new Promise((r) => stream.once('drain', r));
  }
}

export async function makeClip(file, ffmpeg) {
  await runFfmpeg(ffmpeg, [
    '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', `${CLIP_W}x${CLIP_H}`, '-r', String(CLIP_FPS), '-i', '-',
    '-c:v', 'libx264', '-preset', 'medium', '-crf', '20', '-pix_fmt', 'yuv420p', '-g', String(CLIP_FPS),
    '-movflags', '+faststart', '-an', file,
  ], (stdin) => writeAll(stdin, clipFrames()));
}

export async function makePhoto(file, ffmpeg) {
  await runFfmpeg(ffmpeg, [
    '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', `${PHOTO_SIZE}x${PHOTO_SIZE}`, '-i', '-',
    '-frames:v', '1', '-q:v', '3', file,
  ], (stdin) => writeAll(stdin, [photoPixels()]));
}
