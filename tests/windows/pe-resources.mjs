// Reads the resources out of a PE file (.exe): the section headers, the resource tree
// of the data directory's third entry, and the version block's nested records.
import assert from 'node:assert/strict';

export const RT_ICON = 3;
export const RT_GROUP_ICON = 14;
export const RT_VERSION = 16;
export const RT_MANIFEST = 24;

// The file's sections: [{ name, virtualAddress, virtualSize, rawOffset, rawSize }].
export function sections(file) {
  const pe = file.readUInt32LE(0x3c);
  assert.equal(file.toString('latin1', pe, pe + 4), 'PE\0\0', 'PE signature');
  const count = file.readUInt16LE(pe + 6);
  const optionalSize = file.readUInt16LE(pe + 20);
  const table = pe + 24 + optionalSize;
  return Array.from({ length: count }, (_, n) => {
    const at = table + 40 * n;
    return {
      name: file.toString('latin1', at, at + 8).replace(/\0+$/, ''),
      virtualSize: file.readUInt32LE(at + 8),
      virtualAddress: file.readUInt32LE(at + 12),
      rawSize: file.readUInt32LE(at + 16),
      rawOffset: file.readUInt32LE(at + 20),
    };
  });
}

// The bytes of the resource section as the loader maps them.
export function resourceSection(file) {
  const pe = file.readUInt32LE(0x3c);
  const optional = pe + 24;
  assert.equal(file.readUInt16LE(optional), 0x20b, 'a PE32+ optional header');
  const rva = file.readUInt32LE(optional + 112 + 2 * 8);
  assert.notEqual(rva, 0, 'the file has a resource directory');
  const section = sections(file).find((s) => rva >= s.virtualAddress &&
    rva < s.virtualAddress + Math.max(s.virtualSize, s.rawSize));
  assert.ok(section, 'a section holds the resource directory');
  return { section, bytes: file.subarray(section.rawOffset, section.rawOffset + section.rawSize) };
}

// Every resource: [{ type, name, language, data }], types and names as numbers or
// strings, in the directory's order.
export function resources(file) {
  const { section, bytes } = resourceSection(file);
  const offsetOf = (rva) => rva - section.virtualAddress;
  const base = offsetOf(file.readUInt32LE(file.readUInt32LE(0x3c) + 24 + 112 + 16));
  const label = (word) => {
    if (!(word & 0x80000000)) return word;
    const at = base + (word & 0x7fffffff);
    return bytes.toString('utf16le', at + 2, at + 2 + 2 * bytes.readUInt16LE(at));
  };
  const entries = (directory) => {
    const at = base + directory;
    const count = bytes.readUInt16LE(at + 12) + bytes.readUInt16LE(at + 14);
    return Array.from({ length: count }, (_, n) => ({
      id: label(bytes.readUInt32LE(at + 16 + 8 * n)),
      target: bytes.readUInt32LE(at + 16 + 8 * n + 4),
    }));
  };
  const found = [];
  for (const type of entries(0)) {
    for (const name of entries(type.target & 0x7fffffff)) {
      for (const language of entries(name.target & 0x7fffffff)) {
        const leaf = base + language.target;
        const start = offsetOf(bytes.readUInt32LE(leaf));
        const data = bytes.subarray(start, start + bytes.readUInt32LE(leaf + 4));
        found.push({ type: type.id, name: name.id, language: language.id, data });
      }
    }
  }
  return found;
}

// One record of a version block and its children: { key, value, children }. Text values
// are strings without their NUL, binary values Buffers.
export function versionRecord(data, at = 0) {
  const align = (n) => (n + 3) & ~3;
  const length = data.readUInt16LE(at);
  const valueLength = data.readUInt16LE(at + 2);
  const isText = data.readUInt16LE(at + 4) === 1;
  let end = at + 6;
  while (data.readUInt16LE(end) !== 0) end += 2;
  const key = data.toString('utf16le', at + 6, end);
  const valueAt = align(end + 2);
  const valueBytes = isText ? 2 * valueLength : valueLength;
  const value = isText
    ? data.toString('utf16le', valueAt, valueAt + valueBytes).replace(/\0+$/, '')
    : data.subarray(valueAt, valueAt + valueBytes);
  const children = [];
  for (let child = align(valueAt + valueBytes); child < at + length; ) {
    const record = versionRecord(data, child);
    children.push(record);
    child = align(child + record.length);
  }
  return { key, value, children, length };
}

// An .ico file's images: [{ width, height, planes, bits, data }].
export function icoImages(ico) {
  assert.equal(ico.readUInt16LE(2), 1, 'an icon file');
  return Array.from({ length: ico.readUInt16LE(4) }, (_, n) => {
    const at = 6 + 16 * n;
    const size = ico.readUInt32LE(at + 8);
    const offset = ico.readUInt32LE(at + 12);
    return {
      width: ico[at] || 256,
      height: ico[at + 1] || 256,
      planes: ico.readUInt16LE(at + 4),
      bits: ico.readUInt16LE(at + 6),
      data: ico.subarray(offset, offset + size),
    };
  });
}

// An icon group resource's entries: [{ width, height, planes, bits, size, id }].
export function iconGroup(data) {
  assert.equal(data.readUInt16LE(2), 1, 'an icon group');
  return Array.from({ length: data.readUInt16LE(4) }, (_, n) => {
    const at = 6 + 14 * n;
    return {
      width: data[at] || 256,
      height: data[at + 1] || 256,
      planes: data.readUInt16LE(at + 4),
      bits: data.readUInt16LE(at + 6),
      size: data.readUInt32LE(at + 8),
      id: data.readUInt16LE(at + 12),
    };
  });
}

// The version resource's strings (StringFileInfo, its first table) as { key: value }:
// what Explorer shows under Properties, Details.
export function versionStrings(file) {
  const version = resources(file).find((r) => r.type === RT_VERSION);
  assert.ok(version, 'a version resource');
  const info = versionRecord(version.data).children.find((c) => c.key === 'StringFileInfo');
  assert.ok(info && info.children.length, 'a string table in the version resource');
  return Object.fromEntries(info.children[0].children.map((c) => [c.key, c.value]));
}
