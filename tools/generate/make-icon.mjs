#!/usr/bin/env node
// The generators' room (tools/generate/) holds the scripts that write files which are
// committed and then only read by the build: this one and gen-page-parts.mjs.
//
// Draws the player's icon from its SVG source: the multi-size .ico that the Windows
// resource script embeds, and the PNG sizes of the Linux desktop's hicolor theme that
// the Linux packages install beside the SVG itself:
//
//   node tools/generate/make-icon.mjs
//
// Run by hand after changing the drawing; the outputs are committed so that building
// needs only CMake and a compiler. They depend on nothing but the SVG: the shapes are
// sampled with plain arithmetic, and the PNGs are compressed by the small deflate
// encoder below rather than by zlib, whose output may change between versions.
//
// The SVG may hold <rect> (x, y, width, height, optional rx) and <circle> (cx, cy, r)
// elements with a #rrggbb fill, painted in document order, over a transparent ground.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chunk, SIGNATURE } from '../capture/png.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ICON_SOURCE = path.join(root, 'launcher', 'windows', 'resources', 'tapeowl-bluefern22-icon.svg');
export const ICON_FILE = path.join(root, 'launcher', 'windows', 'resources', 'tapeowl-bluefern22.ico');
export const ICON_SIZES = [16, 24, 32, 48, 256];
// The hicolor theme's usual fixed sizes; the desktop scales the nearest one.
export const HICOLOR_SIZES = [16, 22, 24, 32, 48, 64, 128, 256];
export const hicolorFile = (size) => path.join(root, 'packaging', 'linux', 'icons', `tapeowl-bluefern22-${size}.png`);

// ---- the drawing --------------------------------------------------------------------

function attributes(tag) {
  const found = {};
  for (const [, name, value] of tag.matchAll(/([A-Za-z-]+)="([^"]*)"/g)) found[name] = value;
  return found;
}

function colour(fill) {
  const match = /^#([0-9a-f]{6})$/i.exec(fill || '');
  if (!match) throw new Error(`fill must be #rrggbb, not ${fill}`);
  const value = parseInt(match[1], 16);
  return [value >> 16, (value >> 8) & 0xff, value & 0xff];
}

// The shapes of the drawing and its view box width: { width, shapes: [{ inside(x, y), rgb }] }.
export function parseSvg(text) {
  const svg = /<svg\b[^>]*>/.exec(text);
  if (!svg) throw new Error('no <svg> element');
  const [vx, vy, vw, vh] = (attributes(svg[0]).viewBox || '').split(/\s+/).map(Number);
  if (vx !== 0 || vy !== 0 || !(vw > 0) || vw !== vh) throw new Error('viewBox must be "0 0 N N"');
  const shapes = [];
  const body = text.replace(/<!--[\s\S]*?-->/g, '');
  for (const [tag, kind] of body.matchAll(/<(rect|circle)\b[^>]*\/>/g)) {
    const a = attributes(tag);
    const rgb = colour(a.fill);
    if (kind === 'rect') {
      const [x, y, w, h] = [a.x, a.y, a.width, a.height].map(Number);
      const r = Number(a.rx || 0);
      shapes.push({
        rgb,
        inside(px, py) {
          if (px < x || px > x + w || py < y || py > y + h) return false;
          // Within a corner square, the point must lie in the corner's circle.
          const dx = px < x + r ? x + r - px : px > x + w - r ? px - (x + w - r) : 0;
          const dy = py < y + r ? y + r - py : py > y + h - r ? py - (y + h - r) : 0;
          return dx === 0 || dy === 0 || dx * dx + dy * dy <= r * r;
        },
      });
    } else {
      const [cx, cy, r] = [a.cx, a.cy, a.r].map(Number);
      shapes.push({ rgb, inside: (px, py) => (px - cx) ** 2 + (py - cy) ** 2 <= r * r });
    }
  }
  if (!shapes.length) throw new Error('the drawing has no shapes');
  return { width: vw, shapes };
}

// RGBA pixels (straight alpha) of the drawing at size x size: each pixel is the mean of
// a grid of samples, each sample the colour of the topmost shape over it.
export function rasterise(drawing, size) {
  const grid = size >= 128 ? 4 : 16;
  const total = grid * grid;
  const unit = drawing.width / size;
  const pixels = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py += 1) {
    for (let px = 0; px < size; px += 1) {
      let covered = 0;
      const sum = [0, 0, 0];
      for (let sy = 0; sy < grid; sy += 1) {
        for (let sx = 0; sx < grid; sx += 1) {
          const x = (px + (sx + 0.5) / grid) * unit;
          const y = (py + (sy + 0.5) / grid) * unit;
          let top = null;
          for (const shape of drawing.shapes) if (shape.inside(x, y)) top = shape;
          if (!top) continue;
          covered += 1;
          for (let c = 0; c < 3; c += 1) sum[c] += top.rgb[c];
        }
      }
      const at = (py * size + px) * 4;
      if (covered) {
        for (let c = 0; c < 3; c += 1) pixels[at + c] = Math.floor((2 * sum[c] + covered) / (2 * covered));
      }
      pixels[at + 3] = Math.floor((2 * 255 * covered + total) / (2 * total));
    }
  }
  return pixels;
}

// ---- a deterministic zlib stream: greedy LZ77 and the fixed Huffman code -------------

const LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59,
  67, 83, 99, 115, 131, 163, 195, 227, 258];
const LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4,
  5, 5, 5, 5, 0];
const DISTANCE_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385,
  513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577];
const DISTANCE_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10,
  10, 11, 11, 12, 12, 13, 13];
const WINDOW = 32768;
const MAX_MATCH = 258;
const CHAIN = 128;

function bitWriter() {
  const bytes = [];
  let buffer = 0;
  let count = 0;
  return {
    // value's low `bits` bits, least significant first (deflate's order for data).
    put(value, bits) {
      for (let i = 0; i < bits; i += 1) {
        buffer |= ((value >> i) & 1) << count;
        count += 1;
        if (count === 8) {
          bytes.push(buffer);
          buffer = 0;
          count = 0;
        }
      }
    },
    // A Huffman code, most significant bit first.
    code(value, bits) {
      for (let i = bits - 1; i >= 0; i -= 1) this.put((value >> i) & 1, 1);
    },
    finish() {
      if (count) bytes.push(buffer);
      return Buffer.from(bytes);
    },
  };
}

function putSymbol(out, symbol) {
  if (symbol < 144) out.code(0x30 + symbol, 8);
  else if (symbol < 256) out.code(0x190 + symbol - 144, 9);
  else if (symbol < 280) out.code(symbol - 256, 7);
  else out.code(0xc0 + symbol - 280, 8);
}

function putMatch(out, length, distance) {
  let l = LENGTH_BASE.length - 1;
  while (LENGTH_BASE[l] > length) l -= 1;
  putSymbol(out, 257 + l);
  out.put(length - LENGTH_BASE[l], LENGTH_EXTRA[l]);
  let d = DISTANCE_BASE.length - 1;
  while (DISTANCE_BASE[d] > distance) d -= 1;
  out.code(d, 5);
  out.put(distance - DISTANCE_BASE[d], DISTANCE_EXTRA[d]);
}

function adler32(data) {
  let a = 1;
  let b = 0;
  for (let i = 0; i < data.length; i += 1) {
    a = (a + data[i]) % 65521;
    b = (b + a) % 65521;
  }
  return ((b << 16) | a) >>> 0;
}

export function zlibCompress(data) {
  const out = bitWriter();
  out.put(1, 1); // the last block
  out.put(1, 2); // compressed with the fixed codes
  const head = new Int32Array(1 << 16).fill(-1);
  const previous = new Int32Array(data.length);
  const hashAt = (i) => ((data[i] << 8) ^ (data[i + 1] << 4) ^ data[i + 2]) & 0xffff;
  const remember = (i) => {
    if (i + 2 >= data.length) return;
    const h = hashAt(i);
    previous[i] = head[h];
    head[h] = i;
  };
  let i = 0;
  while (i < data.length) {
    let bestLength = 0;
    let bestDistance = 0;
    if (i + 2 < data.length) {
      const limit = Math.min(MAX_MATCH, data.length - i);
      for (let c = head[hashAt(i)], steps = 0; c >= 0 && i - c <= WINDOW && steps < CHAIN;
        c = previous[c], steps += 1) {
        let length = 0;
        while (length < limit && data[c + length] === data[i + length]) length += 1;
        if (length > bestLength) {
          bestLength = length;
          bestDistance = i - c;
          if (length === limit) break;
        }
      }
    }
    if (bestLength >= 3) {
      putMatch(out, bestLength, bestDistance);
      for (let k = 0; k < bestLength; k += 1) remember(i + k);
      i += bestLength;
    } else {
      putSymbol(out, data[i]);
      remember(i);
      i += 1;
    }
  }
  putSymbol(out, 256);
  const trailer = Buffer.alloc(4);
  trailer.writeUInt32BE(adler32(data), 0);
  return Buffer.concat([Buffer.from([0x78, 0x01]), out.finish(), trailer]);
}

// ---- PNG and ICO --------------------------------------------------------------------

// Every row with the Sub filter: the drawing's flat areas become runs of zeros.
function encodeRgbaPng(size, rgba) {
  const stride = size * 4;
  const raw = Buffer.alloc(size * (stride + 1));
  for (let y = 0; y < size; y += 1) {
    const start = y * (stride + 1);
    raw[start] = 1;
    for (let x = 0; x < stride; x += 1) {
      const left = x >= 4 ? rgba[y * stride + x - 4] : 0;
      raw[start + 1 + x] = (rgba[y * stride + x] - left) & 0xff;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // colour type: truecolour with alpha
  return Buffer.concat([SIGNATURE, chunk('IHDR', ihdr), chunk('IDAT', zlibCompress(raw)),
    chunk('IEND', Buffer.alloc(0))]);
}

// The drawing at size x size as a 32-bit PNG.
export function buildPng(svgText, size) {
  return encodeRgbaPng(size, rasterise(parseSvg(svgText), size));
}

// An .ico with one PNG-compressed 32-bit entry per size.
export function buildIcon(svgText, sizes = ICON_SIZES) {
  const images = sizes.map((size) => buildPng(svgText, size));
  const directory = Buffer.alloc(6 + 16 * sizes.length);
  directory.writeUInt16LE(0, 0);
  directory.writeUInt16LE(1, 2); // an icon, not a cursor
  directory.writeUInt16LE(sizes.length, 4);
  let offset = directory.length;
  sizes.forEach((size, n) => {
    const entry = 6 + 16 * n;
    directory[entry] = size & 0xff; // 256 is written as 0
    directory[entry + 1] = size & 0xff;
    directory.writeUInt16LE(1, entry + 4); // colour planes
    directory.writeUInt16LE(32, entry + 6); // bits per pixel
    directory.writeUInt32LE(images[n].length, entry + 8);
    directory.writeUInt32LE(offset, entry + 12);
    offset += images[n].length;
  });
  return Buffer.concat([directory, ...images]);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const source = readFileSync(ICON_SOURCE, 'utf8');
  const outputs = [[ICON_FILE, buildIcon(source), ICON_SIZES.join(', ')],
    ...HICOLOR_SIZES.map((size) => [hicolorFile(size), buildPng(source, size), String(size)])];
  mkdirSync(path.dirname(hicolorFile(HICOLOR_SIZES[0])), { recursive: true });
  for (const [target, bytes, sizes] of outputs) {
    writeFileSync(target, bytes);
    console.log(`${path.relative(process.cwd(), target)}: ${bytes.length} bytes, ${sizes} px`);
  }
}
