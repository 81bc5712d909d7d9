// What the release tests share: the checkout, the project's version, and a look into
// unpacked packages.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The one version number, as the root CMakeLists.txt's project() declares it.
export const version = (() => {
  const text = readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8');
  const found = /project\([^)]*\bVERSION\s+(\d+\.\d+\.\d+)/.exec(text);
  if (!found) throw new Error('no project(... VERSION x.y.z) in CMakeLists.txt');
  return found[1];
})();

// The version as a regular expression's text.
export const versionPattern = version.replaceAll('.', '\\.');

export const packageName = 'tapeowl-bluefern22';

// Runs a command to its end and returns { status, output } (standard output and standard
// error together); throws when it cannot be started or outlives the timeout.
export function runCommand(file, args, options = {}) {
  const result = spawnSync(file, args, { encoding: 'utf8', timeout: 900_000, ...options });
  if (result.error) throw result.error;
  return { status: result.status, output: result.stdout + result.stderr };
}

// The full path of a program on PATH: what a command run with an empty PATH, or in a
// chroot, is given.
export function onPath(name) {
  for (const folder of (process.env.PATH ?? '').split(path.delimiter).filter(Boolean)) {
    const file = path.join(folder, name);
    if (existsSync(file)) return file;
  }
  throw new Error(`${name} not found on PATH`);
}

// Unpacks a .zip or .tar.gz with CMake's own unpacker into folder.
export function unpack(archive, folder) {
  const result = runCommand('cmake', ['-E', 'tar', 'xf', archive], { cwd: folder });
  if (result.status !== 0) throw new Error(`cannot unpack ${archive}: ${result.output}`);
}

// Every file under folder (not the folders themselves), relative, with '/', sorted.
export function filesUnder(folder) {
  return readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => !entry.isDirectory())
    .map((entry) => path.relative(folder, path.join(entry.parentPath ?? entry.path, entry.name)).split(path.sep).join('/'))
    .sort();
}

// A tool the configure of build found, from its cache: CMAKE_STRIP, CMAKE_OBJDUMP,
// CMAKE_READELF (the target's own binutils in a cross build).
export function buildTool(build, variable) {
  const cache = readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
  const found = new RegExp(`^${variable}:FILEPATH=(.+)$`, 'm').exec(cache);
  if (!found) throw new Error(`no ${variable} in ${build}/CMakeCache.txt`);
  return found[1];
}

// The processors the Linux packages are built for: the ELF machine number, the name the
// .tar.gz carries (CMAKE_SYSTEM_PROCESSOR), Debian's architecture and Node's.
export const processors = [
  { machine: 62, system: 'x86_64', debian: 'amd64', node: 'x64' },
  { machine: 183, system: 'aarch64', debian: 'arm64', node: 'arm64' },
];

// The processor an ELF executable is built for, from its header's e_machine.
export function processorOf(file) {
  const header = readFileSync(file).subarray(0, 20);
  if (header.toString('latin1', 0, 4) !== '\x7fELF') throw new Error(`${file}: not an ELF file`);
  const machine = header[5] === 1 ? header.readUInt16LE(18) : header.readUInt16BE(18);
  const found = processors.find((p) => p.machine === machine);
  if (!found) throw new Error(`${file}: ELF machine ${machine} is none of the packaged processors`);
  return found;
}

// The revision a build of the checkout names (cmake/source-revision.cmake): the commit
// checked out, followed by "-modified" when a file git tracks differs from it.
export function checkoutRevision(folder = root) {
  const head = runCommand('git', ['-C', folder, 'rev-parse', 'HEAD']);
  if (head.status !== 0) throw new Error(`git rev-parse HEAD in ${folder}: ${head.output}`);
  const changes = runCommand('git', ['-C', folder, 'status', '--porcelain', '--untracked-files=no']);
  if (changes.status !== 0) throw new Error(`git status in ${folder}: ${changes.output}`);
  return `${head.output.trim()}${changes.output.trim() ? '-modified' : ''}`;
}
