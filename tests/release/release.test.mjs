// The release builds: two clean builds of the same sources, from two source folders into
// two build folders, give the same executables and the same packages byte for byte, on
// Linux, for Linux on 64-bit ARM (cross-built) and for Windows; the Linux packages hold
// what they should and the executables in them run, the ARM ones under qemu-user
// (linux-packages.mjs); every build shows its hardening; and the player builds, and says
// that the tests are left out, without the tests' dependencies, while a build that asks
// for the tests stops without them.
//
// Run by tools/test. The ZIP for Windows is unpacked and run under Wine by
// tests/windows/package.test.mjs.
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { before, describe, test } from 'node:test';

import { ownedTemporaryFolder } from '../../tools/lib/process-groups.mjs';
import { controlFlowFeatures, controlFlowMarking, peFacts, producers } from './hardening.mjs';
import { describeLinuxPackages } from './linux-packages.mjs';
import { versionStrings } from '../windows/pe-resources.mjs';
import {
  buildTool, onPath, packageName, processors, processorOf, root, runCommand, versionPattern,
} from './project.mjs';

// Removed when this file ends, however it ends.
const scratch = ownedTemporaryFolder('tapeowl-release-');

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

// The files a release build leaves: its executables and, at the top of its folder, what
// cpack wrote.
function releaseFiles(build, exes) {
  const packages = readdirSync(build).filter((name) => /\.(zip|tar\.gz|deb|sha256)$/.test(name));
  const files = [...exes.filter((exe) => existsSync(path.join(build, exe))), ...packages].sort();
  return Object.fromEntries(files.map((name) => [name, readFileSync(path.join(build, name))]));
}

// The one line in which a configure says whether the tests are built.
function testsLine(output) {
  const lines = output.split('\n').filter((line) => line.startsWith('-- Tests:'));
  assert.equal(lines.length, 1, output);
  return lines[0];
}

// A Linux build's .tar.gz and Debian package, named for its processor.
const linuxPackages = (system, debian) => [
  new RegExp(`^${packageName}-${versionPattern}-linux-${system}\\.tar\\.gz$`),
  new RegExp(`^${packageName}_${versionPattern}_${debian}\\.deb$`),
];
const native = processors.find((p) => p.node === process.arch);
const aarch64 = processors.find((p) => p.system === 'aarch64');
const leftOutNative = '-- Tests: left out, GoogleTest and Node not found (the player builds without them)';
const leftOutByDefault = '-- Tests: left out (TAPEOWL_TESTS=OFF)';
// Linux builds two executables: the static one of the .tar.gz and the Debian package's,
// which links the C library dynamically.
const linuxExes = [packageName, `deb/${packageName}`];
const leftOutCross = '-- Tests: left out of a cross build (tools/test runs the process tests under qemu-user)';
const leftOutWindows = "-- Tests: left out of a cross build (tools/wine-tests runs the Windows executable's)";
const aarch64Toolchain = ['--toolchain', path.join(root, 'cmake', 'aarch64-linux-gnu.cmake')];
// Debugging information is where source and build folders would show.
const withDebugInfo = '-DCMAKE_BUILD_TYPE=RelWithDebInfo';
const platforms = [
  {
    name: 'Linux',
    options: [],
    exes: linuxExes,
    packages: linuxPackages(native.system, native.debian),
    testsLeftOut: leftOutNative,
    testsLeftOutByDefault: leftOutByDefault,
  },
  {
    name: 'Linux with debugging information',
    options: [withDebugInfo],
    exes: linuxExes,
    packages: linuxPackages(native.system, native.debian),
    testsLeftOut: leftOutNative,
    testsLeftOutByDefault: leftOutByDefault,
  },
  {
    name: 'Linux on aarch64',
    options: aarch64Toolchain,
    exes: linuxExes,
    packages: linuxPackages(aarch64.system, aarch64.debian),
    testsLeftOut: leftOutCross,
    testsLeftOutByDefault: leftOutCross,
  },
  {
    name: 'Linux on aarch64 with debugging information',
    options: [...aarch64Toolchain, withDebugInfo],
    exes: linuxExes,
    packages: linuxPackages(aarch64.system, aarch64.debian),
    testsLeftOut: leftOutCross,
    testsLeftOutByDefault: leftOutCross,
  },
  {
    name: 'Windows',
    options: ['--toolchain', path.join(root, 'cmake', 'mingw-w64-x86_64.cmake')],
    exes: [`${packageName}.exe`],
    packages: [new RegExp(`^${packageName}-${versionPattern}-win64\\.zip$`)],
    testsLeftOut: leftOutWindows,
    testsLeftOutByDefault: leftOutWindows,
    // The copy has no git to name the commit from: it is told the one the first build
    // named, as sources from an archive of that commit would be.
    revisionOption: (build) => [`-DTAPEOWL_SOURCE_REVISION=${versionStrings(readFileSync(path.join(build, `${packageName}.exe`))).SourceRevision}`],
  },
];
const firstBuild = (name) => path.join(scratch, `${name.replaceAll(' ', '-')}-first`);

for (const platform of platforms) {
  describe(`${platform.name}: two clean release builds in different folders`, () => {
    const folders = [firstBuild(platform.name),
      path.join(copiedSource, '..', 'b', `${platform.name.replaceAll(' ', '-')}-second-build`)];
    const sources = [root, copiedSource];
    const outputs = [];
    const configures = [];
    before(() => {
      // The first asks for the tests where their dependencies are found and finds none,
      // the second is configured as a user's build is, with nothing said about the tests.
      configures.push(configureAndPackage(sources[0], folders[0],
        [...platform.options, '-DTAPEOWL_TESTS=AUTO', hideGTest, hideNode]));
      const revision = platform.revisionOption ? platform.revisionOption(folders[0]) : [];
      configures.push(configureAndPackage(sources[1], folders[1], [...platform.options, ...revision]));
      outputs.push(...folders.map((folder) => releaseFiles(folder, platform.exes)));
    });

    test('build the player without GoogleTest and Node, saying so in one line', () => {
      assert.equal(testsLine(configures[0]), platform.testsLeftOut);
    });

    test('leave the tests out by default, with GoogleTest and Node on the machine', () => {
      assert.equal(testsLine(configures[1]), platform.testsLeftOutByDefault);
    });

    test('leave the executables and the packages, with checksums', () => {
      const names = Object.keys(outputs[0]);
      for (const exe of platform.exes) assert.ok(names.includes(exe), `${exe} in ${names.join(', ')}`);
      for (const pattern of platform.packages) {
        const found = names.filter((name) => pattern.test(name));
        assert.equal(found.length, 1, `${pattern}: ${names.join(', ')}`);
        assert.ok(names.includes(`${found[0]}.sha256`), `${found[0]}.sha256`);
      }
      assert.equal(names.length, platform.exes.length + 2 * platform.packages.length, names.join(', '));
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

    test('name neither source folder nor build folder in the executables', () => {
      for (const name of platform.exes) {
        for (const folder of [...sources, ...folders]) {
          assert.equal(outputs[0][name].indexOf(path.resolve(folder)), -1, `${name}: ${folder}`);
        }
      }
    });
  });
}

describeLinuxPackages('Linux', firstBuild('Linux'));
// Its executables run under qemu-user, the Debian package's with the cross compiler's
// aarch64 C library (Debian's libc6-arm64-cross, which g++-aarch64-linux-gnu brings).
describeLinuxPackages('Linux on aarch64', firstBuild('Linux on aarch64'),
  { emulator: onPath('qemu-aarch64-static'), libraries: '/usr/aarch64-linux-gnu' });

describe('hardening that the release executables show', () => {
  // The compiler's options, as the debugging information records them for each compile
  // unit of the player's own: the libraries' archives carry none.
  for (const name of ['Linux with debugging information', 'Linux on aarch64 with debugging information']) {
    test(`${name}: every compile unit with the stack protector, stack-clash probes, PIE and control-flow marking`, () => {
      const build = firstBuild(name);
      for (const exe of linuxExes.map((file) => path.join(build, file))) {
        const units = producers(exe, buildTool(build, 'CMAKE_READELF'));
        assert.ok(units.length >= 4, `${exe}: ${units.join('; ')}`);
        const controlFlow = { x86_64: '-fcf-protection', aarch64: '-mbranch-protection=standard' }[processorOf(exe).system];
        for (const unit of units) {
          for (const option of ['-O2', '-fstack-protector-strong', '-fstack-clash-protection', '-fPIE', controlFlow]) {
            assert.ok(unit.split(' ').some((word) => word.startsWith(option)), `${exe}: ${option} in ${unit}`);
          }
        }
      }
    });
  }

  // The embedded assets' object holds data only, but the linker marks an executable for
  // control flow only when every object it links carries the marking: it carries the one
  // the compile options give the player's own objects.
  for (const name of ['Linux', 'Linux on aarch64']) {
    test(`${name}: the embedded assets' object is marked for control flow as the compile units are`, () => {
      const build = firstBuild(name);
      const objects = readdirSync(build, { recursive: true }).filter((file) => file.endsWith('.o'));
      const assets = objects.filter((file) => file.endsWith('embedded_assets.S.o'));
      const units = objects.filter((file) => file.endsWith('.cpp.o'));
      assert.equal(assets.length, 1, objects.join(', '));
      assert.ok(units.length >= 4, objects.join(', '));
      const readelf = buildTool(build, 'CMAKE_READELF');
      const system = processorOf(path.join(build, linuxExes[0])).system;
      const marking = (file) => controlFlowMarking(path.join(build, file), readelf);
      const expected = marking(assets[0]);
      assert.ok(controlFlowFeatures[system].features.every((f) => expected.includes(f)), `${assets[0]}: ${expected}`);
      for (const unit of units) assert.deepEqual(marking(unit), expected, unit);
    });
  }

  test('Windows: ASLR with high entropy, DEP, and the stack protector with its seeded guard', () => {
    const build = firstBuild('Windows');
    const exe = path.join(build, `${packageName}.exe`);
    const { characteristics, imports } = peFacts(exe, buildTool(build, 'CMAKE_OBJDUMP'));
    for (const flag of ['HIGH_ENTROPY_VA', 'DYNAMIC_BASE', 'NX_COMPAT']) {
      assert.ok(characteristics.includes(flag), `${flag} in ${characteristics.join(', ')}`);
    }
    // The release executable has no symbols; libssp's routines, linked in only when
    // protected code calls them, show by the guard's seed and the failure's message.
    assert.ok(imports['advapi32.dll']?.includes('CryptGenRandom'), JSON.stringify(imports));
    assert.ok(readFileSync(exe).includes('*** stack smashing detected ***'));
  });
});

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
    test(`AUTO ${label}: configures, and says whether the tests are built`, async () => {
      const result = await configureIn(['-DTAPEOWL_TESTS=AUTO', ...hidden]);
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
  test('the default, with both found: builds the player alone, saying so', async () => {
    const result = await configureIn([]);
    assert.equal(result.status, 0, result.output);
    assert.equal(testsLine(result.output), leftOutByDefault);
  });
  test('OFF: configures, and says that the tests are left out', async () => {
    const result = await configureIn(['-DTAPEOWL_TESTS=OFF', hideGTest, hideNode]);
    assert.equal(result.status, 0, result.output);
    assert.equal(testsLine(result.output), leftOutByDefault);
  });
});
