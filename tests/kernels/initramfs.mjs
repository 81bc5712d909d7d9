// An initramfs in the kernel's "newc" cpio form, made without root: folders, files,
// symbolic links and the console's device node, each entry as the kernel unpacks it.
//
//   initramfs([{ path, folder: true } | { path, data, mode } | { path, link } |
//              { path, device: [major, minor] }])   → Buffer

const field = (value) => value.toString(16).padStart(8, '0');
const padding = (length) => Buffer.alloc((4 - (length % 4)) % 4);

function entry(inode, { path, mode, data = Buffer.alloc(0), device = [0, 0] }) {
  const name = Buffer.from(`${path}\0`);
  const header = Buffer.from('070701' + [
    inode, mode, 0, 0, 1, 0, data.length, 0, 0, device[0], device[1], name.length, 0,
  ].map(field).join(''));
  const named = Buffer.concat([header, name]);
  return Buffer.concat([named, padding(named.length), data, padding(data.length)]);
}

export function initramfs(entries) {
  const parts = entries.map((e, index) => {
    if (e.folder) return entry(index + 1, { path: e.path, mode: 0o040755 });
    if (e.link) return entry(index + 1, { path: e.path, mode: 0o120777, data: Buffer.from(e.link) });
    if (e.device) return entry(index + 1, { path: e.path, mode: 0o020600, device: e.device });
    return entry(index + 1, { path: e.path, mode: 0o100000 | (e.mode ?? 0o755), data: e.data });
  });
  parts.push(entry(0, { path: 'TRAILER!!!', mode: 0 }));
  return Buffer.concat(parts);
}
