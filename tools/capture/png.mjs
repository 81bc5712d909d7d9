// A small PNG reader and writer for the capture tool.
//
// decodePng reads what a browser's screenshot gives (8-bit grey, grey+alpha, RGB or
// RGBA, not interlaced) into plain pixels. encodeRgbPng writes the form the executable
// embeds: IHDR, IDAT chunks and IEND only; 8-bit RGB; one zlib stream at the default
// level split into IDAT chunks of a fixed size; each row filtered with whichever of the
// five filters gives the smallest sum of absolute (signed) byte values.
import zlib from 'node:zlib';

export const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
export const IDAT_CHUNK_BYTES = 4096;

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

// CRC-32 (ISO-HDLC, the one PNG uses) over the given buffers, one after the other.
export function crc32(...buffers) {
  let c = 0xffffffff;
  for (const buf of buffers) {
    for (let i = 0; i < buf.length; i += 1) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  }
  return (c ^ 0xffffffff) >>> 0;
}

// One chunk: its length, type, data and CRC-32.
export function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(head.subarray(4), data), 0);
  return Buffer.concat([head, data, tail]);
}

// Splits a PNG file into its chunks: [{ type, data, crc, offset }]. Throws on a bad
// signature or a chunk that runs past the end of the file.
export function readChunks(file) {
  if (file.length < 8 || !file.subarray(0, 8).equals(SIGNATURE)) throw new Error('not a PNG: bad signature');
  const chunks = [];
  let at = 8;
  while (at < file.length) {
    if (at + 12 > file.length) throw new Error(`truncated chunk header at byte ${at}`);
    const length = file.readUInt32BE(at);
    const type = file.toString('latin1', at + 4, at + 8);
    if (at + 12 + length > file.length) throw new Error(`chunk ${type} at byte ${at} runs past the end`);
    chunks.push({
      type,
      offset: at,
      data: file.subarray(at + 8, at + 8 + length),
      crc: file.readUInt32BE(at + 8 + length),
    });
    at += 12 + length;
  }
  return chunks;
}

const paeth = (a, b, c) => {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
};

// Reverses the row filters in place over `raw` (rows of 1 filter byte + stride bytes)
// and returns the pixel bytes without the filter bytes.
function unfilter(raw, height, stride, bpp) {
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    const src = y * (stride + 1) + 1;
    const row = y * stride;
    const prev = row - stride;
    for (let x = 0; x < stride; x += 1) {
      const a = x >= bpp ? out[row + x - bpp] : 0;
      const b = y > 0 ? out[prev + x] : 0;
      const c = x >= bpp && y > 0 ? out[prev + x - bpp] : 0;
      let v = raw[src + x];
      switch (filter) {
        case 0: break;
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) >> 1; break;
        case 4: v += paeth(a, b, c); break;
        default: throw new Error(`row ${y}: unknown filter type ${filter}`);
      }
      out[row + x] = v & 0xff;
    }
  }
  return out;
}

const CHANNELS = { 0: 1, 2: 3, 4: 2, 6: 4 };

// Decodes an 8-bit, non-interlaced PNG: { width, height, channels, colorType, pixels }.
export function decodePng(file) {
  const chunks = readChunks(file);
  const ihdr = chunks.find((c) => c.type === 'IHDR');
  if (!ihdr || chunks[0] !== ihdr) throw new Error('IHDR is not the first chunk');
  const width = ihdr.data.readUInt32BE(0);
  const height = ihdr.data.readUInt32BE(4);
  const [depth, colorType, , , interlace] = ihdr.data.subarray(8, 13);
  const channels = CHANNELS[colorType];
  if (depth !== 8 || !channels) throw new Error(`unsupported PNG: bit depth ${depth}, colour type ${colorType}`);
  if (interlace !== 0) throw new Error('unsupported PNG: interlaced');
  const compressed = Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.data));
  const raw = zlib.inflateSync(compressed);
  const stride = width * channels;
  if (raw.length !== height * (stride + 1)) {
    throw new Error(`image data is ${raw.length} bytes, expected ${height * (stride + 1)}`);
  }
  return { width, height, channels, colorType, pixels: unfilter(raw, height, stride, channels) };
}

// Returns the image's pixels as RGB, 3 bytes each. An alpha channel must be fully
// opaque (a page screenshot is); anything else is refused rather than guessed at.
export function toRgb(image) {
  const { width, height, channels, pixels } = image;
  if (channels === 3) return pixels;
  const out = Buffer.alloc(width * height * 3);
  for (let i = 0, o = 0; i < pixels.length; i += channels, o += 3) {
    if (channels === 1 || channels === 2) {
      out[o] = out[o + 1] = out[o + 2] = pixels[i];
    } else {
      out[o] = pixels[i];
      out[o + 1] = pixels[i + 1];
      out[o + 2] = pixels[i + 2];
    }
    if ((channels === 2 || channels === 4) && pixels[i + channels - 1] !== 255) {
      throw new Error(`pixel ${i / channels} is not opaque`);
    }
  }
  return out;
}

// Filters every row with the filter of the smallest sum of absolute signed values.
function filterRows(rgb, width, height) {
  const bpp = 3;
  const stride = width * bpp;
  const out = Buffer.alloc(height * (stride + 1));
  const candidates = [0, 1, 2, 3, 4].map(() => Buffer.alloc(stride));
  const sums = new Array(5);
  for (let y = 0; y < height; y += 1) {
    const row = y * stride;
    const prev = row - stride;
    sums.fill(0);
    for (let x = 0; x < stride; x += 1) {
      const v = rgb[row + x];
      const a = x >= bpp ? rgb[row + x - bpp] : 0;
      const b = y > 0 ? rgb[prev + x] : 0;
      const c = x >= bpp && y > 0 ? rgb[prev + x - bpp] : 0;
      const preds = [0, a, b, (a + b) >> 1, paeth(a, b, c)];
      for (let f = 0; f < 5; f += 1) {
        const d = (v - preds[f]) & 0xff;
        candidates[f][x] = d;
        sums[f] += d < 128 ? d : 256 - d;
      }
    }
    let best = 0;
    for (let f = 1; f < 5; f += 1) if (sums[f] < sums[best]) best = f;
    const start = y * (stride + 1);
    out[start] = best;
    candidates[best].copy(out, start + 1);
  }
  return out;
}

// Encodes RGB pixels (3 bytes each, rows top to bottom) as a PNG file.
export function encodeRgbPng(width, height, rgb) {
  if (rgb.length !== width * height * 3) throw new Error(`expected ${width * height * 3} pixel bytes, got ${rgb.length}`);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // colour type: truecolour
  ihdr[10] = 0; // compression: deflate
  ihdr[11] = 0; // filter method: adaptive
  ihdr[12] = 0; // interlace: none
  const stream = zlib.deflateSync(filterRows(rgb, width, height));
  const parts = [SIGNATURE, chunk('IHDR', ihdr)];
  for (let at = 0; at < stream.length; at += IDAT_CHUNK_BYTES) {
    parts.push(chunk('IDAT', stream.subarray(at, at + IDAT_CHUNK_BYTES)));
  }
  parts.push(chunk('IEND', Buffer.alloc(0)));
  return Buffer.concat(parts);
}
