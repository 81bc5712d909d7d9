// Debian's own kernels, and the static busybox that each guest's initramfs runs on,
// fetched from the Debian archive that this machine's apt already uses, like every other
// test dependency: apt-get downloads them from each suite's own signed package lists,
// into a cache kept between runs (TAPEOWL_KERNEL_CACHE, else ~/.cache), and only the
// kernel's image and busybox are kept of each package.
//
//   kernels                       the kernels the stage boots, one row each
//   fetchKernel(row) → { image, version, busybox }
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// suite: the Debian suite; arch: Debian's name of the processor; landlock: the Landlock
// ABI version the kernel must report (at least, for unstable, whose kernel moves on);
// append: more of the kernel's command line.
export const kernels = [
  { name: 'Debian 12 x86-64', suite: 'bookworm', arch: 'amd64', landlock: 2 },
  { name: 'Debian 13 x86-64', suite: 'trixie', arch: 'amd64', landlock: 6 },
  { name: 'Debian unstable x86-64', suite: 'sid', arch: 'amd64', landlock: 10, atLeast: true },
  { name: 'Debian 12 arm64', suite: 'bookworm', arch: 'arm64', landlock: 2 },
  { name: 'Debian unstable arm64', suite: 'sid', arch: 'arm64', landlock: 10, atLeast: true },
  // The security modules without Landlock: the player serves all the same, filtered.
  { name: 'Debian 13 x86-64 without Landlock', suite: 'trixie', arch: 'amd64', landlock: 0, append: 'lsm=lockdown,capability,yama,apparmor' },
];

export const cacheFolder = process.env.TAPEOWL_KERNEL_CACHE ||
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'tapeowl-bluefern22', 'kernels');

// Whether this machine's apt reads the Debian archive: a Debian system's does, and the
// kernels come from there. Another distribution's (Ubuntu's) names another archive.
export const onDebian = () => {
  try {
    return /^ID=("?)debian\1$/m.test(readFileSync('/etc/os-release', 'utf8'));
  } catch {
    return false;
  }
};

// The Debian archive that this machine's apt reads its own suite from (the first
// Packages index under ".../dists/SUITE/main/"; a suite with a dash, such as the
// security archive's, is passed over).
function debianArchive() {
  const uris = execFileSync('apt-get', ['indextargets', '--format', '$(URI)', 'Created-By: Packages'],
    { encoding: 'utf8' }).split('\n');
  for (const uri of uris) {
    const match = /^(.+)\/dists\/[a-z]+\/main\/binary-[a-z0-9]+\/Packages$/.exec(uri.trim());
    if (match) return match[1];
  }
  throw new Error('no Debian archive in apt\'s sources (apt-get indextargets names none with a main component)');
}

// apt-get and apt-cache on a suite's own lists, for amd64 and arm64 alike.
function aptOf(suite) {
  const folder = path.join(cacheFolder, 'apt', suite);
  const sources = path.join(folder, 'sources.list');
  if (!existsSync(sources)) {
    for (const sub of ['lists/partial', 'cache/archives/partial', 'sources.list.d']) {
      mkdirSync(path.join(folder, sub), { recursive: true });
    }
    writeFileSync(sources, `deb [arch=amd64,arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${debianArchive()} ${suite} main\n`);
  }
  const options = [
    '-o', `Dir::Etc::SourceList=${sources}`, '-o', `Dir::Etc::SourceParts=${path.join(folder, 'sources.list.d')}`,
    '-o', `Dir::State::Lists=${path.join(folder, 'lists')}`, '-o', `Dir::Cache=${path.join(folder, 'cache')}`,
    '-o', 'APT::Architectures::=amd64', '-o', 'APT::Architectures::=arm64',
    '-o', 'APT::Sandbox::User=root', '-o', 'Debug::NoLocking=1', '-q',
    // The lists are checked against the archive's signature, and each package against
    // their hashes; only their freshness is not, since a mirror or a snapshot of the
    // archive may serve unstable's lists after the week they are valid for. A kernel
    // is a test's fixture here, run in an emulator.
    '-o', 'Acquire::Check-Valid-Until=false',
  ];
  const run = (command, args, cwd) => execFileSync(command, [...options, ...args],
    { encoding: 'utf8', cwd, stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 64 << 20 });
  let updated = false;
  const runUpdated = (command, args, cwd) => {
    if (!updated) {
      run('apt-get', ['update'], cwd);
      updated = true;
    }
    return run(command, args, cwd);
  };
  return {
    get: (args, cwd) => runUpdated('apt-get', args, cwd),
    show: (name) => runUpdated('apt-cache', ['show', '--no-all-versions', name]),
  };
}

// Downloads package (name:arch) into a scratch folder and keeps the one file of it that
// one of members names (patterns of its path in the package), as target; returns that
// path, or undefined when the package has no such file.
function keepFromPackage(apt, name, members, target) {
  const scratch = mkdtempSync(path.join(cacheFolder, '.download-'));
  try {
    apt.get(['download', name], scratch);
    const deb = readdirSync(scratch).find((file) => file.endsWith('.deb'));
    const unpacked = path.join(scratch, 'unpacked');
    execFileSync('dpkg-deb', ['-x', path.join(scratch, deb), unpacked]);
    const paths = members.flatMap((member, i) => [...(i ? ['-o'] : []), '-path', `${unpacked}/${member}`]);
    const found = execFileSync('find', [unpacked, '-type', 'f', '(', ...paths, ')'],
      { encoding: 'utf8' }).split('\n').filter(Boolean);
    if (found.length > 1) throw new Error(`${name}: ${found.length} files match ${members}`);
    if (!found.length) return undefined;
    renameSync(found[0], target);
    return path.relative(unpacked, found[0]);
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

// The kernel image of a row and that suite's busybox for the same processor, fetched
// once. The image is in the package that the suite's linux-image metapackage depends
// on (as /boot/vmlinuz-VERSION), or, in later suites, which split it from the package's
// scripts, in the linux-binary package that that one depends on (as
// /usr/lib/modules/VERSION/vmlinuz).
const imageMembers = ['boot/vmlinuz-*', 'usr/lib/modules/*/vmlinuz'];
const versionOf = (member) => /vmlinuz-(.+)$/.exec(member)?.[1] ?? member.split('/').at(-2);
export function fetchKernel({ suite, arch }) {
  const folder = path.join(cacheFolder, `${suite}-${arch}`);
  const image = path.join(folder, 'vmlinuz');
  const busybox = path.join(folder, 'busybox');
  const versionFile = path.join(folder, 'version');
  if (!existsSync(image) || !existsSync(busybox) || !existsSync(versionFile)) {
    mkdirSync(folder, { recursive: true });
    const apt = aptOf(suite);
    const dependency = (name, pattern) => {
      const depends = /^Depends: (.*)$/m.exec(apt.show(`${name}:${arch}`))?.[1] ?? '';
      return pattern.exec(depends)?.[1];
    };
    const imagePackage = dependency(`linux-image-${arch}`, /(linux-image-[0-9][^\s,]*)/);
    if (!imagePackage) throw new Error(`linux-image-${arch} in ${suite} depends on no image package`);
    let kept = keepFromPackage(apt, `${imagePackage}:${arch}`, imageMembers, image);
    const binaryPackage = kept ? undefined : dependency(imagePackage, /(linux-binary-[0-9][^\s,]*)/);
    if (binaryPackage) kept = keepFromPackage(apt, `${binaryPackage}:${arch}`, imageMembers, image);
    if (!kept) throw new Error(`${imagePackage} in ${suite}: no kernel image in it or in a linux-binary package`);
    keepFromPackage(apt, `busybox-static:${arch}`, ['*bin/busybox'], busybox);
    writeFileSync(versionFile, `${versionOf(kept)}\n`);
  }
  return { image, busybox, version: readFileSync(versionFile, 'utf8').trim() };
}
