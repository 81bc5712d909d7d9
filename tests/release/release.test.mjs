// The release builds: two clean builds of the same sources, from two source folders into
// two build folders, give the same executable and the same packages byte for byte, on
// Linux, for 64-bit ARM Linux and for Windows; the Linux packages hold what they should
// and the executable in them runs (the ARM one under qemu-user); and the player builds,
// and says that the tests are left out, without the tests' dependencies, while a build
// that asks for the tests stops without them.
//
// Run by tools/test. The ZIP for Windows is unpacked and run under Wine by
// tests/windows/package.test.mjs.
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { filesUnder, packageName, root, runCommand, unpack, versionPattern } from './project.mjs';

const scratch = mkdtempSync(path.join(os.tmpdir(), 'tapeowl-release-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// The second source folder: the checkout's files (tracked, or new and not ignored) copied
// to a folder of another name and depth.
const copiedSource = path.join(scratch, 'another', 'source-folder');
function copySource() {
  mkdirSync(copiedSource, { recursive: true });
  const listed = runCommand('git', ['-C', root, 'ls-files', '-z', '--cached', '--others', '--exclude-standard']);
  assert.equal(listed.status, 0, listed.output);
  const files = listed.output.split('\0').filter(Boolean);
  const packed = spawnSync('tar', ['-C', root, '--null', '-T', '-', '-cf', '-'], { input: files.join('\0'), maxBuffer: 1 << 30 });
  assert.equal(packed.status, 0, String(packed.stderr));
  const unpacked = spawnSync('tar', ['-C', copiedSource, '-xf', '-'], { input: packed.stdout });
  assert.equal(unpacked.status, 0, String(unpacked.stderr));
}
before(copySource);

// Hides GoogleTest and Node from a configure.
const hideGTest = '-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON';
const hideNode = `-DNODE_EXECUTABLE=${path.join(scratch, 'no-such-node')}`;

function configureAndPackage(source, build, options) {
  const configured = runCommand('cmake', ['-S', source, '-B', build, ...options]);
  assert.equal(configured.status, 0, configured.output);
  const built = runCommand('cmake', ['--build', build, '-j', String(os.availableParallelism()), '--target', 'package']);
  assert.equal(built.status, 0, built.output);
  return configured.output;
}

// The files a release build leaves at the top of its folder: the executable and what
// cpack wrote.
function releaseFiles(build, exeName) {
  const files = readdirSync(build).filter((name) => name === exeName || /\.(zip|tar\.gz|deb|sha256)$/.test(name));
  return Object.fromEntries(files.sort().map((name) => [name, readFileSync(path.join(build, name))]));
}

// The one line in which a configure says whether the tests are built.
function testsLine(output) {
  const lines = output.split('\n').filter((line) => line.startsWith('-- Tests:'));
  assert.equal(lines.length, 1, output);
  return lines[0];
}

// The Linux targets: the build machine's, and 64-bit ARM, cross-built and run under
// qemu-user. processor names the tar.gz, architecture the .deb; run is what an
// executable of the target is started through here; depends is the .deb's Depends
// field as a pattern (a static PIE depends on no package). A platform's packages are
// unpacked and checked when it says unpacked.
const nativeLinux = {
  processor: os.machine(),
  architecture: runCommand('dpkg', ['--print-architecture']).output.trim(),
  run: [],
  staticPie: false,
  depends: 'libc6( \\(>= [0-9.]+\\))?',
};
const armLinux = { processor: 'aarch64', architecture: 'arm64', run: ['qemu-aarch64-static'], staticPie: true, depends: null };
// What readelf calls each processor.
const elfMachines = { x86_64: 'Advanced Micro Devices X86-64', aarch64: 'AArch64' };

const tarballOf = (linux) => new RegExp(`^(${packageName}-${versionPattern}-linux-${linux.processor})\\.tar\\.gz$`);
const debOf = (linux) => new RegExp(`^${packageName}_${versionPattern}_${linux.architecture}\\.deb$`);
const leftOutNative = '-- Tests: left out, GoogleTest and Node not found (the player builds without them)';
const platforms = [
  {
    name: 'Linux',
    folder: 'linux',
    options: [],
    exe: packageName,
    linux: nativeLinux,
    unpacked: true,
    testsLeftOut: leftOutNative,
  },
  // Debugging information is where source and build folders would show.
  {
    name: 'Linux with debugging information',
    folder: 'linux-debug',
    options: ['-DCMAKE_BUILD_TYPE=RelWithDebInfo'],
    exe: packageName,
    linux: nativeLinux,
    testsLeftOut: leftOutNative,
  },
  {
    name: 'ARM (64-bit) Linux',
    folder: 'linux-aarch64',
    options: ['--toolchain', path.join(root, 'cmake', 'aarch64-linux-gnu.cmake')],
    exe: packageName,
    linux: armLinux,
    unpacked: true,
    testsLeftOut: '-- Tests: left out of a cross build (tools/test runs the process tests under qemu-user)',
  },
  {
    name: 'Windows',
    folder: 'windows',
    options: ['--toolchain', path.join(root, 'cmake', 'mingw-w64-x86_64.cmake')],
    exe: `${packageName}.exe`,
    packages: [new RegExp(`^${packageName}-${versionPattern}-win64\\.zip$`)],
    testsLeftOut: "-- Tests: left out of a cross build (tools/wine-tests runs the Windows executable's)",
  },
];
for (const platform of platforms) {
  if (platform.linux) platform.packages = [tarballOf(platform.linux), debOf(platform.linux)];
}
const firstBuild = (platform) => path.join(scratch, `${platform.folder}-first`);

for (const platform of platforms) {
  describe(`${platform.name}: two clean release builds in different folders`, () => {
    const folders = [firstBuild(platform), path.join(copiedSource, '..', 'b', `${platform.folder}-second-build`)];
    const sources = [root, copiedSource];
    const outputs = [];
    let firstConfigure = '';
    before(() => {
      // The first without the tests' dependencies (left out by themselves), the second
      // with the tests switched off.
      firstConfigure = configureAndPackage(sources[0], folders[0], [...platform.options, hideGTest, hideNode]);
      configureAndPackage(sources[1], folders[1], [...platform.options, '-DTAPEOWL_TESTS=OFF']);
      outputs.push(...folders.map((folder) => releaseFiles(folder, platform.exe)));
    });

    test('build the player without GoogleTest and Node, saying so in one line', () => {
      assert.equal(testsLine(firstConfigure), platform.testsLeftOut);
    });

    test('leave the executable and the packages, with checksums', () => {
      const names = Object.keys(outputs[0]);
      assert.ok(names.includes(platform.exe), names.join(', '));
      for (const pattern of platform.packages) {
        const found = names.filter((name) => pattern.test(name));
        assert.equal(found.length, 1, `${pattern}: ${names.join(', ')}`);
        assert.ok(names.includes(`${found[0]}.sha256`), `${found[0]}.sha256`);
      }
      assert.equal(names.length, 1 + 2 * platform.packages.length, names.join(', '));
    });

    test('give the same files, byte for byte', () => {
      assert.deepEqual(Object.keys(outputs[1]), Object.keys(outputs[0]));
      for (const [name, bytes] of Object.entries(outputs[0])) {
        const other = outputs[1][name];
        const differs = bytes.findIndex((byte, at) => byte !== other[at]);
        assert.ok(bytes.length === other.length && differs < 0,
          `${name}: ${bytes.length} and ${other.length} bytes, first difference at ${differs}`);
      }
    });

    test('name neither source folder nor build folder in the executable', () => {
      const exe = outputs[0][platform.exe];
      for (const folder of [...sources, ...folders]) {
        assert.equal(exe.indexOf(path.resolve(folder)), -1, folder);
      }
    });
  });
}

// The Linux packages of a target's first release build (the one without debugging
// information), unpacked: what they hold, and the executable in them run.
function linuxPackagesSuite(platform) {
  const { linux } = platform;
  const build = firstBuild(platform);
  const builtExe = path.join(build, packageName);
  const runExe = (exe, args) => {
    const [file, ...before] = [...linux.run, exe];
    return runCommand(file, [...before, ...args]);
  };
  const tarball = tarballOf(linux);
  const layouts = [
    {
      name: 'the .tar.gz',
      pattern: tarball,
      unpack: (file, into) => unpack(file, into),
      // Everything lies in one folder named as the package.
      files: (file) => {
        const top = tarball.exec(file)[1];
        return [`${top}/bin/${packageName}`, `${top}/share/doc/${packageName}/LICENSE`];
      },
    },
    {
      name: 'the Debian package',
      pattern: debOf(linux),
      unpack: (file, into) => {
        const result = runCommand('dpkg-deb', ['-x', file, into]);
        assert.equal(result.status, 0, result.output);
      },
      files: () => [`usr/bin/${packageName}`, `usr/share/doc/${packageName}/LICENSE`],
    },
  ];
  for (const layout of layouts) {
    test(`${layout.name}: the executable in bin/ and the licence, and the executable runs`, () => {
      const found = readdirSync(build).filter((name) => layout.pattern.test(name));
      assert.equal(found.length, 1, `${layout.pattern} in ${readdirSync(build).join(', ')}`);
      const into = mkdtempSync(path.join(scratch, 'unpacked-'));
      layout.unpack(path.join(build, found[0]), into);

      const expected = layout.files(found[0]);
      assert.deepEqual(filesUnder(into), [...expected].sort());
      const [exe, licence] = expected.map((file) => path.join(into, file));
      assert.ok(readFileSync(exe).equals(readFileSync(builtExe)), 'the packaged executable is the built one');
      assert.equal(statSync(exe).mode & 0o777, 0o755);
      assert.equal(readFileSync(licence, 'utf8'), readFileSync(path.join(root, 'LICENSE'), 'utf8'));

      const ran = runExe(exe, ['--version']);
      assert.equal(ran.status, 0, ran.output);
      assert.match(ran.output, new RegExp(`^bluefern22 ${versionPattern} .*\n$`));
    });
  }

  test(`the executable: ${linux.staticPie ? 'a static PIE' : 'a PIE'} for ${linux.processor}`, () => {
    const elf = runCommand('readelf', ['--file-header', '--program-headers', '--dynamic', '--wide', builtExe]);
    assert.equal(elf.status, 0, elf.output);
    assert.match(elf.output, new RegExp(`^ +Machine: +${elfMachines[linux.processor]}$`, 'm'));
    assert.match(elf.output, /^ +Type: +DYN \(Position-Independent Executable file\)$/m);
    if (linux.staticPie) {
      assert.doesNotMatch(elf.output, /^ +INTERP /m, 'asks for no program interpreter');
      assert.doesNotMatch(elf.output, /\(NEEDED\)/, 'needs no shared library');
    }
  });

  test('the Debian package: its name, version, architecture and dependency', () => {
    const deb = readdirSync(build).find((name) => debOf(linux).test(name));
    const fields = runCommand('dpkg-deb', ['-f', path.join(build, deb), 'Package', 'Version', 'Architecture', 'Depends']);
    assert.equal(fields.status, 0, fields.output);
    const depends = linux.depends ? `Depends: ${linux.depends}\n` : '';
    assert.match(fields.output, new RegExp(`^Package: ${packageName}\nVersion: ${versionPattern}\n` +
      `Architecture: ${linux.architecture}\n${depends}$`));
  });
}
for (const platform of platforms.filter((p) => p.unpacked)) {
  describe(`the ${platform.name} packages`, () => linuxPackagesSuite(platform));
}

// Whether the tests are built, by what a configure finds and what it asks for.
describe('the tests and their dependencies', { concurrency: true }, () => {
  const cases = [
    { hidden: [], missing: '' },
    { hidden: [hideGTest], missing: 'GoogleTest' },
    { hidden: [hideNode], missing: 'Node' },
    { hidden: [hideGTest, hideNode], missing: 'GoogleTest and Node' },
  ];
  const built = /^-- Tests: built \(GoogleTest, Node at \/\S+\)$/;
  const configure = promisify(execFile);
  let count = 0;
  async function configureIn(options) {
    const build = path.join(scratch, `dependencies-${++count}`);
    try {
      const { stdout, stderr } = await configure('cmake', ['-S', root, '-B', build, ...options]);
      return { status: 0, output: stdout + stderr };
    } catch (failure) {
      if (typeof failure.code !== 'number') throw failure;
      return { status: failure.code, output: failure.stdout + failure.stderr };
    }
  }
  for (const { hidden, missing } of cases) {
    const label = missing ? `without ${missing}` : 'with both found';
    test(`AUTO, the default, ${label}: configures, and says whether the tests are built`, async () => {
      const result = await configureIn(hidden);
      assert.equal(result.status, 0, result.output);
      if (missing) {
        assert.equal(testsLine(result.output), `-- Tests: left out, ${missing} not found (the player builds without them)`);
      } else {
        assert.match(testsLine(result.output), built);
      }
    });
    test(`ON ${label}: ${missing ? 'stops, naming what is missing' : 'configures the tests'}`, async () => {
      const result = await configureIn(['-DTAPEOWL_TESTS=ON', ...hidden]);
      if (missing) {
        assert.notEqual(result.status, 0, result.output);
        assert.match(result.output, new RegExp(`TAPEOWL_TESTS=ON, but ${missing} not found`));
      } else {
        assert.equal(result.status, 0, result.output);
        assert.match(testsLine(result.output), built);
      }
    });
  }
  test('OFF: configures, and says that the tests are left out', async () => {
    const result = await configureIn(['-DTAPEOWL_TESTS=OFF', hideGTest, hideNode]);
    assert.equal(result.status, 0, result.output);
    assert.equal(testsLine(result.output), '-- Tests: left out (TAPEOWL_TESTS=OFF)');
  });
});
